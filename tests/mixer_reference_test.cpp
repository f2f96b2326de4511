// The voice mixer against a plain, frame-by-frame reference written from the
// rules alone: no vector lanes, no skipped silent voices, no worked-out gains
// kept between runs, reflections repeated one by one. Random voices on random
// samples (every loop kind, backward voices, ramps begun, continued and cut,
// odd runs, steps from nothing to thousands of frames) must leave the float
// buffer and the voices bit for bit as the reference leaves them, with each
// copy of the frame loops that the build holds (plain C++, SSE2, AVX2).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "every_kernel.h"
#include "mixer/mix_kernels.h"
#include "mixer/mixer.h"

namespace {

const double r = static_cast<double>(1.0f / 255.0f);

int32_t signed_part(uint64_t p) { return static_cast<int32_t>(static_cast<uint32_t>(p >> 32)); }

// Rounds to the nearest integer, halves to even (the default rounding mode).
int32_t round_even(double x) {
    const double magic = 6755399441055744.0;
    return static_cast<int32_t>((x + magic) - magic);
}

void reference_frame(const int16_t* data, uint64_t* p, uint64_t step, bool forward, float* out, double gl,
                     double gr) {
    const int32_t s0 = data[signed_part(*p)];
    const int32_t s1 = data[signed_part(*p) + 1];
    const double t = static_cast<double>(static_cast<uint32_t>(*p) >> 1) * (1.0 / 2147483648.0);
    const double a = s0 + t * (s1 - s0);
    out[0] = static_cast<float>(out[0] + a * gl);
    out[1] = static_cast<float>(out[1] + a * gr);
    *p &= ~uint64_t(1);
    *p = forward ? *p + step : *p - step;
}

void reference_voice(Voice* v, float* out, int32_t remaining) {
    const Sample* s = v->sample;
    const uint32_t loop_start = s->loop_start;
    const uint32_t loop_end = s->loop_start + s->loop_length;
    const uint64_t S = uint64_t(v->step) << 32 | v->step_fraction;
    for (;;) {
        uint64_t P = uint64_t(v->position) << 32 | v->position_fraction;
        // Settled: a voice moving backward below its loop start turns forward.
        if (v->direction != 1 && signed_part(P) < static_cast<int32_t>(loop_start)) v->direction = 1;
        const bool forward = v->direction == 1;
        int32_t run = remaining;
        bool reaches_end = false;
        int64_t D;
        if (forward) {
            uint32_t E = loop_end;
            if (signed_part(P) > static_cast<int32_t>(E)) E = s->length;
            D = static_cast<int64_t>((uint64_t(E) << 32) - P);
        } else {
            D = static_cast<int64_t>(P - (uint64_t(loop_start) << 32));
        }
        if (D < (int64_t(1) << 56)) {
            const uint64_t d24 = static_cast<uint64_t>(D) / 256;
            const uint64_t s24 = (S ? S : 0x17C6F8C) / 256;
            const uint64_t frames = d24 / s24 + (d24 % s24 ? 1 : 0);
            if (frames <= static_cast<uint64_t>(run)) {
                run = static_cast<int32_t>(frames);
                reaches_end = true;
            }
        }

        const int32_t run_before_ramp = run;
        int32_t ramp;
        if (v->ramp_remaining != 0 && v->target_left == v->ramp_target_left &&
            v->target_right == v->ramp_target_right) {
            ramp = v->ramp_remaining;
        } else {
            v->ramp_target_left = v->target_left;
            v->ramp_target_right = v->target_right;
            const int32_t dl = v->target_left - (v->current_left >> 8);
            const int32_t dr = v->target_right - (v->current_right >> 8);
            v->ramp_step_left = dl ? static_cast<float>(dl * r * static_cast<double>(inverse_ramp_length)) : 0.0f;
            v->ramp_step_right = dr ? static_cast<float>(dr * r * static_cast<double>(inverse_ramp_length)) : 0.0f;
            ramp = (dl || dr) ? ramp_length : 0;
            v->ramp_remaining = ramp;
        }
        if (ramp > 0 && run > ramp) run = ramp;

        const double steady_l = static_cast<float>(v->target_left * r);
        const double steady_r = static_cast<float>(v->target_right * r);
        double gl = static_cast<float>(v->current_left * (1.0 / 256) * r);
        double gr = static_cast<float>(v->current_right * (1.0 / 256) * r);
        const double il = ramp > 0 ? v->ramp_step_left : 0.0;
        const double ir = ramp > 0 ? v->ramp_step_right : 0.0;

        if (ramp > 0) {
            for (int32_t i = 0; i < run; i++) {
                reference_frame(s->data, &P, S, forward, out + 2 * i, gl, gr);
                gl += il;
                gr += ir;
            }
        } else {
            int32_t i = 0;
            for (; i + 1 < run; i += 2) {
                reference_frame(s->data, &P, S, forward, out + 2 * i, steady_l, steady_r);
                reference_frame(s->data, &P, S, forward, out + 2 * i + 2, steady_l, steady_r);
            }
            if (i < run) reference_frame(s->data, &P, S, forward, out + 2 * i, gl, gr);
        }

        if (ramp > 0) {
            if (run > 0) {
                v->current_left = round_even(gl * 255 * 256);
                v->current_right = round_even(gr * 255 * 256);
            }
            v->ramp_remaining -= run;
            if (v->ramp_remaining == 0) {
                v->ramp_step_left = 0.0f;
                v->ramp_step_right = 0.0f;
                v->current_left = v->target_left * 256;
                v->current_right = v->target_right * 256;
                if (run < run_before_ramp) {
                    v->position = static_cast<uint32_t>(P >> 32);
                    v->position_fraction = static_cast<uint32_t>(P);
                    out += 2 * run;
                    remaining -= run;
                    continue;
                }
            }
        }

        if (reaches_end) {
            if (s->loop_mode & LOOP_FORWARD) {
                uint32_t position = static_cast<uint32_t>(P >> 32);
                // Settled: a first subtraction that carries below frame 0 is not reduced further.
                const bool below = position < s->loop_length;
                position -= s->loop_length;
                while (!below && position >= loop_end) position -= s->loop_length;
                P = uint64_t(position) << 32 | static_cast<uint32_t>(P);
            } else if (s->loop_mode & LOOP_PING_PONG) {
                bool reflect_at_end = forward;
                for (;;) {
                    if (reflect_at_end) {
                        P = 2 * (uint64_t(loop_end) << 32) - P - 1;
                        v->direction = 2;
                        if (signed_part(P) >= static_cast<int32_t>(loop_start)) break;
                    } else {
                        P = 2 * (uint64_t(loop_start) << 32) - P - 1;
                        v->direction = 1;
                        if (signed_part(P) < static_cast<int32_t>(loop_end)) break;
                    }
                    reflect_at_end = !reflect_at_end;
                }
            } else {
                v->sample = nullptr;
                v->position = 0;
                v->position_fraction = 0;
                return;
            }
        }
        v->position = static_cast<uint32_t>(P >> 32);
        v->position_fraction = static_cast<uint32_t>(P);
        if (!reaches_end) return;
        out += 2 * run;
        remaining -= run;
        if (remaining <= 0) return;
    }
}

void reference_mix(Voice* voices, float* destination, int32_t frame_count) {
    if (frame_count <= 0) return;
    for (int32_t i = 0; i < voice_count; i++)
        if (voices[i].sample) reference_voice(&voices[i], destination, frame_count);
}

// A sample as the loader leaves it: a zero frame before frame 0, the frames,
// the guard frame at the loop end, 8 zero frames.
struct RandomSample {
    std::vector<int16_t> storage;
    Sample sample{};
};

void make_sample(std::mt19937_64& rng, RandomSample* out) {
    const uint32_t lengths[] = {1, 2, 3, 4, 7, 16, 64, 100, 1000, 5000};
    const uint32_t length = lengths[rng() % 10];
    out->storage.assign(length + 9, 0);
    int16_t* data = out->storage.data() + 1;
    const int kind = static_cast<int>(rng() % 3);
    for (uint32_t k = 0; k < length; k++)
        data[k] = kind == 0 ? static_cast<int16_t>(rng()) : static_cast<int16_t>(int(k * 37 % 200) - 100);
    Sample& s = out->sample;
    s.data = data;
    s.length = length;
    s.bits = 16;
    const int mode = static_cast<int>(rng() % 3);
    s.loop_mode = mode == 0 ? LOOP_NONE : mode == 1 ? LOOP_FORWARD : LOOP_PING_PONG;
    if (s.loop_mode == LOOP_NONE) {
        s.loop_start = 0;
        s.loop_length = length;
        return;
    }
    s.loop_start = rng() % 2 ? 0 : static_cast<uint32_t>(rng() % length);
    const uint32_t room = length - s.loop_start;
    const uint32_t powers[] = {1, 2, 4, 8};
    s.loop_length = rng() % 3 == 0 ? std::min(room, powers[rng() % 4]) : 1 + static_cast<uint32_t>(rng() % room);
    const uint32_t end = s.loop_start + s.loop_length;
    data[end] = s.loop_mode == LOOP_FORWARD ? data[s.loop_start] : data[end - 1];
}

// Notes never step slower than 100 Hz (about 2^-8.8 frame per frame). A step
// of 0 only comes from a voice built by hand; on a loop, where the voice never
// really reaches the boundary, each wrap or reflection would carry it further
// out of the sample.
uint64_t random_step(std::mt19937_64& rng, const Sample* s) {
    const uint64_t slowest = (uint64_t(100) << 32) / 44100;
    switch (rng() % 8) {
        case 0: return s->loop_mode == LOOP_NONE ? 0 : slowest;
        case 1: return slowest + rng() % 4096;
        case 2: return uint64_t(1) << 32;                   // exactly 1.0
        case 3: return (uint64_t(1) << 32) + (rng() % 2 ? 1 : 0x5555);
        case 4: return slowest + rng() % (uint64_t(1) << 32);  // below 1.0
        case 5: return slowest + rng() % (uint64_t(8) << 32);  // up to 8 frames
        case 6: return slowest + rng() % (uint64_t(3000) << 32);  // up to thousands
        default: return (slowest + rng() % (uint64_t(3) << 32)) | 1;  // odd: the dropped bit counts
    }
}

void randomise_voice(std::mt19937_64& rng, Voice* v, Sample* s) {
    v->sample = s;
    const uint32_t loop_start = s->loop_start;
    const uint32_t loop_end = s->loop_start + s->loop_length;
    const uint64_t low = s->loop_mode == LOOP_NONE ? 0 : uint64_t(loop_start) << 32;
    const uint64_t high = uint64_t(loop_end) << 32;
    uint64_t p = low + rng() % (high - low);
    if (rng() % 16 == 0) p = low;
    v->direction = 1;
    if (s->loop_mode == LOOP_PING_PONG && rng() % 2) {
        v->direction = 2;
        // A restart at frame 0 below a later loop start, moving backward.
        if (loop_start > 0 && rng() % 4 == 0) p = rng() % (uint64_t(loop_start) << 32);
    }
    v->position = static_cast<uint32_t>(p >> 32);
    v->position_fraction = static_cast<uint32_t>(p);
    const uint64_t step = random_step(rng, s);
    v->step = static_cast<uint32_t>(step >> 32);
    v->step_fraction = static_cast<uint32_t>(step);
    v->target_left = rng() % 4 == 0 ? 0 : static_cast<int32_t>(rng() % 128);
    v->target_right = rng() % 4 == 0 ? 0 : static_cast<int32_t>(rng() % 128);
    switch (rng() % 5) {
        case 0:  // steady
            v->current_left = v->target_left * 256;
            v->current_right = v->target_right * 256;
            v->ramp_remaining = 0;
            break;
        case 1:  // a new note
            v->current_left = v->current_right = 0;
            v->ramp_remaining = 0;
            break;
        case 2:  // a ramp under way towards these targets
            v->current_left = static_cast<int32_t>(rng() % (128 * 256));
            v->current_right = static_cast<int32_t>(rng() % (128 * 256));
            v->ramp_target_left = v->target_left;
            v->ramp_target_right = v->target_right;
            v->ramp_remaining = 1 + static_cast<int32_t>(rng() % 128);
            v->ramp_step_left = static_cast<float>((v->target_left - (v->current_left >> 8)) * r / 128);
            v->ramp_step_right = static_cast<float>((v->target_right - (v->current_right >> 8)) * r / 128);
            break;
        case 3:  // damaged: a huge applied gain ramping by a tiny step
            v->current_left = static_cast<int32_t>(0x40000000 + rng() % 0x3FFFFFFF);
            v->current_right = static_cast<int32_t>(rng() % (128 * 256));
            v->ramp_target_left = v->target_left;
            v->ramp_target_right = v->target_right;
            v->ramp_remaining = 1 + static_cast<int32_t>(rng() % 128);
            v->ramp_step_left = static_cast<float>(r / 128);
            v->ramp_step_right = static_cast<float>(-r / 128);
            break;
        default:  // applied gains off target, maybe inside one unit of it
            v->current_left = v->target_left * 256 + static_cast<int32_t>(rng() % 300) - 20;
            v->current_right = v->target_right * 256 + static_cast<int32_t>(rng() % 300) - 20;
            if (v->current_left < 0) v->current_left = 0;
            if (v->current_right < 0) v->current_right = 0;
            v->ramp_remaining = 0;
            break;
    }
}

void expect_same_voices(const Voice* expected, int trial) {
    for (int32_t i = 0; i < voice_count; i++) {
        const Voice& a = expected[i];
        const Voice& b = voice_table[i];
        SCOPED_TRACE(testing::Message() << "trial " << trial << " voice " << i);
        EXPECT_EQ(a.sample, b.sample);
        EXPECT_EQ(a.position, b.position);
        EXPECT_EQ(a.position_fraction, b.position_fraction);
        EXPECT_EQ(a.direction, b.direction);
        EXPECT_EQ(a.current_left, b.current_left);
        EXPECT_EQ(a.current_right, b.current_right);
        EXPECT_EQ(a.ramp_remaining, b.ramp_remaining);
        EXPECT_EQ(a.ramp_target_left, b.ramp_target_left);
        EXPECT_EQ(a.ramp_target_right, b.ramp_target_right);
        EXPECT_EQ(0, memcmp(&a.ramp_step_left, &b.ramp_step_left, sizeof(float)));
        EXPECT_EQ(0, memcmp(&a.ramp_step_right, &b.ramp_step_right, sizeof(float)));
    }
}

// New samples, and fewest + (a random number below `range`) voices of the
// table made random over them (a voice may be picked twice: the later values
// stand).
void randomise_voice_table(std::mt19937_64& rng, std::vector<RandomSample>* samples, int fewest, int range) {
    for (RandomSample& s : *samples) make_sample(rng, &s);
    voice_table_reset();
    const int sounding = fewest + static_cast<int>(rng() % static_cast<uint64_t>(range));
    for (int k = 0; k < sounding; k++) {
        Voice* v = &voice_table[rng() % voice_count];
        randomise_voice(rng, v, &(*samples)[rng() % samples->size()].sample);
    }
}

class MixerReference : public EveryKernel {};

TEST_P(MixerReference, RandomVoicesMatchThePlainRulesBitForBit) {
    ramp_length = 128;
    inverse_ramp_length = 1.0f / 128;
    std::mt19937_64 rng(20240611);
    std::vector<RandomSample> samples(24);
    for (int trial = 0; trial < 300; trial++) {
        randomise_voice_table(rng, &samples, 1, 12);
        Voice expected[voice_count];
        memcpy(expected, voice_table, sizeof(voice_table));

        // A few calls in a row, as the renderer makes them between ticks.
        for (int call = 0; call < 4; call++) {
            const int32_t frames = rng() % 5 == 0 ? static_cast<int32_t>(rng() % 8) : static_cast<int32_t>(rng() % 900);
            // Unaligned starts too: the renderer's runs begin anywhere in a block.
            const size_t offset = rng() % 3;
            std::vector<float> want(2 * static_cast<size_t>(frames) + 8), got;
            for (float& x : want) x = rng() % 3 ? static_cast<float>(static_cast<int32_t>(rng() % 60001) - 30000) * 0.37f : 0.0f;
            got = want;
            reference_mix(expected, want.data() + offset, frames);
            mix_voices(got.data() + offset, frames);
            ASSERT_EQ(0, memcmp(want.data(), got.data(), want.size() * sizeof(float)))
                << "trial " << trial << " call " << call << " frames " << frames;
            expect_same_voices(expected, trial);
            if (HasFailure()) return;
        }
    }
}

// Written over the buffer, the mix must be what adding the voices to a
// cleared buffer gives, whatever the buffer held (NaNs included), in every
// frame of the call and in none beyond it: voices that end, fall silent or
// never start leave no frame unwritten.
TEST_P(MixerReference, RandomVoicesWrittenOverTheBufferMatchTheRulesOnACleared) {
    ramp_length = 128;
    inverse_ramp_length = 1.0f / 128;
    std::mt19937_64 rng(20240612);
    std::vector<RandomSample> samples(24);
    for (int trial = 0; trial < 300; trial++) {
        randomise_voice_table(rng, &samples, 0, 8);
        Voice expected[voice_count];
        memcpy(expected, voice_table, sizeof(voice_table));
        for (int call = 0; call < 4; call++) {
            const int32_t frames = rng() % 5 == 0 ? static_cast<int32_t>(rng() % 8) : static_cast<int32_t>(rng() % 900);
            const size_t offset = rng() % 3;
            std::vector<float> want(2 * static_cast<size_t>(frames) + 8, 0.0f), got(want.size());
            for (float& x : got) x = rng() % 4 ? static_cast<float>(static_cast<int32_t>(rng() % 60001) - 30000) : NAN;
            for (size_t i = 0; i < want.size(); i++)
                if (i < offset || i >= offset + 2 * static_cast<size_t>(frames)) want[i] = got[i];
            reference_mix(expected, want.data() + offset, frames);
            mix_voices_over(got.data() + offset, frames);
            ASSERT_EQ(0, memcmp(want.data(), got.data(), want.size() * sizeof(float)))
                << "trial " << trial << " call " << call << " frames " << frames;
            expect_same_voices(expected, trial);
            if (HasFailure()) return;
        }
    }
}

// A voice at gain 0 on both sides, applied and target, is not mixed: it is
// only moved on, and must stand exactly where the frames would have taken it
// (loop wraps, ping-pong turns and the step's dropped low bit included). So
// voices are held silent for a few calls, some of them written over the
// buffer (where a silent first voice still leaves every frame written), then
// made audible again wherever their loop has taken them; every call must
// match the reference, which mixes each silent frame at gain 0.
TEST_P(MixerReference, SilentVoicesComeBackWhereMixingWouldHaveLeftThem) {
    ramp_length = 128;
    inverse_ramp_length = 1.0f / 128;
    std::mt19937_64 rng(20240613);
    std::vector<RandomSample> samples(24);
    const uint8_t loop_kinds[] = {LOOP_FORWARD, LOOP_PING_PONG, LOOP_NONE};
    for (int trial = 0; trial < 300; trial++) {
        for (RandomSample& s : samples) {
            // Mostly loops: a voice that comes back audible has to still be playing.
            make_sample(rng, &s);
            if (s.sample.loop_mode == LOOP_NONE && rng() % 4 != 0) {
                s.sample.loop_mode = loop_kinds[rng() % 2];
                s.sample.loop_start = rng() % 2 ? 0 : static_cast<uint32_t>(rng() % s.sample.length);
                s.sample.loop_length = 1 + static_cast<uint32_t>(rng() % (s.sample.length - s.sample.loop_start));
                int16_t* data = s.storage.data() + 1;
                const uint32_t end = s.sample.loop_start + s.sample.loop_length;
                data[end] = s.sample.loop_mode == LOOP_FORWARD ? data[s.sample.loop_start] : data[end - 1];
            }
        }
        voice_table_reset();
        const int sounding = 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < sounding; k++) {
            Voice* v = &voice_table[rng() % voice_count];
            randomise_voice(rng, v, &samples[rng() % samples.size()].sample);
            v->target_left = v->target_right = 0;
            v->current_left = v->current_right = 0;
            v->ramp_remaining = 0;
        }
        Voice expected[voice_count];
        memcpy(expected, voice_table, sizeof(voice_table));

        const int silent_calls = 1 + static_cast<int>(rng() % 3);
        for (int call = 0; call < silent_calls + 2; call++) {
            if (call == silent_calls) {
                // Audible again: the targets rise and a ramp starts from 0.
                for (int32_t i = 0; i < voice_count; i++) {
                    const int32_t left = 1 + static_cast<int32_t>(rng() % 127);
                    const int32_t right = rng() % 4 == 0 ? 0 : 1 + static_cast<int32_t>(rng() % 127);
                    voice_table[i].target_left = expected[i].target_left = left;
                    voice_table[i].target_right = expected[i].target_right = right;
                }
            }
            const int32_t frames = rng() % 5 == 0 ? static_cast<int32_t>(rng() % 8) : static_cast<int32_t>(rng() % 900);
            const size_t offset = rng() % 3;
            const bool over = rng() % 2 != 0;
            std::vector<float> want(2 * static_cast<size_t>(frames) + 8), got;
            for (float& x : want) x = static_cast<float>(static_cast<int32_t>(rng() % 60001) - 30000) * 0.37f;
            got = want;
            if (over)
                for (size_t i = 0; i < 2 * static_cast<size_t>(frames); i++) want[offset + i] = 0.0f;
            reference_mix(expected, want.data() + offset, frames);
            if (over)
                mix_voices_over(got.data() + offset, frames);
            else
                mix_voices(got.data() + offset, frames);
            ASSERT_EQ(0, memcmp(want.data(), got.data(), want.size() * sizeof(float)))
                << "trial " << trial << " call " << call << " frames " << frames << (over ? " written over" : "");
            expect_same_voices(expected, trial);
            if (HasFailure()) return;
        }
    }
}

