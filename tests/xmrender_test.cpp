// The offline renderer as a user meets it: the formats and lengths it writes,
// and a table of bad invocations, each with its message, its exit status, no
// file left behind and nothing replaced that was not a regular file.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "render/render.h"
#include "test_support.h"
#include "tool_test_support.h"

namespace {

const std::string tool = std::string(XM_BINARY_DIR) + "/xmrender";

std::string scratch(const std::string& name) { return scratch_dir() + "/" + name; }

RunSettings as_user() {
    RunSettings settings;
    settings.as_user = true;
    return settings;
}

RunSettings on_terminal() {
    RunSettings settings;
    settings.stderr_on_terminal = true;
    return settings;
}

RunSettings stdout_to(const std::string& path) {
    RunSettings settings;
    settings.out_path = path;
    return settings;
}

ProgramRun xmrender(std::vector<std::string> args, const RunSettings& settings = RunSettings()) {
    args.insert(args.begin(), tool);
    return run_program(args, settings);
}

std::string write_bytes(const std::string& name, const std::vector<uint8_t>& bytes, mode_t mode = 0644) {
    const std::string path = scratch(name);
    unlink(path.c_str());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    chmod(path.c_str(), mode);
    return path;
}

std::string write_module(const std::string& name, const XmModule& module) { return write_bytes(name, xm_write(module)); }

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

mode_t kind_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// Everything in the scratch folder: a failed run must add nothing to it.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Frames of audio in a WAV file, after checking that its header describes
// 16-bit stereo at 44100 Hz and the file's real size.
int64_t wav_frames(const std::string& path) {
    std::vector<uint8_t> b = read_file(path);
    if (b.size() < 44) return -1;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32(b, 4), b.size() - 8);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(b[20] | b[21] << 8, 1);  // PCM
    EXPECT_EQ(b[22] | b[23] << 8, 2);  // stereo
    EXPECT_EQ(u32(b, 24), 44100u);
    EXPECT_EQ(u32(b, 28), 44100u * 4);
    EXPECT_EQ(b[32] | b[33] << 8, 4);
    EXPECT_EQ(b[34] | b[35] << 8, 16);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32(b, 40), b.size() - 44);
    return static_cast<int64_t>(b.size() - 44) / 4;
}

std::vector<int16_t> samples_of_raw(const std::vector<uint8_t>& b, size_t offset = 0) {
    std::vector<int16_t> s((b.size() - offset) / 2);
    for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<int16_t>(b[offset + 2 * i] | b[offset + 2 * i + 1] << 8);
    return s;
}

std::vector<int16_t> samples_of_flac(const std::string& path) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<int16_t> s(static_cast<size_t>(info.frames) * 2);
    s.resize(static_cast<size_t>(sf_readf_short(file, s.data(), info.frames)) * 2);
    sf_close(file);
    return s;
}

// The first frames of the module as the player renders them, block by block.
std::vector<int16_t> player_samples(const XmModule& module, uint32_t frames) {
    Song* song = load_module(module);
    EXPECT_NE(song, nullptr);
    std::vector<int16_t> samples;
    EXPECT_TRUE(render_start(song, RING_PLAYER));
    while (samples.size() < 2 * size_t(frames)) {
        const int32_t index = write_block.load();
        render_block();
        const int16_t* block = pcm_buffer + 2 * size_t(index) * size_t(block_frames);
        samples.insert(samples.end(), block, block + 2 * block_frames);
    }
    render_release();
    song_release(song);
    samples.resize(2 * size_t(frames));
    return samples;
}

