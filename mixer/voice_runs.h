// The voice mixer's runs: the loop that mixes one voice through the call in
// runs, and its steps. Each run is cut at the next sample boundary (loop end,
// loop start or sample end), at the end of a volume ramp, or at the end of
// the call; the division that finds the boundary is done once per run, so
// the frame loops (mix_kernels.h) contain no boundary test and no loop-mode
// branch. A run goes through four steps, each a function below: its length
// (run_to_boundary), the ramp it plays under (ramp_start), the ramp's
// bookkeeping after the frames (ramp_end), and the loop at the boundary
// (wrap_or_reflect).
//
// The loop takes the copy of the frame loops as a parameter, so that a copy
// compiled for wider instructions can have the whole loop compiled with it,
// its frame loops inlined: short loops make runs of a few frames, where the
// calls and set-up of every run are much of the work. Only the voice mixer
// and the AVX2 frame loops include this, each once. Everything here is
// private to the file that includes it: a copy built for AVX2 must never
// stand in for one that runs everywhere.
#pragma once

#include <cstdint>
#include <cstring>

#include "mix_kernels.h"
#include "wide_division.h"

// The steps of a run, inlined into the run loop where the speed shortcuts
// are built: runs of a few frames make their calls much of the work. The
// Windows player keeps them as calls, for its size, and keeps the voice's
// run loop and its loop bounds out of their callers as well: inlined into
// the block renderer, the run loop shares one stack frame with it, too large
// for the short offsets that reach the top of it, and the whole block
// renderer grows (its packed code about 100 bytes more).
#if defined(XM_SPEED_SHORTCUTS)
#define XM_RUN_STEP __attribute__((always_inline)) inline
#define XM_KEPT_APART
#else
#define XM_RUN_STEP
#define XM_KEPT_APART __attribute__((noinline))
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

// The frames a voice may play. The loader keeps loops inside their sample; a
// loop that still lies outside it (a voice built by hand or a damaged record)
// is cut to the sample, and one left empty plays as no loop, so no run ever
// reads past the frames that exist.
struct PlayableRange {
    LoopKind kind;
    uint32_t length;  // below 2^31: the loader cuts it to the bytes the file holds
    uint32_t loop_start;
    uint32_t loop_end;
    uint32_t loop_length;
};

XM_RUN_STEP XM_KEPT_APART PlayableRange playable_range(const Sample* sample) {
    PlayableRange range;
    range.kind = NO_LOOP;
    if (sample->loop_mode & LOOP_FORWARD)
        range.kind = FORWARD_LOOP;
    else if (sample->loop_mode & LOOP_PING_PONG)
        range.kind = PING_PONG_LOOP;
    range.length = sample->length;
    uint32_t loop_start = sample->loop_start;
    // The loop's end, or the sample's where the sum would pass it (compared
    // without forming a sum beyond 32 bits).
    uint32_t loop_end = loop_start > range.length || sample->loop_length > range.length - loop_start
                            ? range.length
                            : loop_start + sample->loop_length;
    if (loop_start > range.length) loop_start = 0;
    if (range.kind != NO_LOOP && loop_end <= loop_start) {
        range.kind = NO_LOOP;
        loop_start = 0;
    }
    range.loop_start = loop_start;
    range.loop_end = loop_end;
    range.loop_length = range.loop_end - loop_start;
    return range;
}

// Whether a frame (signed) lies below or above a bound (unsigned), compared
// as the integers they are. The 64-bit builds widen both, one comparison;
// the Windows player compares in 32 bits, where widening would take two
// registers each (smaller code).
#if defined(XM_SPEED_SHORTCUTS)
inline bool frame_below(int32_t frame, uint32_t bound) { return frame < static_cast<int64_t>(bound); }
inline bool frame_above(int32_t frame, uint32_t bound) { return frame > static_cast<int64_t>(bound); }
#else
inline bool frame_below(int32_t frame, uint32_t bound) { return frame < 0 || static_cast<uint32_t>(frame) < bound; }
inline bool frame_above(int32_t frame, uint32_t bound) { return frame >= 0 && static_cast<uint32_t>(frame) > bound; }
#endif