// Steady voices on ping-pong loops long enough to turn many times in one
// call: every reflection must land where the rules put it, wherever it falls
// among the frames of a call (a copy of the frame loops that works several
// frames at once may find one inside a group), in both directions, with odd
// steps (the dropped low bit), from a loop at frame 0 (a hair below it reads
// the zero frame) and from a voice below its loop start moving backward.
// Calls of every length, some written over the buffer and one ending just
// after a turn, must match the reference bit for bit, and so must the voices.
TEST_P(MixerReference, SteadyPingPongVoicesTurnExactlyAcrossManyReflections) {
    ramp_length = 128;
    inverse_ramp_length = 1.0f / 128;
    struct Case {
        uint32_t loop_start, loop_length;
        uint64_t step;
        int32_t direction;
        uint64_t position;
    };
    const uint64_t one = uint64_t(1) << 32;
    const Case cases[] = {
        {100, 50, one, 1, (uint64_t(149) << 32) + one / 2},  // the turn at 150.5 back to just below 149.5
        {100, 50, one + 1, 2, uint64_t(120) << 32},
        {0, 37, 0xC5555555, 2, uint64_t(3) << 32},                 // turns a hair below frame 0
        {0, 64, 8 * one, 1, 0},                                     // eight steps per loop
        {0, 64, 8 * one + 0x12345, 2, uint64_t(63) << 32 | 0xFFFFFFFF},
        {300, 700, 3 * one + 0x9E3779B9, 1, uint64_t(301) << 32},
        {300, 700, 0x7FFFFFFF, 2, uint64_t(999) << 32},
        {2097, 400, one + one / 3, 2, uint64_t(5) << 32},          // below its loop start, moving backward
    };
    // The first call ends two frames after the first case's first turn.
    const int32_t call_frames[] = {3, 1, 517, 900, 4, 2048, 2, 777};
    std::mt19937_64 rng(20240614);
    RandomSample s;
    const uint32_t length = 2600;
    s.storage.assign(length + 9, 0);
    int16_t* data = s.storage.data() + 1;
    for (uint32_t k = 0; k < length; k++) data[k] = static_cast<int16_t>(rng());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "loop " << c.loop_start << "+" << c.loop_length << " step " << c.step);
        s.sample.data = data;
        s.sample.length = length;
        s.sample.bits = 16;
        s.sample.loop_mode = LOOP_PING_PONG;
        s.sample.loop_start = c.loop_start;
        s.sample.loop_length = c.loop_length;
        data[c.loop_start + c.loop_length] = data[c.loop_start + c.loop_length - 1];
        voice_table_reset();
        // Two voices on the same loop, the second half a loop further on:
        // the first is written over the buffer in some calls, the second
        // always added.
        for (int32_t i = 0; i < 2; i++) {
            Voice* v = &voice_table[3 + 5 * i];
            v->sample = &s.sample;
            const uint64_t p = c.position + (i ? uint64_t(c.loop_length / 2) << 32 : 0);
            v->position = static_cast<uint32_t>(p >> 32);
            v->position_fraction = static_cast<uint32_t>(p);
            v->direction = c.direction;
            v->step = static_cast<uint32_t>(c.step >> 32);
            v->step_fraction = static_cast<uint32_t>(c.step);
            v->target_left = i ? 64 : 127;
            v->target_right = i ? 1 : 90;
            v->current_left = v->target_left * 256;
            v->current_right = v->target_right * 256;
            v->ramp_remaining = 0;
        }
        Voice expected[voice_count];
        memcpy(expected, voice_table, sizeof(voice_table));
        for (size_t call = 0; call < sizeof(call_frames) / sizeof(call_frames[0]); call++) {
            const int32_t frames = call_frames[call];
            const bool over = call % 3 == 1;
            std::vector<float> want(2 * static_cast<size_t>(frames) + 8), got;
            for (float& x : want) x = static_cast<float>(static_cast<int32_t>(rng() % 60001) - 30000) * 0.37f;
            got = want;
            if (over)
                for (size_t i = 0; i < 2 * static_cast<size_t>(frames); i++) want[1 + i] = 0.0f;
            reference_mix(expected, want.data() + 1, frames);
            if (over)
                mix_voices_over(got.data() + 1, frames);
            else
                mix_voices(got.data() + 1, frames);
            ASSERT_EQ(0, memcmp(want.data(), got.data(), want.size() * sizeof(float)))
                << "call " << call << " frames " << frames << (over ? " written over" : "");
            expect_same_voices(expected, static_cast<int>(call));
            if (HasFailure()) return;
        }
    }
}

