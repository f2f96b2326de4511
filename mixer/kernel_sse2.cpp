// The frame loops on two SSE2 lanes: left and right of a frame share one
// register, the interpolation of a pair of frames shares another. IEEE
// operations lane by lane give exactly the results of the plain loops.
#include "mix_kernels.h"

#if defined(XM_MIX_SSE2)
#include <emmintrin.h>

using namespace mix_frames;

namespace {

// Sample values and weights of the frames at positions a and b.
inline __m128d interpolate_pair(const int16_t* data, uint64_t a, uint64_t b) {
    const int32_t fa = frame_of(a), fb = frame_of(b);
    const int32_t s0a = data[fa], s0b = data[fb];
    const __m128d s0 = _mm_cvtepi32_pd(_mm_set_epi32(0, 0, s0b, s0a));
    const __m128d delta = _mm_cvtepi32_pd(_mm_set_epi32(0, 0, data[fb + 1] - s0b, data[fa + 1] - s0a));
    const __m128d t =
        _mm_mul_pd(_mm_cvtepi32_pd(_mm_set_epi32(0, 0, weight_bits(b), weight_bits(a))), _mm_set1_pd(fraction_weight));
    return _mm_add_pd(s0, _mm_mul_pd(t, delta));
}

// out (left, right) += a * gains, each sum stored as a float.
inline __m128 accumulate(__m128 out, __m128d a, __m128d gains) {
    return _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(out), _mm_mul_pd(a, gains)));
}

inline void add_frame(float* out, double a, __m128d gains) {
    // One frame is two floats, aligned to 4 bytes only: moved as 64 bits
    // through the unaligned integer load and store.
    const __m128 o = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_castps_si128(accumulate(o, _mm_set1_pd(a), gains)));
}

}  // namespace

uint64_t mix_ramp_sse2(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double* left,
                       double* right, double left_step, double right_step) {
    __m128d gains = _mm_set_pd(*right, *left);
    const __m128d increments = _mm_set_pd(right_step, left_step);
    for (int32_t i = 0; i < frames; i++) {
        add_frame(out + 2 * i, interpolate(data, p), gains);
        p = advance(p, step);
        gains = _mm_add_pd(gains, increments);
    }
    _mm_storel_pd(left, gains);
    _mm_storeh_pd(right, gains);
    return p;
}

uint64_t mix_steady_sse2(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double left,
                         double right, double odd_left, double odd_right) {
    const __m128d gains = _mm_set_pd(right, left);
    const int32_t pairs = frames >> 1;
    for (int32_t i = 0; i < pairs; i++) {
        const uint64_t q = advance(p, step);
        const __m128d a = interpolate_pair(data, p, q);
        p = advance(q, step);
        const __m128 o = _mm_loadu_ps(out);
        const __m128 first = accumulate(o, _mm_unpacklo_pd(a, a), gains);
        const __m128 second = accumulate(_mm_movehl_ps(o, o), _mm_unpackhi_pd(a, a), gains);
        _mm_storeu_ps(out, _mm_movelh_ps(first, second));
        out += 4;
    }
    if (frames & 1) {
        add_frame(out, interpolate(data, p), _mm_set_pd(odd_right, odd_left));
        p = advance(p, step);
    }
    return p;
}
#endif