TEST(XmRender, WritesExactlyTheFramesAskedForInEachFormat) {
    const XmModule module = rows_module(1, 4);
    const std::string in = write_module("exact.xm", module);
    const std::vector<int16_t> player = player_samples(module, 44100);
    // 1 s is 44100 frames, not the 44200 of whole 884-frame blocks; the
    // samples are the first ones the player plays.
    ASSERT_EQ(xmrender({"--seconds", "1", "-o", scratch("exact.wav"), in}).status, 0);
    EXPECT_EQ(wav_frames(scratch("exact.wav")), 44100);
    EXPECT_EQ(samples_of_raw(read_file(scratch("exact.wav")), 44), player);
    ASSERT_EQ(xmrender({"--seconds=1", "-o", scratch("exact.raw"), in}).status, 0);
    EXPECT_EQ(samples_of_raw(read_file(scratch("exact.raw"))), player);
    ASSERT_EQ(xmrender({"--seconds", "1", "-o" + scratch("exact.FLAC"), in}).status, 0);
    EXPECT_EQ(samples_of_flac(scratch("exact.FLAC")), player);
    // Standard output carries raw samples.
    ASSERT_EQ(xmrender({"--seconds", "1", "-o", "-", in}, stdout_to(scratch("piped.raw"))).status, 0);
    EXPECT_EQ(samples_of_raw(read_file(scratch("piped.raw"))), player);

    // round(S x 44100): 0.5 s, a hair under a frame, a hair over half of one.
    struct Case {
        const char* seconds;
        int64_t frames;
    } cases[] = {{"0.5", 22050}, {"0", 0}, {"0.00001", 0}, {"0.0000114", 1}, {"2.0000001", 88200}};
    for (const Case& c : cases) {
        ASSERT_EQ(xmrender({"--seconds", c.seconds, "-o", scratch("length.wav"), in}).status, 0) << c.seconds;
        EXPECT_EQ(wav_frames(scratch("length.wav")), c.frames) << c.seconds;
    }
}

TEST(XmRender, WithoutSecondsTheSongPlaysToItsEnd) {
    // Two patterns of 4 rows of 882 frames; --loops 2 plays it twice.
    const std::string in = write_module("Beside.XM", rows_module(2, 4));
    const ProgramRun beside = xmrender({in});
    ASSERT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(beside.err, "");  // no progress bar or summary when stderr is not a terminal
    EXPECT_EQ(wav_frames(scratch("Beside.wav")), 8 * 882);
    for (const char* name : {"loops.wav", "loops.flac"}) {
        ASSERT_EQ(xmrender({"--loops", "2", "-o", scratch(name), in}).status, 0);
    }
    EXPECT_EQ(wav_frames(scratch("loops.wav")), 16 * 882);
    EXPECT_EQ(samples_of_flac(scratch("loops.flac")), samples_of_raw(read_file(scratch("loops.wav")), 44));
}

