// The render unit: starting and releasing a render of a song, the ring of
// blocks it renders into, and where the song stood at the end of each block.
// The player's output driver and the offline renderer both start here, from
// the same reset, so offline output is sample for sample what the player
// hands its device. It sits above the replayer (whose playback reset it
// calls) and the mixer (whose block renderer fills each block).
#pragma once

#include <atomic>
#include <cstdint>

#include "../mixer/mixer.h"
#include "../song/song.h"

// Where the song stood at the end of one block. Read by the main thread while
// the refill thread writes it.
struct BlockStatus {
    std::atomic<uint8_t> order;
    std::atomic<uint8_t> row;
    std::atomic<uint32_t> time_ms;
};

// How many blocks a render keeps. The player's device loops a ring of two
// seconds, rewritten behind its play position; the offline renderer takes
// each block away as soon as it is rendered, so one block is all it needs.
enum RingSize : int32_t { RING_PLAYER, RING_ONE_BLOCK };

// The fixed buffering setting and the geometry derived at render start.
extern const int32_t buffer_ms;  // 1000
extern int32_t block_frames;     // 884
extern int32_t total_frames;     // 88400 for the player's ring, 884 for one block
extern int32_t block_count;      // 100 for the player's ring, 1 for one block

extern Song* current_song;
extern std::atomic<int32_t> write_block;
extern int16_t* pcm_buffer;    // total_frames x 2 samples, left then right
extern float* mix_buffer;      // total_frames x 2 floats, 16-byte aligned
extern void* mix_buffer_allocation;
extern BlockStatus* block_status;  // block_count entries
// Frames rendered since render start; the elapsed time derives from it exactly.
extern uint64_t rendered_frames;

// Geometry, voice and playback reset, current_song, and the buffers. False
// when an allocation fails (everything then released again).
bool render_start(Song* song, RingSize ring);
// Releases the buffers and forgets the song. Safe to call when nothing is set.
void render_release();

// The block renderer: frame_count frames of the song into mix (cleared
// first, 2 floats a frame) and, converted, into pcm (2 samples a frame),
// with the song's tick handler called at the start of every tick (tests
// swap the handler). The partial tick carries over in the song's
// samples_to_tick.
void mix_block(Song* song, float* mix, int16_t* pcm, int32_t frame_count);

// Renders block write_block of the ring, records its status and advances
// write_block.
void render_block();
#if defined(XM_SPEED_SHORTCUTS)
// The same, with the block's samples written to pcm (block_frames x 2)
// instead of the ring: the offline renderer puts them straight where its
// output takes them. For a render that no other thread watches (the
// status and write_block are stored without ordering).
void render_block_into(int16_t* pcm);
#endif
