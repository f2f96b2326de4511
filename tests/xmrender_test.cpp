// The offline renderer as a program: output formats, where a song ends, and
// the errors it reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"

namespace {

const std::string tool = std::string(XM_BINARY_DIR) + "/xmrender";

struct Result {
    int status;
    std::string err;
};

std::string temp_dir() {
    static std::string dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/xmrender_test.XXXXXX";
        dir = mkdtemp(pattern);
    }
    return dir;
}

Result run(const std::string& args) {
    const std::string err_path = temp_dir() + "/stderr.txt";
    const int raw = std::system((tool + " " + args + " 2>" + err_path).c_str());
    std::ifstream in(err_path);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, err};
}

std::string write_module(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = temp_dir() + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// A module of one instrument; every row of every pattern at speed 1, so one
// row is one tick of 882 frames at 125 BPM.
XmModule module_of(int32_t patterns, int32_t rows) {
    XmModule m;
    m.channels = 2;
    m.speed = 1;
    m.bpm = 125;
    m.orders.clear();
    for (int32_t p = 0; p < patterns; p++) {
        m.patterns.push_back(xm_pattern(rows, m.channels));
        m.orders.push_back(static_cast<uint8_t>(p));
    }
    XmSample sample;
    sample.frames.assign(2000, 8000);
    sample.sixteen_bit = true;
    sample.loop_type = XM_FILE_SAMPLE_FORWARD_LOOP;
    sample.loop_start = 0;
    sample.loop_length = 2000;
    m.instruments.push_back(xm_instrument(sample));
    xm_cell(m.patterns[0], m.channels, 0, 0) = XmCell{49, 1, 0, 0, 0};
    return m;
}

// Frames of audio in a rendered WAV file (after checking its header).
int64_t wav_frames(const std::string& path) {
    std::vector<uint8_t> b = read_file(path);
    if (b.size() < 44) return -1;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32(b, 4), b.size() - 8);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(b[20] | b[21] << 8, 1);   // PCM
    EXPECT_EQ(b[22] | b[23] << 8, 2);   // stereo
    EXPECT_EQ(u32(b, 24), 44100u);
    EXPECT_EQ(u32(b, 28), 44100u * 4);
    EXPECT_EQ(b[32] | b[33] << 8, 4);
    EXPECT_EQ(b[34] | b[35] << 8, 16);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32(b, 40), b.size() - 44);
    return static_cast<int64_t>(b.size() - 44) / 4;
}

TEST(XmRender, SongEndsWhereItComesBackToAPlayedRow) {
    struct Case {
        const char* name;
        int32_t rows_played;
        int32_t rows_again;  // a second pass starts at the row the song came back to
    };
    std::vector<std::pair<Case, XmModule>> cases;

    // Plain: 2 patterns of 4 rows, back to order 0 after the last.
    cases.push_back({{"plain", 8, 8}, module_of(2, 4)});
    // Restart position 1: orders 0, 1, then order 1 again.
    XmModule restart = module_of(3, 4);
    restart.restart_position = 1;
    cases.push_back({{"restart", 12, 8}, restart});
    // A backward jump: B01 on row 2 of order 2 goes back to order 1.
    XmModule jump = module_of(3, 4);
    xm_cell(jump.patterns[2], 2, 2, 1) = XmCell{0, 0, 0, 0xB, 0x01};
    cases.push_back({{"jump", 11, 7}, jump});
    // A pattern loop: E60 on row 1, E62 on row 2 plays rows 1 and 2 three
    // times; those repeats are not the song's end.
    XmModule loop = module_of(1, 4);
    xm_cell(loop.patterns[0], 2, 1, 1) = XmCell{0, 0, 0, 0xE, 0x60};
    xm_cell(loop.patterns[0], 2, 2, 1) = XmCell{0, 0, 0, 0xE, 0x62};
    cases.push_back({{"loop", 8, 8}, loop});
    // A break into the middle of the next order, then a wrap to order 0.
    XmModule brk = module_of(2, 8);
    xm_cell(brk.patterns[0], 2, 3, 1) = XmCell{0, 0, 0, 0xD, 0x05};
    cases.push_back({{"break", 4 + 3, 4 + 3}, brk});

    for (auto& [c, module] : cases) {
        const std::string in = write_module(std::string(c.name) + ".xm", xm_write(module));
        const std::string out = temp_dir() + "/" + c.name + ".wav";
        Result r = run("-o " + out + " " + in);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(wav_frames(out), int64_t(c.rows_played) * 882) << c.name;
        // Played twice: the second pass runs from the row it came back to.
        r = run("--loops 2 -o " + out + " " + in);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(wav_frames(out), int64_t(c.rows_played + c.rows_again) * 882) << c.name;
    }
}