// A stored gain from a double: rounded to nearest, halves to even (the
// default rounding of an addition), and limited to the 32-bit range so that
// no conversion is ever out of range.
int32_t round_gain(double x) {
    if (!(x > -2147483648.0)) return INT32_MIN;
    if (x > 2147483647.0) return INT32_MAX;
#if defined(__SSE2__) && !defined(XM_SPEED_SHORTCUTS)
    // The Windows player: the processor's own conversion, which rounds as the
    // sum below does under the default rounding that the player never
    // changes (one instruction and no constant, smaller code).
    int32_t rounded;
    __asm__("cvtsd2si %1, %0" : "=r"(rounded) : "xm"(x));
    return rounded;
#else
    const double magic = 6755399441055744.0;  // 1.5 * 2^52: the sum keeps no fraction
    return static_cast<int32_t>((x + magic) - magic);
#endif
}

// An applied 24.8 gain as the float multiplier the frames use.
double applied_gain(int32_t current) { return static_cast<float>(current * (1.0 / 256) * gain_unit); }

void stop_voice(Voice* voice) {
    voice->sample = nullptr;
    voice->position = 0;
    voice->position_fraction = 0;
}

// The step a run's length is divided by: 24 fraction bits, at least 1.
// Where the speed shortcuts are built it carries the step's reciprocal as
// well, worked out once per call (the step is fixed through it), so that
// the many short runs of short loops need a multiplication each instead of
// a division.
#if defined(XM_SPEED_SHORTCUTS)
struct RunStep {
    uint64_t units;
    // ceil(2^64 / units) for units from 2 to 2^32 - 1; 0 otherwise (a step
    // of 1 unit, whose reciprocal does not fit, or one too large for 32 bits).
    uint64_t inverse;
};

inline RunStep run_step(uint64_t units) {
    RunStep step;
    step.units = units;
    // (2^64 - 1) / u + 1 is ceil(2^64 / u): where u does not divide 2^64 the
    // floors of 2^64 / u and (2^64 - 1) / u agree; where it does (a power of
    // two) 2^64 / u is whole and one more than the other.
    step.inverse = units >= 2 && units >> 32 == 0 ? UINT64_MAX / units + 1 : 0;
    return step;
}
#else
struct RunStep {
    uint64_t units;
};

inline RunStep run_step(uint64_t units) { return RunStep{units}; }
#endif

// Whether a boundary distance24 away (24 fraction bits, below 2^48) is
// reached within `limit` frames at the run step (24 fraction bits, at least
// 1), and the frames to it, the quotient rounded up, when it is. Exact, and
// without a 64-bit division: a boundary out of reach shows in one product,
// and a quotient that fits the run fits 32 bits.
XM_RUN_STEP bool frames_within(uint64_t distance24, const RunStep& divisor, int32_t limit, int32_t* frames) {
    const uint64_t step24 = divisor.units;
    uint64_t quotient;
    bool rest;
#if defined(XM_SPEED_SHORTCUTS)
    if (divisor.inverse != 0 && distance24 >> 32 == 0) {
        // Short loops make many short runs: one multiplication by the
        // reciprocal m = ceil(2^64 / s), exactly the division. With d and s
        // below 2^32, d = q s + r (0 <= r < s) and m s = 2^64 + e (0 <= e < s):
        // d m = q 2^64 + X, X = (r 2^64 + d e) / s, a whole number (d m and
        // q 2^64 are), and below 2^64 since r <= s - 1 and d e < 2^32 s <=
        // 2^64. So the product's upper half is q, and its lower half X tells
        // the remainder: for r = 0, X = q e <= q s = d < 2^32 < m (m > 2^64 /
        // s > 2^32); for r >= 1, X >= 2^64 / s, so X >= m, being whole.
        const unsigned __int128 product = static_cast<unsigned __int128>(distance24) * divisor.inverse;
        quotient = static_cast<uint64_t>(product >> 64);
        rest = static_cast<uint64_t>(product) >= divisor.inverse;
    } else if ((distance24 | step24) >> 32 == 0) {
        // A step of 1 unit: a 32-bit division, quicker than the wide one on
        // a 64-bit processor. (On the 32-bit build both are the same
        // instruction, and the wide case below serves this one.)
        const uint32_t d = static_cast<uint32_t>(distance24), s = static_cast<uint32_t>(step24);
        quotient = d / s;
        rest = d % s != 0;
    } else
#endif
    if (step24 >> 32 == 0) {
        // ceil(d / s) <= limit exactly when d <= limit x s (below 2^63); then
        // d / 2^32 < s, which divide_wide needs.
        if (distance24 > static_cast<uint64_t>(limit) * step24) return false;
        uint32_t remainder;
        quotient = divide_wide(distance24, static_cast<uint32_t>(step24), &remainder);
        rest = remainder != 0;
    } else {
        // Steps of 256 frames or more per output frame: the quotient is
        // below 2^16, found bit by bit.
        uint64_t remainder = distance24;
        quotient = 0;
        for (int bit = 16; bit >= 0; bit--) {
            if ((remainder >> bit) >= step24) {
                remainder -= step24 << bit;
                quotient |= uint64_t(1) << bit;
            }
        }
        rest = remainder != 0;
    }
    quotient += rest;
    if (quotient > static_cast<uint64_t>(limit)) return false;
    *frames = static_cast<int32_t>(quotient);
    return true;
}

