// The voice mixer, on hand-made voices and samples: run lengths and the
// boundary, loops and reflections, the end of a sample, ramps and steady
// gains, and voices found where no song would leave them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "mixer/mixer.h"

namespace {

constexpr uint64_t unit = uint64_t(1) << 32;  // one frame in 32.32

// A sample laid out as the loader lays it out: a zero frame before frame 0,
// the frames, the guard frame at the loop end, then 8 zero frames. The storage
// is exactly that long, so the address sanitizer sees any read outside.
struct TestSample {
    std::vector<int16_t> storage;
    Sample sample{};

    TestSample(std::vector<int16_t> frames, uint8_t mode, uint32_t loop_start = 0, uint32_t loop_length = 0) {
        const uint32_t length = static_cast<uint32_t>(frames.size());
        storage.assign(length + 9, 0);
        for (uint32_t i = 0; i < length; i++) storage[i + 1] = frames[i];
        sample.data = length ? storage.data() + 1 : nullptr;
        sample.length = length;
        sample.loop_mode = mode;
        if (mode == LOOP_NONE) {
            sample.loop_start = 0;
            sample.loop_length = length;
        } else {
            sample.loop_start = loop_start;
            sample.loop_length = loop_length;
            const uint32_t end = loop_start + loop_length;
            if (end <= length && length)
                sample.data[end] = mode == LOOP_FORWARD ? sample.data[loop_start] : sample.data[end - 1];
        }
        sample.bits = 16;
    }
};

std::vector<int16_t> constant_frames(size_t count, int16_t value) { return std::vector<int16_t>(count, value); }

std::vector<int16_t> ramp_frames(size_t count) {
    std::vector<int16_t> frames(count);
    for (size_t i = 0; i < count; i++) frames[i] = static_cast<int16_t>(i * 10);
    return frames;
}

class MixerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ramp_length = 128;
        inverse_ramp_length = 1.0f / 128;
        voice_table_reset();
    }

    // Voice 0 on the sample, steady at the given targets (no ramp).
    Voice* steady_voice(Sample* sample, int32_t left, int32_t right, uint64_t position, uint64_t step) {
        Voice* v = &voice_table[0];
        v->sample = sample;
        v->target_left = left;
        v->target_right = right;
        v->current_left = left * 256;
        v->current_right = right * 256;
        v->direction = 1;
        set_position(v, position);
        v->step = static_cast<uint32_t>(step >> 32);
        v->step_fraction = static_cast<uint32_t>(step);
        return v;
    }

    static void set_position(Voice* v, uint64_t p) {
        v->position = static_cast<uint32_t>(p >> 32);
        v->position_fraction = static_cast<uint32_t>(p);
    }
    static uint64_t position(const Voice* v) { return uint64_t(v->position) << 32 | v->position_fraction; }

    std::vector<float> mix(int32_t frames) {
        std::vector<float> out(2 * static_cast<size_t>(frames), 0.0f);
        mix_voices(out.data(), frames);
        return out;
    }
};

const double r = static_cast<double>(1.0f / 255.0f);

// The value one frame adds at a steady target gain.
float steady(double a, int32_t target) {
    return static_cast<float>(0.0f + a * static_cast<double>(static_cast<float>(target * r)));
}

TEST_F(MixerTest, StepOneRunsToALoopEndAcrossCalls) {
    TestSample s(ramp_frames(1000), LOOP_FORWARD, 0, 1000);
    Voice* v = steady_voice(&s.sample, 255, 255, 0, unit);
    std::vector<float> first = mix(884);
    EXPECT_EQ(position(v), 884 * unit);
    EXPECT_EQ(first[2 * 883], steady(8830, 255));
    // 116 frames reach the end; the wrap goes back to frame 0 and 768 follow.
    std::vector<float> second = mix(884);
    EXPECT_EQ(second[2 * 115], steady(9990, 255));
    EXPECT_EQ(second[2 * 116], steady(0, 255));
    EXPECT_EQ(second[2 * 117], steady(10, 255));
    EXPECT_EQ(position(v), 768 * unit);
    EXPECT_EQ(v->sample, &s.sample);
}

