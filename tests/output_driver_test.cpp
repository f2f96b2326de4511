// The output driver on a working (paced) audio device: ring geometry, the
// block under a device position, starting, restarting and stopping, and the
// status queries while the refill thread renders.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "render/render.h"
#include "output/output.h"
#include "output_test_device.h"
#include "source/source.h"
#include "test_support.h"

namespace {

class OutputDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() { use_paced_device(4); }
    void SetUp() override {
        song = load_module(square_wave_module());
        ASSERT_NE(song, nullptr);
    }
    void TearDown() override { song_free(song); }

    // Waits, querying, until the status shows at least `ms` elapsed.
    uint32_t wait_for_time(uint32_t ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        uint32_t shown = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            shown = song_get_time(song);
            if (shown >= ms) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return shown;
    }

    Song* song = nullptr;
};

void expect_idle() {
    EXPECT_EQ(block_status, nullptr);
    EXPECT_EQ(pcm_buffer, nullptr);
    EXPECT_EQ(mix_buffer_allocation, nullptr);
    EXPECT_EQ(current_song, nullptr);
    EXPECT_EQ(write_block.load(), 0);
    EXPECT_EQ(play_block.load(), 0);
    EXPECT_EQ(thread_exited.load(), 1);
    EXPECT_EQ(stop_request.load(), 1);
    EXPECT_EQ(mixer_busy.load(), 0);
}

TEST_F(OutputDriver, RingGeometryAndBuffersWhilePlaying) {
    ASSERT_TRUE(song_play(song));
    EXPECT_EQ(block_frames, 884);
    EXPECT_EQ(total_frames, 88400);
    EXPECT_EQ(block_count, 100);
    EXPECT_EQ(ramp_length, 128);
    EXPECT_EQ(inverse_ramp_length, 0.0078125f);
    EXPECT_EQ(current_song, song);
    ASSERT_NE(pcm_buffer, nullptr);
    ASSERT_NE(block_status, nullptr);
    uintptr_t buffer = reinterpret_cast<uintptr_t>(mix_buffer);
    uintptr_t allocation = reinterpret_cast<uintptr_t>(mix_buffer_allocation);
    EXPECT_EQ(buffer % 16, 0u);
    EXPECT_LT(buffer - allocation, 16u);
    EXPECT_EQ(stop_request.load(), 0);
    EXPECT_GE(play_block.load(), 0);
    EXPECT_LT(play_block.load(), block_count);
    EXPECT_TRUE(song_stop(song));
    expect_idle();
}

TEST(PlayingBlock, FollowsTheDevicePositionRoundTheRing) {
    block_frames = 884;
    total_frames = 88400;
    const struct {
        uint32_t bytes;
        int32_t block;
    } cases[] = {
        {0, 0},
        {3535, 0},         // frame 883, the last of block 0
        {3536, 1},         // frame 884
        {90000, 25},       // frame 22500
        {353596, 99},      // the last frame of the ring
        {353600, 0},       // one full loop: block 0 again
        {353600 + 90000, 25},
        {0xFFFFFFFCu, 40},  // frame 2^30 - 1 is frame 35423 of its loop
    };
    for (const auto& c : cases) EXPECT_EQ(playing_block(c.bytes), c.block) << c.bytes;
    // Past 2^32 bytes the count starts again at 0: the block jumps once, from
    // 40 back to 0, and the refill thread renders up to the new block.
    EXPECT_EQ(playing_block(0xFFFFFFFCu + 4u), 0);
}

TEST_F(OutputDriver, StatusAdvancesWithTheDeviceAndNeverGoesBack) {
    ASSERT_TRUE(song_play(song));
    // Watched until 1.5 s of song have been heard (0.4 s at the device's four
    // times real time), with a deadline far beyond that, so that a loaded
    // machine slows the test down but does not fail it.
    uint32_t last = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (last <= 1500u && std::chrono::steady_clock::now() < deadline) {
        uint32_t now = song_get_time(song);
        ASSERT_GE(now, last);
        last = now;
        int32_t row = song_get_row(song);
        int32_t order = song_get_order(song);
        EXPECT_LT(row, 32);
        EXPECT_LT(order, 2);
    }
    EXPECT_GT(last, 1500u);
    EXPECT_TRUE(song_stop(song));
}

TEST_F(OutputDriver, PlayWhilePlayingStartsTheNewSongFromItsBeginning) {
    ASSERT_TRUE(song_play(song));
    ASSERT_GE(wait_for_time(6000), 6000u);
    ASSERT_NE(song_get_order(song), 0);  // two 32-row patterns take 3.8 s at speed 6

    Song* other = load_module(square_wave_module(3, 16));
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(song_play(other));
    EXPECT_EQ(current_song, other);
    // The old song was stopped and its playback fields are left alone; the
    // new one starts at order 0, and the status is back near the start.
    EXPECT_LT(song_get_time(other), 1500u);
    EXPECT_EQ(song_get_order(other), 0);
    EXPECT_GE(wait_for_time(1000), 1000u);
    song_free(other);  // stops whatever plays
    expect_idle();
}

TEST_F(OutputDriver, AFailedLoadLeavesThePlayingSongAlone) {
    ASSERT_TRUE(song_play(song));
    // A refused module is released by the loader alone: what it built is
    // its own, and the song being played goes on.
    std::vector<uint8_t> not_a_module(400, 'x');
    EXPECT_EQ(load_song_bytes(not_a_module), nullptr);
    // Refused after its patterns and first instrument were built: an
    // instrument with more samples than an instrument holds.
    XmModule crowded = square_wave_module();
    XmInstrument many = crowded.instruments[0];
    while (many.samples.size() < 17) many.samples.push_back(many.samples[0]);
    crowded.instruments.push_back(many);
    EXPECT_EQ(load_module(crowded), nullptr);
    EXPECT_EQ(current_song, song);
    EXPECT_EQ(stop_request.load(), 0);
    EXPECT_GE(wait_for_time(500), 500u);
    EXPECT_TRUE(song_stop(song));
}

TEST_F(OutputDriver, StopTwiceAndStopWithoutPlayback) {
    EXPECT_TRUE(song_stop(song));
    expect_idle();
    ASSERT_TRUE(song_play(song));
    EXPECT_TRUE(song_stop(song));
    EXPECT_TRUE(song_stop(song));
    expect_idle();
}

TEST_F(OutputDriver, NullSongChangesNothing) {
    ASSERT_TRUE(song_play(song));
    EXPECT_FALSE(song_play(nullptr));
    EXPECT_FALSE(song_stop(nullptr));
    EXPECT_EQ(song_get_order(nullptr), 0);
    EXPECT_EQ(song_get_row(nullptr), 0);
    EXPECT_EQ(song_get_time(nullptr), 0u);
    // Still playing.
    EXPECT_EQ(current_song, song);
    EXPECT_EQ(stop_request.load(), 0);
    EXPECT_GE(wait_for_time(500), 500u);
    EXPECT_TRUE(song_stop(song));
}

TEST_F(OutputDriver, RefusesToStartWithoutFileCallbacks) {
    ASSERT_TRUE(song_play(song));
    file_set_callbacks(nullptr, nullptr, nullptr, nullptr, nullptr);
    // The running playback is stopped first, then the start is refused.
    EXPECT_FALSE(song_play(song));
    expect_idle();
    EXPECT_EQ(song_get_time(song), 0u);
    file_set_callbacks(memory_source_open, resource_close, resource_read, resource_seek, resource_tell);
    EXPECT_TRUE(song_play(song));
    EXPECT_TRUE(song_stop(song));
}

}  // namespace
