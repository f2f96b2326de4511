// The mixer: the voice pool, the voice mixer and the conversion of its float
// mix to 16-bit samples. Nothing here needs the platform or the replayer.
#pragma once

#include <cstdint>

#include "../song/song.h"

// Work that only saves time (remembered powers, skipped silent voices): the
// 64-bit builds do it. The 32-bit Windows player, whose only budget is one
// core at real time and where every byte counts, leaves it out. The samples
// are the same either way.
#if defined(__x86_64__)
#define XM_SPEED_SHORTCUTS 1
#endif

// One sample being played, as the mixer sees it.
struct Voice {
    int32_t index;          // own position in voice_table, 0..63
    // The channel's volume chain (channel volume, envelope, fadeout, global
    // volume) on the scale the gains split: 0..127 while the channel volume
    // lies within 0..64.
    int32_t mix_volume;
    int32_t panning;        // 0..255
    uint32_t start_offset;  // frame where the next note start begins (9xx)
    Sample* sample;         // null: idle, skipped by the mixer
    int32_t target_left;    // target gains: mix_volume split by panning, in 1/255 of full gain
    int32_t target_right;
    uint32_t position;           // integer part of the 32.32 play position
    uint32_t position_fraction;  // 2^-32 frame units
    uint32_t step_fraction;
    uint32_t step;        // integer part of the 32.32 step per output frame
    int32_t direction;    // 1 forward, anything else backward
    int32_t ramp_target_left;   // the targets the ramp in progress was set up for
    int32_t ramp_target_right;
    int32_t current_left;   // applied gains, 24.8 in the units of the targets
    int32_t current_right;
    float ramp_step_left;   // per output frame, in units of full gain
    float ramp_step_right;
    int32_t ramp_remaining;  // 0..ramp_length; 0 = no ramp
    // Set on the voice a partner switch leaves behind: no channel drives it
    // any more, and nothing but the next copy over it or a reset writes it.
    uint8_t left_behind;
};

constexpr int32_t voice_count = 64;
extern Voice voice_table[voice_count];

// Every voice zeroed, its index set, its step 1.0: all idle.
void voice_table_reset();
// Voice n and n + 32 are partners.
Voice* voice_partner(Voice* voice);
// A note start on a sounding voice: the whole voice is copied over its
// partner (keeping the partner's index), the old one is left behind with
// zero target gains so that the mixer ramps it out, and the partner, which
// the channel drives from now on, is returned.
Voice* voice_switch_to_partner(Voice* sounding);
// On by default. Off, silent voices left behind are mixed at zero gain
// as every other voice is: tests render both ways to show that the samples
// do not change.
extern bool mix_skip_silent_left_behind;
// Whether mix_voices mixes the voice: it has a sample, and it is not a voice
// left behind that has fallen silent for good.
//
// A voice left behind ramps from its applied gains to its zero targets and
// then stays at zero gain for good: no channel drives it, so nothing sets
// its targets again, and the mixer, finding targets and applied gains at 0
// and no ramp, adds nothing (it sets up no ramp either: both gaps are 0).
// All that mixing would still change is its own position, direction and
// sample. Those are read again only when the voice is overwritten whole, by
// the next copy over it at a partner switch (which brings its own position,
// gains and flag) or by the reset at play start. No sample of the output
// can tell them, so such a voice is not mixed at all.
inline bool voice_is_mixed(const Voice* voice) {
    if (!voice->sample) return false;
#if defined(XM_SPEED_SHORTCUTS)
    return !(mix_skip_silent_left_behind && voice->left_behind && voice->ramp_remaining == 0 &&
             voice->target_left == 0 && voice->target_right == 0 && voice->current_left == 0 &&
             voice->current_right == 0);
#else
    return true;
#endif
}

// Adds every sounding voice into frame_count stereo float frames.
void mix_voices(float* destination, int32_t frame_count);
// The same frames written over what the buffer holds: exactly what clearing
// it and then adding every voice gives, without the clearing where the
// chosen copy of the frame loops can have its first voice write.
void mix_voices_over(float* destination, int32_t frame_count);

// The copies of the mixer's frame loops. All give the same samples bit for
// bit; the fastest one the processor runs is chosen at start-up. Tests and
// benchmarks may pick another while nothing renders.
enum MixKernel : int32_t { MIX_KERNEL_PLAIN, MIX_KERNEL_SSE2, MIX_KERNEL_AVX2 };
bool mix_kernel_built(MixKernel kernel);  // compiled into this build
bool mix_kernel_runs(MixKernel kernel);   // built, and the processor has its instructions
// False, and nothing changes, when the kernel cannot run here.
bool mix_kernel_select(MixKernel kernel);
MixKernel mix_kernel_selected();

// The output rate, fixed, and the volume ramp derived from it at render start.
constexpr int32_t mix_rate = 44100;
extern int32_t ramp_length;         // 128
extern float inverse_ramp_length;  // 1/128

// frame_count stereo float frames to 16-bit samples (2 a frame), limited
// and rounded to the nearest.
void clip_to_pcm16(int16_t* destination, const float* source, int32_t frame_count);
