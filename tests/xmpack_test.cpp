// The entry tool as a user runs it: what it writes and reports, and how it
// refuses what it cannot use, with a reason, a non-zero exit status and no
// file left behind. The player here is a small stand-in executable, so these
// tests need no Windows build (the end-to-end tests use the real one).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "packing/packing.h"
#include "source/source.h"
#include "test_support.h"
#include "tool_test_support.h"
#include "tools/lib/exe/file_io.h"
#include "tools/lib/exe/pe_file.h"
#include "tools/lib/exe/player_entry.h"
#include "tools/lib/song_map.h"

namespace {

const std::string tool = std::string(XM_BINARY_DIR) + "/xmpack";

// A program with one section of code and a checksum: all the tool needs of
// a player to put a song and a banner into it.
std::vector<uint8_t> stand_in_player() {
    PeFile file;
    // The address of the section below, so the entry point is its first byte.
    file.entry_point = 0x1000;
    file.checksum = 1;
    PeSection code{".unpack", 0x1000, 0x200, pe_scn_code | pe_scn_execute | pe_scn_read, {}};
    code.data.assign(0x200, 0xC3);
    file.sections.push_back(code);
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(pe_write(file, &bytes, &error)) << error;
    return bytes;
}

// A module whose one sample is noise, which no packer shrinks.
XmModule noise_module_record(size_t frames) {
    XmSample sample;
    sample.sixteen_bit = true;
    uint32_t seed = 1;
    for (size_t i = 0; i < frames; i++) {
        seed = seed * 1664525u + 1013904223u;
        sample.frames.push_back(static_cast<int16_t>(seed >> 16));
    }
    XmModule module;
    module.patterns.push_back(xm_pattern(64, module.channels));
    module.instruments.push_back(xm_instrument(sample));
    return module;
}
std::vector<uint8_t> noise_module(size_t frames) { return xm_write(noise_module_record(frames)); }

class Xmpack : public testing::Test {
protected:
    void SetUp() override {
        // Spaces, parentheses and quotes in the folder's name put such paths through each test. It
        // is an array because mkdtemp writes the final name over the X's.
        char pattern[] = "/tmp/xmpack test (a b) 'c'.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        player = place("player.exe", stand_in_player());
        song = place("song.xm", read_file(std::string(XM_SOURCE_DIR) + "/assets/demo.xm"));
    }
    void TearDown() override {
        // FTW_DEPTH visits a folder's contents before the folder, which remove needs empty;
        // FTW_PHYS removes a link itself instead of walking into what it points to.
        nftw(dir.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }

    // Returns the full path even when the write fails; the failure is recorded and the test goes
    // on. A subfolder in name is made by the caller first.
    std::string place(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string error;
        EXPECT_TRUE(write_output_file(dir + "/" + name, bytes, &error)) << error;
        return dir + "/" + name;
    }

    // Runs the tool in the test's folder; file_size_limit as ulimit -f.
    ToolRun run(const std::vector<std::string>& args, uint64_t file_size_limit = 0) {
        return run_tool(tool, args, dir, file_size_limit);
    }

    // Names starting with a dot are kept, so a leftover temporary file shows up too. readdir has
    // no fixed order, so the names are sorted to make two listings comparable.
    std::vector<std::string> files() {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir, player, song;
};

// The entry's song: the module the player will unpack, and the banner lines
// packed with it.
struct EntryContents {
    std::vector<uint8_t> module;
    std::string banner;  // empty: none (the program's own lines)
};

EntryContents contents_of(const std::vector<uint8_t>& entry) {
    EntryContents contents;
    EXPECT_TRUE(pe_checksum_holds(entry));
    std::vector<uint8_t> resource;
    EXPECT_TRUE(executable_resource(entry, "XMFILE", &resource));
    contents.module = resource;
    if (packed_song_is_packed(resource.data(), static_cast<int32_t>(resource.size()))) {
        int32_t size = 0;
        uint8_t* module = packed_song_unpack(resource.data(), static_cast<int32_t>(resource.size()), &size);
        EXPECT_NE(module, nullptr);
        if (!module) return contents;
        contents.module.assign(module, module + size);
        contents.banner.assign(packed_song_banner.text, static_cast<size_t>(packed_song_banner.size));
        EXPECT_EQ(!contents.banner.empty(), (resource[2] & PACKED_WITH_BANNER) != 0);
        free(module);
    }
    // Nothing travels beside the song.
    EXPECT_FALSE(executable_resource(entry, "BANNER", &resource));
    return contents;
}

TEST_F(Xmpack, WritesTheEntryAndReportsItsSize) {
    const std::vector<uint8_t> module = read_file(song);
    const ToolRun result = run({song, "-o", "entry.exe", "--player", player, "--song-line-from-title", "--party-line",
                            "made at home, 2026", "--compo-line", ""});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::vector<uint8_t> entry = read_file(dir + "/entry.exe");
    const EntryContents contents = contents_of(entry);
    EXPECT_EQ(contents.module, module);
    // Song, party and compo lines each end in a newline; the empty compo line is what makes the
    // last one blank.
    EXPECT_EQ(contents.banner, "Playing song -Cobalt Avenue- \nmade at home, 2026\n\n");
    std::vector<uint8_t> stored;
    // Read again in its stored form, since contents_of has already unpacked it; the report needs
    // the packed size, and being smaller than the module shows that packing took place.
    ASSERT_TRUE(executable_resource(entry, "XMFILE", &stored));
    EXPECT_LT(stored.size(), module.size());
    EXPECT_EQ(result.out, entry_size_line("entry.exe", entry.size(), stored.size(), module.size()) + "\n");
    struct stat info;
    ASSERT_EQ(stat((dir + "/entry.exe").c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR) << "an entry is a program";
}

// Where the entry goes and what it carries, option by option.
TEST_F(Xmpack, OptionsChooseWhatIsWrittenWhere) {
    const std::vector<uint8_t> module = read_file(song);
    place("My Song.XM", module);
    place("over.xm", noise_module(20000));
    struct Case {
        std::vector<std::string> args;
        const char* written;  // null: nothing written
        bool plain;
        const char* report;
    };
    const Case cases[] = {
        {{"My Song.XM"}, "My Song.exe", false, "My Song.exe: "},
        {{song, "--plain", "-o", "plain.exe"}, "plain.exe", true, "plain.exe: "},
        {{song, "--dry-run", "-o", "dry.exe"}, nullptr, false, "dry.exe: "},
        {{song, "--dry-run"}, nullptr, false, "song.exe: "},
        {{"over.xm", "--allow-over-limit"}, "over.exe", false, "bytes over the 32768-byte limit"},
        {{song, "--thorough", "-o", "thorough.exe"}, "thorough.exe", false, "thorough.exe: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--player", player});
        const std::vector<std::string> before = files();
        const ToolRun result = run(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find(c.report), std::string::npos) << result.out;
        std::vector<std::string> after = files();
        if (!c.written) {
            EXPECT_EQ(after, before);
            continue;
        }
        ASSERT_NE(std::find(after.begin(), after.end(), c.written), after.end());
        const std::vector<uint8_t> entry = read_file(dir + "/" + c.written);
        const EntryContents contents = contents_of(entry);
        EXPECT_EQ(contents.banner, "");
        if (!strcmp(c.written, "over.exe")) {
            EXPECT_GT(entry.size(), entry_size_limit);
            continue;
        }
        EXPECT_EQ(contents.module, module);
        std::vector<uint8_t> stored;
        ASSERT_TRUE(executable_resource(entry, "XMFILE", &stored));
        EXPECT_EQ(stored == module, c.plain);
    }
    // The search of the song's models keeps only what makes it smaller.
    EXPECT_LE(read_file(dir + "/thorough.exe").size(), read_file(dir + "/My Song.exe").size());
}

// --compatible lays a packed player out as a linker would and puts the same
// song and banner into it; a player in that layout already stays as it is.
TEST_F(Xmpack, CompatibleLaysTheEntryOutAsALinkerWould) {
    std::vector<uint8_t> packed;
    std::string error;
    ASSERT_TRUE(pe_write(packed_sample(), &packed, &error)) << error;
    const std::string packed_player = place("packed.exe", packed);
    struct Case {
        const char* player;
        bool compatible;
        const char* written;
        uint32_t pe_header_at;
    };
    const Case cases[] = {
        {"packed.exe", false, "compact.exe", 0x0C},
        {"packed.exe", true, "compatible.exe", 0x40},
        {"player.exe", true, "usual.exe", 0x40},
    };
    std::vector<EntryContents> contents;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        std::vector<std::string> args = {song, "-o", c.written, "--player", c.player, "--party-line", "at home"};
        if (c.compatible) args.push_back("--compatible");
        const ToolRun result = run(args);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::vector<uint8_t> entry = read_file(dir + "/" + c.written);
        check_loader_rules(entry);
        EXPECT_EQ(get32(entry, 0x3C), c.pe_header_at);
        contents.push_back(contents_of(entry));
        EXPECT_EQ(contents.back().module, read_file(song));
        EXPECT_EQ(contents.back().banner, contents.front().banner);
    }
    const ToolRun as_it_is = run({song, "-o", "as_it_is.exe", "--player", player, "--party-line", "at home"});
    ASSERT_EQ(as_it_is.status, 0) << as_it_is.err;
    EXPECT_EQ(read_file(dir + "/usual.exe"), read_file(dir + "/as_it_is.exe"));
}

// A song whose second instrument, a sample of noise, no note plays.
std::vector<uint8_t> module_with_unused_noise() {
    XmModule module = noise_module_record(600);
    const XmModule noise = noise_module_record(6000);
    module.instruments.push_back(noise.instruments[0]);
    xm_cell(module.patterns[0], module.channels, 0, 0) = {49, 1, 0, 0, 0};
    return xm_write(module);
}

TEST_F(Xmpack, TrimsWhatIsNeverPlayedOnlyWhereItMakesTheEntrySmaller) {
    const std::vector<uint8_t> original = module_with_unused_noise();
    const std::string unused = place("unused.xm", original);
    std::vector<uint8_t> trimmed;
    TrimSummary summary;
    std::string error;
    // The module xmpack makes is one of the trim's two numberings.
    std::vector<std::vector<uint8_t>> trims;
    for (bool keep : {false, true}) {
        TrimSettings settings;
        settings.keep_numbers = keep;
        ASSERT_TRUE(song_trim(original.data(), original.size(), settings, &trimmed, &summary, &error)) << error;
        trims.push_back(trimmed);
    }

    ToolRun result = run({unused, "--trim", "-o", "t.exe", "--player", player});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("1 instruments, 1 samples and 0 patterns never played"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("plays the same to the bit over"), std::string::npos) << result.out;
    const EntryContents contents = contents_of(read_file(dir + "/t.exe"));
    EXPECT_NE(std::find(trims.begin(), trims.end(), contents.module), trims.end());
    EXPECT_NE(result.out.find("packed from " + std::to_string(contents.module.size())), std::string::npos)
        << result.out;

    // The trimmed module itself, for a tracker; never over the song.
    result = run({unused, "--trim", "-o", "t.xm"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<uint8_t> module = read_file(dir + "/t.xm");
    EXPECT_NE(std::find(trims.begin(), trims.end(), module), trims.end());
    EXPECT_LT(module.size(), original.size());
    result = run({unused, "--trim", "-o", unused});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("is the song being read"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(unused), original);

    // Nothing in the demo song goes unplayed: its entry stays as it is.
    result = run({song, "--trim", "-o", "demo.exe", "--player", player});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("makes no smaller entry"), std::string::npos) << result.out;
    EXPECT_EQ(contents_of(read_file(dir + "/demo.exe")).module, read_file(song));
}

TEST_F(Xmpack, ReportsWhatEachPartCostsAndRefusesOptionsThatDoNotGoTogether) {
    const std::string unused = place("unused.xm", module_with_unused_noise());
    const std::vector<std::string> before = files();
    ToolRun result = run({"--report", unused});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("*sample 2.1: 6000 frames, 16-bit, no loop  [no reachable note plays it: --trim saves"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(" total (the packed song is "), std::string::npos) << result.out;
    EXPECT_EQ(files(), before) << "a report writes nothing";

    const struct {
        std::vector<std::string> args;
        const char* message;
    } mistakes[] = {
        {{"--report=xml", unused}, "option '--report' takes only the value 'json', not 'xml'"},
        {{"--report", "--trim", unused}, "options '--report' and '--trim' exclude each other"},
        {{"--strip-names", unused}, "option '--strip-names' needs --trim"},
    };
    for (const auto& m : mistakes) {
        result = run(m.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find(m.message), std::string::npos) << result.err;
    }
}

// Installed, the tool finds the player in share/xmplayer beside its bin;
// without one there it says where it looked and what to do.
TEST_F(Xmpack, FindsThePlayerInstalledBesideIt) {
    mkdir((dir + "/bin").c_str(), 0755);
    // The copy has no share folder beside its bin yet, so the first run must fail and the second,
    // after the player is placed, must succeed with the same arguments.
    const std::string copy = place("bin/xmpack", read_file(tool));
    const ToolRun missing = run_tool(copy, {song, "-o", "entry.exe"}, dir);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot find the prebuilt player xmplayer_nosong.exe; looked for:\n  " + dir +
                               "/bin/../share/xmplayer/xmplayer_nosong.exe"),
              std::string::npos)
        << missing.err;
    EXPECT_NE(missing.err.find("--player"), std::string::npos);
    mkdir((dir + "/share").c_str(), 0755);
    mkdir((dir + "/share/xmplayer").c_str(), 0755);
    place("share/xmplayer/xmplayer_nosong.exe", read_file(player));
    const ToolRun found = run_tool(copy, {song, "-o", "entry.exe"}, dir);
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(contents_of(read_file(dir + "/entry.exe")).module, read_file(song));
}

TEST_F(Xmpack, RefusesWhatItCannotUseAndLeavesNoFile) {
    std::vector<uint8_t> damaged_player = read_file(player);
    damaged_player[0x300] ^= 0x40;
    XmModule seventeen_samples;
    seventeen_samples.patterns.push_back(xm_pattern(64, seventeen_samples.channels));
    XmSample sample;
    sample.frames.assign(100, 1000);
    seventeen_samples.instruments.push_back(xm_instrument(sample));
    seventeen_samples.instruments[0].sample_count_override = 17;
    std::vector<uint8_t> title = read_file(song);
    title[20] = 0x07;
    place("text.xm", std::vector<uint8_t>(100, 'x'));
    place("damaged.xm", xm_write(seventeen_samples));
    place("over.xm", noise_module(20000));
    place("bell.xm", title);
    place("damaged.exe", damaged_player);
    const std::vector<uint8_t> player_bytes = read_file(player);
    place("cut.exe", std::vector<uint8_t>(player_bytes.begin(), player_bytes.begin() + 0x100));
    mkdir((dir + "/folder").c_str(), 0755);
    ASSERT_EQ(symlink("folder", (dir + "/folder link").c_str()), 0);

    struct Case {
        const char* name;
        std::vector<std::string> args;  // the player is added unless one is given
        int status;
        const char* message;
        uint64_t file_size_limit;  // ulimit -f (0: none)
    };
    const Case cases[] = {
        {"a file that is no module", {"text.xm"}, 1, "text.xm: Error loading song", 0},
        {"a damaged module", {"damaged.xm"}, 1, "damaged.xm: Error loading song", 0},
        {"a song over the limit", {"over.xm"}, 1, "over the 32768-byte limit; not written (--allow-over-limit",
         0},
        {"a song over the limit, dry run", {"over.xm", "--dry-run"}, 1, "it would not be written", 0},
        {"no such song", {"missing.xm"}, 1, "missing.xm: cannot open: No such file", 0},
        {"a damaged player", {"song.xm", "--player", "damaged.exe"}, 1, "checksum does not match", 0},
        {"a player cut short", {"song.xm", "--player", "cut.exe"}, 1, "not a usable player", 0},
        {"a module as the player", {"song.xm", "--player", "song.xm"}, 1, "not a Windows executable", 0},
        {"no such player", {"song.xm", "--player", "none.exe"}, 1, "none.exe: cannot open", 0},
        {"a tab in a line", {"song.xm", "--party-line", "at\tthe party"}, 2,
         "--party-line: character 3 is byte 0x09 (a tab)", 0},
        {"an escape in a line", {"song.xm", "--song-line", "\x1b[2Jgone"}, 2, "--song-line: character 1 is byte 0x1B",
         0},
        {"a line too long", {"song.xm", "--compo-line", std::string(80, '=')}, 2, "at most 73", 0},
        {"a control character in the title", {"bell.xm", "--song-line-from-title"}, 1,
         "title holds byte 0x07 (a control character) at character 4", 0},
        {"two song lines", {"song.xm", "--song-line", "a", "--song-line-from-title"}, 2,
         "options '--song-line' and '--song-line-from-title' exclude each other", 0},
        {"a plain song with a party line", {"song.xm", "--plain", "--party-line", "x"}, 2,
         "option '--plain' stores the song unpacked, and banner lines travel only inside a packed song", 0},
        {"a plain song with the song line from the title", {"song.xm", "--song-line-from-title", "--plain"}, 2,
         "banner lines travel only inside a packed song", 0},
        {"the song as the output", {"song.xm", "-o", "song.xm"}, 1, "song.xm is the song being read", 0},
        {"the player as the output", {"song.xm", "-o", "player.exe"}, 1, "player.exe is the player being read", 0},
        {"no song", {"--dry-run"}, 2, "missing operand SONG.xm", 0},
        {"an unknown option", {"song.xm", "--banner", "x"}, 2, "unknown option '--banner'", 0},
        // The entry is for Windows, where these names are devices' in any folder.
        {"a Windows device name as the output", {"song.xm", "-o", "NUL"}, 1,
         "xmpack: NUL: it is a device name on Windows (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9), not a file",
         0},
        {"a device name with an extension, in a folder", {"song.xm", "-o", "folder/Com1.exe"}, 1,
         "folder/Com1.exe: it is a device name on Windows", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        if (std::find(args.begin(), args.end(), "--player") == args.end())
            args.insert(args.end(), {"--player", player});
        const std::vector<std::string> before = files();
        const ToolRun result = run(args, c.file_size_limit);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(files(), before);
    }
}

// An entry that cannot be written: the reason on standard error, status 1,
// no file left, and no size line, which would say that the entry is there.
TEST_F(Xmpack, AnEntryThatCannotBeWrittenReportsNoSize) {
    mkdir((dir + "/folder").c_str(), 0755);
    ASSERT_EQ(symlink("folder", (dir + "/folder link").c_str()), 0);
    place("a file", {'f'});
    const std::string full_device = test_device("full", 7);
    ASSERT_FALSE(full_device.empty());
    struct Case {
        const char* name;
        std::string output;
        std::string message;
        uint64_t file_size_limit;  // ulimit -f (0: none), a disk that fills up
    };
    const Case cases[] = {
        {"an output that is a folder", "folder", "folder: Is a directory", 0},
        {"a link to a folder", "folder link", "folder link: Is a directory", 0},
        {"a device with no room", full_device, full_device + ": No space left on device", 0},
        {"a folder that does not exist", "missing/entry.exe", "missing/entry.exe: No such file or directory", 0},
        {"a file as the folder", "a file/entry.exe", "a file/entry.exe: Not a directory", 0},
        {"an output that cannot grow", "small.exe", "small.exe: File too large", 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> before = files();
        const ToolRun result = run({"song.xm", "-o", c.output, "--player", player}, c.file_size_limit);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err, "xmpack: " + c.message + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(files(), before);
    }
    // A dry run says so after the size line.
    const ToolRun dry = run({"song.xm", "--dry-run", "-o", "dry.exe", "--player", player});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out.substr(dry.out.find('\n') + 1), "dry.exe: not written (--dry-run)\n");
    EXPECT_EQ(dry.out.rfind("dry.exe: ", 0), 0u) << dry.out;
}

// Standard output carries the size line, so the entry never goes there:
// not as "-" (a wrong argument), and not by a name of standard output or as
// the very file it appends to, which stays as it was (it used to be
// replaced by the entry alone).
TEST_F(Xmpack, StandardOutputIsNeverTheEntry) {
    const std::string log = dir + "/app.log";
    struct Case {
        std::string output;
        int status;
        std::string message;
    } cases[] = {
        {"-", 2, "xmpack: -o -: the entry goes to a file, not to standard output\n"},
        {"/dev/stdout", 1,
         "xmpack: /dev/stdout is standard output; the entry goes to a file, not to standard output\n"},
        {"/dev/fd/1", 1, "xmpack: /dev/fd/1 is standard output; the entry goes to a file, not to standard output\n"},
        {"/proc/self/fd/1", 1,
         "xmpack: /proc/self/fd/1 is standard output; the entry goes to a file, not to standard output\n"},
        {log, 1, "xmpack: " + log + " is standard output; the entry goes to a file, not to standard output\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        place("app.log", {'l', 'o', 'g', '\n'});
        const std::vector<std::string> before = files();
        RunSettings appending;
        appending.out_path = log;
        appending.append_out = true;
        const ProgramRun result = run_program({tool, song, "-o", c.output, "--player", player}, appending);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.message);
        EXPECT_EQ(read_file(log), (std::vector<uint8_t>{'l', 'o', 'g', '\n'}));
        EXPECT_EQ(files(), before);
    }
}

// What the output path names decides how it is written: a link is followed
// and stays a link, a FIFO gets the entry's bytes and stays a FIFO.
TEST_F(Xmpack, WritesThroughALinkAndIntoAFifoWithoutReplacingThem) {
    ASSERT_EQ(run({song, "-o", "reference.exe", "--player", player}).status, 0);
    const std::vector<uint8_t> entry = read_file(dir + "/reference.exe");
    place("target.exe", {'o', 'l', 'd'});
    ASSERT_EQ(symlink("target.exe", (dir + "/link.exe").c_str()), 0);
    const ToolRun linked = run({song, "-o", "link.exe", "--player", player});
    EXPECT_EQ(linked.status, 0) << linked.err;
    struct stat info;
    // lstat looks at the link itself; stat would follow it and report target.exe.
    ASSERT_EQ(lstat((dir + "/link.exe").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(read_file(dir + "/target.exe"), entry);

    const std::string fifo = dir + "/pipe.exe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read end open first (not waiting for a writer), so the tool finds
    // its reader; the pipe holds the whole entry until the tool is done.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const ToolRun piped = run({song, "-o", "pipe.exe", "--player", player});
    EXPECT_EQ(piped.status, 0) << piped.err;
    // One byte of room beyond the entry, so extra bytes from the tool would make the comparison
    // fail.
    std::vector<uint8_t> received(entry.size() + 1);
    const ssize_t got = read(reader, received.data(), received.size());
    close(reader);
    // A failed read returns -1, which must not become a huge size; it gives an empty vector and a
    // failed comparison.
    received.resize(got > 0 ? static_cast<size_t>(got) : 0);
    EXPECT_EQ(received, entry);
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    // The full list also shows that no temporary file stayed behind.
    EXPECT_EQ(files(), (std::vector<std::string>{"link.exe", "pipe.exe", "player.exe", "reference.exe", "song.xm",
                                                 "target.exe"}));
}

// As cp does: a read-only file is not replaced and a read-only folder gets
// no new file. (Root may write anywhere: the tool runs as an ordinary user.)
TEST(XmpackAsUser, PlacesAnOrdinaryUserMayNotWriteAreRefused) {
    const std::string folder = scratch_dir() + "/xmpack";
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    chmod(folder.c_str(), 0777);
    std::string error;
    const std::string song = folder + "/song.xm", player = folder + "/player.exe";
    const std::string locked = folder + "/locked", read_only = folder + "/read_only.exe";
    ASSERT_TRUE(write_output_file(song, read_file(std::string(XM_SOURCE_DIR) + "/assets/demo.xm"), &error, 0644));
    ASSERT_TRUE(write_output_file(player, stand_in_player(), &error, 0644));
    ASSERT_TRUE(write_output_file(read_only, {'o', 'l', 'd'}, &error, 0444));
    chmod(read_only.c_str(), 0444);
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    chmod(locked.c_str(), 0555);
    // A folder where only a file's owner may replace it (as /tmp), holding a
    // file that this user may write but does not own.
    const std::string sticky = folder + "/sticky", theirs = sticky + "/theirs.exe";
    ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
    chmod(sticky.c_str(), 01777);
    ASSERT_TRUE(write_output_file(theirs, {'o', 'l', 'd'}, &error, 0666)) << error;
    chmod(theirs.c_str(), 0666);
    RunSettings settings;
    settings.as_user = true;
    settings.out_path = folder + "/stdout.txt";
    struct Case {
        std::string target;
        std::string message;
        bool needs_root;  // the file must belong to another user
    } cases[] = {
        {locked + "/entry.exe", locked + "/entry.exe: Permission denied", false},
        {read_only, read_only + ": Permission denied", false},
        {theirs, theirs + ": it belongs to another user, in a folder where only its owner may replace it", true},
    };
    for (const Case& c : cases) {
        if (c.needs_root && !running_as_root()) continue;
        SCOPED_TRACE(c.target);
        const ProgramRun result = run_program({tool, song, "--player", player, "-o", c.target}, settings);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(read_file(settings.out_path), std::vector<uint8_t>()) << "no size line";
    }
    EXPECT_EQ(read_file(read_only), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(read_file(theirs), (std::vector<uint8_t>{'o', 'l', 'd'}));
    DIR* d = opendir(locked.c_str());
    int entries = 0;
    while (readdir(d)) entries++;
    closedir(d);
    EXPECT_EQ(entries, 2) << "only . and ..";
}

}  // namespace
