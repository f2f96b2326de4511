// The frame loops four frames per pass on 256-bit lanes, for processors that
// have AVX2: the same results as the plain loops, bit for bit. The values
// and sums the plain loops round are either worked out the same way, lane by
// lane (no multiply-add fused where the plain loops round twice), or shown
// below to be exact, so that another exact way to the same number may be
// taken.
#include "mix_kernels.h"

#if defined(XM_MIX_AVX2)
#include <immintrin.h>

#include <cstring>

#include "wide_division.h"

using namespace mix_frames;

namespace {

// Four frames per pass from one start: after the first step the low bit of
// a position is the step's own, so each later step loses it again (see
// advance), and frame k stands k steps, less k - 1 units, past the start.
// From the even base (the start without its low bit), frame k lies
// k x (step - odd) + odd further on, odd the step's low bit; the next pass's
// base is 4 x (step - odd) further. Whether bit 0 is set changes neither a
// frame (the integer part) nor a weight (bits 1 to 31 of the fraction).
struct QuadWalk {
    // The four frames' positions less their odd, each moved on by advance
    // every pass: four additions where base + offset and a copy for the
    // shift would take the ports that the lanes' arithmetic needs.
    uint64_t at0, at1, at2, at3;  // even
    uint64_t even_step, advance;
    uint64_t odd;
    // The low 32 bits of the four frames' positions less their odd, less
    // 2^31 (see pair_values), each in the low half of a 64-bit lane, in the
    // lane order below, and what they gain per pass (added as 32-bit lanes,
    // so they wrap as positions do).
    __m256i low;
    __m256i low_advance;
};

__attribute__((target("avx2,bmi2"), always_inline)) inline QuadWalk quad_walk(uint64_t p, uint64_t step) {
    QuadWalk walk;
    walk.odd = step & 1;
    walk.even_step = step - walk.odd;
    walk.at0 = p & ~uint64_t(1);
    walk.at1 = walk.at0 + walk.even_step;
    walk.at2 = walk.at1 + walk.even_step;
    walk.at3 = walk.at2 + walk.even_step;
    walk.advance = 4 * walk.even_step;
    const __m256i even_step = _mm256_set1_epi64x(static_cast<uint32_t>(walk.even_step));
    walk.low = _mm256_add_epi32(_mm256_set1_epi64x(static_cast<uint32_t>(walk.at0) ^ 0x80000000u),
                                _mm256_mul_epu32(_mm256_set_epi64x(3, 1, 2, 0), even_step));
    walk.low_advance = _mm256_slli_epi32(even_step, 2);
    return walk;
}

// The position after the passes made so far, at least one: as the frame
// loops leave it, with the step's low bit.
__attribute__((target("avx2,bmi2"), always_inline)) inline uint64_t walk_position(const QuadWalk& walk) {
    return walk.at0 + walk.odd;
}

// The frame under a walk position, sign-extended to 64 bits: frame_of, by
// one shift that leaves its source alone (the compiler would copy the
// position first and shift the copy).
__attribute__((target("avx2,bmi2"), always_inline)) inline int64_t walk_frame(uint64_t at) {
    int64_t frame;
    __asm__("sarx %2, %1, %0" : "=r"(frame) : "r"(at), "r"(uint64_t(32)));
    return frame;
}

// at += advance, as an addition of its own: the compiler would otherwise
// see that the four positions differ by constants and work three of them
// out again from the first on every pass.
__attribute__((target("avx2,bmi2"), always_inline)) inline void walk_advance(uint64_t* at, uint64_t advance) {
    __asm__("add %1, %0" : "+r"(*at) : "r"(advance) : "cc");
}

// Each frame and its neighbour in one 32-bit load, in both halves of a
// 64-bit lane of its own, lanes in the order f0, f2, f1, f3 (pair_values
// reads both halves).
// Each load is broadcast into every lane and the four are blended: loads and
// blends, where inserts and a widening would all wait for the one port that
// the conversions and unpacking of the frame loops also need.
__attribute__((target("avx2,bmi2"), always_inline)) inline __m256i gather_pairs(const int16_t* data, int64_t f0,
                                                                           int64_t f1, int64_t f2, int64_t f3) {
    int32_t w0, w1, w2, w3;
    memcpy(&w0, data + f0, 4);
    memcpy(&w1, data + f1, 4);
    memcpy(&w2, data + f2, 4);
    memcpy(&w3, data + f3, 4);
    const __m256i lanes_02 = _mm256_blend_epi32(_mm256_set1_epi32(w0), _mm256_set1_epi32(w2), 0x0C);
    const __m256i lanes_13 = _mm256_blend_epi32(_mm256_set1_epi32(w1), _mm256_set1_epi32(w3), 0xC0);
    return _mm256_blend_epi32(lanes_02, lanes_13, 0xF0);
}

// The interpolated values of four frames from their pairs (gather_pairs)
// and the low 32 bits of their positions as the walk keeps them (below).
//
// No conversion is needed. The low 32 bits L of a walk position are even,
// twice the weight bits w, and the value s0 + w / 2^31 x (s1 - s0) is N / 2^31
// for the integer N = s0 x 2^31 + w x (s1 - s0); 4N = s0 x 2^33 + 2L x (s1 -
// s0) stays below 2^50 in magnitude, so every step of the rounded double
// arithmetic is exact, and so is N / 2^31 as a double. The product
// multiplies signed 32-bit halves and L is unsigned, so the walk keeps
// L - 2^31 (L with its top bit flipped): (L - 2^31) x 2(s1 - s0) + 2^32 (s0 +
// s1) is 4N. 4N is worked out in 64-bit integer lanes and added to the bits
// of 1.5 x 2^19, a double whose last mantissa bit is worth 2^-33: that is the
// double 1.5 x 2^19 + N / 2^31, exactly (|N / 2^31| <= 2^15 keeps it within
// the same power of two): biased_pair_values gives that double, and one
// subtraction of 1.5 x 2^19 leaves N / 2^31 (+0 when N is 0, as the sum
// gives), which pair_values gives.
constexpr double value_bias = 786432.0;  // 1.5 x 2^19

__attribute__((target("avx2,bmi2"), always_inline)) inline __m256d biased_pair_values(__m256i pairs,
                                                                                   __m256i biased_low) {
    // Both halves of each 64-bit lane hold the same pair (gather_pairs): one
    // multiply-add of the 16-bit values gives 2(s1 - s0) in the low half and
    // s0 + s1 in the high half, which as the top of a 64-bit integer is
    // 2^32 (s0 + s1) once the low half is cleared.
    const __m256i halves = _mm256_madd_epi16(pairs, _mm256_set1_epi64x(0x000100010002FFFE));
    // The bits of 1.5 x 2^19 join the sums while the product below is
    // worked out, one addition fewer after it: their low halves are 0, so
    // adding 32-bit halves adds the 64-bit lanes. The low halves are then
    // cleared by taking those same zeros (one register fewer than a zero of
    // its own).
    const __m256i bias = _mm256_set1_epi64x(0x4128000000000000);
    const __m256i biased_sums = _mm256_blend_epi32(_mm256_add_epi32(halves, bias), bias, 0x55);
    // The product takes the low 32 bits of each lane, signed: (L - 2^31) x
    // 2(s1 - s0).
    const __m256i bits = _mm256_add_epi64(_mm256_mul_epi32(biased_low, halves), biased_sums);
    return _mm256_castsi256_pd(bits);
}

__attribute__((target("avx2,bmi2"), always_inline)) inline __m256d pair_values(__m256i pairs, __m256i biased_low) {
    return _mm256_sub_pd(biased_pair_values(pairs, biased_low), _mm256_set1_pd(value_bias));
}

// A pass in two steps: the sample pairs of the walk's next four frames are
// read and the positions move on (next_pairs), then the pairs are valued at
// the walk's weights and the weights move on (next_values). The lanes come in
// the order 0, 2, 1, 3: each 128-bit half then holds the two frames whose
// left and right gains it needs, so no shuffle has to cross the halves.
__attribute__((target("avx2,bmi2"), always_inline)) inline __m256i next_pairs(const int16_t* data, QuadWalk* walk,
                                                                          int64_t f0, int64_t f1, int64_t f2,
                                                                          int64_t f3) {
    walk_advance(&walk->at0, walk->advance);
    walk_advance(&walk->at1, walk->advance);
    walk_advance(&walk->at2, walk->advance);
    walk_advance(&walk->at3, walk->advance);
    return gather_pairs(data, f0, f1, f2, f3);
}

__attribute__((target("avx2,bmi2"), always_inline)) inline __m256i next_pairs(const int16_t* data, QuadWalk* walk) {
    return next_pairs(data, walk, walk_frame(walk->at0), walk_frame(walk->at1), walk_frame(walk->at2),
                      walk_frame(walk->at3));
}

template <bool biased = false>
__attribute__((target("avx2,bmi2"), always_inline)) inline __m256d next_values(__m256i pairs, QuadWalk* walk) {
    const __m256d values = biased ? biased_pair_values(pairs, walk->low) : pair_values(pairs, walk->low);
    walk->low = _mm256_add_epi32(walk->low, walk->low_advance);
    return values;
}

// The interpolated values at frames f0..f3, with the walk's weights, and
// the walk moved on by one pass.
__attribute__((target("avx2,bmi2"), always_inline)) inline __m256d interpolate_frames(const int16_t* data,
                                                                                  QuadWalk* walk, int64_t f0,
                                                                                  int64_t f1, int64_t f2,
                                                                                  int64_t f3) {
    return next_values(next_pairs(data, walk, f0, f1, f2, f3), walk);
}

// The output frames a pass adds to, as doubles: read from the buffer, or 0
// when the voice is written over it (0 + x rounds as x would added to a
// cleared buffer, -0 included).
template <bool over>
__attribute__((target("avx2,bmi2"), always_inline)) inline __m256d output_pair(const float* out) {
    if (over) return _mm256_setzero_pd();
    return _mm256_cvtps_pd(_mm_loadu_ps(out));
}

// out (frames 0, 1) += p01 and out (frames 2, 3) += p23, each sum stored as
// a float. Written over the buffer, 0 + p is stored; where the products are
// never -0 (never_negative_zero), 0 + p is p, and p alone is stored.
template <bool over, bool never_negative_zero>
__attribute__((target("avx2,bmi2"), always_inline)) inline void add_products(float* out, __m256d p01,
                                                                           __m256d p23) {
    if (over && never_negative_zero) {
        _mm_storeu_ps(out, _mm256_cvtpd_ps(p01));
        _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(p23));
        return;
    }
    const __m256d o0 = output_pair<over>(out);
    const __m256d o1 = output_pair<over>(out + 4);
    _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_add_pd(o0, p01)));
    _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(_mm256_add_pd(o1, p23)));
}

