// Starting and stopping playback over and over, in every order the public
// calls allow, while the status is queried as fast as possible: the refill
// thread and the device's feeder must be gone before anything they touch is
// released or reset. Built with ThreadSanitizer it also proves that the two
// threads share nothing but the atomic hand-over values.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "render/render.h"
#include "output/output.h"
#include "output_test_device.h"
#include "test_support.h"

namespace {

// Queries for a while; within one playback the elapsed time never goes back
// and the position stays within the song.
void query_for(Song* song, int32_t milliseconds, uint32_t* last_time) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    do {
        int32_t order = song_get_order(song);
        int32_t row = song_get_row(song);
        uint32_t time = song_get_time(song);
        ASSERT_LT(order, song->song_length);
        ASSERT_LT(row, 256);
        ASSERT_GE(time, *last_time);
        *last_time = time;
    } while (std::chrono::steady_clock::now() < until);
}

TEST(OutputStress, ManyStartsRestartsAndStopsWithQueriesRacingTheRefillThread) {
    // The renderer must stay ahead of the device, or the status would jump;
    // a ThreadSanitizer build renders several times slower.
#ifdef __SANITIZE_THREAD__
    use_paced_device(2);
#else
    use_paced_device(8);
#endif
    std::vector<Song*> songs;
    songs.push_back(load_module(square_wave_module()));
    songs.push_back(load_module(square_wave_module(3, 16)));
    // A real song too: the repository's own, and one of the shared songs when
    // they are there.
    songs.push_back(load_song_bytes(read_file(demo_song_path())));
    std::vector<std::string> shared = shared_song_paths();
    if (!shared.empty()) songs.push_back(load_song_bytes(read_file(shared.front())));
    for (Song* song : songs) ASSERT_NE(song, nullptr);

    std::mt19937 random(12345);
    const int32_t cycles = 40;
    for (int32_t cycle = 0; cycle < cycles; cycle++) {
        Song* song = songs[random() % songs.size()];
        ASSERT_TRUE(song_play(song)) << "cycle " << cycle;
        uint32_t last_time = 0;
        switch (random() % 4) {
            case 0:  // stop at once, before the refill thread may have begun
                break;
            case 1:  // play a little, then restart with another song without stopping
                query_for(song, static_cast<int32_t>(random() % 30), &last_time);
                song = songs[random() % songs.size()];
                ASSERT_TRUE(song_play(song));
                last_time = 0;
                query_for(song, static_cast<int32_t>(random() % 30), &last_time);
                break;
            case 2:  // play long enough for the refill thread to go round the ring
                query_for(song, 150 + static_cast<int32_t>(random() % 100), &last_time);
                break;
            default:  // a short play, then stop twice
                query_for(song, static_cast<int32_t>(random() % 10), &last_time);
                ASSERT_TRUE(song_stop(song));
                break;
        }
        ASSERT_TRUE(song_stop(song));
        ASSERT_EQ(thread_exited.load(), 1);
        ASSERT_EQ(block_status, nullptr);
        ASSERT_EQ(write_block.load(), 0);
        ASSERT_EQ(play_block.load(), 0);
    }
    for (Song* song : songs) EXPECT_TRUE(song_free(song));
}

}  // namespace
