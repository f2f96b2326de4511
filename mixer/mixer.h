// The mixer: the voice pool, the voice mixer, the block renderer, and the render
// state that the player and the offline renderer share (ring geometry, buffers,
// per-block status). Nothing here needs the platform.
#pragma once

#include <atomic>
#include <cstdint>

#include "../song/song.h"

// One sample being played, as the mixer sees it.
struct Voice {
    int32_t index;          // own position in voice_table, 0..63
    int32_t volume;         // 0..127 while the channel volume lies within 0..64
    int32_t panning;        // 0..255
    uint32_t start_offset;  // frame where the next note start begins (9xx)
    Sample* sample;         // null: idle, skipped by the mixer
    int32_t left_volume;    // target gains, in 1/255 of full gain
    int32_t right_volume;
    uint32_t position;           // integer part of the 32.32 play position
    uint32_t position_fraction;  // 2^-32 frame units
    uint32_t step_fraction;
    uint32_t step;        // integer part of the 32.32 step per output frame
    int32_t direction;    // 1 forward, anything else backward
    int32_t ramp_target_left;   // the targets the ramp in progress was set up for
    int32_t ramp_target_right;
    int32_t current_left;   // applied gain, 24.8 in units of left_volume
    int32_t current_right;
    float ramp_step_left;   // per output frame, in units of full gain
    float ramp_step_right;
    int32_t ramp_remaining;  // 0..ramp_length; 0 = no ramp
};

constexpr int32_t voice_count = 64;
extern Voice voice_table[voice_count];

// Every voice zeroed, its index set, its step 1.0: all idle.
void voice_table_reset();
// Voice n and n + 32 are partners.
Voice* voice_partner(Voice* voice);

// Adds every sounding voice into frame_count stereo float frames.
void mix_voices(float* destination, int32_t frame_count);

// The copies of the mixer's frame loops. All give the same samples bit for
// bit; the fastest one the processor runs is chosen at start-up. Tests and
// benchmarks may pick another while nothing renders.
enum MixKernel : int32_t { MIX_KERNEL_PLAIN, MIX_KERNEL_SSE2, MIX_KERNEL_AVX2 };
bool mix_kernel_built(MixKernel kernel);  // compiled into this build
bool mix_kernel_runs(MixKernel kernel);   // built, and the processor has its instructions
// False, and nothing changes, when the kernel cannot run here.
bool mix_kernel_select(MixKernel kernel);
MixKernel mix_kernel_selected();

// Where the song stood at the end of one block. Read by the main thread while
// the refill thread writes it.
struct BlockStatus {
    std::atomic<uint8_t> order;
    std::atomic<uint8_t> row;
    std::atomic<uint32_t> time_ms;
};

// Fixed settings and the geometry derived from them at play start.
extern const int32_t mix_rate;   // 44100
extern const int32_t buffer_ms;  // 1000
extern int32_t block_frames;  // 884
extern int32_t total_frames;  // 88400
extern int32_t block_count;   // 100
extern int32_t ramp_length;   // 128
extern float inverse_ramp_length;

extern Song* current_song;
extern std::atomic<int32_t> write_block;
extern int16_t* pcm_buffer;    // total_frames x 2 samples, left then right
extern float* mix_buffer;      // total_frames x 2 floats, 16-byte aligned
extern void* mix_buffer_allocation;
extern BlockStatus* block_status;  // block_count entries
// Frames rendered since play start; the elapsed time derives from it exactly.
extern uint64_t rendered_frames;

// The device-independent part of starting playback: geometry, voice, song and
// channel reset, current_song, and the buffers. False when an allocation fails
// (everything then released again). The player and the offline renderer both
// start here, so they produce the same samples.
bool render_start(Song* song);
// Releases the buffers and forgets the song. Safe to call when nothing is set.
void render_release();

// Renders block write_block of the ring and advances write_block.
void render_block();
void clip_to_pcm16(int16_t* destination, const float* source, int32_t frame_count);