// A silent voice in a short forward loop wraps many times per call, and each
// run's length comes from the distance left to the loop end at 24 fraction
// bits: runs that alternate between two lengths, that stay the same, that
// end a hair short of the end (a step whose dropped low bits make the run
// step smaller), odd steps, steps longer than the loop, and a voice that
// starts past the loop end (it plays on to the sample's end first). After
// every call the voice must stand where the frame-by-frame rules leave it.
TEST_P(MixerReference, SilentVoicesInShortForwardLoopsWrapWhereTheRulesDo) {
    struct Case {
        uint32_t loop_start, loop_length;
        uint64_t step, start;
    };
    const Case cases[] = {
        {0, 3, 0x5EB851EC, 0},                               // 0.37 frame: runs of 8 and 9
        {5, 7, uint64_t(1) << 32, uint64_t(6) << 32},        // 1.0: every run 7 frames
        {2, 1, 0x55555556, uint64_t(2) << 32 | 0x80000000},  // a third of a frame, a one-frame loop
        {0, 4, 0x555555FF, 0x12345678},                      // low bits the run step drops
        {1, 5, 0x9E3779B9, uint64_t(3) << 32 | 0xFFFFFFFF},  // odd: the dropped bit counts
        {0, 2, uint64_t(3) << 32 | 0x1234, 0},               // longer than the loop
        {4, 3, 0x3FFFFFFF, uint64_t(20) << 32 | 0x40000000}, // past the loop end, to the sample's end
        {0, 64, 0x2C3A4B5D, uint64_t(63) << 32 | 0xFFFFFF00}, // a hair before the end
    };
    ramp_length = 128;
    inverse_ramp_length = 1.0f / 128;
    std::vector<int16_t> storage(80, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "loop " << c.loop_start << "+" << c.loop_length << " step " << c.step);
        Sample sample{};
        sample.data = storage.data() + 1;
        sample.length = 70;
        sample.bits = 16;
        sample.loop_mode = LOOP_FORWARD;
        sample.loop_start = c.loop_start;
        sample.loop_length = c.loop_length;
        voice_table_reset();
        Voice* v = &voice_table[9];
        v->sample = &sample;
        v->direction = 1;
        v->step = static_cast<uint32_t>(c.step >> 32);
        v->step_fraction = static_cast<uint32_t>(c.step);
        v->position = static_cast<uint32_t>(c.start >> 32);
        v->position_fraction = static_cast<uint32_t>(c.start);
        Voice expected[voice_count];
        memcpy(expected, voice_table, sizeof(voice_table));
        const int32_t calls[] = {1000, 3, 1, 882, 4096};
        for (int32_t frames : calls) {
            std::vector<float> want(2 * static_cast<size_t>(frames), 0.0f), got(want.size(), 0.0f);
            reference_mix(expected, want.data(), frames);
            mix_voices(got.data(), frames);
            EXPECT_EQ(want, got);
            expect_same_voices(expected, frames);
        }
        if (HasFailure()) return;
    }
}

