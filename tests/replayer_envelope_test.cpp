// Envelopes and fadeout: the walk with sustain and loop, Lxx, the fadeout,
// and envelopes whose counts or indices name points that are not there.
#include "replayer_fixture.h"

namespace {

Instrument volume_instrument(std::vector<EnvelopePoint> points, uint8_t flags, uint8_t sustain = 0,
                             uint8_t loop_start = 0, uint8_t loop_end = 0) {
    Instrument instrument{};
    for (size_t i = 0; i < points.size(); i++) instrument.volume.points[i] = points[i];
    instrument.volume.point_count = static_cast<uint8_t>(points.size());
    instrument.volume.flags = flags;
    instrument.volume.sustain_point = sustain;
    instrument.volume.loop_start = loop_start;
    instrument.volume.loop_end = loop_end;
    return instrument;
}

// The volume envelope values on successive ticks from a channel reset.
std::vector<int32_t> walk(const Instrument& instrument, Channel& channel, int32_t ticks) {
    std::vector<int32_t> values;
    for (int32_t i = 0; i < ticks; i++) {
        channel.update_flags = 0;
        envelope_tick(&channel, &instrument.volume, &channel.volume_envelope, UPDATE_VOLUME);
        values.push_back(channel.volume_envelope.value);
    }
    return values;
}

Channel reset_channel() {
    Channel channel{};
    channel_reset(&channel, &empty_sample);
    return channel;
}

TEST(Envelope, LinearSegmentToTheEnd) {
    Instrument instrument = volume_instrument({{0, 64}, {10, 0}}, ENVELOPE_ON);
    Channel channel = reset_channel();
    EXPECT_EQ(walk(instrument, channel, 11), (std::vector<int32_t>{64, 57, 51, 44, 38, 32, 25, 19, 12, 6, 0}));
    EXPECT_EQ(channel.volume_envelope.step, -419430);
    EXPECT_EQ(channel.volume_envelope.done, 1);
    EXPECT_EQ(channel.update_flags, UPDATE_VOLUME);
    // Done: no longer walked, no longer requesting updates.
    channel.update_flags = 0;
    envelope_tick(&channel, &instrument.volume, &channel.volume_envelope, UPDATE_VOLUME);
    EXPECT_EQ(channel.update_flags, 0);
    EXPECT_EQ(channel.volume_envelope.tick, 10);
}

TEST(Envelope, SustainHoldsUntilTheKeyIsReleased) {
    Instrument instrument = volume_instrument({{0, 0}, {4, 64}, {8, 32}}, ENVELOPE_ON | ENVELOPE_SUSTAIN, 1);
    Channel channel = reset_channel();
    EXPECT_EQ(walk(instrument, channel, 8), (std::vector<int32_t>{0, 16, 32, 48, 64, 64, 64, 64}));
    EXPECT_EQ(channel.volume_envelope.tick, 4);
    channel.key_off = 1;
    EXPECT_EQ(walk(instrument, channel, 6), (std::vector<int32_t>{64, 56, 48, 40, 32, 32}));
    EXPECT_EQ(channel.volume_envelope.done, 1);
}

TEST(Envelope, LoopShowsTheLoopStartOnTheLoopEndTick) {
    Instrument instrument = volume_instrument({{0, 0}, {4, 64}, {8, 32}}, ENVELOPE_ON | ENVELOPE_LOOP, 0, 1, 2);
    Channel channel = reset_channel();
    EXPECT_EQ(walk(instrument, channel, 16),
              (std::vector<int32_t>{0, 16, 32, 48, 64, 56, 48, 40, 64, 56, 48, 40, 64, 56, 48, 40}));
    EXPECT_EQ(channel.volume_envelope.done, 0);
}

TEST(Envelope, SustainOnTheLoopStartHoldsOnEveryPass) {
    // The sustain test is made after the loop jump: a sustain on the loop end
    // never holds, one on the loop start does.
    Instrument on_end = volume_instrument({{0, 0}, {4, 64}, {8, 32}}, ENVELOPE_ON | ENVELOPE_LOOP | ENVELOPE_SUSTAIN, 2, 1, 2);
    Channel channel = reset_channel();
    EXPECT_EQ(walk(on_end, channel, 10), (std::vector<int32_t>{0, 16, 32, 48, 64, 56, 48, 40, 64, 56}));
    Instrument on_start = volume_instrument({{0, 0}, {4, 64}, {8, 32}}, ENVELOPE_ON | ENVELOPE_LOOP | ENVELOPE_SUSTAIN, 1, 1, 2);
    channel = reset_channel();
    EXPECT_EQ(walk(on_start, channel, 7), (std::vector<int32_t>{0, 16, 32, 48, 64, 64, 64}));
}

TEST(Envelope, SetPosition) {
    Instrument instrument = volume_instrument({{0, 64}, {10, 0}}, ENVELOPE_ON);
    Channel channel = reset_channel();
    channel.update_flags = 0;
    envelope_set_position(&channel, &instrument, 5);
    EXPECT_EQ(channel.update_flags, 0);  // the row tick requests the volume anyway
    EXPECT_EQ(channel.volume_envelope.tick, 5);
    EXPECT_EQ(channel.volume_envelope.value, 32);
    EXPECT_EQ(channel.volume_envelope.done, 0);
    EXPECT_EQ(walk(instrument, channel, 2), (std::vector<int32_t>{25, 19}));

    // Past the last point: the last value, and done.
    envelope_set_position(&channel, &instrument, 11);
    EXPECT_EQ(channel.volume_envelope.value, 0);
    EXPECT_EQ(channel.volume_envelope.done, 1);
    // Exactly on a point: the next tick arrives there.
    envelope_set_position(&channel, &instrument, 10);
    EXPECT_EQ(channel.volume_envelope.done, 0);
    EXPECT_EQ(walk(instrument, channel, 1), (std::vector<int32_t>{0}));
    EXPECT_EQ(channel.volume_envelope.done, 1);

    // With the envelope off nothing changes.
    Instrument off = volume_instrument({{0, 64}, {10, 0}}, 0);
    Channel untouched = reset_channel();
    envelope_set_position(&untouched, &off, 5);
    EXPECT_EQ(untouched.volume_envelope.value, 64);
    EXPECT_EQ(untouched.volume_envelope.tick, 0);
}

TEST(Fadeout, LowersAfterKeyOffOnly) {
    Instrument instrument{};
    instrument.fadeout = 5000;
    Channel channel = reset_channel();
    channel.update_flags = 0;
    fadeout_step(&channel, &instrument);
    EXPECT_EQ(channel.fadeout_volume, 65536);
    EXPECT_EQ(channel.update_flags, 0);
    channel.key_off = 1;
    int32_t ticks = 0;
    while (channel.fadeout_volume > 0 && ticks < 100) {
        fadeout_step(&channel, &instrument);
        ticks++;
    }
    EXPECT_EQ(ticks, (65536 + 4999) / 5000);
    channel.update_flags = 0;
    fadeout_step(&channel, &instrument);
    EXPECT_EQ(channel.fadeout_volume, 0);
    EXPECT_EQ(channel.update_flags, UPDATE_VOLUME);  // also at 0

    // Fadeout 0: full volume, still an update on every tick.
    Instrument none{};
    Channel held = reset_channel();
    held.key_off = 1;
    held.update_flags = 0;
    fadeout_step(&held, &none);
    EXPECT_EQ(held.fadeout_volume, 65536);
    EXPECT_EQ(held.update_flags, UPDATE_VOLUME);
}

// Point counts above 12 and sustain or loop indices past the points, as a
// damaged file holds them. The record has room for 20 points; the 8 past the
// 12 a file can hold carry values far above 64 on falling ticks, so a walk
// that read any of them would show a value above 64 or miss its end.
Envelope damaged_envelope(uint8_t count, uint8_t flags, uint8_t sustain, uint8_t loop_start, uint8_t loop_end) {
    Envelope envelope{};
    for (int32_t i = 0; i < 12; i++)
        envelope.points[i] = EnvelopePoint{static_cast<uint16_t>(3 * i), static_cast<uint16_t>(i * 5)};
    for (int32_t i = 12; i < 20; i++) envelope.points[i] = EnvelopePoint{static_cast<uint16_t>(20 - i), 65535};
    envelope.point_count = count;
    envelope.flags = flags;
    envelope.sustain_point = sustain;
    envelope.loop_start = loop_start;
    envelope.loop_end = loop_end;
    return envelope;
}

TEST(EnvelopeLimits, NeverReadsPastTheStoredPoints) {
    struct Case {
        uint8_t count, flags, sustain, loop_start, loop_end;
    } cases[] = {
        {255, ENVELOPE_ON | ENVELOPE_LOOP | ENVELOPE_SUSTAIN, 200, 240, 11},
        {13, ENVELOPE_ON | ENVELOPE_LOOP, 0, 12, 11},
        {12, ENVELOPE_ON | ENVELOPE_LOOP, 0, 5, 200},
        {12, ENVELOPE_ON | ENVELOPE_SUSTAIN, 12, 0, 0},
        {0, ENVELOPE_ON | ENVELOPE_LOOP, 0, 0, 0},
        {1, ENVELOPE_ON | ENVELOPE_LOOP, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const Envelope envelope = damaged_envelope(c.count, c.flags, c.sustain, c.loop_start, c.loop_end);
        Channel channel = reset_channel();
        for (int32_t tick = 0; tick < 100; tick++) {
            envelope_tick(&channel, &envelope, &channel.volume_envelope, UPDATE_VOLUME);
            EXPECT_GE(channel.volume_envelope.value, 0);
            EXPECT_LE(channel.volume_envelope.value, 64);
        }
    }
    // A count above 12 walks the 12 stored points and ends on the last.
    const Envelope long_envelope = damaged_envelope(200, ENVELOPE_ON, 0, 0, 0);
    Channel channel = reset_channel();
    for (int32_t tick = 0; tick < 40 && !channel.volume_envelope.done; tick++)
        envelope_tick(&channel, &long_envelope, &channel.volume_envelope, UPDATE_VOLUME);
    EXPECT_EQ(channel.volume_envelope.done, 1);
    EXPECT_EQ(channel.volume_envelope.value, 55);

    // Lxx on an instrument whose count says 255 reads the 12 points only.
    Instrument instrument{};
    instrument.volume = damaged_envelope(255, ENVELOPE_ON, 0, 0, 0);
    Channel jumped = reset_channel();
    envelope_set_position(&jumped, &instrument, 250);
    EXPECT_EQ(jumped.volume_envelope.value, 55);
    EXPECT_EQ(jumped.volume_envelope.done, 1);
}

// The step of a segment is the rise in 16.16 over its ticks, truncated
// toward zero and kept to 32 bits, also where points carry values or ticks
// that no well-formed file holds (full 16-bit values, ticks going back).
TEST(Envelope, SegmentStepAtTheExtremes) {
    // Each pair is reached as the envelope's second segment, after a first
    // one from (0, 0), so the walk computes its step on arrival.
    const EnvelopePoint pairs[][2] = {
        {{1, 64}, {11, 0}},   {{1, 0}, {4, 64}},      {{1, 1}, {4, 0}},       {{5, 0}, {65535, 64}},
        {{1, 0}, {2, 65535}}, {{1, 65535}, {2, 0}},   {{1, 65535}, {8, 1}},   {{10, 64}, {3, 0}},
        {{9, 0}, {8, 65535}}, {{2, 40000}, {4, 12}},  {{100, 3}, {97, 64}},   {{3, 65535}, {0, 0}},
    };
    for (const auto& pair : pairs) {
        Instrument instrument = volume_instrument({{0, 0}, pair[0], pair[1]}, ENVELOPE_ON);
        Channel channel = reset_channel();
        walk(instrument, channel, pair[0].tick + 1);
        const int64_t rise = (static_cast<int64_t>(pair[1].value) - pair[0].value) * 65536;
        const int64_t ticks = static_cast<int64_t>(pair[1].tick) - pair[0].tick;
        EXPECT_EQ(channel.volume_envelope.step, static_cast<int32_t>(static_cast<uint32_t>(rise / ticks)))
            << pair[0].tick << "," << pair[0].value << " -> " << pair[1].tick << "," << pair[1].value;
    }
}

}  // namespace
