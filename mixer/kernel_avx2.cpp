// The frame loops four frames per pass on 256-bit lanes, for processors that
// have AVX2: the same operations lane by lane (no fused multiply-add), so the
// same results as the plain loops. The last one to three frames of a run go
// through the SSE2 loops.
#include "mix_kernels.h"

#if defined(XM_MIX_AVX2)
#include <immintrin.h>

#include <cstring>

using namespace mix_frames;

namespace {

// The four steps from one start at once: after the first step the low bit
// is the step's own, so each later step loses it again (see advance): frame
// k stands k steps, less k - 1 units, away from the start.
struct QuadWalk {
    uint64_t one, two, three, four;
    // The low 32 bits of the four positions, in the lane order below, and
    // what they gain per pass: from the second pass on, every pass starts
    // 4 steps less 4 units after the one before. A first position whose low
    // bit differs from the step's weighs the same, since the weight drops
    // that bit.
    __m128i low;
    __m128i low_advance;
};

__attribute__((target("avx2"))) QuadWalk quad_walk(uint64_t p, uint64_t step) {
    const uint64_t odd = step & 1;
    QuadWalk walk;
    walk.one = step;
    walk.two = 2 * step - odd;
    walk.three = 3 * step - 2 * odd;
    walk.four = 4 * step - 3 * odd;
    const uint64_t base = p & ~uint64_t(1);
    walk.low = _mm_set_epi32(static_cast<int32_t>(base + walk.three), static_cast<int32_t>(base + walk.one),
                             static_cast<int32_t>(base + walk.two), static_cast<int32_t>(p));
    walk.low_advance = _mm_set1_epi32(static_cast<int32_t>(4 * (step - odd)));
    return walk;
}

// The interpolated values of the four frames from position *p, which then
// moves on past them. The lanes come in the order 0, 2, 1, 3: each 128-bit
// half then holds the two frames whose left and right gains it needs, so no
// shuffle has to cross the halves.
__attribute__((target("avx2"), always_inline)) inline __m256d interpolate_quad(const int16_t* data, uint64_t* p,
                                                                               QuadWalk* walk) {
    const uint64_t base = *p & ~uint64_t(1);
    const int32_t f0 = frame_of(base);
    const int32_t f1 = frame_of(base + walk->one);
    const int32_t f2 = frame_of(base + walk->two);
    const int32_t f3 = frame_of(base + walk->three);
    *p = base + walk->four;
    // Each frame and its neighbour in one 32-bit load; two frames' pairs in
    // one 64-bit register, two such registers make the four lanes.
    uint32_t w0, w1, w2, w3;
    memcpy(&w0, data + f0, 4);
    memcpy(&w1, data + f1, 4);
    memcpy(&w2, data + f2, 4);
    memcpy(&w3, data + f3, 4);
    const __m128i pairs =
        _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<int64_t>(w0 | static_cast<uint64_t>(w2) << 32)),
                           _mm_cvtsi64_si128(static_cast<int64_t>(w1 | static_cast<uint64_t>(w3) << 32)));
    const __m128i first_frames = _mm_srai_epi32(_mm_slli_epi32(pairs, 16), 16);
    const __m128i next_frames = _mm_srai_epi32(pairs, 16);
    const __m256d s0 = _mm256_cvtepi32_pd(first_frames);
    const __m256d delta = _mm256_cvtepi32_pd(_mm_sub_epi32(next_frames, first_frames));
    const __m256d t = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_srli_epi32(walk->low, 1)), _mm256_set1_pd(fraction_weight));
    walk->low = _mm_add_epi32(walk->low, walk->low_advance);
    return _mm256_add_pd(s0, _mm256_mul_pd(t, delta));
}

// out (frames 0, 1) += a0, a1 times gains_01 and out (frames 2, 3) += a2, a3
// times gains_23, each sum stored as a float; a in the order of interpolate_quad.
__attribute__((target("avx2"), always_inline)) inline void accumulate_quad(float* out, __m256d a, __m256d gains_01,
                                                                           __m256d gains_23) {
    const __m256d first = _mm256_unpacklo_pd(a, a);   // a0 a0 a1 a1
    const __m256d second = _mm256_unpackhi_pd(a, a);  // a2 a2 a3 a3
    const __m256d o0 = _mm256_cvtps_pd(_mm_loadu_ps(out));
    const __m256d o1 = _mm256_cvtps_pd(_mm_loadu_ps(out + 4));
    _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_add_pd(o0, _mm256_mul_pd(first, gains_01))));
    _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(_mm256_add_pd(o1, _mm256_mul_pd(second, gains_23))));
}

}  // namespace

// A ramp four frames per pass. The running gains still grow by one increment
// after every frame, one addition after another as in the plain loop, so
// each frame gets exactly the gain it would get there; only the
// interpolation and the accumulation go four wide.
__attribute__((target("avx2"))) uint64_t mix_ramp_avx2(const int16_t* data, uint64_t p, uint64_t step, float* out,
                                                        int32_t frames, double* left, double* right,
                                                        double left_step, double right_step) {
    const int32_t quads = frames >> 2;
    if (quads > 0) {
        QuadWalk walk = quad_walk(p, step);
        const __m128d increments = _mm_set_pd(right_step, left_step);
        __m128d g0 = _mm_set_pd(*right, *left);
        for (int32_t i = 0; i < quads; i++) {
            const __m128d g1 = _mm_add_pd(g0, increments);
            const __m128d g2 = _mm_add_pd(g1, increments);
            const __m128d g3 = _mm_add_pd(g2, increments);
            accumulate_quad(out, interpolate_quad(data, &p, &walk),
                            _mm256_insertf128_pd(_mm256_castpd128_pd256(g0), g1, 1),
                            _mm256_insertf128_pd(_mm256_castpd128_pd256(g2), g3, 1));
            g0 = _mm_add_pd(g3, increments);
            out += 8;
        }
        _mm_storel_pd(left, g0);
        _mm_storeh_pd(right, g0);
    }
    return mix_ramp_sse2(data, p, step, out, frames & 3, left, right, left_step, right_step);
}

__attribute__((target("avx2"))) uint64_t mix_steady_avx2(const int16_t* data, uint64_t p, uint64_t step, float* out,
                                                          int32_t frames, double left, double right,
                                                          double odd_left, double odd_right) {
    const int32_t quads = frames >> 2;
    if (quads > 0) {
        QuadWalk walk = quad_walk(p, step);
        const __m256d gains = _mm256_set_pd(right, left, right, left);
        for (int32_t i = 0; i < quads; i++) {
            accumulate_quad(out, interpolate_quad(data, &p, &walk), gains, gains);
            out += 8;
        }
    }
    return mix_steady_sse2(data, p, step, out, frames & 3, left, right, odd_left, odd_right);
}
#endif
