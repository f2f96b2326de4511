// The voice mixer: resamples every sounding voice with linear interpolation
// into the float mix buffer, follows forward and ping-pong loops, ends voices
// whose sample has no loop, and ramps the applied gains towards the targets.
//
// A voice is mixed in runs. Each run is cut at the next sample boundary (loop
// end, loop start or sample end), at the end of a volume ramp, or at the end
// of the call; the division that finds the boundary is done once per run, so
// the frame loops below contain no boundary test and no loop-mode branch.
#include <cstring>

#include "mixer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define XM_MIX_AVX2 1
#endif

namespace {

enum LoopKind { NO_LOOP, FORWARD_LOOP, PING_PONG_LOOP };

// 1/255 as a float: one target-gain unit as a multiplier.
const double gain_unit = static_cast<double>(1.0f / 255.0f);
// A step of 0 still needs a divisor for the frames to the boundary: 256/44100
// of a frame, in 2^-32 frame units.
constexpr uint64_t still_step = 0x17C6F8C;
// Frames to a boundary are only worked out when it lies within 2^24 frames.
constexpr uint64_t reach_limit = uint64_t(1) << 56;
constexpr double fraction_weight = 1.0 / 2147483648.0;  // 2^-31

// One interpolated source value at play position p (32.32). The integer part
// is read signed: a position a hair below frame 0 reads the zero frame that
// stands before every sample's first frame.
inline double interpolate(const int16_t* data, uint64_t p) {
    const int32_t frame = static_cast<int32_t>(static_cast<uint32_t>(p >> 32));
    const int32_t s0 = data[frame];
    const int32_t s1 = data[frame + 1];
    // The top 31 bits of the fraction weigh the next frame, 0 up to not 1.
    const double t = static_cast<double>(static_cast<uint32_t>(p) >> 1) * fraction_weight;
    return s0 + t * static_cast<double>(s1 - s0);
}

// The lowest fraction bit is dropped before every step: the voice advances by
// the step less that bit, which is part of how this mixer sounds.
template <bool Forward>
inline uint64_t advance(uint64_t p, uint64_t step) {
    p &= ~uint64_t(1);
    return Forward ? p + step : p - step;
}

// The position after n frames without reading any: the same steps as the
// frame loops take. After the first step the low bit is that of the step, so
// an odd step loses one unit on every later frame.
template <bool Forward>
inline uint64_t skip(uint64_t p, uint64_t step, int32_t frames) {
    if (frames <= 0) return p;
    const uint64_t n = static_cast<uint64_t>(frames);
    p &= ~uint64_t(1);
    p = Forward ? p + n * step : p - n * step;
    return p - (step & 1) * (n - 1);
}

#if defined(__SSE2__)
// The same arithmetic two lanes at a time: IEEE operations lane by lane give
// exactly the results of the scalar code below, in half the instructions.
// Left and right of a frame share one register; the interpolation of a pair
// of frames shares another.

// Sample values and weights of the frames at positions a and b.
inline __m128d interpolate_pair(const int16_t* data, uint64_t a, uint64_t b) {
    const int32_t fa = static_cast<int32_t>(static_cast<uint32_t>(a >> 32));
    const int32_t fb = static_cast<int32_t>(static_cast<uint32_t>(b >> 32));
    const int32_t s0a = data[fa], s0b = data[fb];
    const __m128d s0 = _mm_cvtepi32_pd(_mm_set_epi32(0, 0, s0b, s0a));
    const __m128d delta = _mm_cvtepi32_pd(_mm_set_epi32(0, 0, data[fb + 1] - s0b, data[fa + 1] - s0a));
    const __m128d t = _mm_mul_pd(
        _mm_cvtepi32_pd(_mm_set_epi32(0, 0, static_cast<int32_t>(static_cast<uint32_t>(b) >> 1),
                                      static_cast<int32_t>(static_cast<uint32_t>(a) >> 1))),
        _mm_set1_pd(fraction_weight));
    return _mm_add_pd(s0, _mm_mul_pd(t, delta));
}

// out (left, right) += a * gains, each sum stored as a float.
inline __m128 accumulate(__m128 out, __m128d a, __m128d gains) {
    return _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(out), _mm_mul_pd(a, gains)));
}