// The run's length: remaining frames, or fewer when the boundary in the
// voice's direction comes first (then *reaches_end). The quotient that finds
// it is rounded up, so the run ends with the first frame at or past the
// boundary; distance and step taken to 24 fraction bits can make it end a
// hair short instead, which wrap_or_reflect copes with. False when the
// voice stands where nothing can be read, and must stop.
XM_RUN_STEP bool run_to_boundary(Voice* voice, const PlayableRange& range, uint64_t p, const RunStep& step24, int32_t remaining,
                     int32_t* run, bool* reaches_end) {
    *run = remaining;
    *reaches_end = false;
    const int32_t frame = mix_frames::frame_of(p);
    if (voice->direction != 1 && frame_below(frame, range.loop_start)) {
        // Moving backward below the loop start (a restart at frame 0 on a
        // ping-pong loop that starts later): turn and play on forward from
        // here, up to the loop end.
        voice->direction = 1;
    }
    uint64_t distance;
    if (voice->direction == 1) {
        // Nothing before the zero frame ahead of frame 0 exists.
        if (frame < -1) return false;
        // A voice already past the loop end plays on to the sample's end.
        const uint32_t end = frame_above(frame, range.loop_end) ? range.length : range.loop_end;
        distance = (static_cast<uint64_t>(end) << 32) - p;
    } else {
        // Backward above the sample's last frame: nothing there to read.
        if (frame_above(frame, range.length)) return false;
        distance = p - (static_cast<uint64_t>(range.loop_start) << 32);
    }
    if (static_cast<int64_t>(distance) < 0) {
        // Found past its boundary (a run that ended a hair beyond it, or a
        // position set beyond the sample): it has reached it now.
        *run = 0;
        *reaches_end = true;
    } else if (distance < reach_limit) {
        int32_t frames_to_end;
        if (frames_within(distance >> 8, step24, remaining, &frames_to_end)) {
            *run = frames_to_end;
            *reaches_end = true;
        }
    }
    return true;
}

// The ramp the run plays under, in frames (0: none). One in progress goes on
// while the targets stay; otherwise the gap between targets and applied
// gains decides afresh, and a gap on either side starts a full-length ramp.
XM_RUN_STEP int32_t ramp_start(Voice* voice) {
    if (voice->ramp_remaining != 0 && voice->target_left == voice->ramp_target_left &&
        voice->target_right == voice->ramp_target_right)
        return voice->ramp_remaining;
    voice->ramp_target_left = voice->target_left;
    voice->ramp_target_right = voice->target_right;
    const int64_t left_gap = static_cast<int64_t>(voice->target_left) - (voice->current_left >> 8);
    const int64_t right_gap = static_cast<int64_t>(voice->target_right) - (voice->current_right >> 8);
    const double per_frame = static_cast<double>(inverse_ramp_length);
    voice->ramp_step_left = left_gap ? static_cast<float>(left_gap * gain_unit * per_frame) : 0.0f;
    voice->ramp_step_right = right_gap ? static_cast<float>(right_gap * gain_unit * per_frame) : 0.0f;
    voice->ramp_remaining = (left_gap || right_gap) ? ramp_length : 0;
    return voice->ramp_remaining;
}