// The gains of the passes of a run, frames 0 and 1 and frames 2 and 3 of
// each pass in one register, and how the values of a pass (in the order of
// next_values) become the products to add: at the same gains every pass
// (steady), moved on by four increments every pass (a ramp whose gains step
// exactly), or each frame's added up one after another.
struct SteadyGains {
    static constexpr bool biased = false, never_negative_zero = false;
    __m256d gains;
    __attribute__((target("avx2,bmi2"), always_inline)) void products(__m256d a, __m256d* p01, __m256d* p23) {
        *p01 = _mm256_mul_pd(_mm256_unpacklo_pd(a, a), gains);  // a0 a0 a1 a1
        *p23 = _mm256_mul_pd(_mm256_unpackhi_pd(a, a), gains);  // a2 a2 a3 a3
    }
};

// Steady gains that are positive floats (as the voice mixer makes them)
// scale the values before the bias is taken off, one operation fewer per
// pass. With x = 1.5 x 2^19 + a (biased_pair_values) and b = 1.5 x 2^19 x g,
// exact for a float g (25 bits), x g - b is a g exactly, and a fused
// multiply-add rounds it once: to the product of a and g. The two could
// differ only in the sign of a 0; with g > 0, both are +0 when a is 0, and
// otherwise a g is at least 2^-31 times the smallest float, 2^-180, far from
// rounding to 0. So these products are never -0.
struct FusedGains {
    static constexpr bool biased = true, never_negative_zero = true;
    __m256d gains, offsets;  // offsets: -1.5 x 2^19 x gains, exact
    __attribute__((target("avx2,bmi2,fma"), always_inline)) void products(__m256d x, __m256d* p01,
                                                                          __m256d* p23) {
        *p01 = _mm256_fmadd_pd(_mm256_unpacklo_pd(x, x), gains, offsets);
        *p23 = _mm256_fmadd_pd(_mm256_unpackhi_pd(x, x), gains, offsets);
    }
};

