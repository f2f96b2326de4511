// The output driver: the audio device that loops the ring, the refill thread
// that keeps it rendered ahead, stopping, and the status of the block heard.
#pragma once

#include <atomic>
#include <cstdint>

#include "../song/song.h"

// Hand-over flags between the main thread and the refill thread.
extern std::atomic<uint8_t> stop_request;
extern std::atomic<uint8_t> mixer_busy;
extern std::atomic<uint8_t> thread_exited;  // set while no refill thread runs
extern std::atomic<int32_t> play_block;     // the block whose status is reported

bool song_play(Song* song);
bool song_stop(Song* song);
int32_t song_get_order(Song* song);
int32_t song_get_row(Song* song);
uint32_t song_get_time(Song* song);