inline void add_frame_sse(float* out, double a, __m128d gains) {
    // One frame is two floats, aligned to 4 bytes only: moved as 64 bits
    // through the unaligned integer load and store.
    const __m128 o = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_castps_si128(accumulate(o, _mm_set1_pd(a), gains)));
}

#if defined(XM_MIX_AVX2)
// Four frames per pass where the processor has 256-bit lanes: the same
// operations lane by lane (no fused multiply-add), so the same results.

// The four steps from one start at once: after the first step the low bit
// is the step's own, so each later step loses it again (see skip): frame k
// stands k steps, less k - 1 units, away from the start.
struct QuadSteps {
    uint64_t one, two, three, four;
};

template <bool Forward>
QuadSteps quad_steps(uint64_t step) {
    const uint64_t odd = step & 1;
    if (Forward) return {step, 2 * step - odd, 3 * step - 2 * odd, 4 * step - 3 * odd};
    return {step, 2 * step + odd, 3 * step + 2 * odd, 4 * step + 3 * odd};
}

// The interpolated values of the four frames from position *p, which then
// moves on past them. The lanes come in the order 0, 2, 1, 3: each 128-bit
// half then holds the two frames whose left and right gains it needs, so no
// shuffle has to cross the halves.
template <bool Forward>
__attribute__((target("avx2"), always_inline)) inline __m256d interpolate_quad(const int16_t* data, uint64_t* p,
                                                                               const QuadSteps& steps) {
    const uint64_t p0 = *p;
    const uint64_t base = p0 & ~uint64_t(1);
    const uint64_t p1 = Forward ? base + steps.one : base - steps.one;
    const uint64_t p2 = Forward ? base + steps.two : base - steps.two;
    const uint64_t p3 = Forward ? base + steps.three : base - steps.three;
    *p = Forward ? base + steps.four : base - steps.four;
    const int32_t f0 = static_cast<int32_t>(static_cast<uint32_t>(p0 >> 32));
    const int32_t f1 = static_cast<int32_t>(static_cast<uint32_t>(p1 >> 32));
    const int32_t f2 = static_cast<int32_t>(static_cast<uint32_t>(p2 >> 32));
    const int32_t f3 = static_cast<int32_t>(static_cast<uint32_t>(p3 >> 32));
    // Each frame and its neighbour in one 32-bit load, widened with sign.
    int32_t w0, w1, w2, w3;
    memcpy(&w0, data + f0, 4);
    memcpy(&w1, data + f1, 4);
    memcpy(&w2, data + f2, 4);
    memcpy(&w3, data + f3, 4);
    const __m128i pairs = _mm_set_epi32(w3, w1, w2, w0);
    const __m128i first_frames = _mm_srai_epi32(_mm_slli_epi32(pairs, 16), 16);
    const __m128i next_frames = _mm_srai_epi32(pairs, 16);
    const __m256d s0 = _mm256_cvtepi32_pd(first_frames);
    const __m256d delta = _mm256_cvtepi32_pd(_mm_sub_epi32(next_frames, first_frames));
    const __m256d t = _mm256_mul_pd(
        _mm256_cvtepi32_pd(_mm_set_epi32(static_cast<int32_t>(static_cast<uint32_t>(p3) >> 1),
                                         static_cast<int32_t>(static_cast<uint32_t>(p1) >> 1),
                                         static_cast<int32_t>(static_cast<uint32_t>(p2) >> 1),
                                         static_cast<int32_t>(static_cast<uint32_t>(p0) >> 1))),
        _mm256_set1_pd(fraction_weight));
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

template <bool Forward>
__attribute__((target("avx2"))) uint64_t mix_quads_avx2(const int16_t* data, uint64_t p, uint64_t step,
                                                         float* out, int32_t quads, double left, double right) {
    const __m256d gains = _mm256_set_pd(right, left, right, left);
    const QuadSteps steps = quad_steps<Forward>(step);
    for (int32_t i = 0; i < quads; i++) {
        accumulate_quad(out, interpolate_quad<Forward>(data, &p, steps), gains, gains);
        out += 8;
    }
    return p;
}

// A ramp four frames per pass. The running gains still grow by one
// increment after every frame, one addition after another as in the frame
// loop, so each frame gets exactly the gain it would get there; only the
// interpolation and the accumulation go four wide.
template <bool Forward>
__attribute__((target("avx2"))) uint64_t mix_ramp_quads_avx2(const int16_t* data, uint64_t p, uint64_t step,
                                                              float* out, int32_t quads, __m128d* gains,
                                                              __m128d increments) {
    const QuadSteps steps = quad_steps<Forward>(step);
    __m128d g0 = *gains;
    for (int32_t i = 0; i < quads; i++) {
        const __m128d g1 = _mm_add_pd(g0, increments);
        const __m128d g2 = _mm_add_pd(g1, increments);
        const __m128d g3 = _mm_add_pd(g2, increments);
        accumulate_quad(out, interpolate_quad<Forward>(data, &p, steps),
                        _mm256_insertf128_pd(_mm256_castpd128_pd256(g0), g1, 1),
                        _mm256_insertf128_pd(_mm256_castpd128_pd256(g2), g3, 1));
        g0 = _mm_add_pd(g3, increments);
        out += 8;
    }
    *gains = g0;
    return p;
}

const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

template <bool Forward>
uint64_t mix_ramp(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames,
                  double* left, double* right, double left_step, double right_step) {
    __m128d gains = _mm_set_pd(*right, *left);
    const __m128d increments = _mm_set_pd(right_step, left_step);
#if defined(XM_MIX_AVX2)
    if (has_avx2 && frames >= 4) {
        const int32_t quads = frames >> 2;
        p = mix_ramp_quads_avx2<Forward>(data, p, step, out, quads, &gains, increments);
        out += 8 * quads;
        frames &= 3;
    }
#endif
    for (int32_t i = 0; i < frames; i++) {
        add_frame_sse(out + 2 * i, interpolate(data, p), gains);
        p = advance<Forward>(p, step);
        gains = _mm_add_pd(gains, increments);
    }
    _mm_storel_pd(left, gains);
    _mm_storeh_pd(right, gains);
    return p;
}

template <bool Forward>
uint64_t mix_steady(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames,
                    double left, double right, double odd_left, double odd_right) {
    const __m128d gains = _mm_set_pd(right, left);
    int32_t pairs = frames >> 1;
#if defined(XM_MIX_AVX2)
    if (has_avx2 && pairs >= 2) {
        const int32_t quads = pairs >> 1;
        p = mix_quads_avx2<Forward>(data, p, step, out, quads, left, right);
        out += 8 * quads;
        pairs &= 1;
    }
#endif
    for (int32_t i = 0; i < pairs; i++) {
        const uint64_t q = advance<Forward>(p, step);
        const __m128d a = interpolate_pair(data, p, q);
        p = advance<Forward>(q, step);
        const __m128 o = _mm_loadu_ps(out);
        const __m128 first = accumulate(o, _mm_unpacklo_pd(a, a), gains);
        const __m128 second = accumulate(_mm_movehl_ps(o, o), _mm_unpackhi_pd(a, a), gains);
        _mm_storeu_ps(out, _mm_movelh_ps(first, second));
        out += 4;
    }
    if (frames & 1) {
        add_frame_sse(out, interpolate(data, p), _mm_set_pd(odd_right, odd_left));
        p = advance<Forward>(p, step);
    }
    return p;
}
#else
// One frame: each output sample plus the value times its gain, the sum in
// double precision and stored as a float.
inline void add_frame(float* out, double a, double left, double right) {
    out[0] = static_cast<float>(out[0] + a * left);
    out[1] = static_cast<float>(out[1] + a * right);
}

// Frames with a ramp: the running gains are carried in double precision and
// grow after every frame, so the first frame plays at the starting gain.
template <bool Forward>
uint64_t mix_ramp(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames,
                  double* left, double* right, double left_step, double right_step) {
    double l = *left;
    double r = *right;
    for (int32_t i = 0; i < frames; i++) {
        add_frame(out + 2 * i, interpolate(data, p), l, r);
        p = advance<Forward>(p, step);
        l += left_step;
        r += right_step;
    }
    *left = l;
    *right = r;
    return p;
}

// Frames at steady gains, two per pass; an odd last frame plays at the
// running gains, which outside a ramp normally equal the steady ones.
template <bool Forward>
uint64_t mix_steady(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames,
                    double left, double right, double odd_left, double odd_right) {
    const int32_t pairs = frames >> 1;
    for (int32_t i = 0; i < pairs; i++) {
        add_frame(out, interpolate(data, p), left, right);
        p = advance<Forward>(p, step);
        add_frame(out + 2, interpolate(data, p), left, right);
        p = advance<Forward>(p, step);
        out += 4;
    }
    if (frames & 1) {
        add_frame(out, interpolate(data, p), odd_left, odd_right);
        p = advance<Forward>(p, step);
    }
    return p;
}
#endif

// A stored gain from a double: rounded to nearest, halves to even (the
// default rounding of an addition), and limited to the 32-bit range so that
// no conversion is ever out of range.
int32_t round_gain(double x) {
    if (!(x > -2147483648.0)) return INT32_MIN;
    if (x > 2147483647.0) return INT32_MAX;
    const double magic = 6755399441055744.0;  // 1.5 * 2^52: the sum keeps no fraction
    return static_cast<int32_t>((x + magic) - magic);
}

// The reflections of a ping-pong position that still lies outside its loop
// after the first one. offset is the distance from the loop start, moving
// forward, in 2^-32 frames; each reflection at the end and back at the start
// moves it by twice the loop length, so the remainder says where it settles,
// however far it stood (a step longer than the loop, or a damaged voice).
void fold_into_loop(uint64_t offset, uint64_t loop_start, uint64_t loop_length, uint64_t* p,
                    int32_t* direction) {
    const uint64_t period = 2 * loop_length;
    const uint64_t r = offset % period;
    if (r < loop_length) {
        *p = loop_start + r;
        *direction = 1;
    } else {
        *p = loop_start + (period - 1 - r);
        *direction = 2;
    }
}

void stop_voice(Voice* voice) {
    voice->sample = nullptr;
    voice->position = 0;
    voice->position_fraction = 0;
}

void mix_voice(Voice* voice, float* out, int32_t frame_count) {
    const Sample* sample = voice->sample;
    const int16_t* data = sample->data;
    // Lengths stay below 2^31 frames: the loader cuts them to the bytes the file holds.
    const uint32_t length = sample->length;

    // The playable range. The loader keeps loops inside their sample; a loop
    // that still lies outside it (a voice built by hand or a damaged record)
    // is cut to the sample, and one left empty plays as no loop, so no run
    // ever reads past the frames that exist.
    LoopKind kind = NO_LOOP;
    if (sample->loop_mode & LOOP_FORWARD)
        kind = FORWARD_LOOP;
    else if (sample->loop_mode & LOOP_PING_PONG)
        kind = PING_PONG_LOOP;
    uint32_t loop_start = sample->loop_start;
    uint64_t loop_end64 = static_cast<uint64_t>(loop_start) + sample->loop_length;
    if (loop_end64 > length) loop_end64 = length;
    if (loop_start > length) loop_start = 0;
    if (kind != NO_LOOP && loop_end64 <= loop_start) {
        kind = NO_LOOP;
        loop_start = 0;
    }
    const uint32_t loop_end = static_cast<uint32_t>(loop_end64);
    const uint32_t loop_length = loop_end - loop_start;

    uint64_t p = static_cast<uint64_t>(voice->position) << 32 | voice->position_fraction;
    const uint64_t step = static_cast<uint64_t>(voice->step) << 32 | voice->step_fraction;
    uint64_t step24 = (step ? step : still_step) >> 8;
    if (step24 == 0) step24 = 1;  // steps below 2^-24 frame (never set by a note)

    // Step 3 of every run, the gains, each rounded to a float, is worked out
    // only when its inputs change: the targets hold for the whole call, and
    // the applied gains move only in a ramp's bookkeeping (step 5). Short
    // loops make runs of a few frames, where this would be much of the work.
    const double steady_left = static_cast<float>(voice->left_volume * gain_unit);
    const double steady_right = static_cast<float>(voice->right_volume * gain_unit);
    double running_left = static_cast<float>(voice->current_left * (1.0 / 256) * gain_unit);
    double running_right = static_cast<float>(voice->current_right * (1.0 / 256) * gain_unit);

    int32_t remaining = frame_count;
    for (;;) {
        // Step 1: the run and whether it reaches the boundary.
        int32_t run = remaining;
        bool reaches_end = false;
        int32_t frame = static_cast<int32_t>(static_cast<uint32_t>(p >> 32));
        if (voice->direction != 1 && frame < static_cast<int64_t>(loop_start)) {
            // Moving backward below the loop start (a restart at frame 0 on a
            // ping-pong loop that starts later): turn and play on forward
            // from here, up to the loop end.
            voice->direction = 1;
        }
        const bool forward = voice->direction == 1;
        uint64_t distance;
        if (forward) {
            // Nothing before the zero frame ahead of frame 0 exists.
            if (frame < -1) {
                stop_voice(voice);
                return;
            }
            // A voice already past the loop end plays on to the sample's end.
            uint32_t end = frame > static_cast<int64_t>(loop_end) ? length : loop_end;
            distance = (static_cast<uint64_t>(end) << 32) - p;
        } else {
            // Backward above the sample's last frame: nothing there to read.
            if (frame > static_cast<int64_t>(length)) {
                stop_voice(voice);
                return;
            }
            distance = p - (static_cast<uint64_t>(loop_start) << 32);
        }
        if (static_cast<int64_t>(distance) < 0) {
            // Found past its boundary (a run that ended a hair beyond it, or a
            // position set beyond the sample): it has reached it now.
            run = 0;
            reaches_end = true;
        } else if (distance < reach_limit) {
            // Distance and step to 24 fraction bits; the quotient rounded up
            // is the first frame at or past the boundary.
            const uint64_t distance24 = distance >> 8;
            uint64_t frames_to_end;
            if ((distance24 | step24) >> 32 == 0) {
                // Short loops make many short runs: a 32-bit division is cheaper.
                const uint32_t d = static_cast<uint32_t>(distance24), s = static_cast<uint32_t>(step24);
                frames_to_end = d / s + (d % s != 0);
            } else {
                frames_to_end = distance24 / step24 + (distance24 % step24 != 0);
            }
            if (frames_to_end <= static_cast<uint64_t>(run)) {
                run = static_cast<int32_t>(frames_to_end);
                reaches_end = true;
            }
        }

        // Step 2: the ramp. One in progress goes on while the targets stay;
        // otherwise the gap between targets and applied gains decides afresh.
        const int32_t run_before_ramp = run;
        int32_t ramp;
        if (voice->ramp_remaining != 0 && voice->left_volume == voice->ramp_target_left &&
            voice->right_volume == voice->ramp_target_right) {
            ramp = voice->ramp_remaining;
        } else {
            voice->ramp_target_left = voice->left_volume;
            voice->ramp_target_right = voice->right_volume;
            const int64_t left_gap = static_cast<int64_t>(voice->left_volume) - (voice->current_left >> 8);
            const int64_t right_gap = static_cast<int64_t>(voice->right_volume) - (voice->current_right >> 8);
            const double per_frame = static_cast<double>(inverse_ramp_length);
            voice->ramp_step_left = left_gap ? static_cast<float>(left_gap * gain_unit * per_frame) : 0.0f;
            voice->ramp_step_right = right_gap ? static_cast<float>(right_gap * gain_unit * per_frame) : 0.0f;
            ramp = (left_gap || right_gap) ? ramp_length : 0;
            voice->ramp_remaining = ramp;
        }
        if (ramp > 0 && run > ramp) run = ramp;

        // Step 4: the frames. A voice at zero gain on both sides, applied and
        // target (one left behind after a partner switch), would add only
        // zeros: it just moves on, as the frames would have moved it.
        if (ramp <= 0 && voice->left_volume == 0 && voice->right_volume == 0 && voice->current_left == 0 &&
            voice->current_right == 0) {
            p = forward ? skip<true>(p, step, run) : skip<false>(p, step, run);
        } else if (ramp > 0) {
            const double left_step = voice->ramp_step_left;
            const double right_step = voice->ramp_step_right;
            p = forward ? mix_ramp<true>(data, p, step, out, run, &running_left, &running_right, left_step,
                                         right_step)
                        : mix_ramp<false>(data, p, step, out, run, &running_left, &running_right, left_step,
                                          right_step);
        } else {
            p = forward ? mix_steady<true>(data, p, step, out, run, steady_left, steady_right, running_left,
                                           running_right)
                        : mix_steady<false>(data, p, step, out, run, steady_left, steady_right, running_left,
                                            running_right);
        }

        // Step 5: the ramp's bookkeeping.
        if (ramp > 0) {
            if (run > 0) {
                voice->current_left = round_gain(running_left * 255 * 256);
                voice->current_right = round_gain(running_right * 255 * 256);
            }
            voice->ramp_remaining -= run;
            if (voice->ramp_remaining == 0) {
                // A finished ramp leaves the applied gains exactly on target.
                voice->ramp_step_left = 0.0f;
                voice->ramp_step_right = 0.0f;
                voice->current_left = static_cast<int32_t>(static_cast<uint32_t>(voice->left_volume) << 8);
                voice->current_right = static_cast<int32_t>(static_cast<uint32_t>(voice->right_volume) << 8);
            }
            running_left = static_cast<float>(voice->current_left * (1.0 / 256) * gain_unit);
            running_right = static_cast<float>(voice->current_right * (1.0 / 256) * gain_unit);
            if (voice->ramp_remaining == 0 && run < run_before_ramp) {
                // The ramp ended before the boundary: carry on from here.
                out += 2 * run;
                remaining -= run;
                continue;
            }
        }

        // Step 6: the boundary.
        if (!reaches_end) break;
        if (kind == FORWARD_LOOP) {
            // Back by one loop length, and more while still at or past the
            // loop end (a step longer than the loop). A first subtraction that
            // carries below frame 0 (a run from a loop at frame 0 that ended a
            // hair short of its end) leaves the voice just before the loop:
            // reducing that further would throw it anywhere, or for ever back
            // onto itself.
            uint32_t position = static_cast<uint32_t>(p >> 32);
            const bool below_start = position < loop_length;
            position -= loop_length;
            if (!below_start && position >= loop_end) position -= loop_length * ((position - loop_end) / loop_length + 1);
            p = static_cast<uint64_t>(position) << 32 | static_cast<uint32_t>(p);
        } else if (kind == PING_PONG_LOOP) {
            // Mirror at the boundary crossed and turn; the -1 (one 2^-32
            // frame) puts a position exactly on the loop end just below it.
            const uint64_t start_units = static_cast<uint64_t>(loop_start) << 32;
            const uint64_t end_units = static_cast<uint64_t>(loop_end) << 32;
            const uint64_t length_units = static_cast<uint64_t>(loop_length) << 32;
            int32_t direction;
            if (forward) {
                p = 2 * end_units - p - 1;
                direction = 2;
                frame = static_cast<int32_t>(static_cast<uint32_t>(p >> 32));
                if (frame < static_cast<int64_t>(loop_start))
                    fold_into_loop(start_units - p - 1, start_units, length_units, &p, &direction);
            } else {
                p = 2 * start_units - p - 1;
                direction = 1;
                frame = static_cast<int32_t>(static_cast<uint32_t>(p >> 32));
                if (frame >= static_cast<int64_t>(loop_end))
                    fold_into_loop(p - start_units, start_units, length_units, &p, &direction);
            }
            voice->direction = direction;
        } else {
            stop_voice(voice);
            return;
        }
        out += 2 * run;
        remaining -= run;
        if (remaining <= 0) break;
    }
    voice->position = static_cast<uint32_t>(p >> 32);
    voice->position_fraction = static_cast<uint32_t>(p);
}

}  // namespace

void mix_voices(float* destination, int32_t frame_count) {
    if (frame_count <= 0) return;
    // Voices are added in index order: the order of the float additions is
    // part of the result.
    for (int32_t i = 0; i < voice_count; i++) {
        Voice* voice = &voice_table[i];
        if (voice->sample) mix_voice(voice, destination, frame_count);
    }
}
