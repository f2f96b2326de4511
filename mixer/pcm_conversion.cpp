// The float mix to 16-bit samples: limited to the 16-bit range, rounded to the
// nearest integer (halves to even), a NaN to the lowest value. Every copy
// below gives the same samples.

#include "mix_kernels.h"

#if defined(XM_MIX_AVX2)
#include <immintrin.h>
#elif defined(__SSE2__) && defined(XM_SPEED_SHORTCUTS)
#include <emmintrin.h>
#endif

#if defined(XM_MIX_AVX2)
// The same results as below, sixteen samples at a time, with the upper
// limit alone. Everything the lower limit would change ends at -32768
// without it: a sample below -32768 converts to a value below -32768, or, out
// of the 32-bit range, to the one integer the conversion gives for every
// value it cannot hold (-2^31), as it does for a NaN and -inf; the pack then
// saturates all of them to -32768. The limit comes first in the minimum, so
// that a NaN passes through to the conversion (the minimum returns its
// second operand when either is a NaN) instead of taking the upper limit.
// The 256-bit pack works within each 128-bit half, so its 64-bit quarters
// come out in the order 0, 2, 1, 3 and are put back in order.
__attribute__((target("avx2"))) static inline void clip16_avx2(int16_t* destination, const float* source) {
    const __m256 high = _mm256_set1_ps(32767.0f);
    const __m256 a = _mm256_min_ps(high, _mm256_loadu_ps(source));
    const __m256 b = _mm256_min_ps(high, _mm256_loadu_ps(source + 8));
    const __m256i packed = _mm256_packs_epi32(_mm256_cvtps_epi32(a), _mm256_cvtps_epi32(b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), _mm256_permute4x64_epi64(packed, 0xD8));
}

// Thirty-two samples a turn while they last: the loop's own count, compare
// and branch come half as often (a block of 884 frames is 55 turns and 8
// samples).
__attribute__((target("avx2"))) static int64_t clip_avx2(int16_t* destination, const float* source, int64_t count) {
    int64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        clip16_avx2(destination + i, source + i);
        clip16_avx2(destination + i + 16, source + i + 16);
    }
    if (i + 16 <= count) {
        clip16_avx2(destination + i, source + i);
        i += 16;
    }
    return i;
}
#endif

// Called once a block; a call of its own, which keeps the block renderer's
// 32-bit code smaller.
__attribute__((noinline)) void clip_to_pcm16(int16_t* destination, const float* source, int32_t frame_count) {
    if (frame_count <= 0 || !destination || !source) return;
#if defined(XM_SPEED_SHORTCUTS)
    const int64_t count = static_cast<int64_t>(frame_count) * 2;
    int64_t i = 0;
#else
    // Below 2^32 in 32 bits unsigned, which the 32-bit build counts in one
    // register.
    const uint32_t count = static_cast<uint32_t>(frame_count) * 2;
    uint32_t i = 0;
#endif
#if defined(XM_MIX_AVX2)
    if (mix_kernel_selected() == MIX_KERNEL_AVX2) i = clip_avx2(destination, source, count);
#endif
#if defined(__SSE2__) && defined(XM_SPEED_SHORTCUTS)
    // Eight samples at a time: limit (a NaN takes the lower limit, as below),
    // convert with the default rounding (nearest, halves to even), and pack.
    const __m128 low = _mm_set1_ps(-32768.0f);
    const __m128 high = _mm_set1_ps(32767.0f);
    for (; i + 8 <= count; i += 8) {
        const __m128 a = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(source + i), low), high);
        const __m128 b = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(source + i + 4), low), high);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i),
                         _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
    }
#endif
    for (; i < count; i++) {
        float x = source[i];
        // Limiting before rounding gives the same result as after it (32767.5
        // would round to 32768 and be limited anyway), keeps the sum in range,
        // and sends a NaN to a defined value.
        if (!(x >= -32768.0f)) x = -32768.0f;
        if (x > 32767.0f) x = 32767.0f;
#if defined(__SSE2__) && !defined(XM_SPEED_SHORTCUTS)
        // The Windows player, which has no vector loop above (a block's
        // samples take it no time, and its code is smaller without): the
        // processor's own conversion, with the default rounding that the
        // player never changes.
        int32_t rounded;
        __asm__("cvtss2si %1, %0" : "=r"(rounded) : "xm"(x));
        destination[i] = static_cast<int16_t>(rounded);
#else
        // 1.5 * 2^23: a float sum this large keeps no fraction, so adding and
        // taking it away again rounds to the nearest integer, halves to even.
        const float magic = 12582912.0f;
        destination[i] = static_cast<int16_t>(static_cast<int32_t>((x + magic) - magic));
#endif
    }
}