TEST(XmRender, DefaultOutputSitsBesideTheModule) {
    const std::string in = write_module("Beside.XM", xm_write(module_of(1, 4)));
    Result r = run(in);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(wav_frames(temp_dir() + "/Beside.wav"), 4 * 882);
    EXPECT_EQ(r.err, "");  // no progress bar when stderr is not a terminal
}

TEST(XmRender, SecondsRoundUpToBlocksAndRawMatchesWav) {
    const std::string in = write_module("seconds.xm", xm_write(module_of(1, 4)));
    const std::string wav = temp_dir() + "/seconds.wav";
    const std::string raw = temp_dir() + "/seconds.raw";
    ASSERT_EQ(run("--seconds 1 -o " + wav + " " + in).status, 0);
    ASSERT_EQ(run("--seconds 1 -o " + raw + " " + in).status, 0);
    EXPECT_EQ(wav_frames(wav), 50 * 884);  // 44100 frames make 49.9 blocks
    std::vector<uint8_t> w = read_file(wav);
    std::vector<uint8_t> rw = read_file(raw);
    ASSERT_EQ(rw.size() + 44, w.size());
    EXPECT_TRUE(std::equal(rw.begin(), rw.end(), w.begin() + 44));
    // The note sounds: after the first ramp frame both sides are nonzero.
    EXPECT_NE(rw[400] | rw[401], 0);
    // Standard output carries the same raw samples.
    const std::string piped = temp_dir() + "/piped.raw";
    ASSERT_EQ(std::system((tool + " --seconds 1 -o - " + in + " > " + piped).c_str()), 0);
    EXPECT_EQ(read_file(piped), rw);
    // Zero seconds: an empty but well-formed file.
    ASSERT_EQ(run("--seconds 0 -o " + wav + " " + in).status, 0);
    EXPECT_EQ(wav_frames(wav), 0);
}

TEST(XmRender, ErrorsAreReportedAndLeaveNoFile) {
    const std::string good = write_module("good.xm", xm_write(module_of(1, 4)));
    const std::string junk = write_module("junk.xm", std::vector<uint8_t>(300, 'x'));
    struct Case {
        std::string args;
        int status;
        const char* message;
    } cases[] = {
        {temp_dir() + "/missing.xm", 1, "cannot read"},
        {"-o " + temp_dir() + "/junk.wav " + junk, 1, "Error loading song"},
        {"-o " + temp_dir() + "/no/such/dir/out.wav " + good, 1, "cannot write"},
        {"", 2, "Usage"},
        {"--bogus " + good, 2, "unknown option"},
        {"--seconds abc " + good, 2, "--seconds"},
        {"--loops 0 " + good, 2, "--loops"},
        {"-o", 2, "needs a value"},
        {good + " " + good, 2, "one module"},
    };
    for (const Case& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }
    EXPECT_FALSE(exists(temp_dir() + "/junk.wav"));
    EXPECT_EQ(run("--help").status, 0);
    EXPECT_EQ(run("--version").status, 0);
}

TEST(XmRender, RendersEverySharedSong) {
    std::vector<std::string> paths = shared_song_paths();
    if (paths.empty()) GTEST_SKIP() << shared_songs_missing();
    for (const std::string& path : paths) {
        const std::string out = temp_dir() + "/shared.raw";
        Result r = run("--seconds 2 -o " + out + " " + path);
        ASSERT_EQ(r.status, 0) << path << ": " << r.err;
        std::vector<uint8_t> b = read_file(out);
        ASSERT_EQ(b.size(), 100u * 884 * 4) << path;
        size_t nonzero = 0;
        for (uint8_t x : b) nonzero += x != 0;
        EXPECT_GT(nonzero, b.size() / 4) << path;
    }
}

}  // namespace