// Whether four gains are positive floats (NaN is not).
__attribute__((target("avx2,bmi2"), always_inline)) inline bool fusable(__m256d gains) {
    const __m256d floats = _mm256_cmp_pd(_mm256_cvtps_pd(_mm256_cvtpd_ps(gains)), gains, _CMP_EQ_OQ);
    const __m256d positive = _mm256_cmp_pd(gains, _mm256_setzero_pd(), _CMP_GT_OQ);
    return _mm256_movemask_pd(_mm256_and_pd(floats, positive)) == 0xF;
}

__attribute__((target("avx2,bmi2"), always_inline)) inline FusedGains fused_gains(__m256d gains) {
    return {gains, _mm256_mul_pd(gains, _mm256_set1_pd(-value_bias))};
}

struct SteppedGains {
    static constexpr bool biased = false, never_negative_zero = false;
    __m256d gains_01, gains_23, advance;
    __attribute__((target("avx2,bmi2"), always_inline)) void products(__m256d a, __m256d* p01, __m256d* p23) {
        *p01 = _mm256_mul_pd(_mm256_unpacklo_pd(a, a), gains_01);
        *p23 = _mm256_mul_pd(_mm256_unpackhi_pd(a, a), gains_23);
        gains_01 = _mm256_add_pd(gains_01, advance);
        gains_23 = _mm256_add_pd(gains_23, advance);
    }
};