// The ramp's running gains grow by one addition per frame. The vector copies
// may work out several frames' gains side by side only where every one of
// those additions is exact; elsewhere they must add one after another. Gains
// and steps on both sides of that line, from the voice mixer's floats to
// values no voice has (a huge gain and a tiny step, full double mantissas),
// must give the plain loop's floats and running gains.
TEST_P(MixerReference, RampGainsMatchThePlainLoopOnBothSidesOfExactness) {
    std::mt19937_64 rng(77);
    std::vector<int16_t> storage(2100);
    for (int16_t& x : storage) x = static_cast<int16_t>(rng());
    const int16_t* data = storage.data() + 1;
    const float f_unit = 1.0f / 255.0f;
    struct GainCase {
        double gain, step;
    };
    const GainCase cases[] = {
        {0.0, f_unit / 128},                                   // a new note
        {static_cast<float>(100 * r), static_cast<float>(-3 * r / 128)},
        {static_cast<float>(0.5), static_cast<float>(r / 128)},
        {static_cast<float>(16448.0 + 1.0 / 64), static_cast<float>(r / 128)},  // huge gain, tiny step
        {static_cast<float>(1 << 20), static_cast<float>(1.0 / (1 << 10))},    // ratio 2^30
        {static_cast<float>(1 << 20), static_cast<float>(1.0 / (1 << 5))},     // ratio 2^25
        // Floats with full mantissas, 2^30 apart: gain + k x step needs 54
        // bits for odd k, so the additions one after another round, and
        // differently from gain + k x step worked out at once.
        {(1 << 20) + 0.125, (1.0 + 1.0 / (1 << 23)) / (1 << 10)},
        {0.5, -1.0 / 64},  // down through exactly 0 after 32 frames
        {0.1, 1.0 / 3.0 / 255 / 128},                          // not floats
        {1.0 / 3.0, 1e-17},
        {-0.0, 0.0},
        {0.25, 0.0},
    };
    std::vector<float> want(2 * 1024), got;
    for (const GainCase& c : cases) {
        for (int32_t frames : {1, 4, 7, 32, 128, 301, 1000}) {
            for (float& x : want) x = static_cast<float>(static_cast<int32_t>(rng() % 60001) - 30000) * 0.37f;
            got = want;
            const uint64_t p = (uint64_t(3) << 32) | 0x9E3779B9u;
            const uint64_t step = (uint64_t(1) << 32) | 0x2545F491u;
            double want_left = c.gain, want_right = c.step ? c.gain / 2 : c.gain;
            double got_left = want_left, got_right = want_right;
            const uint64_t want_end =
                mix_ramp_plain(data, p, step, want.data(), frames, &want_left, &want_right, c.step, -c.step);
            uint64_t got_end = want_end;
            switch (GetParam().kernel) {
#if defined(XM_MIX_SSE2)
                case MIX_KERNEL_SSE2:
                    got_end = mix_ramp_sse2(data, p, step, got.data(), frames, &got_left, &got_right, c.step, -c.step);
                    break;
#endif
#if defined(XM_MIX_AVX2)
                case MIX_KERNEL_AVX2:
                    got_end = mix_ramp_avx2(data, p, step, got.data(), frames, &got_left, &got_right, c.step, -c.step);
                    break;
#endif
                default:
                    got_end = mix_ramp_plain(data, p, step, got.data(), frames, &got_left, &got_right, c.step, -c.step);
            }
            SCOPED_TRACE(testing::Message() << "gain " << c.gain << " step " << c.step << " frames " << frames);
            EXPECT_EQ(want_end, got_end);
            EXPECT_EQ(0, memcmp(want.data(), got.data(), want.size() * sizeof(float)));
            EXPECT_EQ(0, memcmp(&want_left, &got_left, sizeof(double)));
            EXPECT_EQ(0, memcmp(&want_right, &got_right, sizeof(double)));
        }
    }
}

