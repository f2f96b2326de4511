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
extern std::atomic<int32_t> play_block;     // the block whose status is reported, 0..block_count - 1

// Starts playback of the song from its beginning, stopping whatever played
// before. False when nothing plays: no song, no file callbacks, no memory, no
// audio device (the status queries then report 0 until the next song_stop).
bool song_play(Song* song);
// Ends playback and releases the device, the buffers and the refill thread.
// Any non-null song stops the one player. False for null.
bool song_stop(Song* song);
// Stops playback (whatever is playing: the refill thread may be inside the
// song) and releases the song, partly built or whole. False for a null song.
bool song_free(Song* song);
// Order, row and elapsed milliseconds at the end of the block being heard;
// 0 for a null song or while nothing has been started.
int32_t song_get_order(Song* song);
int32_t song_get_row(Song* song);
uint32_t song_get_time(Song* song);

// The refill thread's body; the argument is not used.
uint32_t output_thread(void* argument);
// The ring block under a device position given in bytes since play start
// (wrapping at 2^32), with the current ring geometry.
int32_t playing_block(uint32_t position_bytes);