struct AddedGains {
    static constexpr bool biased = false, never_negative_zero = false;
    __m128d gain, increments;
    __attribute__((target("avx2,bmi2"), always_inline)) void products(__m256d a, __m256d* p01, __m256d* p23) {
        const __m128d g1 = _mm_add_pd(gain, increments);
        const __m128d g2 = _mm_add_pd(g1, increments);
        const __m128d g3 = _mm_add_pd(g2, increments);
        *p01 = _mm256_mul_pd(_mm256_unpacklo_pd(a, a), _mm256_insertf128_pd(_mm256_castpd128_pd256(gain), g1, 1));
        *p23 = _mm256_mul_pd(_mm256_unpackhi_pd(a, a), _mm256_insertf128_pd(_mm256_castpd128_pd256(g2), g3, 1));
        gain = _mm_add_pd(g3, increments);
    }
};

template <bool over, typename Gains>
__attribute__((target("avx2,bmi2,fma"), always_inline)) inline void accumulate_pass(float* out, __m256d a,
                                                                                 Gains* gains) {
    __m256d p01, p23;
    gains->products(a, &p01, &p23);
    add_products<over, Gains::never_negative_zero>(out, p01, p23);
}

// `quads` whole passes (at least one) of the walk into out. One pass alone
// is a chain of some 35 cycles from the positions to the stores, and the
// processor can only hold so many operations waiting for their inputs: in
// the order written, each pass's arithmetic would queue behind its loads.
// So the passes overlap in the program itself: while pass i is scaled and
// added, pass i + 1 is valued and the pairs of pass i + 2 are read. Every
// pass still gets the same operations on the same inputs, and nothing past
// the run is read.
template <bool over, typename Gains>
__attribute__((target("avx2,bmi2,fma"), always_inline)) inline void overlapped_passes(const int16_t* data,
                                                                                   QuadWalk* walk, float* out,
                                                                                   int32_t quads, Gains* gains) {
    if (quads == 1) {
        accumulate_pass<over>(out, next_values<Gains::biased>(next_pairs(data, walk), walk), gains);
        return;
    }
    __m256i pairs = next_pairs(data, walk);
    __m256d values = next_values<Gains::biased>(pairs, walk);
    pairs = next_pairs(data, walk);
    for (int32_t i = 2; i < quads; i++) {
        const __m256i later_pairs = next_pairs(data, walk);
        const __m256d next = next_values<Gains::biased>(pairs, walk);
        accumulate_pass<over>(out, values, gains);
        values = next;
        pairs = later_pairs;
        out += 8;
    }
    accumulate_pass<over>(out, values, gains);
    accumulate_pass<over>(out + 8, next_values<Gains::biased>(pairs, walk), gains);
}