// After a ramp's run of `run` frames: the applied gains from the running
// ones (a run of no frames leaves them), the frames left, and on the last
// frame the gains exactly on target. The running gains then start again
// from the applied ones, rounded to floats.
XM_RUN_STEP void ramp_end(Voice* voice, int32_t run, double* running_left, double* running_right) {
    if (run > 0) {
        voice->current_left = round_gain(*running_left * 255 * 256);
        voice->current_right = round_gain(*running_right * 255 * 256);
    }
    voice->ramp_remaining -= run;
    if (voice->ramp_remaining == 0) {
        voice->ramp_step_left = 0.0f;
        voice->ramp_step_right = 0.0f;
        voice->current_left = static_cast<int32_t>(static_cast<uint32_t>(voice->target_left) << 8);
        voice->current_right = static_cast<int32_t>(static_cast<uint32_t>(voice->target_right) << 8);
    }
    *running_left = applied_gain(voice->current_left);
    *running_right = applied_gain(voice->current_right);
}

// The reflections of a ping-pong position that still lies outside its loop
// after the first one. offset is the distance from the loop start, moving
// forward, in 2^-32 frames; each reflection at the end and back at the start
// moves it by twice the loop length, so the remainder says where it settles,
// however far it stood (a step longer than the loop, or a damaged voice).
// Twice the loop length is a whole number of frames below 2^32, so the
// remainder comes from the integer part alone, in 32 bits.
void fold_into_loop(uint64_t offset, uint64_t loop_start, uint32_t loop_frames, uint64_t* p, int32_t* direction) {
    const uint32_t period_frames = 2 * loop_frames;
    const uint64_t r = static_cast<uint64_t>(static_cast<uint32_t>(offset >> 32) % period_frames) << 32 |
                       static_cast<uint32_t>(offset);
    const uint64_t loop_length = static_cast<uint64_t>(loop_frames) << 32;
    if (r < loop_length) {
        *p = loop_start + r;
        *direction = 1;
    } else {
        *p = loop_start + ((loop_length << 1) - 1 - r);
        *direction = 2;
    }
}

// At the boundary: back into a forward loop, mirrored into a ping-pong loop
// (turning the voice), or the end of a sample without a loop (false: the
// voice stops).
XM_RUN_STEP bool wrap_or_reflect(Voice* voice, const PlayableRange& range, bool forward, uint64_t* position) {
    uint64_t p = *position;
    if (range.kind == FORWARD_LOOP) {
        // Back by one loop length, and more while still at or past the loop
        // end (a step longer than the loop). A first subtraction that carries
        // below frame 0 (a run from a loop at frame 0 that ended a hair short
        // of its end) leaves the voice just before the loop: reducing that
        // further would throw it anywhere, or for ever back onto itself.
        uint32_t frame = static_cast<uint32_t>(p >> 32);
        const bool below_start = frame < range.loop_length;
        frame -= range.loop_length;
        if (!below_start && frame >= range.loop_end)
            frame -= range.loop_length * ((frame - range.loop_end) / range.loop_length + 1);
        *position = static_cast<uint64_t>(frame) << 32 | static_cast<uint32_t>(p);
        return true;
    }
    if (range.kind == PING_PONG_LOOP) {
        // Mirror at the boundary crossed and turn; the -1 (one 2^-32 frame)
        // puts a position exactly on the loop end just below it.
        const uint64_t start_units = static_cast<uint64_t>(range.loop_start) << 32;
        const uint64_t end_units = static_cast<uint64_t>(range.loop_end) << 32;
        int32_t direction;
        if (forward) {
            p = 2 * end_units - p - 1;
            direction = 2;
            if (frame_below(mix_frames::frame_of(p), range.loop_start))
                fold_into_loop(start_units - p - 1, start_units, range.loop_length, &p, &direction);
        } else {
            p = 2 * start_units - p - 1;
            direction = 1;
            if (!frame_below(mix_frames::frame_of(p), range.loop_end))
                fold_into_loop(p - start_units, start_units, range.loop_length, &p, &direction);
        }
        voice->direction = direction;
        *position = p;
        return true;
    }
    return false;
}

// The position after n frames without reading any: the same steps as the
// frame loops take. After the first step the low bit is that of the step, so
// an odd step loses one unit on every later frame.
uint64_t skip(uint64_t p, uint64_t step, int32_t frames) {
    if (frames <= 0) return p;
    const uint64_t n = static_cast<uint64_t>(frames);
    return (p & ~uint64_t(1)) + n * step - (step & 1) * (n - 1);
}

