// Where a song ends: passes through the song, the rows that do not count as
// a return, the cap for a song that never returns, and the memory the watch
// takes, driven through the tick handler alone (no mixing needed).
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

#include "render/render.h"
#include "test_support.h"
#include "tool_test_support.h"
#include "tools/programs/offline/offline.h"

namespace {

struct Playback {
    Song* song = nullptr;
    ~Playback() {
        song_end_release();
        render_release();
        song_release(song);
    }
};

// The frame where a render of the module stops.
uint64_t stop_frame(const XmModule& module, uint32_t passes, uint64_t cap_frames, bool* ended = nullptr) {
    Playback playback;
    playback.song = load_module(module);
    EXPECT_NE(playback.song, nullptr);
    if (!playback.song) return 0;
    uint64_t frames = 0;
    bool reached = false;
    EXPECT_TRUE(song_end_measure(playback.song, passes, cap_frames, &frames, &reached));
    if (ended) *ended = reached;
    return frames;
}

// The same, found while really rendering (the watch as the song's tick
// handler, the mixer running), block by block as the player renders.
uint64_t stop_frame_while_rendering(Song* song, uint32_t passes, uint64_t cap_frames) {
    EXPECT_TRUE(render_start(song, RING_ONE_BLOCK));
    EXPECT_TRUE(song_end_start(song, passes, cap_frames));
    song->tick_handler = song_end_tick;
    uint64_t frame = 0;
    while (frame < song_end.stop_frame) {
        song_end_block_starts(song, frame);
        render_block();
        frame += static_cast<uint64_t>(block_frames);
    }
    const uint64_t stop = song_end.stop_frame;
    song_end_release();
    render_release();
    return stop;
}

const uint64_t no_cap = uint64_t(1) << 40;
const uint64_t row_frames = 882;

TEST(SongEnd, PassEndsWhereTheSongComesBackToAPlayedRow) {
    struct Case {
        const char* name;
        XmModule module;
        int32_t rows_played;
        int32_t rows_again;  // the second pass starts at the row the song came back to
    };
    std::vector<Case> cases;
    // Plain: 2 patterns of 4 rows, back to order 0 after the last.
    cases.push_back({"plain", rows_module(2, 4), 8, 8});
    // Restart position 1: orders 0, 1, 2, then order 1 again.
    XmModule restart = rows_module(3, 4);
    restart.restart_position = 1;
    cases.push_back({"restart", restart, 12, 8});
    // B01 on row 2 of order 2 jumps back to order 1.
    XmModule jump = rows_module(3, 4);
    xm_cell(jump.patterns[2], 2, 2, 1) = XmCell{0, 0, 0, 0xB, 0x01};
    cases.push_back({"jump", jump, 11, 7});
    // E60 on row 1 and E62 on row 2 play rows 1 and 2 three times: the
    // repeats are the loop's, not the song's end.
    XmModule loop = rows_module(1, 4);
    xm_cell(loop.patterns[0], 2, 1, 1) = XmCell{0, 0, 0, 0xE, 0x60};
    xm_cell(loop.patterns[0], 2, 2, 1) = XmCell{0, 0, 0, 0xE, 0x62};
    cases.push_back({"pattern loop", loop, 8, 8});
    // D05 on row 3 breaks into row 5 of the next order; then back to order 0.
    XmModule brk = rows_module(2, 8);
    xm_cell(brk.patterns[0], 2, 3, 1) = XmCell{0, 0, 0, 0xD, 0x05};
    cases.push_back({"break", brk, 4 + 3, 4 + 3});
    // D10 breaks into row 10 of a 4-row pattern: an empty row past its end,
    // then order 0 again.
    XmModule past_end = rows_module(2, 4);
    xm_cell(past_end.patterns[0], 2, 1, 1) = XmCell{0, 0, 0, 0xD, 0x10};
    cases.push_back({"break past the end", past_end, 2 + 1, 2 + 1});
    // B00 on the only row: the song comes back to itself at once.
    XmModule itself = rows_module(1, 1);
    xm_cell(itself.patterns[0], 2, 0, 1) = XmCell{0, 0, 0, 0xB, 0x00};
    cases.push_back({"jump to itself", itself, 1, 1});

    for (const Case& c : cases) {
        bool ended = false;
        EXPECT_EQ(stop_frame(c.module, 1, no_cap, &ended), uint64_t(c.rows_played) * row_frames) << c.name;
        EXPECT_TRUE(ended) << c.name;
        EXPECT_EQ(stop_frame(c.module, 2, no_cap), uint64_t(c.rows_played + c.rows_again) * row_frames) << c.name;
    }
}

TEST(SongEnd, ASongThatNeverReturnsStopsAtTheCapOfItsPass) {
    // Two patterns; order 1 jumps back to order 0 only after many rows, and
    // the cap is shorter than one pass.
    XmModule long_song = rows_module(2, 200);
    bool ended = true;
    EXPECT_EQ(stop_frame(long_song, 1, 100 * row_frames + 5, &ended), 100 * row_frames + 5);
    EXPECT_FALSE(ended);
    // The cap holds for each pass, not for the whole render: three passes of
    // 200 rows under a cap of 250 rows play in full.
    EXPECT_EQ(stop_frame(rows_module(2, 100), 3, 250 * row_frames, &ended), 600 * row_frames);
    EXPECT_TRUE(ended);
}

TEST(SongEnd, MemoryIsOneBitPerSlotLaidOutFromTheSong) {
    // The largest layout a song can ask for, in a module of a few hundred
    // bytes. A set of played positions would grow to millions of entries;
    // the bits stay at 2 MiB.
    Playback playback;
    playback.song = load_module(endless_module());
    ASSERT_NE(playback.song, nullptr);
    ASSERT_TRUE(render_start(playback.song, RING_ONE_BLOCK));
    ASSERT_TRUE(song_end_start(playback.song, 1, no_cap));
    EXPECT_EQ(song_end.first_slot[256], 256u * 65536);
    EXPECT_EQ(song_end.slot_words * sizeof(uint64_t), 2u << 20);

    // A small song takes a few words: one slot per row and order, one more
    // per order for the rows past its pattern's end.
    Playback small;
    small.song = load_module(rows_module(3, 64));
    ASSERT_NE(small.song, nullptr);
    ASSERT_TRUE(song_end_start(small.song, 1, no_cap));
    EXPECT_EQ(song_end.first_slot[1], 65u);
    EXPECT_EQ(song_end.first_slot[3], 3u * 65);
    EXPECT_EQ(song_end.slot_words, (3u * 65 + 63) / 64);
}

// Measures the module's bytes, then renders them watched: both must stop at
// the same frame. False when the loader refuses the bytes.
bool measure_and_render_agree(const std::vector<uint8_t>& bytes, uint32_t passes, uint64_t cap_frames,
                              bool* ended) {
    Playback measured;
    measured.song = load_song_bytes(bytes);
    if (!measured.song) return false;
    uint64_t frames = 0;
    EXPECT_TRUE(song_end_measure(measured.song, passes, cap_frames, &frames, ended));
    Playback rendered;
    rendered.song = load_song_bytes(bytes);
    EXPECT_EQ(stop_frame_while_rendering(rendered.song, passes, cap_frames), frames);
    return true;
}

std::vector<uint64_t> progress_heard;
void hear_progress(uint64_t frames) { progress_heard.push_back(frames); }

// A render that a format cannot hold is known to be one as soon as the
// measure passes the format's limit: the passes still asked for are not
// measured (a thousand passes of 19 minutes took minutes to measure before
// the refusal). The work done is the limit's worth of ticks, no more.
TEST(SongEnd, AMeasureStopsOnceTheRenderPassesTheLimit) {
    const XmModule module = long_pass_module();
    EXPECT_EQ(xm_write(module).size(), 345u);
    const uint64_t cap = uint64_t(30) * 60 * 44100;
    const uint64_t tick = 44100 * 5 / (2 * 179) + 1;  // frames of one tick, rounded up
    uint64_t pass = 0;
    {
        Playback one;
        one.song = load_module(module);
        ASSERT_NE(one.song, nullptr);
        SongLength length;
        ASSERT_TRUE(song_end_measure(one.song, 1, cap, UINT64_MAX, nullptr, &length));
        EXPECT_TRUE(length.ended);
        EXPECT_FALSE(length.beyond_limit);
        pass = length.frames;
        EXPECT_NEAR(static_cast<double>(pass) / 44100 / 60, 19.0, 0.1);
    }
    const uint64_t wav_limit = sample_format_frame_limit(SAMPLE_FORMAT_WAV);
    struct Case {
        uint32_t passes;
        uint64_t limit;
        bool beyond;
        uint32_t last_pass;
    } cases[] = {
        {1000, wav_limit, true, static_cast<uint32_t>(wav_limit / pass) + 1},
        {21, wav_limit, false, 21},
        {3, 2 * pass + pass / 2, true, 3},
        {2, 2 * pass, false, 2},  // the limit itself still fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.passes) + " passes, limit " + std::to_string(c.limit));
        Playback playback;
        playback.song = load_module(module);
        ASSERT_NE(playback.song, nullptr);
        progress_heard.clear();
        SongLength length;
        ASSERT_TRUE(song_end_measure(playback.song, c.passes, cap, c.limit, hear_progress, &length));
        EXPECT_EQ(length.beyond_limit, c.beyond);
        EXPECT_EQ(length.pass, c.last_pass);
        if (c.beyond) {
            EXPECT_FALSE(length.ended);
            EXPECT_GT(length.frames, c.limit);
            EXPECT_LE(length.frames, c.limit + tick);  // stopped at the first tick past the limit
        } else {
            EXPECT_TRUE(length.ended);
            EXPECT_EQ(length.frames, c.passes * pass);
        }
        // Progress comes in order, and never past where the measure stopped.
        ASSERT_FALSE(progress_heard.empty());
        for (size_t i = 1; i < progress_heard.size(); i++) EXPECT_LT(progress_heard[i - 1], progress_heard[i]);
        EXPECT_LE(progress_heard.back(), length.frames);
    }
}

TEST(SongEnd, TicksAloneFindTheEndThatARenderFinds) {
    // Where the rows go depends on the ticks, never on the mixing, so the
    // measure without mixing gives the length the render then writes: on
    // every real song to its end, and on the fuzz corpus's odd modules for a
    // second of each pass.
    std::vector<std::string> songs = shared_song_paths();
    songs.insert(songs.begin(), std::string(XM_SOURCE_DIR) + "/assets/demo.xm");
    for (const std::string& path : songs) {
        SCOPED_TRACE(path);
        for (uint32_t passes : {1u, 2u}) {
            bool ended = false;
            ASSERT_TRUE(measure_and_render_agree(read_file(path), passes, 30 * 60 * 44100, &ended));
            EXPECT_TRUE(ended);
        }
    }
    const std::string corpus = std::string(XM_SOURCE_DIR) + "/tests/fuzz/corpus";
    int loaded = 0;
    if (DIR* dir = opendir(corpus.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            SCOPED_TRACE(entry->d_name);
            bool ended = false;
            loaded += measure_and_render_agree(read_file(corpus + "/" + entry->d_name), 2, 44100, &ended);
        }
        closedir(dir);
    }
    EXPECT_GT(loaded, 100);
}

}  // namespace
