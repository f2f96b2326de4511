// The output driver when no audio device can be opened: the start fails and
// leaves the song reset with a zero-filled status, which the next stop
// releases.
#include <gtest/gtest.h>

#include "render/render.h"
#include "output/output.h"
#include "output_test_device.h"
#include "test_support.h"

namespace {

TEST(OutputWithoutDevice, StartFailsHalfStartedAndStopReleases) {
    use_no_device();
    Song* song = load_module(square_wave_module());
    ASSERT_NE(song, nullptr);
    song->row = 7;
    song->order = 1;
    song->time_ms = 1234;

    EXPECT_FALSE(song_play(song));
    // Half-started: the song is reset and its status reads 0, but nothing plays.
    EXPECT_EQ(current_song, song);
    EXPECT_NE(block_status, nullptr);
    EXPECT_EQ(song->row, 0);
    EXPECT_EQ(song->order, 0);
    EXPECT_EQ(song->time_ms, 0);
    EXPECT_EQ(song_get_order(song), 0);
    EXPECT_EQ(song_get_row(song), 0);
    EXPECT_EQ(song_get_time(song), 0u);
    EXPECT_EQ(thread_exited.load(), 1);

    EXPECT_TRUE(song_stop(song));
    EXPECT_EQ(block_status, nullptr);
    EXPECT_EQ(current_song, nullptr);
    EXPECT_EQ(pcm_buffer, nullptr);

    // A second failed start and the release through song_free.
    EXPECT_FALSE(song_play(song));
    EXPECT_TRUE(song_free(song));
    EXPECT_EQ(block_status, nullptr);
}

}  // namespace
