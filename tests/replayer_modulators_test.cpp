// The modulators, called directly on a channel: vibrato and tremolo with
// their waveforms, tremor, tone portamento, arpeggio and auto-vibrato.
#include <cmath>

#include "replayer_fixture.h"

namespace {

// The sine waveform at phases 0..16, as it must come out.
const int32_t sine_table[17] = {0, 25, 49, 74, 97, 120, 142, 162, 181, 197, 212, 225, 236, 244, 251, 254, 255};

int32_t vibrato_delta(uint8_t wave_control, int8_t position, uint8_t depth) {
    Channel channel{};
    channel.wave_control = wave_control;
    channel.vibrato_position = position;
    channel.vibrato_depth = depth;
    vibrato(&channel);
    EXPECT_EQ(channel.update_flags, UPDATE_FREQUENCY);
    EXPECT_EQ(channel.vibrato_position, position);  // vibrato itself never moves the phase
    return channel.period_delta;
}

TEST(Vibrato, SineAmountsFollowTheTable) {
    // Depth 8 keeps the amount a plain function of w: (w * 8 >> 5) & ~3.
    for (int32_t p = 0; p <= 16; p++) {
        int32_t amount = ((sine_table[p] * 8) >> 5) & ~3;
        EXPECT_EQ(vibrato_delta(0, static_cast<int8_t>(p), 8), -amount) << p;
        EXPECT_EQ(vibrato_delta(0, static_cast<int8_t>(-p), 8), p == 0 ? 0 : amount) << p;
        EXPECT_EQ(vibrato_delta(0, static_cast<int8_t>(32 - p), 15), vibrato_delta(0, static_cast<int8_t>(p), 15))
            << p;
    }
    // The peak at 16 is 255, never 256: depth 15 gives 116, not 120.
    EXPECT_EQ(vibrato_delta(0, 16, 15), -116);
    EXPECT_EQ(vibrato_delta(0, 16, 1), -4);
    EXPECT_EQ(vibrato_delta(0, 4, 1), 0);  // w below 128 at depth 1
}

TEST(Vibrato, WaveformSelection) {
    struct Case {
        uint8_t wave_control;
        int8_t position;
        int32_t delta;
    } cases[] = {
        {2, 0, -116},  {2, 31, -116}, {2, -32, 116}, {2, -1, 116},  // square
        {3, 5, -116},  {3, -5, 116},                                // 3 is square too
        {1, 31, -116}, {1, 4, -12},   {1, -1, 0},    {1, -32, 116},  // ramp: 8p, and -1 - 8p below 0
        {0x42, 7, -116},  // the high bits of the nibble only keep the phase
    };
    for (const Case& c : cases)
        EXPECT_EQ(vibrato_delta(c.wave_control, c.position, 15), c.delta) << int(c.wave_control) << " " << int(c.position);
}

TEST(Vibrato, AdvanceWrapsIntoTheLowerHalf) {
    struct Case {
        int8_t from;
        uint8_t speed;
        int8_t to;
    } cases[] = {{31, 15, -18}, {0, 4, 4}, {28, 4, -32}, {-1, 15, 14}, {-32, 0, -32}, {27, 4, 31}};
    for (const Case& c : cases) {
        Channel channel{};
        channel.vibrato_position = c.from;
        channel.vibrato_speed = c.speed;
        vibrato_advance(&channel);
        EXPECT_EQ(channel.vibrato_position, c.to) << int(c.from) << "+" << int(c.speed);
    }
}

TEST(Tremolo, AmountIsKeptWithinTheVolumeRange) {
    struct Case {
        uint8_t wave_control;
        int8_t position;
        uint8_t depth;
        int32_t volume;
        int32_t delta;
    } cases[] = {
        {0x10, 8, 10, 60, 4},    // ramp, amount 10, capped at 64
        {0x10, 8, 10, 20, 10},
        {0x10, -9, 10, 5, -5},   // amount 11, not below 0
        {0x10, -9, 10, 30, -11},
        {0x20, 0, 15, 0, 59},    // square: 255 * 15 >> 6
        {0x20, -3, 15, 64, -59},
        {0x30, 16, 15, 0, 59},   // selector 3 is a sine here: 255 at 16
        {0x30, 0, 15, 0, 0},
        {0x00, 8, 15, 0, (181 * 15) >> 6},
        {0x20, 5, 15, 80, -16},  // a Cxx volume above 64 is brought down to 64
    };
    for (const Case& c : cases) {
        Channel channel{};
        channel.wave_control = c.wave_control;
        channel.tremolo_position = c.position;
        channel.tremolo_depth = c.depth;
        channel.tremolo_speed = 5;
        channel.volume = c.volume;
        tremolo(&channel);
        EXPECT_EQ(channel.volume_delta, c.delta) << int(c.wave_control) << " " << int(c.position) << " " << c.volume;
        EXPECT_EQ(channel.update_flags, UPDATE_VOLUME);
        int32_t next = c.position + 5 > 31 ? c.position + 5 - 64 : c.position + 5;
        EXPECT_EQ(channel.tremolo_position, next);  // tremolo moves its own phase
    }
}

// Tremor 0x12: on 2 ticks, off 3.
TEST(Tremor, AudibleThenSilentTicks) {
    Channel channel{};
    channel.volume = 40;
    channel.tremor_on = 2;
    channel.tremor_off = 3;
    std::vector<int32_t> deltas;
    for (int32_t i = 0; i < 11; i++) {
        channel.volume_delta = 0;
        tremor(&channel);
        deltas.push_back(channel.volume_delta);
        EXPECT_EQ(channel.update_flags & UPDATE_VOLUME, UPDATE_VOLUME);
    }
    EXPECT_EQ(deltas, (std::vector<int32_t>{0, 0, -40, -40, -40, 0, 0, -40, -40, -40, 0}));

    // Before any Txy on and off are 0: silent on every tick.
    Channel fresh{};
    fresh.volume = 50;
    for (int32_t i = 0; i < 3; i++) {
        tremor(&fresh);
        EXPECT_EQ(fresh.volume_delta, -50);
    }
}

TEST(TonePortamento, StepsAndStopsOnTheTarget) {
    struct Case {
        int32_t period, target;
        uint8_t speed;
        int32_t result;
    } cases[] = {{1000, 1100, 10, 1040}, {1000, 1030, 10, 1030}, {1000, 900, 10, 960},
                 {1000, 990, 10, 990},   {1000, 1100, 0, 1000},  {1000, 1000, 5, 1000},
                 {2147483600, 2147483647, 255, 2147483647}};
    for (const Case& c : cases) {
        Channel channel{};
        channel.period = c.period;
        channel.porta_target = c.target;
        channel.porta_speed = c.speed;
        tone_portamento(&channel);
        EXPECT_EQ(channel.period, c.result) << c.period << " -> " << c.target;
        EXPECT_EQ(channel.update_flags, UPDATE_FREQUENCY);
    }
}

TEST(Arpeggio, AmigaDeltaIsMeasuredFromTheNote) {
    Song song{};
    Sample sample{};
    sample.finetune = -40;
    Channel channel{};
    channel.real_note = 50;
    channel.period = 3;  // where a portamento left it: irrelevant
    std::vector<int32_t> deltas;
    for (int32_t tick = 0; tick < 6; tick++) {
        song.tick = tick;
        channel.period_delta = 0;
        arpeggio(&channel, 0x4C, &song, &sample);
        deltas.push_back(channel.period_delta);
        EXPECT_EQ(channel.update_flags & UPDATE_FREQUENCY, UPDATE_FREQUENCY);
    }
    int32_t base = note_to_period(50, -40);
    int32_t up4 = note_to_period(54, -40) - base;
    int32_t up12 = note_to_period(62, -40) - base;
    EXPECT_LT(up4, 0);
    EXPECT_EQ(deltas, (std::vector<int32_t>{0, up4, up12, 0, up4, up12}));

    // real_note + y is not wrapped to 8 bits.
    channel.real_note = 250;
    song.tick = 2;
    arpeggio(&channel, 0x0F, &song, &sample);
    EXPECT_EQ(channel.period_delta, note_to_period(265, -40) - note_to_period(250, -40));
}

int32_t auto_vibrato_delta(uint8_t type, int32_t position, uint8_t depth = 64) {
    Instrument instrument{};
    instrument.vibrato_type = type;
    instrument.vibrato_depth = depth;
    Channel channel{};
    channel.auto_vibrato_position = position;
    auto_vibrato(&channel, &instrument);
    return channel.period_delta;
}

TEST(AutoVibrato, Waveforms) {
    // At depth 64 the delta is the waveform value itself.
    struct Case {
        uint8_t type;
        int32_t position;
        int32_t value;
    } cases[] = {
        {0, 0, 0},    {0, 32, 45},  {0, 64, 63},   {0, 192, -63},  {0, 128, 0},
        {1, 0, 64},   {1, 127, 64}, {1, 128, -64}, {1, 255, -64},
        {2, 0, 0},    {2, 1, -1},   {2, 127, -64}, {2, 128, 64},   {2, 255, 0},
        {3, 0, 0},    {3, 1, 0},    {3, 126, 63},  {3, 127, 63},   {3, 128, 64}, {3, 129, -64}, {3, 255, -1},
        // Types above 3 play the sine.
        {4, 64, 63},  {7, 192, -63}, {255, 32, 45},
    };
    for (const Case& c : cases)
        EXPECT_EQ(auto_vibrato_delta(c.type, c.position), c.value) << int(c.type) << " at " << c.position;
    // The shift rounds toward negative infinity: depth 1 at ramp-down -1 gives -1.
    EXPECT_EQ(auto_vibrato_delta(2, 1, 1), -1);
    EXPECT_EQ(auto_vibrato_delta(2, 255, 1), 0);
}

// Every phase a channel can hold, not only the ones the tables above list:
// the sines against their defining expressions, each phase met going up and
// going down.
TEST(Vibrato, EveryPhaseOfBothSinesMatchesItsExpression) {
    for (int pass = 0; pass < 2; pass++) {
        for (int32_t i = 0; i < 256; i++) {
            const int32_t p = pass == 0 ? i : 255 - i;
            const int8_t phase = static_cast<int8_t>(p);
            const int32_t w = static_cast<int32_t>(std::fabs(std::sin(2 * phase * 0.049087375) * 256));
            const int32_t amount = ((w * 15) >> 5) & ~3;
            EXPECT_EQ(vibrato_delta(0, phase, 15), phase >= 0 ? -amount : amount) << p;
            const int32_t value = static_cast<int32_t>(std::sin(p * static_cast<double>(0.0245436875f)) * 64);
            EXPECT_EQ(auto_vibrato_delta(0, p), value) << p;
        }
    }
    // A phase no channel should hold still gives the expression's value.
    EXPECT_EQ(auto_vibrato_delta(0, 300), static_cast<int32_t>(std::sin(300 * static_cast<double>(0.0245436875f)) * 64));
}

TEST(AutoVibrato, SweepFadesTheDepthIn) {
    Instrument instrument{};
    instrument.vibrato_type = 1;
    instrument.vibrato_sweep = 4;
    instrument.vibrato_depth = 8;
    Channel channel{};
    std::vector<int32_t> deltas;
    for (int32_t i = 0; i < 7; i++) {
        channel.period_delta = 0;
        auto_vibrato(&channel, &instrument);
        deltas.push_back(channel.period_delta);
    }
    EXPECT_EQ(deltas, (std::vector<int32_t>{0, 2, 4, 6, 8, 8, 8}));
    EXPECT_EQ(channel.auto_vibrato_sweep_position, 4);
    EXPECT_EQ(channel.auto_vibrato_position, 0);  // rate 0

    // The position wraps past 255; the delta adds to what the effects set.
    instrument.vibrato_rate = 200;
    channel.auto_vibrato_position = 100;
    channel.period_delta = 10;
    auto_vibrato(&channel, &instrument);
    EXPECT_EQ(channel.auto_vibrato_position, 44);
    EXPECT_EQ(channel.period_delta, 10 + 8);
}

TEST(AutoVibrato, EmptyInstrumentOnlyRequestsTheFrequency) {
    Channel channel{};
    channel.period_delta = 33;
    auto_vibrato(&channel, &empty_instrument);
    EXPECT_EQ(channel.period_delta, 33);
    EXPECT_EQ(channel.update_flags, UPDATE_FREQUENCY);
    EXPECT_EQ(channel.auto_vibrato_position, 0);
    EXPECT_EQ(channel.auto_vibrato_sweep_position, 0);
}

}  // namespace