TEST_F(MixerTest, HalfStepPlaysAnUnloopedSampleToItsEndAndGoesIdle) {
    TestSample s(constant_frames(100, 1000), LOOP_NONE);
    Voice* v = steady_voice(&s.sample, 255, 0, 0, unit / 2);
    std::vector<float> out = mix(884);
    // 200 frames, the last at 99.5: halfway to the zero guard frame.
    for (int i = 0; i < 199; i++) ASSERT_EQ(out[2 * i], steady(1000, 255)) << i;
    EXPECT_EQ(out[2 * 199], steady(500, 255));
    for (int i = 200; i < 884; i++) ASSERT_EQ(out[2 * i], 0.0f) << i;
    EXPECT_EQ(v->sample, nullptr);
    EXPECT_EQ(v->position, 0u);
    EXPECT_EQ(v->position_fraction, 0u);
}

TEST_F(MixerTest, ForwardLoopWrapKeepsTheFraction) {
    TestSample s(ramp_frames(150), LOOP_FORWARD, 100, 50);
    Voice* v = steady_voice(&s.sample, 255, 255, 149 * unit + unit * 3 / 4, unit);
    std::vector<float> out = mix(2);
    // 149.75 interpolates towards the guard frame (a copy of frame 100).
    EXPECT_EQ(out[0], steady(1490 + 0.75 * (1000 - 1490), 255));
    // The next frame plays 100.75 after the wrap.
    EXPECT_EQ(out[2], steady(1007.5, 255));
    EXPECT_EQ(position(v), 101 * unit + unit * 3 / 4);
}

TEST_F(MixerTest, PingPongReflectsAtBothEnds) {
    TestSample s(ramp_frames(150), LOOP_PING_PONG, 100, 50);
    Voice* v = steady_voice(&s.sample, 255, 255, 149 * unit + unit / 2, unit);
    mix(1);
    // 150.5 reflects to 149.5 less one unit and turns backward.
    EXPECT_EQ(position(v), 149 * unit + unit / 2 - 1);
    EXPECT_EQ(v->direction, 2);
    // Walking back: after 50 more frames it has crossed 100 and comes back as
    // 200 minus its position minus one unit, moving forward.
    mix(50);
    EXPECT_EQ(v->direction, 1);
    const uint64_t p = position(v);
    EXPECT_GE(p, 100 * unit);
    EXPECT_LT(p, 101 * unit);
    EXPECT_EQ(v->sample, &s.sample);
}

TEST_F(MixerTest, PingPongReflectionFormula) {
    TestSample s(ramp_frames(150), LOOP_PING_PONG, 100, 50);
    // Backward at 100.25 with step 1: one frame reaches 99.25 (past the
    // start), which reflects to 200 - 99.25 - 2^-32 = 100.75 - 2^-32.
    Voice* v = steady_voice(&s.sample, 255, 255, 100 * unit + unit / 4, unit);
    v->direction = 2;
    mix(1);
    EXPECT_EQ(v->direction, 1);
    EXPECT_EQ(position(v), 100 * unit + unit * 3 / 4 - 1);
}

TEST_F(MixerTest, NewNoteRampsUpOver128FramesThenPlaysSteady) {
    TestSample s(constant_frames(1000, 1000), LOOP_FORWARD, 0, 1000);
    Voice* v = steady_voice(&s.sample, 100, 50, 0, unit);
    v->current_left = 0;
    v->current_right = 0;
    std::vector<float> out = mix(300);
    EXPECT_EQ(out[0], 0.0f);  // the first frame of a ramp plays at the starting gain
    EXPECT_EQ(out[1], 0.0f);
    const double increment = static_cast<float>(100 * r * (1.0 / 128));
    EXPECT_NEAR(increment, 0.0030637, 1e-7);
    EXPECT_EQ(out[2], static_cast<float>(1000 * increment));
    for (int i = 1; i < 128; i++) ASSERT_GT(out[2 * i], out[2 * i - 2]) << i;
    EXPECT_EQ(v->current_left, 25600);
    EXPECT_EQ(v->current_right, 12800);
    EXPECT_EQ(v->ramp_remaining, 0);
    EXPECT_EQ(v->ramp_step_left, 0.0f);
    // After the ramp, 172 frames (86 pairs) at the steady gains.
    for (int i = 128; i < 300; i++) {
        ASSERT_EQ(out[2 * i], steady(1000, 100)) << i;
        ASSERT_EQ(out[2 * i + 1], steady(1000, 50)) << i;
    }
}