// The gains of a walk's passes, and whether they take the fused products,
// found once per walk.
struct WalkGains {
    __m256d gains;
    FusedGains fused;
    bool fuses;
};

__attribute__((target("avx2,bmi2"), always_inline)) inline WalkGains walk_gains(double left, double right) {
    const __m256d gains = _mm256_set_pd(right, left, right, left);
    return {gains, fused_gains(gains), fusable(gains)};
}

// One frame of the last one to three of a run, at position p with gains
// (left, right): the value from the same exact numerator as the lanes above,
// turned into a double by one conversion (it has fewer than 53 bits).
template <bool over>
__attribute__((target("avx2,bmi2"), always_inline)) inline void add_frame(const int16_t* data, uint64_t p, float* out,
                                                                     __m128d gains) {
    const int32_t frame = frame_of(p);
    const int64_t s0 = data[frame];
    const int64_t delta = data[frame + 1] - s0;
    const int64_t numerator = s0 * 2147483648 + static_cast<int64_t>(weight_bits(p)) * delta;
    const __m128d a = _mm_set1_pd(static_cast<double>(numerator) * fraction_weight);
    const __m128d o = over ? _mm_setzero_pd()
                           : _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out))));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     _mm_castps_si128(_mm_cvtpd_ps(_mm_add_pd(o, _mm_mul_pd(a, gains)))));
}

// Whether the running gains (left and right in one register) can be worked
// out side by side for `frames` frames: whether gain, gain + step, gain + 2
// step, ... are all exact doubles. Then each addition of the running gain is
// exact, and the gain of frame k, added up one frame after another, is gain +
// k x step however it is worked out.
//
// With gain and step floats (as the voice mixer makes them), each is a whole
// multiple of 2^(e - 23), e its exponent, and 2^e > half its magnitude; so
// every value is a whole multiple of 2^-23 times half the smaller of the two,
// and at most |gain| + frames x |step| in magnitude. Below 2^27 times the
// smaller one, every value has fewer than 52 bits in such units (the spare bit
// covers the rounding of the bound), and is exact. A gain of 0 leaves the
// step alone to count; a step of 0 leaves every gain at gain + 0.
__attribute__((target("avx2,bmi2"), always_inline)) inline bool gains_step_exactly(__m128d gain, __m128d step,
                                                                              int32_t frames) {
    const __m128d zero = _mm_setzero_pd();
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d gain_size = _mm_andnot_pd(sign, gain);
    const __m128d step_size = _mm_andnot_pd(sign, step);
    const __m128d floats = _mm_and_pd(_mm_cmpeq_pd(_mm_cvtps_pd(_mm_cvtpd_ps(gain)), gain),
                                      _mm_cmpeq_pd(_mm_cvtps_pd(_mm_cvtpd_ps(step)), step));
    const __m128d bound = _mm_add_pd(gain_size, _mm_mul_pd(_mm_set1_pd(static_cast<double>(frames)), step_size));
    // The smaller size, the step's alone where the gain is 0.
    const __m128d smaller = _mm_blendv_pd(_mm_min_pd(gain_size, step_size), step_size, _mm_cmpeq_pd(gain, zero));
    const __m128d within = _mm_cmplt_pd(bound, _mm_mul_pd(smaller, _mm_set1_pd(134217728.0)));  // 2^27
    const __m128d exact = _mm_or_pd(_mm_and_pd(floats, within), _mm_cmpeq_pd(step, zero));
    return _mm_movemask_pd(exact) == 3;
}