TEST(XmRender, OutputKindsAreWrittenIntoOrReplacedWhole) {
    const std::string in = write_module("kinds.xm", rows_module(2, 4));
    ASSERT_EQ(xmrender({"-o", scratch("reference.wav"), in}).status, 0);
    const std::vector<uint8_t> reference = read_file(scratch("reference.wav"));

    // A device: written into, and still the device afterwards.
    const std::string null_device = test_device("null", 3);
    ASSERT_FALSE(null_device.empty());
    ASSERT_EQ(xmrender({"-o", null_device, in}).status, 0);
    EXPECT_EQ(kind_of(null_device), mode_t(S_IFCHR));
    // A normal user may write into a null device too (no temporary file in /dev).
    const ProgramRun user_run = xmrender({"-o", null_device, in}, as_user());
    EXPECT_EQ(user_run.status, 0) << user_run.err;
    EXPECT_EQ(kind_of(null_device), mode_t(S_IFCHR));

    // A FIFO: its reader gets the same WAV file, header included, although
    // nothing can be rewritten there.
    const std::string fifo = scratch("out.fifo.wav");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::vector<uint8_t> streamed;
    std::thread reader([&] {
        std::ifstream in_fifo(fifo, std::ios::binary);
        streamed.assign(std::istreambuf_iterator<char>(in_fifo), std::istreambuf_iterator<char>());
    });
    const ProgramRun to_fifo = xmrender({"-o", fifo, in});
    reader.join();
    EXPECT_EQ(to_fifo.status, 0) << to_fifo.err;
    EXPECT_EQ(streamed, reference);
    EXPECT_EQ(kind_of(fifo), mode_t(S_IFIFO));

    // A reader that goes away early, and a full device as standard output:
    // failed writes, each said in one line with the failure status.
    std::thread leaver([&] {
        char start[100];
        std::ifstream(fifo, std::ios::binary).read(start, sizeof start);
    });
    const ProgramRun left = xmrender({"--seconds", "10", "-o", fifo, in});
    leaver.join();
    EXPECT_EQ(left.status, 1);
    EXPECT_EQ(left.err, "xmrender: cannot write " + fifo + ": Broken pipe\n");
    EXPECT_EQ(kind_of(fifo), mode_t(S_IFIFO));
    const std::string full_device = test_device("full", 7);
    ASSERT_FALSE(full_device.empty());
    const ProgramRun full_stdout = xmrender({"-o", "-", in}, stdout_to(full_device));
    EXPECT_EQ(full_stdout.status, 1);
    EXPECT_EQ(full_stdout.err, "xmrender: cannot write standard output: No space left on device\n");
    EXPECT_EQ(kind_of(full_device), mode_t(S_IFCHR));

    // A link that leads to a pipe, as /dev/stdout does (the pipe has no
    // path to follow; /proc/self/fd/1 is used here, which no regression can
    // replace): written into.
    const std::string piped = scratch("piped.wav");
    const ProgramRun to_pipe = run_program(
        {"/bin/sh", "-c", "'" + tool + "' -o /proc/self/fd/1 '" + in + "' | cat > '" + piped + "'"});
    EXPECT_EQ(to_pipe.status, 0) << to_pipe.err;
    EXPECT_EQ(read_file(piped), reference);

    // A symlink: written through; the link stays.
    const std::string target = write_bytes("link_target.wav", {'o', 'l', 'd'}, 0600);
    const std::string link_path = scratch("link.wav");
    unlink(link_path.c_str());
    ASSERT_EQ(symlink("link_target.wav", link_path.c_str()), 0);
    ASSERT_EQ(xmrender({"-o", link_path, in}).status, 0);
    EXPECT_EQ(kind_of(link_path), mode_t(S_IFLNK));
    EXPECT_EQ(read_file(target), reference);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);  // the replaced file keeps its mode

    // The longest name a file system allows.
    const std::string longest = scratch(std::string(251, 'l') + ".wav");
    ASSERT_EQ(xmrender({"-o", longest, in}).status, 0);
    EXPECT_EQ(read_file(longest), reference);
    // Options end at "--": a module whose name starts with a dash.
    write_bytes("-dash.xm", read_file(in));
    const std::string dash_out = scratch("-dash.wav");
    ASSERT_EQ(run_program({"/bin/sh", "-c", "cd '" + scratch_dir() + "' && '" + tool + "' -- -dash.xm"}).status, 0);
    EXPECT_EQ(read_file(dash_out), reference);
}

