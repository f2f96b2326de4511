// The build's song step as a program: what it writes, what it refuses and how
// it reports both, and that it never leaves a partial or stray file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "packing/packing.h"
#include "test_support.h"
#include "tools/lib/song_packer.h"

namespace {

// Runs the pack_song program from the build folder as a separate process and judges it from
// outside: exit status, the text on both output streams, the bytes written and the names left
// behind. Each test works in a fresh folder that the fixture makes before it and removes after it.
// A test writes its inputs there, runs the tool on full paths, then compares the output with the
// demo module or unpacks it to get that module back. Listing the folder at the end shows that
// nothing extra stayed.
const std::string tool = std::string(XM_BINARY_DIR) + "/pack_song";

using Result = ToolRun;

// A folder of its own per test, with a name that a shell would need quoting
// for: the tool takes its paths as they are.
class PackSong : public testing::Test {
protected:
    void SetUp() override {
        // A local array rather than a pointer to a literal, because mkdtemp replaces the six X's
        // in place.
        char pattern[] = "/tmp/pack song (test) 'x'.XXXXXX";
        dir = mkdtemp(pattern);
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override {
        // FTW_DEPTH visits a folder's contents before the folder, so remove() finds it empty.
        // FTW_PHYS does not follow symbolic links, so a link is removed itself and its target is
        // left to its own visit.
        nftw(dir.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }

    Result run(const std::vector<std::string>& args) { return run_tool(tool, args, dir); }

    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir + "/" + name;
        // The stream is a temporary that ends with this statement, so the file is flushed and
        // closed before the tool is started on it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Names that start with a dot are left out, "." and ".." among them. readdir gives no fixed
    // order, so the names are sorted to compare equal to a literal list.
    std::vector<std::string> files() {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir;
};

std::vector<uint8_t> demo() { return read_file(std::string(XM_SOURCE_DIR) + "/assets/demo.xm"); }

std::vector<uint8_t> bytes_of(const std::string& path) { return read_file(path); }

TEST_F(PackSong, WritesThePackedSongOrThePlainModule) {
    const std::vector<uint8_t> module = demo();
    const std::string input = write("song \"one\" (final).xm", module);
    const std::string output = dir + "/song (packed).bin";

    Result r = run({input, output});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> resource = bytes_of(output);
    ASSERT_TRUE(packed_song_is_packed(resource.data(), static_cast<int32_t>(resource.size())));
    EXPECT_EQ(r.out, output + ": " + std::to_string(resource.size()) + " bytes (song packed from " +
                         std::to_string(module.size()) + ")\n");
    EXPECT_EQ(r.err, "");
    int32_t size = 0;
    // The unpacked block belongs to the caller and is released with free() below; size is its
    // length in bytes.
    uint8_t* unpacked = packed_song_unpack(resource.data(), static_cast<int32_t>(resource.size()), &size);
    ASSERT_NE(unpacked, nullptr);
    EXPECT_TRUE(std::vector<uint8_t>(unpacked, unpacked + size) == module);
    free(unpacked);

    // A packed song given again is kept as it is, or unpacked with --plain.
    const std::string again = dir + "/again.bin";
    // The input is now the packed resource, so equal bytes show that it was not packed a second
    // time.
    r = run({output, again});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bytes_of(again) == resource);
    r = run({"--plain", output, again});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bytes_of(again) == module);
    // Removed so that the listing at the end has only the input and the output to account for.
    unlink(again.c_str());

    // The output still holds the packed song from the first run, so this also checks that an
    // existing file is replaced whole.
    r = run({"--plain", "--seconds", "1", input, output});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(bytes_of(output) == module);
    EXPECT_EQ(r.out, output + ": " + std::to_string(module.size()) + " bytes (song stored plain)\n");
    // In byte order the quote (0x22) sorts before the parenthesis (0x28), which puts the input
    // first.
    EXPECT_EQ(files(), (std::vector<std::string>{"song \"one\" (final).xm", "song (packed).bin"}));
}

TEST_F(PackSong, WritesThroughALinkAndIntoADevice) {
    const std::string input = write("demo.xm", demo());
    const std::string target = write("target.bin", {1, 2, 3});
    // The link's text is relative and resolves against the folder that holds the link, not the
    // working directory.
    ASSERT_EQ(symlink("target.bin", (dir + "/link.bin").c_str()), 0);
    Result r = run({"--plain", input, dir + "/link.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat info;
    // lstat looks at the link itself; stat would follow it and report the regular file behind it.
    ASSERT_EQ(lstat((dir + "/link.bin").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link is kept";
    EXPECT_TRUE(bytes_of(target) == demo());
    r = run({input, "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files(), (std::vector<std::string>{"demo.xm", "link.bin", "target.bin"}));
}

TEST_F(PackSong, RefusesWithAReasonAndLeavesTheOutputAlone) {
    std::vector<uint8_t> not_quite = demo();
    // Index 15 is the colon and 16 the space after it, so only the signature is wrong and the rest
    // is still the demo module.
    not_quite[16] = 'x';  // "Extended Module:x"
    const std::string refused = write("refused.xm", not_quite);
    const std::string text = write("notes.txt", std::vector<uint8_t>(100, 'a'));
    const std::string good = write("good.xm", demo());
    // The magic, a coding byte, a layout byte of 0 and a payload size of 10 in three bytes, lowest
    // first; only four bytes are left for the stream.
    std::vector<uint8_t> broken = {packed_song_magic, 0, 0, 10, 0, 0, 0, 1, 2, 3};
    const std::string damaged = write("damaged.bin", broken);
    // The demo song packed, then with one bit changed: in the layout byte, in
    // the payload's size, in the middle of the stream.
    PackedSong song;
    std::string pack_error;
    // Each demo() call reads the file anew. The vector behind the pointer lives until the whole
    // expression ends, so it outlasts the call.
    ASSERT_TRUE(song_pack(demo().data(), demo().size(), &song, &pack_error)) << pack_error;
    // Works on a fresh copy each time, so every damaged file differs from the good resource in
    // exactly one bit.
    auto flipped = [&](size_t at, uint8_t mask) {
        std::vector<uint8_t> bytes = song.resource;
        bytes[at] ^= mask;
        return bytes;
    };
    const std::string other_layout = write("other layout.bin", flipped(2, 1));
    // Byte 3 is the lowest of the size, so flipping its bit 0 makes the stated payload one byte
    // longer or shorter: 100 would become 101, and 101 would become 100.
    const std::string other_size = write("other size.bin", flipped(3, 1));
    const std::string stream_flip = write("stream flip.bin", flipped(song.resource.size() / 2, 0x10));
    // Three known bytes that a refused run must not touch; they are compared again after each
    // case.
    const std::string existing = write("existing.bin", {9, 9, 9});
    mkdir((dir + "/folder").c_str(), 0755);
    // The module under other names: never written over.
    ASSERT_EQ(link(good.c_str(), (dir + "/hard.xm").c_str()), 0);
    ASSERT_EQ(symlink("good.xm", (dir + "/soft.bin").c_str()), 0);
    // Status 1 is for files that cannot be read, loaded or written, status 2 for a command line
    // that is wrong in itself. The message need only occur somewhere in the error text, so the
    // cases leave out the folder's random name.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {"a module the loader refuses", {refused, existing}, 1, "Error loading song"},
        {"a text", {text, existing}, 1, "Error loading song"},
        {"a damaged packed song", {damaged, existing}, 1, "Error loading song (a damaged packed song)"},
        {"a packed song with another layout", {other_layout, existing}, 1, "(a damaged packed song)"},
        {"a packed song of another size", {other_size, existing}, 1, "(a damaged packed song)"},
        {"a packed song with a bit of its stream flipped", {stream_flip, existing}, 1, "(a damaged packed song)"},
        {"a missing input", {dir + "/missing.xm", existing}, 1, "cannot read"},
        {"a folder as input", {dir + "/folder", existing}, 1, "is a directory"},
        {"a folder as output", {good, dir + "/folder"}, 1, "folder: Is a directory"},
        {"an output in a missing folder", {good, dir + "/missing/out.bin"}, 1, "out.bin: No such file or directory"},
        {"the module as the output", {good, good}, 1, "good.xm is the module being read; name another output"},
        {"a hard link of the module", {good, dir + "/hard.xm"}, 1, "hard.xm is the module being read"},
        {"a symlink to the module", {"--plain", good, dir + "/soft.bin"}, 1, "soft.bin is the module being read"},
        {"no arguments", {}, 2, "missing operand INPUT.xm"},
        {"one path", {good}, 2, "missing operand OUTPUT"},
        {"an unknown option", {"--fast", good, existing}, 2, "unknown option '--fast'"},
        {"seconds that are no number", {"--seconds", "ten", good, existing}, 2,
         "option '--seconds' needs a whole number from 0 to 3600, not 'ten'"},
        {"seconds out of range", {"--seconds", "-1", good, existing}, 2, "not '-1'"},
    };
    // The checks inside are EXPECTs, so one failing case does not hide those after it, and the
    // trace names the case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refusal is reported on the error stream alone.
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(bytes_of(existing) == (std::vector<uint8_t>{9, 9, 9}));
    }
    // Neither the missing folder nor an out.bin was created, and both links to the module are
    // still there.
    EXPECT_EQ(files(), (std::vector<std::string>{"damaged.bin", "existing.bin", "folder", "good.xm", "hard.xm",
                                                 "notes.txt", "other layout.bin", "other size.bin", "refused.xm",
                                                 "soft.bin", "stream flip.bin"}));
    // Three cases name this module as their output, directly or through a link. The hard link
    // shares its data, so this one comparison covers both names.
    EXPECT_TRUE(bytes_of(good) == demo());
}

}  // namespace