// Zeroes `frames` frames: the first voice of a mix written over the buffer
// leaves no frame unwritten.
void clear_frames(float* out, int32_t frames) {
    if (frames > 0) memset(out, 0, 2 * sizeof(float) * static_cast<size_t>(frames));
}

#if defined(XM_SPEED_SHORTCUTS)
// A voice at zero gain moving forward through a forward loop, from a run of
// `run` frames at position *p on, to the end of the call: the runs and wraps
// the run loop would take one by one (no ramp starts again, and the gains
// stay 0, so each of its runs would only skip), without the rest of its
// work per run. Short loops wrap many times per call. False when the voice
// stands where nothing can be read and must stop (*p is then of no use).
//
// Each run's length waits on the one before, through the position, so the
// time per run is the length of that chain. After a wrap the distance to
// the loop end varies by less than a step from one run to the next, so a
// run lasts one frame more or less than the last one that run_to_boundary
// worked out, or as many: with n that one, a distance d in 2^-24 frames
// from ((n - 2) s, (n + 1) s] (s the run step) takes n - 1 + [d > (n - 1) s]
// + [d > n s] frames, which is ceil(d / s) for every d there, the length
// run_to_boundary gives where the position lies from frame -1 to the loop
// end (its boundary is then the loop end) and the distance is within reach.
// Two comparisons where the quotient took a multiplication; any other case
// goes through run_to_boundary.
XM_RUN_STEP bool skip_forward_loop(Voice* voice, const PlayableRange& range, uint64_t step, const RunStep& step24,
                                   uint64_t* p, int32_t remaining, int32_t run, bool reaches_end) {
    const uint64_t end_units = static_cast<uint64_t>(range.loop_end) << 32;
    const uint64_t s = step24.units;
    // The bounds for runs of guess - 1, guess and guess + 1 frames; none
    // (no distance above 0 and at most 0) until a run gives them.
    int32_t guess = 0;
    uint64_t below = 0, middle_low = 0, middle_high = 0, above = 0;
    uint64_t at = *p;
    for (;;) {
        at = skip(at, step, run);
        if (!reaches_end) break;
        wrap_or_reflect(voice, range, true, &at);
        remaining -= run;
        if (remaining <= 0) break;
        const uint64_t distance = end_units - at;
        const uint64_t distance24 = distance >> 8;
        // (frame + 1 as 32 bits: frame -1 becomes 0; the loop end is below 2^31.)
        if (static_cast<uint32_t>((at >> 32) + 1) <= range.loop_end + 1 && distance < reach_limit &&
            distance24 > below && distance24 <= above) {
            run = guess - 1 + (distance24 > middle_low) + (distance24 > middle_high);
            reaches_end = run <= remaining;
            if (!reaches_end) run = remaining;
        } else {
            if (!run_to_boundary(voice, range, at, step24, remaining, &run, &reaches_end)) return false;
            // Runs of at least 2 frames keep every guess above 0 frames (a
            // run of none leaves the position as it is, unlike the others);
            // steps below 2^8 frames keep the bounds below 2^63.
            if (reaches_end && run >= 2 && s >> 32 == 0) {
                guess = run;
                const uint64_t n = static_cast<uint64_t>(run);
                below = (n - 2) * s;
                middle_low = (n - 1) * s;
                middle_high = n * s;
                above = (n + 1) * s;
            }
        }
    }
    *p = at;
    return true;
}
#endif