// A ramp four frames per pass. Each frame gets exactly the gain it gets in
// the plain loop, where the running gains grow by one increment after every
// frame, one addition after another. When those additions are all exact
// (nearly always: see gains_step_exactly) the gains of four frames are
// worked out side by side; otherwise they are added one after another here
// too, and only the interpolation and the accumulation go four wide.
template <bool over>
__attribute__((target("avx2,bmi2,fma"), always_inline)) inline uint64_t ramp_frames(const int16_t* data,
                                                                                 uint64_t p, uint64_t step,
                                                                                 float* out, int32_t frames,
                                                                                 double* left, double* right,
                                                                                 double left_step,
                                                                                 double right_step) {
    const int32_t quads = frames >> 2;
    const __m128d increments = _mm_set_pd(right_step, left_step);
    __m128d g0 = _mm_set_pd(*right, *left);
    if (quads > 0) {
        QuadWalk walk = quad_walk(p, step);
        if (gains_step_exactly(g0, increments, frames)) {
            // Frames 0 and 1, and frames 2 and 3, each pair one register;
            // every pass moves both on by four increments, exactly.
            __m256d gains_01 = _mm256_insertf128_pd(_mm256_castpd128_pd256(g0), _mm_add_pd(g0, increments), 1);
            __m256d gains_23 = _mm256_insertf128_pd(
                _mm256_castpd128_pd256(_mm_add_pd(g0, _mm_mul_pd(increments, _mm_set1_pd(2.0)))),
                _mm_add_pd(g0, _mm_mul_pd(increments, _mm_set1_pd(3.0))), 1);
            SteppedGains gains = {gains_01, gains_23,
                                  _mm256_mul_pd(_mm256_set_m128d(increments, increments), _mm256_set1_pd(4.0))};
            overlapped_passes<over>(data, &walk, out, quads, &gains);
            g0 = _mm256_castpd256_pd128(gains.gains_01);
        } else {
            AddedGains gains = {g0, increments};
            overlapped_passes<over>(data, &walk, out, quads, &gains);
            g0 = gains.gain;
        }
        out += 8 * quads;
        p = walk_position(walk);
    }
    for (int32_t i = 0; i < (frames & 3); i++) {
        add_frame<over>(data, p, out, g0);
        p = advance(p, step);
        g0 = _mm_add_pd(g0, increments);
        out += 2;
    }
    _mm_storel_pd(left, g0);
    _mm_storeh_pd(right, g0);
    return p;
}

// Which float lanes of the two stores of a pass a tail of t frames (1 to 3)
// writes: frames 0 and 1 go to the first store, frame 2 to the second.
alignas(16) const int32_t tail_masks[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {-1, -1, 0, 0, 0, 0, 0, 0},
    {-1, -1, -1, -1, 0, 0, 0, 0},
    {-1, -1, -1, -1, -1, -1, 0, 0},
};