// The steady loop at the sample values and weights where an integer form of
// the interpolation would overflow or lose a sign: both values at either
// extreme, and positions whose fraction is 0, just below and at one half,
// and just below 1 (the weight's top bit on and off). Every run length from
// 1 to 9 frames (whole passes and every tail), with the odd last frame at
// gains other than the steady ones; the frames past the run must stay as
// they were. Steady gains with a side at -0, and positive on both sides
// (where a copy may scale the values another exact way, see below).
TEST_P(MixerReference, SteadyFramesAtExtremeValuesAndWeights) {
    const int16_t extremes[] = {-32768, 32767, -32768, -32768, 32767, 32767, 0, -1, 1, -32768, 0};
    std::vector<int16_t> storage(1 + 11 + 8, 0);
    memcpy(storage.data() + 1, extremes, sizeof(extremes));
    const int16_t* data = storage.data() + 1;
    const uint32_t fractions[] = {0, 1, 2, 0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
    // Still (every frame at the start), one frame and a hair, odd, and more
    // than one frame back.
    const uint64_t steps[] = {0, (uint64_t(1) << 32) + 0x5555, 0x7FFFFFFF, 0 - ((uint64_t(1) << 32) + 3)};
    struct SteadyGains {
        double left, right;
    };
    const SteadyGains gains[] = {
        {static_cast<float>(127 * r), static_cast<float>(-0.0)},
        {static_cast<float>(127 * r), static_cast<float>(3 * r)},
    };
    for (const SteadyGains& g : gains) {
        for (uint32_t frame = 0; frame + 1 < 11; frame++) {
            for (uint32_t fraction : fractions) {
                for (uint64_t step : steps) {
                    for (int32_t frames = 1; frames <= 9; frames++) {
                        const uint64_t p = uint64_t(frame) << 32 | fraction;
                        // Keep every frame of the run inside the values.
                        const uint64_t end =
                            step >> 63 ? p - uint64_t(frames) * (0 - step) : p + uint64_t(frames) * step;
                        if ((end >> 32) > 9 || (step >> 63 && (p >> 32) < static_cast<uint64_t>(frames) * 2))
                            continue;
                        std::vector<float> want(2 * 9 + 4, NAN), got;
                        for (int32_t i = 0; i < 2 * frames; i++) want[i] = static_cast<float>(i * 1000 - 7000);
                        got = want;
                        const double l = g.left, rr = g.right;
                        const double odd_l = static_cast<float>(126.5 * r), odd_r = static_cast<float>(3 * r);
                        const uint64_t want_end =
                            mix_steady_plain(data, p, step, want.data(), frames, l, rr, odd_l, odd_r);
                        uint64_t got_end = want_end;
                        switch (GetParam().kernel) {
#if defined(XM_MIX_SSE2)
                            case MIX_KERNEL_SSE2:
                                got_end = mix_steady_sse2(data, p, step, got.data(), frames, l, rr, odd_l, odd_r);
                                break;
#endif
#if defined(XM_MIX_AVX2)
                            case MIX_KERNEL_AVX2:
                                got_end = mix_steady_avx2(data, p, step, got.data(), frames, l, rr, odd_l, odd_r);
                                break;
#endif
                            default:
                                got_end = mix_steady_plain(data, p, step, got.data(), frames, l, rr, odd_l, odd_r);
                        }
                        SCOPED_TRACE(testing::Message() << "gains " << g.left << " " << g.right << " frame " << frame
                                                        << " fraction " << fraction << " step " << step << " frames "
                                                        << frames);
                        EXPECT_EQ(want_end, got_end);
                        ASSERT_EQ(0, memcmp(want.data(), got.data(), want.size() * sizeof(float)));
                    }
                }
            }
        }
    }
}

// A vector copy may scale the values another way where that is exact for
// the steady gains it is given, and must keep to the multiplication for any
// other gains. A product off in its last bits shows in the float sums where
// the value is tiny beside the gain's own bits: samples of -2 to 2 read at
// weights near 0, added to a buffer of zeros. A product of 0 whose sign is
// off shows where the buffer holds -0. Full-scale samples too, and gains the
// voice mixer makes (floats, a side at 0) and others the loops accept
// (doubles that are no floats, negative gains, the smallest and the largest
// floats).
TEST_P(MixerReference, SteadyGainsOfEveryFormMatchThePlainLoop) {
    std::mt19937_64 rng(91);
    std::vector<int16_t> storage(2 * 1100);
    for (size_t i = 0; i < storage.size(); i++)
        storage[i] = i < storage.size() / 2 ? static_cast<int16_t>(rng()) : static_cast<int16_t>(rng() % 5) - 2;
    for (size_t i = 0; i < storage.size(); i += 7) storage[i] = 0;  // values of 0, signs of products 0
    struct SteadyGains {
        double left, right;
    };
    const SteadyGains gains[] = {
        {static_cast<float>(127 * r), static_cast<float>(3 * r)},
        {0.0, static_cast<float>(64 * r)},
        {static_cast<float>(64 * r), -0.0},
        {127 * r / 3, 0.1},
        {-static_cast<float>(5 * r), static_cast<float>(64 * r)},
        {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()},
    };
    struct Walk {
        const int16_t* data;
        uint64_t start, step;
        bool small;
    };
    const Walk walks[] = {
        {storage.data() + 1, (uint64_t(2) << 32) | 0x9E3779B9u, (uint64_t(1) << 32) / 3 + 1, false},
        {storage.data() + 1, (uint64_t(2) << 32) | 0x9E3779B9u, (uint64_t(1) << 32) + 0x2545F491u, false},
        {storage.data() + storage.size() / 2, 1 << 20, (uint64_t(1) << 32) + 0x801, true},
    };
    std::vector<float> want(2 * 1000 + 8), got;
    for (const SteadyGains& g : gains) {
        for (const Walk& w : walks) {
            for (int32_t frames : {5, 64, 1000}) {
                for (float& x : want) {
                    const uint64_t pick = w.small ? rng() % 2 : rng() % 8;
                    const float value = static_cast<float>(static_cast<int32_t>(rng() % 60001) - 30000) * 0.37f;
                    x = pick == 0 ? -0.0f : pick == 1 ? 0.0f : value;
                }
                got = want;
                const int16_t* data = w.data;
                const uint64_t p = w.start, step = w.step;
                const uint64_t want_end =
                    mix_steady_plain(data, p, step, want.data(), frames, g.left, g.right, g.left, g.right);
                uint64_t got_end = want_end;
                switch (GetParam().kernel) {
#if defined(XM_MIX_SSE2)
                    case MIX_KERNEL_SSE2:
                        got_end = mix_steady_sse2(data, p, step, got.data(), frames, g.left, g.right, g.left, g.right);
                        break;
#endif
#if defined(XM_MIX_AVX2)
                    case MIX_KERNEL_AVX2:
                        got_end = mix_steady_avx2(data, p, step, got.data(), frames, g.left, g.right, g.left, g.right);
                        break;
#endif
                    default:
                        got_end = mix_steady_plain(data, p, step, got.data(), frames, g.left, g.right, g.left, g.right);
                }
                SCOPED_TRACE(testing::Message() << "gains " << g.left << " " << g.right << " step " << step
                                                << " frames " << frames);
                EXPECT_EQ(want_end, got_end);
                EXPECT_EQ(0, memcmp(want.data(), got.data(), want.size() * sizeof(float)));
            }
        }
    }
}

INSTANTIATE_FOR_EVERY_KERNEL(MixerReference);

}  // namespace