#if defined(XM_SPEED_SHORTCUTS)
// Steady runs of a forward loop, from a run of `run` frames (at least one)
// at position *p on, in one walk of the frame loops (Frames::carries) that
// goes on across the loop's end: each run's length comes from
// run_to_boundary and each wrap from wrap_or_reflect, as for runs mixed one
// by one, so the positions read are the same; the walk's frames after a
// wrap are only moved back by what it took off. The gains are the same for
// every frame (the odd gains equal the steady ones). True when the call's
// frames are all mixed (*p: the position after them); false when a run
// shorter than the rest of a pass comes up (*p, *out and *remaining: at the
// start of that run, where the run loop goes on).
template <class Frames, bool over>
XM_RUN_STEP bool mix_steady_loop(Voice* voice, const PlayableRange& range, const int16_t* data, uint64_t step,
                                 const RunStep& step24, double left, double right, uint64_t* p, float** out,
                                 int32_t* remaining, int32_t run, bool reaches_end) {
    typename Frames::Walk walk = Frames::start_walk(*p, step);
    const auto gains = Frames::gains(left, right);
    float* o = *out;
    int32_t left_frames = *remaining;  // frames of the call not yet mixed
    int32_t to_wrap = run;             // frames before the next wrap, when reaches_end
    for (;;) {
        const int32_t stop = reaches_end ? to_wrap : left_frames;
        const int32_t quads = stop >> 2;
        Frames::template passes<over>(data, &walk, o, quads, gains);
        o += 8 * quads;
        left_frames -= 4 * quads;
        const int32_t before = stop & 3;  // frames left before the wrap or the end
        if (!reaches_end) {
            *p = Frames::position_after(walk, before);
            Frames::template tail<over>(data, &walk, o, before, gains);
            return true;
        }
        const uint64_t at_end = Frames::position_after(walk, before);
        uint64_t wrapped = at_end;
        wrap_or_reflect(voice, range, true, &wrapped);
        const int32_t after = left_frames - before;
        int32_t next_run = after;
        bool next_reaches = false;
        const bool plays = after > 0 && run_to_boundary(voice, range, wrapped, step24, after, &next_run, &next_reaches);
        if (before == 0 && plays) {
            Frames::rewind(&walk, at_end - wrapped);
        } else if (plays && (next_reaches ? next_run : after) >= 4 - before) {
            // The pass holds the last frames before the wrap and the first
            // ones after it.
            Frames::template straddle<over>(data, &walk, o, before, at_end - wrapped, gains);
            o += 8;
            left_frames = after - (4 - before);
            next_run -= 4 - before;
        } else {
            // The call ends at the wrap, the voice stops there, or the next
            // run is too short for the pass: the run loop takes over.
            Frames::template tail<over>(data, &walk, o, before, gains);
            *p = wrapped;
            if (after <= 0) return true;
            *out = o + 2 * before;
            *remaining = after;
            return false;
        }
        to_wrap = next_run;
        reaches_end = next_reaches;
    }
}
#endif