// The last one to three frames of a steady run as one pass of the walk, with
// no branch on how many there are: a run's length varies from one run to
// the next, and short loops make many runs. The frames are the ones the
// walk would take next, each valued exactly as a full pass values it; the
// lanes past the tail read the tail's first frame again (one the run plays,
// so it exists), and only the tail's frames are read from and written to the
// buffer. The tail's first two frames play at the steady gains, an odd last
// frame at the odd ones.
template <bool over>
__attribute__((target("avx2,bmi2"), always_inline)) inline void steady_tail(const int16_t* data, QuadWalk* walk,
                                                                       float* out, int32_t tail, __m256d gains,
                                                                       __m256d odd_gains) {
    const int64_t f0 = walk_frame(walk->at0);
    const int64_t f1 = tail > 1 ? walk_frame(walk->at1) : f0;
    const int64_t f2 = tail > 2 ? walk_frame(walk->at2) : f0;
    const __m256d a = pair_values(gather_pairs(data, f0, f1, f2, f0), walk->low);
    // A tail of one frame plays that frame at the odd gains; a tail of three
    // its third.
    const __m256d gains_01 = _mm256_blendv_pd(
        gains, odd_gains, _mm256_castsi256_pd(_mm256_set1_epi64x(-static_cast<int64_t>(tail == 1))));
    const __m128i mask_01 = _mm_load_si128(reinterpret_cast<const __m128i*>(tail_masks[tail]));
    const __m128i mask_23 = _mm_load_si128(reinterpret_cast<const __m128i*>(tail_masks[tail] + 4));
    const __m256d first = _mm256_unpacklo_pd(a, a);   // a0 a0 a1 a1
    const __m256d second = _mm256_unpackhi_pd(a, a);  // a2 a2 a3 a3
    __m256d o0 = _mm256_setzero_pd(), o1 = _mm256_setzero_pd();
    if (!over) {
        o0 = _mm256_cvtps_pd(_mm_maskload_ps(out, mask_01));
        o1 = _mm256_cvtps_pd(_mm_maskload_ps(out + 4, mask_23));
    }
    _mm_maskstore_ps(out, mask_01, _mm256_cvtpd_ps(_mm256_add_pd(o0, _mm256_mul_pd(first, gains_01))));
    _mm_maskstore_ps(out + 4, mask_23, _mm256_cvtpd_ps(_mm256_add_pd(o1, _mm256_mul_pd(second, odd_gains))));
    // Frame t of the walk stands t x (step - odd) + odd past the even base.
    walk->at0 += static_cast<uint64_t>(tail) * walk->even_step;
}

// Whole passes at one pair of gains.
template <bool over>
__attribute__((target("avx2,bmi2,fma"), always_inline)) inline void steady_passes(const int16_t* data,
                                                                               QuadWalk* walk, float* out,
                                                                               int32_t quads,
                                                                               const WalkGains& gains) {
    if (quads <= 0) return;
    if (gains.fuses) {
        FusedGains fused = gains.fused;
        overlapped_passes<over>(data, walk, out, quads, &fused);
    } else {
        SteadyGains steady = {gains.gains};
        overlapped_passes<over>(data, walk, out, quads, &steady);
    }
}

template <bool over>
__attribute__((target("avx2,bmi2,fma"), always_inline)) inline uint64_t steady_frames(const int16_t* data,
                                                                                   uint64_t p, uint64_t step,
                                                                                   float* out, int32_t frames,
                                                                                   double left, double right,
                                                                                   double odd_left,
                                                                                   double odd_right) {
    if (frames <= 0) return p;
    const int32_t quads = frames >> 2;
    QuadWalk walk = quad_walk(p, step);
    const WalkGains gains = walk_gains(left, right);
    steady_passes<over>(data, &walk, out, quads, gains);
    out += 8 * quads;
    const int32_t tail = frames & 3;
    if (tail != 0)
        steady_tail<over>(data, &walk, out, tail, gains.gains,
                          _mm256_set_pd(odd_right, odd_left, odd_right, odd_left));
    return walk_position(walk);
}

// Steady frames of a forward loop can go on in one walk across the loop's
// end: the run loop (voice_runs.h) finds each run's length by the same
// division and wraps the position by the same rule as for separate runs,
// and the walk only moves its positions back by what the wrap took off. No
// pass of the walk then ends short at a loop end, and no new walk starts
// after it: with short loops these were much of the work.

// The walk position `frames` frames on from the next pass's first frame,
// as the frame loops leave it; at least one frame of the walk has been taken
// (only then does the position carry the step's low bit).
__attribute__((target("avx2,bmi2"), always_inline)) inline uint64_t walk_position_after(const QuadWalk& walk,
                                                                                    int32_t frames) {
    return walk.at0 + static_cast<uint64_t>(frames) * walk.even_step + walk.odd;
}

// A wrap moves the position back by `shift` (a whole number of frames: the
// fraction stays), and so every frame after it.
__attribute__((target("avx2,bmi2"), always_inline)) inline void walk_rewind(QuadWalk* walk, uint64_t shift) {
    walk->at0 -= shift;
    walk->at1 -= shift;
    walk->at2 -= shift;
    walk->at3 -= shift;
}