TEST_F(MixerTest, RampCarriesOverCallsAndRestartsWhenTargetsChange) {
    TestSample s(constant_frames(1000, 1000), LOOP_FORWARD, 0, 1000);
    Voice* v = steady_voice(&s.sample, 100, 100, 0, unit);
    v->current_left = v->current_right = 0;
    mix(100);
    EXPECT_EQ(v->ramp_remaining, 28);
    const int32_t reached = v->current_left;
    EXPECT_GT(reached, 0);
    EXPECT_LT(reached, 25600);
    // New targets: a fresh ramp of 128 frames from the gain reached so far.
    v->target_left = 0;
    v->target_right = 0;
    std::vector<float> out = mix(200);
    EXPECT_EQ(out[0], static_cast<float>(1000 * static_cast<double>(static_cast<float>(reached / 256.0 * r))));
    EXPECT_EQ(v->current_left, 0);
    EXPECT_EQ(v->ramp_remaining, 0);
    // Left behind at gain 0, the voice keeps running silently.
    for (int i = 128; i < 200; i++) ASSERT_EQ(out[2 * i], 0.0f) << i;
    EXPECT_EQ(v->sample, &s.sample);
    EXPECT_EQ(position(v), 300 * unit);
}

TEST_F(MixerTest, OddLastFramePlaysAtTheRunningGain) {
    TestSample s(constant_frames(1000, 1000), LOOP_FORWARD, 0, 1000);
    // Applied gain a fraction above the target: no ramp (same upper 24 bits),
    // so pairs use the target and the odd frame the applied gain.
    Voice* v = steady_voice(&s.sample, 100, 100, 0, unit);
    v->current_left = 100 * 256 + 128;
    std::vector<float> out = mix(3);
    EXPECT_EQ(out[0], steady(1000, 100));
    EXPECT_EQ(out[2], steady(1000, 100));
    EXPECT_EQ(out[4], static_cast<float>(1000 * static_cast<double>(static_cast<float>(25728 / 256.0 * r))));
    EXPECT_NE(out[4], out[0]);
    EXPECT_EQ(out[5], steady(1000, 100));
}

TEST_F(MixerTest, AddsIntoTheBufferInVoiceOrder) {
    TestSample a(constant_frames(100, 3000), LOOP_FORWARD, 0, 100);
    TestSample b(constant_frames(100, -1000), LOOP_FORWARD, 0, 100);
    steady_voice(&a.sample, 77, 0, 0, unit);
    Voice* second = &voice_table[40];
    *second = voice_table[0];
    second->index = 40;
    second->sample = &b.sample;
    std::vector<float> out(8, 5.0f);
    mix_voices(out.data(), 4);
    const float after_first = static_cast<float>(5.0f + 3000 * static_cast<double>(static_cast<float>(77 * r)));
    EXPECT_EQ(out[0], static_cast<float>(after_first + -1000 * static_cast<double>(static_cast<float>(77 * r))));
    EXPECT_EQ(out[1], 5.0f);  // adds, never clears
    mix_voices(out.data(), 0);
    mix_voices(out.data(), -5);  // nothing happens
}

TEST_F(MixerTest, PositionOnTheBoundaryActsAtOnce) {
    // Forward loop: wrapped before any frame is read.
    TestSample loop(ramp_frames(64), LOOP_FORWARD, 16, 48);
    Voice* v = steady_voice(&loop.sample, 255, 255, 64 * unit, unit);
    std::vector<float> out = mix(1);
    EXPECT_EQ(out[0], steady(160, 255));
    EXPECT_EQ(position(v), 17 * unit);

    // Ping-pong: just below the end, moving backward.
    TestSample pp(ramp_frames(64), LOOP_PING_PONG, 16, 48);
    v = steady_voice(&pp.sample, 255, 255, 64 * unit, unit);
    mix(0);
    EXPECT_EQ(v->direction, 1);  // a call of no frames touches nothing
    out = mix(1);
    EXPECT_EQ(v->direction, 2);
    EXPECT_EQ(position(v), 63 * unit - 2);  // reflected, then one step back (low bit dropped)

    // No loop: the voice ends and adds nothing.
    TestSample once(ramp_frames(64), LOOP_NONE);
    v = steady_voice(&once.sample, 255, 255, 64 * unit, unit);
    out = mix(4);
    EXPECT_EQ(v->sample, nullptr);
    for (float x : out) EXPECT_EQ(x, 0.0f);
}

