// The mixer's frame loops, one copy per instruction set: plain C++, SSE2
// (two lanes) and AVX2 (four lanes). Every copy follows the same arithmetic
// operation by operation, so all of them produce the same floats bit for bit;
// they differ only in speed. Only the mixer and the tests use this.
//
// The loops know one direction only. A voice that moves backward subtracts
// its step on every frame, and subtracting a step is adding the step negated
// modulo 2^64 (the positions wrap modulo 2^64 either way, and negation keeps
// the lowest bit, which the stepping drops and restores), so the caller
// passes 0 - step for a backward voice and the same loop serves both.
#pragma once

#include <cstdint>

#include "mixer.h"

// Which copies this build holds. x86-64 builds hold all three and pick the
// fastest the processor runs; elsewhere (the 32-bit Windows player, where
// bytes count and one core at real time is the only budget) the plain copy
// alone, which the compiler turns into scalar SSE2.
#if defined(__x86_64__) && defined(__GNUC__)
#define XM_MIX_SSE2 1
#define XM_MIX_AVX2 1
#endif

namespace mix_frames {

// 2^-31: the top 31 bits of a position's fraction as an interpolation weight.
constexpr double fraction_weight = 1.0 / 2147483648.0;

// The sample frame under a 32.32 position. The integer part is read signed:
// a position a hair below frame 0 reads the zero frame that stands before
// every sample's first frame.
inline int32_t frame_of(uint64_t p) { return static_cast<int32_t>(static_cast<uint32_t>(p >> 32)); }

// The weight of the next frame, 0 up to not 1: the fraction's top 31 bits,
// as a signed 32-bit integer (its top bit is clear) for the conversion.
inline int32_t weight_bits(uint64_t p) { return static_cast<int32_t>(static_cast<uint32_t>(p) >> 1); }

// One interpolated source value at position p.
inline double interpolate(const int16_t* data, uint64_t p) {
    const int32_t frame = frame_of(p);
    const int32_t s0 = data[frame];
    const int32_t s1 = data[frame + 1];
    const double t = static_cast<double>(weight_bits(p)) * fraction_weight;
    return s0 + t * static_cast<double>(s1 - s0);
}

// The lowest fraction bit is dropped before every step: the voice advances by
// the step less that bit, which is part of how this mixer sounds.
inline uint64_t advance(uint64_t p, uint64_t step) { return (p & ~uint64_t(1)) + step; }

}  // namespace mix_frames

// Each loop mixes `frames` frames of one voice into out (pairs of floats,
// left then right) from position p, and returns the position after them.
//
// Ramp: every frame plays at the running gains, which then grow by their
// increments; the running gains are carried in double precision and handed
// back through left and right.
//
// Steady: frames two at a time at the steady gains; an odd last frame at the
// odd gains (the running gains, which outside a ramp equal the steady ones
// unless the applied gains are off target).
uint64_t mix_ramp_plain(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double* left,
                        double* right, double left_step, double right_step);
uint64_t mix_steady_plain(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double left,
                          double right, double odd_left, double odd_right);
#if defined(XM_MIX_SSE2)
uint64_t mix_ramp_sse2(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double* left,
                       double* right, double left_step, double right_step);
uint64_t mix_steady_sse2(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double left,
                         double right, double odd_left, double odd_right);
#endif
#if defined(XM_MIX_AVX2)
uint64_t mix_ramp_avx2(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double* left,
                       double* right, double left_step, double right_step);
uint64_t mix_steady_avx2(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double left,
                         double right, double odd_left, double odd_right);
// mix_voices and mix_voices_over with these loops, the voices' whole run
// loop compiled for AVX2.
void mix_voices_avx2(float* destination, int32_t frame_count);
void mix_voices_over_avx2(float* destination, int32_t frame_count);
#endif
