// The block renderer: ticks cut into blocks, the elapsed time, the per-block
// status, the ring index, and the conversion to 16-bit samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "replayer_fixture.h"

namespace {

// A tick handler that counts its calls and records the frame count still due
// when it was called; a test may have it change row, order or tempo.
struct TickLog {
    int32_t calls = 0;
    int32_t set_bpm_to = 0;
    int32_t row_to = -1;
    int32_t order_to = -1;
};
TickLog tick_log;

void logging_tick(Song* song) {
    tick_log.calls++;
    if (tick_log.set_bpm_to) set_bpm(song, tick_log.set_bpm_to);
    if (tick_log.row_to >= 0) song->row = tick_log.row_to;
    if (tick_log.order_to >= 0) song->order = tick_log.order_to;
    song->samples_to_tick = 12345;  // overwritten by the renderer's own counter
}

SongPtr start_logged() {
    tick_log = TickLog{};
    Fixture f(2, 4);
    SongPtr song = start(f.module);
    if (song) song->tick_handler = logging_tick;
    return song;
}

TEST(RenderBlock, TicksThatStraddleBlocksCarryOver) {
    SongPtr song = start_logged();
    ASSERT_TRUE(song);
    ASSERT_EQ(song->samples_per_tick, 882);
    ASSERT_EQ(block_frames, 884);
    // Block 0: a tick at frame 0 and at frame 882, 2 frames of which fit.
    render_block();
    EXPECT_EQ(tick_log.calls, 2);
    EXPECT_EQ(song->samples_to_tick, 880);
    // Block 1: 880 frames of that tick, then a new one with 4 frames in.
    render_block();
    EXPECT_EQ(tick_log.calls, 3);
    EXPECT_EQ(song->samples_to_tick, 878);
    EXPECT_EQ(write_block.load(), 2);
}

TEST(RenderBlock, TickEndingWithTheBlockStartsTheNextBlock) {
    SongPtr song = start_logged();
    ASSERT_TRUE(song);
    tick_log.set_bpm_to = 0;
    song->samples_per_tick = 884;
    // The handler leaves samples_per_tick alone, so every tick is one block.
    render_block();
    EXPECT_EQ(tick_log.calls, 1);
    EXPECT_EQ(song->samples_to_tick, 0);
    render_block();
    EXPECT_EQ(tick_log.calls, 2);  // called at the start of block 1, not the end of block 0
}

TEST(RenderBlock, TempoSetByATickGovernsThatTick) {
    SongPtr song = start_logged();
    ASSERT_TRUE(song);
    tick_log.set_bpm_to = 150;  // 735 frames
    render_block();
    EXPECT_EQ(tick_log.calls, 2);
    EXPECT_EQ(song->samples_to_tick, 735 - (884 - 735));
}

TEST(RenderBlock, TimeCountsExactFrames) {
    SongPtr song = start_logged();
    ASSERT_TRUE(song);
    // 884 frames are 20.045 ms: the count keeps the fractions, so after 60 s
    // of audio it shows 60 s (run-by-run truncation would show about 57).
    for (int32_t block = 1; block <= 2994; block++) {
        render_block();
        const uint64_t expected = uint64_t(block) * 884 * 1000 / 44100;
        if (block <= 3 || block == 2994) {
            ASSERT_EQ(static_cast<uint32_t>(song->time_ms), expected) << block;
            ASSERT_EQ(block_status[(block - 1) % 100].time_ms.load(), expected) << block;
        }
    }
    EXPECT_EQ(song->time_ms, 60015);
    EXPECT_EQ(rendered_frames, 2994u * 884);
    // A new start counts from 0 again.
    ASSERT_TRUE(render_start(song.get(), RING_PLAYER));
    song->tick_handler = logging_tick;
    render_block();
    EXPECT_EQ(song->time_ms, 20);
}

TEST(RenderBlock, StatusHoldsLowBitsOfRowAndOrderAfterTheLastTick) {
    SongPtr song = start_logged();
    ASSERT_TRUE(song);
    tick_log.row_to = 300;
    tick_log.order_to = 258;
    render_block();
    EXPECT_EQ(block_status[0].row.load(), 44);
    EXPECT_EQ(block_status[0].order.load(), 2);
    EXPECT_EQ(block_status[0].time_ms.load(), 20u);
}

TEST(RenderBlock, RingIndexWrapsAndEveryBlockIsClearedFirst) {
    SongPtr song = start_logged();
    ASSERT_TRUE(song);
    // Stale floats in the mix buffer must not survive into the block.
    for (int32_t i = 0; i < total_frames * 2; i++) mix_buffer[i] = 1000.0f;
    for (int32_t n = 0; n < block_count; n++) {
        EXPECT_EQ(write_block.load(), n);
        render_block();
    }
    EXPECT_EQ(write_block.load(), 0);
    for (int32_t i = 0; i < total_frames * 2; i++) ASSERT_EQ(pcm_buffer[i], 0) << i;
    render_block();
    EXPECT_EQ(write_block.load(), 1);
}

TEST(RenderBlock, ASoundingNoteReachesTheRing) {
    Fixture f(1, 4);
    f.set(0, 0, 49, 1);  // C-4
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    render_block();
    int32_t nonzero = 0;
    for (int32_t i = 0; i < block_frames * 2; i++) nonzero += pcm_buffer[i] != 0;
    EXPECT_GT(nonzero, block_frames);  // both sides after the first frame of the ramp
    EXPECT_EQ(pcm_buffer[0], 0);       // the ramp starts from silence
}

TEST(ClipToPcm16, RoundsHalfToEvenAndLimits) {
    struct Case {
        float in;
        int16_t out;
    } cases[] = {{0.5f, 0},         {1.5f, 2},           {2.5f, 2},         {-0.5f, 0},        {-1.5f, -2},
                 {-2.5f, -2},       {0.49999997f, 0},    {1.4f, 1},         {-1.6f, -2},       {32767.4f, 32767},
                 {32767.5f, 32767}, {40000.0f, 32767},   {-32768.6f, -32768}, {-50000.0f, -32768},
                 {-32767.5f, -32768}, {-32768.0f, -32768}, {1e30f, 32767},   {-1e30f, -32768},
                 {std::numeric_limits<float>::infinity(), 32767},
                 {-std::numeric_limits<float>::infinity(), -32768},
                 {std::numeric_limits<float>::quiet_NaN(), -32768},
                 {-std::numeric_limits<float>::quiet_NaN(), -32768},
                 // Below the lower limit by a rounding half, by more than a
                 // 16-bit value and by more than a 32-bit one.
                 {-32768.5f, -32768}, {-32769.5f, -32768}, {-2147483648.0f, -32768}, {-3e9f, -32768},
                 {2147483648.0f, 32767}};
    const int32_t n = static_cast<int32_t>(sizeof cases / sizeof cases[0]);
    // Behind 0 to 33 leading samples, so that every case passes through each
    // lane of the vector loops (the widest takes 32 samples a turn) and
    // through the sample-by-sample end.
    for (int32_t lead = 0; lead < 34; lead++) {
        std::vector<float> in(static_cast<size_t>(lead), 1.0f);
        for (const Case& c : cases) in.push_back(c.in);
        if (in.size() % 2) in.push_back(0.0f);
        std::vector<int16_t> out(in.size(), 999);
        clip_to_pcm16(out.data(), in.data(), static_cast<int32_t>(in.size() / 2));
        for (int32_t i = 0; i < n; i++) EXPECT_EQ(out[lead + i], cases[i].out) << cases[i].in << " after " << lead;
        for (int32_t i = 0; i < lead; i++) EXPECT_EQ(out[i], 1);
    }
}

TEST(ClipToPcm16, NothingForNoFramesOrNoBuffers) {
    float in[2] = {100.0f, -100.0f};
    int16_t out[2] = {7, 7};
    clip_to_pcm16(out, in, 0);
    clip_to_pcm16(out, in, -1);
    clip_to_pcm16(nullptr, in, 1);
    clip_to_pcm16(out, nullptr, 1);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 7);
    clip_to_pcm16(out, in, 1);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[1], -100);
}

}  // namespace