TEST(XmRender, AModuleFromAFifoIsReadToItsEnd) {
    const XmModule module = rows_module(2, 4);
    const std::string fifo = scratch("module.fifo");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::thread writer([&] {
        const std::vector<uint8_t> bytes = xm_write(module);
        std::ofstream(fifo, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    const ProgramRun r = xmrender({"-o", scratch("from_fifo.wav"), fifo});
    writer.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(samples_of_raw(read_file(scratch("from_fifo.wav")), 44), player_samples(module, 8 * 882));
}

TEST(XmRender, ASongLongerThanItsFormatHoldsIsRefusedBeforeAnythingIsWritten) {
    // 620 rows of 31 ticks at 32 BPM: 25 minutes a pass, 7 hours in 17.
    XmModule slow = rows_module(1, 620);
    slow.speed = 31;
    slow.bpm = 32;
    const std::string in = write_module("slow.xm", slow);
    const std::vector<std::string> before = scratch_names();
    const ProgramRun r = xmrender({"--loops", "17", "-o", scratch("slow.wav"), in});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("slow.wav: in pass 17 of 17 the song plays longer"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("longer than a WAV file holds (6:45:47.89); write .flac or .raw\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(scratch_names(), before);

    // A FLAC stream counts its frames in 36 bits, about 432 hours: 700 rows
    // play 28 minutes, 1000 times over is 471 hours. Only raw holds that.
    XmModule slower = rows_module(1, 700);
    slower.speed = 31;
    slower.bpm = 32;
    const std::string longer = write_module("slower.xm", slower);
    const std::vector<std::string> before_flac = scratch_names();
    const ProgramRun flac = xmrender({"--loops", "1000", "-o", scratch("slower.flac"), longer});
    EXPECT_EQ(flac.status, 1);
    EXPECT_NE(flac.err.find("longer than a FLAC file holds (432:51:04.78); write .raw\n"), std::string::npos)
        << flac.err;
    EXPECT_EQ(scratch_names(), before_flac);
}

// A thousand passes of 19 minutes into a WAV file: refused once the
// measure passes what the file holds, in the 22nd pass, instead of after
// measuring all 317 hours (minutes of work). The deadline is generous, for a
// loaded machine: the measure takes a fraction of a second. On a terminal
// the measure shows how far it has got, and the line is cleared for the
// message.
TEST(XmRender, AHopelessLengthIsRefusedAsSoonAsItIsKnown) {
    const std::string in = write_module("long_pass.xm", long_pass_module());
    const std::string refusal = "xmrender: " + scratch("hopeless.wav") +
                                ": in pass 22 of 1000 the song plays longer than a WAV file holds (6:45:47.89); "
                                "write .flac or .raw\n";
    const std::vector<std::string> before = scratch_names();
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun r = xmrender({"--loops", "1000", "-o", scratch("hopeless.wav"), in});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal);
    EXPECT_LT(seconds, 30.0);
    EXPECT_EQ(scratch_names(), before);

    const ProgramRun shown = xmrender({"--loops", "1000", "-o", scratch("hopeless.wav"), in}, on_terminal());
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.err.find("\rfinding the song's length: "), 0u) << shown.err;
    const size_t cleared = shown.err.rfind("\r\033[K");
    ASSERT_NE(cleared, std::string::npos) << shown.err;
    // The terminal turns each line's end into a return and a new line.
    std::string expected = refusal;
    expected.insert(expected.size() - 1, "\r");
    EXPECT_EQ(shown.err.substr(cleared + 4), expected);
    EXPECT_EQ(scratch_names(), before);
}

TEST(XmRender, BadInvocationsSayWhyAndLeaveNothingBehind) {
    const std::string good = write_module("good.xm", rows_module(1, 4));
    const std::string empty = write_bytes("empty.xm", {});
    const std::string junk = write_bytes("junk.xm", std::vector<uint8_t>(300, 'x'));
    XmModule crowded = rows_module(1, 4);
    crowded.instruments[0].samples.assign(23, crowded.instruments[0].samples[0]);
    const std::string too_many = write_module("crowded.xm", crowded);
    const std::string folder = scratch("folder.xm");
    mkdir(folder.c_str(), 0755);
    const std::string folder_wav = scratch("folder.wav");
    mkdir(folder_wav.c_str(), 0755);
    // A 2 GB file that takes no room: its size alone refuses it.
    const std::string sparse = scratch("sparse.xm");
    const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(ftruncate(fd, off_t(2) << 30), 0);
    close(fd);
    const std::string full_device = test_device("full", 7);
    ASSERT_FALSE(full_device.empty());
    // The module itself under another name: never written over.
    const std::string alias = scratch("alias.wav");
    unlink(alias.c_str());
    ASSERT_EQ(symlink("good.xm", alias.c_str()), 0);
    const std::string out = scratch("out.wav");
    unlink(out.c_str());

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        // The input.
        {{scratch("missing.xm")}, 1, "missing.xm: No such file or directory"},
        {{"-o", out, folder}, 1, "folder.xm: Is a directory"},
        {{"-o", out, empty}, 1, "empty.xm: "},
        {{"-o", out, junk}, 1, "junk.xm: not an XM module"},
        // The loader's reason, with the limit and where it was hit.
        {{"-o", out, too_many}, 1, "crowded.xm: instrument 1 has 23 samples (at most 16)"},
        {{"-o", out, "/dev/zero"}, 1, "/dev/zero: larger than 128 MiB"},
        {{"-o", out, sparse}, 1, "sparse.xm: larger than 128 MiB"},
        // The output.
        {{"-o", folder_wav, good}, 1, "folder.wav: Is a directory"},
        {{"-o", scratch("no/such/folder/out.wav"), good}, 1, "out.wav: No such file or directory"},
        {{"-o", full_device, good}, 1, "full: No space left on device"},
        {{"-o", alias, good}, 1, "alias.wav: it is the module being read"},
        {{"-o", scratch("out.mp3"), good}, 2, "out.mp3: unknown format; the output's extension names it: .wav, .raw or .flac"},
        {{"--seconds", "30000", "-o", out, good}, 2, "a WAV file holds at most 6:45:47"},
        // The options.
        {{}, 2, "xmrender: missing operand FILE.xm (see xmrender --help)"},
        {{"--bogus", good}, 2, "unknown option '--bogus' (see xmrender --help)"},
        {{"-x", good}, 2, "unknown option '-x'"},
        {{"--help=yes"}, 2, "option '--help' takes no value"},
        {{"--seconds", "-1", good}, 2, "option '--seconds' needs a number from 0 to 1000000, not '-1'"},
        {{"--seconds", "1e99", good}, 2, "not '1e99'"},
        {{"--seconds", "nan", good}, 2, "not 'nan'"},
        {{"--seconds=", good}, 2, "not ''"},
        {{"--loops", "0", good}, 2, "option '--loops' needs a whole number from 1 to 1000, not '0'"},
        {{"--loops", "1001", good}, 2, "not '1001'"},
        {{"--loops", "2x", good}, 2, "not '2x'"},
        {{"--loops", "2", "--seconds", "1", good}, 2, "options '--loops' and '--seconds' exclude each other"},
        {{good, "--seconds"}, 2, "option '--seconds' needs a value"},
        {{"-o"}, 2, "option '-o' needs a value"},
        {{"-o", "", good}, 2, "option '-o' needs a non-empty value"},
        {{good, good}, 2, "unexpected operand '"},
    };
    const std::vector<std::string> before = scratch_names();
    for (const Case& c : cases) {
        const ProgramRun r = xmrender(c.args);
        std::string shown;
        for (const std::string& a : c.args) shown += " '" + a + "'";
        EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << ": " << r.err;
        // One line says it all.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << ": " << r.err;
        EXPECT_EQ(scratch_names(), before) << shown;
    }
    EXPECT_EQ(kind_of(full_device), mode_t(S_IFCHR));
    EXPECT_EQ(kind_of(alias), mode_t(S_IFLNK));
    EXPECT_EQ(read_file(good), xm_write(rows_module(1, 4)));

    // Help and version go to standard output and succeed.
    for (const char* flag : {"--help", "-h", "--version"}) {
        const ProgramRun r = xmrender({flag}, stdout_to(scratch("stdout.txt")));
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(r.err, "") << flag;
        EXPECT_NE(read_file(scratch("stdout.txt")).size(), 0u) << flag;
    }
}

TEST(XmRender, PlacesAnOrdinaryUserMayNotWriteAreRefused) {
    // As cp does: a read-only file is not replaced, a read-only folder gets
    // no new file. (Root may write anywhere: these run as an ordinary user.)
    const std::string in = write_module("user.xm", rows_module(1, 4));
    const std::string locked = scratch("locked");
    mkdir(locked.c_str(), 0755);
    chmod(locked.c_str(), 0555);
    const std::string read_only = write_bytes("read_only.wav", {'o', 'l', 'd'}, 0444);
    for (const std::string& target : {locked + "/out.wav", read_only}) {
        const ProgramRun r = xmrender({"-o", target, in}, as_user());
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(exists(locked + "/out.wav"));
    EXPECT_EQ(read_file(read_only), (std::vector<uint8_t>{'o', 'l', 'd'}));
    DIR* dir = opendir(locked.c_str());
    int entries = 0;
    while (readdir(dir)) entries++;
    closedir(dir);
    EXPECT_EQ(entries, 2);

    // Someone else's file that anyone may write, in a folder like /tmp where
    // only a file's owner may replace it: the finished file could not take
    // its place, which is said before rendering, and the file stays.
    if (!running_as_root()) GTEST_SKIP() << "needs another user's file";
    const std::string sticky = scratch("sticky");
    mkdir(sticky.c_str(), 0777);
    chmod(sticky.c_str(), 01777);
    const std::string shared = sticky + "/shared.wav";
    std::ofstream(shared) << "old";
    chmod(shared.c_str(), 0666);
    const ProgramRun r = xmrender({"-o", shared, in}, as_user());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xmrender: cannot write " + shared +
                         ": it belongs to another user, in a folder where only its owner may replace it\n");
    EXPECT_EQ(read_file(shared), (std::vector<uint8_t>{'o', 'l', 'd'}));
    dir = opendir(sticky.c_str());
    entries = 0;
    while (readdir(dir)) entries++;
    closedir(dir);
    EXPECT_EQ(entries, 3);
}

TEST(XmRender, AFailedOrInterruptedRenderLeavesTheOldFile) {
    const std::string in = write_module("interrupted.xm", rows_module(1, 4));
    // A file size limit that each format reaches part way (at half of what
    // it would write): the write fails, the temporary file goes, the old
    // file stays.
    for (const char* name : {"limited.wav", "limited.raw", "limited.flac"}) {
        const std::string target = write_bytes(name, {'o', 'l', 'd'});
        ASSERT_EQ(xmrender({"--seconds", "20", "-o", scratch("whole") + strrchr(name, '.'), in}).status, 0);
        const std::vector<std::string> before = scratch_names();
        RunSettings limited;
        limited.file_size_limit = read_file(scratch("whole") + strrchr(name, '.')).size() / 2;
        const ProgramRun r = xmrender({"--seconds", "20", "-o", target, in}, limited);
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << name << ": " << r.err;
        EXPECT_EQ(read_file(target), (std::vector<uint8_t>{'o', 'l', 'd'})) << name;
        EXPECT_EQ(scratch_names(), before) << name;
    }

    // An interrupt or a termination in the middle of a long render.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string target = write_bytes("interrupted.raw", {'o', 'l', 'd'});
        const std::vector<std::string> before = scratch_names();
        const pid_t child = fork();
        if (child == 0) {
            signal(SIGINT, SIG_DFL);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 2);
            execl(tool.c_str(), tool.c_str(), "--seconds", "100000", "-o", target.c_str(), in.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until the temporary file has grown, so the signal lands mid-render.
        for (int i = 0; i < 3000 && !writing_into(child, scratch_dir(), 1000000); i++) usleep(10000);
        kill(child, signal_number);
        int raw = 0;
        waitpid(child, &raw, 0);
        EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == signal_number) << strsignal(signal_number);
        EXPECT_EQ(read_file(target), (std::vector<uint8_t>{'o', 'l', 'd'})) << strsignal(signal_number);
        EXPECT_EQ(scratch_names(), before) << strsignal(signal_number);
    }
}

// SIGKILL cannot be caught, so no handler can remove a named temporary file:
// where the file system has files without a name, the render goes into one,
// and the folder holds nothing of a killed render (not even the room set
// aside for the whole file).
TEST(XmRender, AKilledRenderLeavesNothingInTheFolder) {
    if (!unnamed_files_in(scratch_dir())) GTEST_SKIP() << "the scratch folder's file system has no O_TMPFILE";
    const std::string in = write_module("killed.xm", rows_module(1, 4));
    const std::string target = scratch("killed.raw");
    unlink(target.c_str());
    const std::vector<std::string> before = scratch_names();
    const pid_t child = fork();
    if (child == 0) {
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, 2);
        // Long enough to be killed mid-render; the room set aside for it
        // (529 MB) is given back when it is killed.
        execl(tool.c_str(), tool.c_str(), "--seconds", "3000", "-o", target.c_str(), in.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    bool mid_render = false;
    for (int i = 0; i < 3000 && !mid_render; i++) {
        mid_render = writing_into(child, scratch_dir(), 1000000);
        if (!mid_render) usleep(10000);
    }
    // While it renders, the folder already shows nothing new.
    const std::vector<std::string> during = scratch_names();
    kill(child, SIGKILL);
    int raw = 0;
    waitpid(child, &raw, 0);
    EXPECT_TRUE(mid_render);
    EXPECT_EQ(during, before);
    EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL);
    EXPECT_EQ(scratch_names(), before);
}

// /dev/stdout, /dev/fd/1, /proc/self/fd/1, or the file itself that standard
// output appends to: the samples are appended, as with -o -, and the file
// that the shell opened stays (a WAV file, with its header, after the log).
TEST(XmRender, AnOutputThatIsStandardOutputIsAppendedTo) {
    const std::string in = write_module("appended.xm", rows_module(2, 4));
    ASSERT_EQ(xmrender({"-o", scratch("appended-reference.wav"), in}).status, 0);
    const std::vector<uint8_t> reference = read_file(scratch("appended-reference.wav"));
    const std::string log = scratch("render-log.wav");
    for (const std::string& path : {std::string("/dev/stdout"), std::string("/dev/fd/1"),
                                    std::string("/proc/self/fd/1"), log}) {
        write_bytes("render-log.wav", {'l', 'o', 'g', '\n'}, 0640);
        const std::vector<std::string> before = scratch_names();
        const ProgramRun r =
            run_program({"/bin/sh", "-c", "'" + tool + "' -o '" + path + "' '" + in + "' >> '" + log + "'"});
        EXPECT_EQ(r.status, 0) << path << ": " << r.err;
        std::vector<uint8_t> expected = {'l', 'o', 'g', '\n'};
        expected.insert(expected.end(), reference.begin(), reference.end());
        EXPECT_EQ(read_file(log), expected) << path;
        struct stat st;
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
        EXPECT_EQ(scratch_names(), before) << path;
    }
}

TEST(XmRender, OnATerminalOneSummaryLineFollowsTheWrite) {
    const std::string in = write_module("summary.xm", rows_module(1, 4));
    const ProgramRun r = xmrender({"--seconds", "122.57", "-o", scratch("summary.raw"), in}, on_terminal());
    ASSERT_EQ(r.status, 0) << r.err;
    // The progress line is cleared, then the summary: duration and size.
    const std::string last = r.err.substr(r.err.rfind("\033[K") + 3);
    EXPECT_EQ(last, scratch("summary.raw") + ": 2:02.57, 21.6 MB\r\n");
    const ProgramRun small = xmrender({"--seconds", "1", "-o", scratch("summary.wav"), in}, on_terminal());
    EXPECT_NE(small.err.find("summary.wav: 0:01.00, 176.4 kB\r\n"), std::string::npos) << small.err;
}

TEST(XmRender, ATinyModuleCannotMakeItUseMemoryWithoutBound) {
    // A few hundred bytes that ask for 45 hours and never return to a row.
    const std::string in = write_module("huge.xm", endless_module());
    const std::string null_device = test_device("null", 3);
    const ProgramRun r = xmrender({"-o", null_device, in});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("the song does not end; stopped after 30 minutes"), std::string::npos) << r.err;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The program, its buffers and 2 MiB of played positions.
    EXPECT_LT(r.peak_rss_kb, 32 * 1024);
#endif
}

TEST(XmRender, RendersEverySharedSong) {
    const std::vector<std::string> paths = shared_song_paths();
    if (paths.empty()) GTEST_SKIP() << shared_songs_missing();
    for (const std::string& path : paths) {
        const std::string out = scratch("shared.raw");
        const ProgramRun r = xmrender({"--seconds", "2", "-o", out, path});
        ASSERT_EQ(r.status, 0) << path << ": " << r.err;
        std::vector<uint8_t> b = read_file(out);
        ASSERT_EQ(b.size(), 88200u * 4) << path;
        size_t nonzero = 0;
        for (uint8_t x : b) nonzero += x != 0;
        EXPECT_GT(nonzero, b.size() / 4) << path;
    }
}

}  // namespace
