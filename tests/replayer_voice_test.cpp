// The voice update: note starts and the partner switch, the volume chain,
// panning with its envelope, the resampling step and the restart.
#include <cmath>

#include "replayer/power_cache.h"
#include "replayer_fixture.h"

namespace {

struct VoiceUpdate : ::testing::Test {
    Song song{};
    Sample sample{};
    Channel channel{};
    void SetUp() override {
        voice_table_reset();
        song.flags = SONG_LINEAR_FREQUENCIES;
        song.global_volume = 64;
        sample.length = 1000;
        sample.loop_start = 200;
        sample.loop_length = 300;
        sample.loop_mode = LOOP_FORWARD;
        channel.voice = &voice_table[3];
        channel.volume = 64;
        channel.volume_envelope.value = 64;
        channel.fadeout_volume = 65536;
        channel.panning = 128;
        channel.panning_envelope.value = 32;
        channel.period = 4608;
    }
    void update(uint8_t flags) {
        channel.update_flags = flags;
        voice_update(&channel, &sample, &song);
    }
};

TEST_F(VoiceUpdate, TriggerOnAnIdleVoiceStaysThere) {
    voice_table[3].start_offset = 120;
    voice_table[3].current_left = 999;
    voice_table[3].ramp_remaining = 5;
    voice_table[3].direction = 2;
    update(UPDATE_TRIGGER);
    const Voice& voice = voice_table[3];
    EXPECT_EQ(channel.voice, &voice_table[3]);
    EXPECT_EQ(voice.sample, &sample);
    EXPECT_EQ(voice.position, 120u);
    EXPECT_EQ(voice.start_offset, 0u);
    EXPECT_EQ(voice.direction, 1);
    EXPECT_EQ(voice.current_left, 0);
    EXPECT_EQ(voice.ramp_remaining, 0);
}

// A note that starts while voice 3 sounds moves to voice 35, a full copy, and
// leaves voice 3 playing at zero target gain; the next one goes back to 3.
TEST_F(VoiceUpdate, PartnerSwitchThreeToThirtyFiveAndBack) {
    update(UPDATE_TRIGGER | UPDATE_VOLUME | UPDATE_FREQUENCY);
    voice_table[3].position = 77;
    voice_table[3].current_left = 5000;
    ASSERT_GT(voice_table[3].mix_volume, 0);
    Voice old = voice_table[3];

    update(UPDATE_TRIGGER);
    EXPECT_EQ(channel.voice, &voice_table[35]);
    const Voice& left = voice_table[3];
    EXPECT_EQ(left.sample, &sample);
    EXPECT_EQ(left.position, 77u);
    EXPECT_EQ(left.current_left, 5000);
    EXPECT_EQ(left.mix_volume, 0);
    EXPECT_EQ(left.target_left, 0);
    EXPECT_EQ(left.target_right, 0);
    EXPECT_EQ(left.left_behind, 1);  // no channel drives it now
    const Voice& copy = voice_table[35];
    EXPECT_EQ(copy.index, 35);
    EXPECT_EQ(copy.left_behind, 0);
    EXPECT_EQ(copy.mix_volume, old.mix_volume);  // kept until a volume update rewrites it
    EXPECT_EQ(copy.step_fraction, old.step_fraction);
    EXPECT_EQ(copy.position, 0u);
    EXPECT_EQ(copy.current_left, 0);

    update(UPDATE_TRIGGER);
    EXPECT_EQ(channel.voice, &voice_table[3]);
    EXPECT_EQ(voice_table[3].index, 3);
    EXPECT_EQ(voice_table[3].left_behind, 0);  // the copy brings the sounding voice's flag
    EXPECT_EQ(voice_table[35].mix_volume, 0);
    EXPECT_EQ(voice_table[35].left_behind, 1);
}

TEST_F(VoiceUpdate, StartOffsetAtThePlayableEndStartsAtZero) {
    struct Case {
        uint32_t offset;
        uint32_t position;
    } cases[] = {{500, 0}, {499, 499}, {70000, 0}, {0, 0}};
    for (const Case& c : cases) {
        voice_table_reset();
        channel.voice = &voice_table[3];
        voice_table[3].start_offset = c.offset;
        update(UPDATE_TRIGGER);
        EXPECT_EQ(voice_table[3].position, c.position) << c.offset;
    }
}

TEST_F(VoiceUpdate, VolumeChain) {
    struct Case {
        int32_t volume, delta, envelope, fadeout, global;
        int32_t expected;
    } cases[] = {
        {64, 0, 64, 65536, 64, 127},  // 127.5 truncated
        {32, 0, 64, 65536, 64, 63},
        {80, 0, 64, 65536, 64, 159},  // Cxx above 64
        {60, 4, 64, 65536, 64, 127},
        {64, 0, 0, 65536, 64, 0},
        {64, 0, 64, 0, 64, 0},
        {64, 0, 64, 65536, 0, 0},
        {0, 0, 64, 65536, 64, 0},
        {64, -64, 64, 65536, 64, 0},
        {40, 0, 50, 30000, 33, 14},
    };
    for (const Case& c : cases) {
        channel.volume = c.volume;
        channel.volume_delta = c.delta;
        channel.volume_envelope.value = c.envelope;
        channel.fadeout_volume = c.fadeout;
        song.global_volume = c.global;
        update(UPDATE_VOLUME);
        int64_t exact = int64_t(c.volume + c.delta) * c.envelope * c.fadeout * c.global * 255 / (int64_t(1) << 35);
        EXPECT_EQ(voice_table[3].mix_volume, c.expected) << c.volume << " " << c.envelope;
        EXPECT_EQ(voice_table[3].mix_volume, exact);
    }
}

TEST_F(VoiceUpdate, PanningWithEnvelopeAndGains) {
    struct Case {
        int32_t panning, envelope;
        int32_t expected;
    } cases[] = {
        {128, 64, 255},  // 256 clamped
        {128, 0, 0},     {0, 64, 0},      {255, 0, 255},  // no room at the edges
        {100, 40, 124},  // room 3 is taken before multiplying
        {128, 32, 128},  {96, 33, 99},    {95, 33, 97},
        {-172, 32, 0},   {265, 32, 255},  {-1000, 64, 0}, // slides past the edges
        // Past an edge, an envelope pulling the other way never brings it back.
        {288, 0, 255},   {-33, 64, 0},    {INT32_MAX, 0, 255}, {INT32_MIN, 64, 0},
    };
    for (const Case& c : cases) {
        channel.panning = c.panning;
        channel.panning_envelope.value = c.envelope;
        update(UPDATE_PANNING);
        EXPECT_EQ(voice_table[3].panning, c.expected) << c.panning << " " << c.envelope;
    }
    // Gains follow from volume and panning.
    channel.panning_envelope.value = 32;
    struct Gains {
        int32_t panning, left, right;
    } gains[] = {{0, 127, 0}, {128, 63, 63}, {255, 0, 127}};
    for (const Gains& g : gains) {
        channel.panning = g.panning;
        update(UPDATE_VOLUME | UPDATE_PANNING);
        EXPECT_EQ(voice_table[3].mix_volume, 127);
        EXPECT_EQ(voice_table[3].target_left, g.left) << g.panning;
        EXPECT_EQ(voice_table[3].target_right, g.right) << g.panning;
    }
    // A volume update alone splits by the panning the voice already has.
    channel.panning = 0;
    channel.volume = 32;
    update(UPDATE_VOLUME);
    EXPECT_EQ(voice_table[3].target_left, 0);
    EXPECT_EQ(voice_table[3].target_right, 63);
}

uint32_t fraction_of(uint32_t hertz) {
    return static_cast<uint32_t>((static_cast<uint64_t>(hertz % 44100) << 32) / 44100);
}

TEST_F(VoiceUpdate, FrequencyToStep) {
    struct Case {
        bool linear;
        int32_t period, delta;
        uint32_t hertz;
    } cases[] = {
        {true, 4608, 0, 8363},     {true, 3840, 0, 16726},  {true, -768, 0, 1070464},
        {true, 4672, 64, 8363},    // a positive delta raises the pitch
        {true, 20000, 0, 100},     // below 100 Hz: the floor
        {true, -2000000000, 0, 100},  // beyond 32 bits counts as below the floor
        {true, -2000000000, 1000000000, 100},  // the sum leaves 32 bits
        {false, 1712, 0, 8362},    {false, 1700, 12, 8362},  // a positive delta lowers the pitch
        {false, -1712, 0, 100},    // negative: the floor
        {false, 1, 0, 14317056},
    };
    for (const Case& c : cases) {
        song.flags = c.linear ? SONG_LINEAR_FREQUENCIES : 0;
        channel.period = c.period;
        channel.period_delta = c.delta;
        update(UPDATE_FREQUENCY);
        EXPECT_EQ(voice_table[3].step, c.hertz / 44100) << c.period;
        EXPECT_EQ(voice_table[3].step_fraction, fraction_of(c.hertz)) << c.period;
    }
    song.flags = SONG_LINEAR_FREQUENCIES;
    channel.period = 4608;
    channel.period_delta = 0;
    update(UPDATE_FREQUENCY);
    EXPECT_EQ(voice_table[3].step, 0u);
    EXPECT_EQ(voice_table[3].step_fraction, 814485521u);
}

TEST_F(VoiceUpdate, ZeroPeriodKeepsTheStep) {
    for (bool linear : {true, false}) {
        song.flags = linear ? SONG_LINEAR_FREQUENCIES : 0;
        voice_table[3].step = 7;
        voice_table[3].step_fraction = 9;
        channel.period = 100;
        channel.period_delta = -100;
        update(UPDATE_FREQUENCY | UPDATE_VOLUME);
        EXPECT_EQ(voice_table[3].step, 7u);
        EXPECT_EQ(voice_table[3].step_fraction, 9u);
        EXPECT_EQ(channel.update_flags, UPDATE_VOLUME);
    }
}

TEST_F(VoiceUpdate, RestartKeepsSampleDirectionAndGains) {
    Sample other{};
    other.length = 50;
    other.loop_length = 50;
    Voice& voice = voice_table[3];
    voice.sample = &other;
    voice.position = 40;
    voice.position_fraction = 123;
    voice.start_offset = 10;
    voice.direction = 1;
    voice.target_left = 20;
    voice.current_left = 4000;
    voice.ramp_remaining = 17;
    update(UPDATE_RESTART);
    EXPECT_EQ(voice.sample, &other);
    EXPECT_EQ(voice.position, 0u);
    EXPECT_EQ(voice.position_fraction, 0u);
    EXPECT_EQ(voice.start_offset, 0u);
    EXPECT_EQ(voice.direction, 1);
    EXPECT_EQ(voice.target_left, 20);
    EXPECT_EQ(voice.current_left, 4000);
    EXPECT_EQ(voice.ramp_remaining, 17);
}

// A voice moving backward through a ping-pong loop that starts above frame 0
// would stand before its loop going backward after the restart: it turns
// forward. With the loop at frame 0 the mixer's reflection handles it.
TEST_F(VoiceUpdate, RestartOfABackwardVoiceTurnsItForward) {
    struct Case {
        uint32_t loop_start;
        int32_t direction;
    } cases[] = {{2097, 1}, {1, 1}, {0, 2}};
    for (const Case& c : cases) {
        Sample ping{};
        ping.length = 4000;
        ping.loop_start = c.loop_start;
        ping.loop_length = 1000;
        ping.loop_mode = LOOP_PING_PONG;
        Voice& voice = voice_table[3];
        voice.sample = &ping;
        voice.position = c.loop_start + 500;
        voice.direction = 2;
        update(UPDATE_RESTART);
        EXPECT_EQ(voice.position, 0u);
        EXPECT_EQ(voice.direction, c.direction) << c.loop_start;
    }
}

TEST_F(VoiceUpdate, MissingVoiceIsIgnored) {
    channel.voice = nullptr;
    update(UPDATE_TRIGGER | UPDATE_VOLUME | UPDATE_PANNING | UPDATE_FREQUENCY | UPDATE_RESTART);
    for (const Voice& voice : voice_table) EXPECT_EQ(voice.sample, nullptr);
}

// The remembered powers are the ones pow gives, whatever was asked before:
// neighbouring exponents, exponents that share a slot, and 0, asked twice.
TEST(PowerCache, GivesExactlyWhatPowGives) {
    const int64_t linear[] = {0, 1, -1, 256, -256, 4608, 4608 + 256, 4608 - 512, 7680, -7680, int64_t(1) << 33, 300000};
    for (int pass = 0; pass < 2; pass++) {
        for (int64_t n : linear) {
            const double want = pow(2.0, static_cast<double>(n) * static_cast<double>(1.0f / 768.0f));
            EXPECT_EQ(linear_octave_power(n), want) << n;
        }
        for (int32_t k = -300; k <= 300; k += 37) {
            EXPECT_EQ(amiga_semitone_power(k), pow(2.0, k / 12.0)) << k;
            EXPECT_EQ(amiga_semitone_power(k + 256), pow(2.0, (k + 256) / 12.0)) << k;
        }
    }
}

}  // namespace