TEST_F(MixerTest, EmptySampleGoesIdleWithoutReading) {
    Voice* v = steady_voice(&empty_sample, 255, 255, 0, unit);
    std::vector<float> out = mix(884);
    EXPECT_EQ(v->sample, nullptr);
    for (float x : out) EXPECT_EQ(x, 0.0f);
    TestSample none({}, LOOP_FORWARD, 0, 0);  // a loop on no frames plays as none
    v = steady_voice(&none.sample, 255, 255, 0, unit);
    mix(16);
    EXPECT_EQ(v->sample, nullptr);
}

TEST_F(MixerTest, ShortLoopFromFrameZeroEndingAHairShortKeepsPlaying) {
    // A run that stops a hair short of the end of a loop at frame 0: the wrap
    // leaves the voice just before frame 0 (reading the zero frame) instead of
    // throwing it around the loop, and the voice moves on.
    TestSample s(constant_frames(4, 1000), LOOP_FORWARD, 0, 4);
    Voice* v = steady_voice(&s.sample, 255, 255, 4 * unit - 100, unit);
    std::vector<float> out = mix(1);
    EXPECT_EQ(out[0], steady(-1 + 1 + 1000 * ((unit - 100) / 2 * std::ldexp(1.0, -31)), 255));
    EXPECT_EQ(position(v), unit - 100);
    // A loop whose length is a power of two, stepped above its base pitch,
    // never gets stuck in runs of no frames.
    v = steady_voice(&s.sample, 255, 255, 0, unit + unit / 3);
    for (int block = 0; block < 200; block++) mix(884);
    EXPECT_EQ(v->sample, &s.sample);
    EXPECT_LT(v->position, 4u);
}

TEST_F(MixerTest, VoicesFoundOutsideTheirRangeNeverReadOutside) {
    // Forward past the sample's end on a forward loop: wrapped into the loop.
    TestSample fwd(ramp_frames(100), LOOP_FORWARD, 20, 30);
    Voice* v = steady_voice(&fwd.sample, 255, 255, 5000 * unit + 7, unit);
    mix(884);
    EXPECT_EQ(v->sample, &fwd.sample);
    EXPECT_GE(v->position, 20u);
    EXPECT_LT(v->position, 50u);

    // The same on a ping-pong loop, and with a step far longer than the loop.
    TestSample pp(ramp_frames(100), LOOP_PING_PONG, 40, 2);
    v = steady_voice(&pp.sample, 255, 255, 90000 * unit, 3000 * unit + 12345);
    mix(884);
    EXPECT_EQ(v->sample, &pp.sample);
    EXPECT_GE(v->position, 40u);
    EXPECT_LT(v->position, 42u);

    // A loop end past the sample's end is cut to it.
    TestSample cut(ramp_frames(100), LOOP_FORWARD, 90, 0);
    cut.sample.loop_length = 1000;
    v = steady_voice(&cut.sample, 255, 255, 95 * unit, unit * 7);
    mix(884);
    EXPECT_EQ(v->sample, &cut.sample);
    EXPECT_GE(v->position, 90u);
    EXPECT_LT(v->position, 100u);

    // Moving backward below the loop start (a restart at frame 0): it turns
    // and plays on forward from where it is.
    TestSample restart(ramp_frames(100), LOOP_PING_PONG, 50, 30);
    v = steady_voice(&restart.sample, 255, 255, 0, unit);
    v->direction = 2;
    std::vector<float> out = mix(3);
    EXPECT_EQ(v->direction, 1);
    EXPECT_EQ(out[0], steady(0, 255));
    EXPECT_EQ(out[2], steady(10, 255));
    EXPECT_EQ(position(v), 3 * unit);

    // Forward from far before the first frame, or backward from far beyond
    // the last: nothing there can be read, the voice ends.
    v = steady_voice(&fwd.sample, 255, 255, uint64_t(0xFFFFFF00) << 32, unit);
    out = mix(8);
    EXPECT_EQ(v->sample, nullptr);
    v = steady_voice(&restart.sample, 255, 255, 5000 * unit, unit);
    v->direction = 2;
    out = mix(8);
    EXPECT_EQ(v->sample, nullptr);
    for (float x : out) EXPECT_EQ(x, 0.0f);
}

}  // namespace