// Mixes one voice through the call. With `over`, the voice is written over
// what the buffer holds instead of being added to it: every frame gets 0 +
// the voice's value, rounded as the sum would be (so exactly what adding it
// to a cleared buffer gives), and frames the voice does not play are zeroed.
// Only copies of the frame loops that have writing versions (ramp_over,
// steady_over) take it.
template <class Frames, bool over = false>
XM_KEPT_APART void mix_voice(Voice* voice, float* out, int32_t frame_count) {
    const Sample* sample = voice->sample;
    const int16_t* data = sample->data;
    const PlayableRange range = playable_range(sample);

    uint64_t p = static_cast<uint64_t>(voice->position) << 32 | voice->position_fraction;
    const uint64_t step = static_cast<uint64_t>(voice->step) << 32 | voice->step_fraction;
    uint64_t step_units = (step ? step : still_step) >> 8;
    if (step_units == 0) step_units = 1;  // steps below 2^-24 frame (never set by a note)
    const RunStep step24 = run_step(step_units);

    // The gains, each rounded to a float, are worked out only when their
    // inputs change: the targets hold for the whole call, and the applied
    // gains move only in ramp_end. Short loops make runs of a few frames,
    // where this would be much of the work.
    const double steady_left = static_cast<float>(voice->target_left * gain_unit);
    const double steady_right = static_cast<float>(voice->target_right * gain_unit);
    double running_left = applied_gain(voice->current_left);
    double running_right = applied_gain(voice->current_right);

#if defined(XM_SPEED_SHORTCUTS)
    // Once no ramp is under way, none starts again in this call: the targets
    // hold, and the applied gains move only under a ramp, so every later
    // ramp_start would find the same gaps of 0 and write the same fields.
    bool steady = false;
#endif
    int32_t remaining = frame_count;
    for (;;) {
        int32_t run;
        bool reaches_end;
        if (!run_to_boundary(voice, range, p, step24, remaining, &run, &reaches_end)) {
            stop_voice(voice);
            if (over) clear_frames(out, remaining);
            return;
        }
        const bool forward = voice->direction == 1;
        // Backward is forward by the step negated modulo 2^64.
        const uint64_t signed_step = forward ? step : 0 - step;

        const int32_t run_before_ramp = run;
#if defined(XM_SPEED_SHORTCUTS)
        const int32_t ramp = steady ? 0 : ramp_start(voice);
        steady = ramp == 0;
#else
        const int32_t ramp = ramp_start(voice);
#endif
        if (ramp > 0 && run > ramp) run = ramp;

        // The frames. A voice at zero gain on both sides, applied and target,
        // would add only zeros: it just moves on, as the frames would have
        // moved it (its channel may raise the gains again later).
#if defined(XM_SPEED_SHORTCUTS)
        if constexpr (Frames::carries) {
            if (ramp == 0 && run > 0 && forward && range.kind == FORWARD_LOOP && running_left == steady_left &&
                running_right == steady_right && (voice->target_left | voice->target_right) != 0) {
                if (mix_steady_loop<Frames, over>(voice, range, data, step, step24, steady_left, steady_right, &p, &out,
                                                  &remaining, run, reaches_end))
                    break;
                continue;
            }
        }
#endif
        if (ramp > 0) {
            if constexpr (over) {
                p = Frames::ramp_over(data, p, signed_step, out, run, &running_left, &running_right,
                                      voice->ramp_step_left, voice->ramp_step_right);
            } else {
                p = Frames::ramp(data, p, signed_step, out, run, &running_left, &running_right, voice->ramp_step_left,
                                 voice->ramp_step_right);
            }
            ramp_end(voice, run, &running_left, &running_right);
            if (voice->ramp_remaining == 0 && run < run_before_ramp) {
                // The ramp ended before the boundary: carry on from here.
                out += 2 * run;
                remaining -= run;
                continue;
            }
        } else if (voice->target_left == 0 && voice->target_right == 0 && voice->current_left == 0 &&
                   voice->current_right == 0) {
#if defined(XM_SPEED_SHORTCUTS)
            if (ramp == 0 && forward && range.kind == FORWARD_LOOP) {
                // Every frame left is skipped, or zeroed behind a stop.
                if (over) clear_frames(out, remaining);
                if (skip_forward_loop(voice, range, step, step24, &p, remaining, run, reaches_end)) break;
                stop_voice(voice);
                return;
            }
#endif
            p = skip(p, signed_step, run);
            if (over) clear_frames(out, run);
        } else if constexpr (over) {
            p = Frames::steady_over(data, p, signed_step, out, run, steady_left, steady_right, running_left,
                                    running_right);
        } else {
            p = Frames::steady(data, p, signed_step, out, run, steady_left, steady_right, running_left, running_right);
        }

        if (!reaches_end) break;
        if (!wrap_or_reflect(voice, range, forward, &p)) {
            stop_voice(voice);
            if (over) clear_frames(out + 2 * run, remaining - run);
            return;
        }
        out += 2 * run;
        remaining -= run;
        if (remaining <= 0) break;
    }
    voice->position = static_cast<uint32_t>(p >> 32);
    voice->position_fraction = static_cast<uint32_t>(p);
}

template <class Frames>
void mix_every_voice(float* destination, int32_t frame_count) {
    // Voices are added in index order: the order of the float additions is
    // part of the result.
    for (int32_t i = 0; i < voice_count; i++) {
        Voice* voice = &voice_table[i];
        if (voice_is_mixed(voice)) mix_voice<Frames>(voice, destination, frame_count);
    }
}

// The same sum written over the buffer: the first voice mixed writes, the
// others add, and without any voice the frames are zeroed.
template <class Frames>
void mix_every_voice_over(float* destination, int32_t frame_count) {
    int32_t i = 0;
    for (; i < voice_count; i++) {
        Voice* voice = &voice_table[i];
        if (voice_is_mixed(voice)) {
            mix_voice<Frames, true>(voice, destination, frame_count);
            break;
        }
    }
    if (i == voice_count) clear_frames(destination, frame_count);
    for (i++; i < voice_count; i++) {
        Voice* voice = &voice_table[i];
        if (voice_is_mixed(voice)) mix_voice<Frames>(voice, destination, frame_count);
    }
}

}  // namespace