// A pass whose first `before` frames (1 to 3) come before a wrap by shift
// and whose others after it: the frames after it, and the walk from then on,
// stand shift further back.
template <bool over>
__attribute__((target("avx2,bmi2,fma"), always_inline)) inline void straddling_pass(const int16_t* data,
                                                                                 QuadWalk* walk, float* out,
                                                                                 int32_t before, uint64_t shift,
                                                                                 __m256d gains) {
    const uint64_t at0 = walk->at0, at1 = walk->at1, at2 = walk->at2;
    walk_rewind(walk, shift);
    const __m256d values =
        interpolate_frames(data, walk, walk_frame(at0), walk_frame(before > 1 ? at1 : walk->at1),
                           walk_frame(before > 2 ? at2 : walk->at2), walk_frame(walk->at3));
    SteadyGains steady = {gains};
    accumulate_pass<over>(out, values, &steady);
}

}  // namespace

__attribute__((target("avx2,bmi2,fma"))) uint64_t mix_ramp_avx2(const int16_t* data, uint64_t p, uint64_t step,
                                                            float* out, int32_t frames, double* left,
                                                            double* right, double left_step, double right_step) {
    return ramp_frames<false>(data, p, step, out, frames, left, right, left_step, right_step);
}

__attribute__((target("avx2,bmi2,fma"))) uint64_t mix_steady_avx2(const int16_t* data, uint64_t p, uint64_t step,
                                                              float* out, int32_t frames, double left, double right,
                                                              double odd_left, double odd_right) {
    return steady_frames<false>(data, p, step, out, frames, left, right, odd_left, odd_right);
}

// The voices' run loop, compiled here with the frame loops above inlined
// into it. The headers it shares with other files are included above, out of
// the reach of the target switch.
// clang has no target pragma; its attribute region does the same.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi2,fma")
#endif
#include "voice_runs.h"

namespace {

struct Avx2Frames {
    // The steady frames of a forward loop in one walk across its wraps.
    static constexpr bool carries = true;
    using Walk = QuadWalk;
    static Walk start_walk(uint64_t p, uint64_t step) { return quad_walk(p, step); }
    static uint64_t position_after(const Walk& walk, int32_t frames) { return walk_position_after(walk, frames); }
    static void rewind(Walk* walk, uint64_t shift) { walk_rewind(walk, shift); }
    static WalkGains gains(double left, double right) { return walk_gains(left, right); }
    template <bool over>
    static void passes(const int16_t* data, Walk* walk, float* out, int32_t quads, const WalkGains& gains) {
        steady_passes<over>(data, walk, out, quads, gains);
    }
    // The last 0 to 3 frames before a wrap or the end.
    template <bool over>
    static void tail(const int16_t* data, Walk* walk, float* out, int32_t frames, const WalkGains& gains) {
        if (frames > 0) steady_tail<over>(data, walk, out, frames, gains.gains, gains.gains);
    }
    template <bool over>
    static void straddle(const int16_t* data, Walk* walk, float* out, int32_t before, uint64_t shift,
                         const WalkGains& gains) {
        straddling_pass<over>(data, walk, out, before, shift, gains.gains);
    }
    static uint64_t ramp(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double* left,
                         double* right, double left_step, double right_step) {
        return ramp_frames<false>(data, p, step, out, frames, left, right, left_step, right_step);
    }
    static uint64_t steady(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double left,
                           double right, double odd_left, double odd_right) {
        return steady_frames<false>(data, p, step, out, frames, left, right, odd_left, odd_right);
    }
    static uint64_t ramp_over(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames,
                              double* left, double* right, double left_step, double right_step) {
        return ramp_frames<true>(data, p, step, out, frames, left, right, left_step, right_step);
    }
    static uint64_t steady_over(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames,
                                double left, double right, double odd_left, double odd_right) {
        return steady_frames<true>(data, p, step, out, frames, left, right, odd_left, odd_right);
    }
};

}  // namespace

void mix_voices_avx2(float* destination, int32_t frame_count) { mix_every_voice<Avx2Frames>(destination, frame_count); }
void mix_voices_over_avx2(float* destination, int32_t frame_count) {
    mix_every_voice_over<Avx2Frames>(destination, frame_count);
}
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
