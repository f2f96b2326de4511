// Tick processing, driven through song_tick: slides, vibrato from the volume
// column, retriggers, note cut, the global-volume and panning slides,
// arpeggio and tremor over the ticks of a row.
#include "replayer_fixture.h"

namespace {

constexpr uint8_t C4 = 49;  // linear period 4608

// Runs the row tick and then records a channel field after every later tick.
template <typename Field>
std::vector<int32_t> per_tick(Song* song, int32_t ticks, Field field) {
    std::vector<int32_t> values;
    for (int32_t i = 0; i < ticks; i++) {
        // The field is read after the step, so the first value is the state the row tick leaves
        // when the call starts at the top of a row, and six calls at speed 6 cover ticks 0 to 5.
        step(song);
        values.push_back(field());
    }
    return values;
}

TEST(TickUpdate, PortamentoUpStopsAtFiftySixDownHasNoLimit) {
    Fixture f(2, 8);
    f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_PORTA_UP, 0xFF);
    f.set(0, 1, C4, 1, 0, XM_FILE_EFFECT_PORTA_DOWN, 0xFF);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    // The row tick only starts the note at 4608. Each later tick moves the period by 255 * 4 =
    // 1020, so the fifth slide would take 528 to -492 and is stopped at 56 instead.
    EXPECT_EQ(per_tick(song.get(), 6, [] { return channel_table[0].period; }),
              (std::vector<int32_t>{4608, 3588, 2568, 1548, 528, 56}));
    // The second channel went through the same six ticks, so five slides have added up to 9708.
    EXPECT_EQ(channel_table[1].period, 4608 + 5 * 1020);
}

TEST(TickUpdate, VolumeColumnVibratoWithEffects) {
    struct Case {
        uint8_t effect, param;
        bool pitch_moves;
        int8_t position_after_row;  // speed 4 from 0, per tick
    } cases[] = {
        {XM_FILE_EFFECT_PORTA_UP, 0x00, false, 20},        // the slide clears the vibrato's delta
        {XM_FILE_EFFECT_TONE_PORTA, 0x00, false, 20},
        {XM_FILE_EFFECT_VOLUME_SLIDE, 0x00, true, 20},
        {XM_FILE_EFFECT_VIBRATO, 0x40, true, -24},         // runs twice: 40 wraps to -24
    };
    for (const Case& c : cases) {
        Fixture f(1, 8);
        // The two volume-column commands split the setup: A4 stores speed 4 on the first row and
        // B8 stores depth 8 on the second. The 0x40 case has a zero depth nibble, which must leave
        // that 8 in place.
        f.set(0, 0, C4, 1, 0xA4);
        f.set(1, 0, 0, 0, 0xB8, c.effect, c.param);
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        // Seven steps are the six ticks of the first row and the row tick of the second, so the
        // loop below sees ticks 1 to 5. Five moves of 4 give position 20. The vibrato effect adds
        // five more, and 40 wraps by 64 to -24.
        step(song.get(), 7);
        bool moved = false;
        for (int32_t tick = 1; tick < 6; tick++) {
            step(song.get());
            if (channel_table[0].period_delta != 0) moved = true;
        }
        EXPECT_EQ(moved, c.pitch_moves) << int(c.effect);
        EXPECT_EQ(channel_table[0].vibrato_position, c.position_after_row) << int(c.effect);
        EXPECT_EQ(channel_table[0].vibrato_depth, 8);
    }
}

TEST(TickUpdate, VolumeSlides) {
    struct Case {
        uint8_t param;
        int32_t start;
        std::vector<int32_t> volumes;  // after ticks 1..5
    } cases[] = {
        {0x0F, 64, {49, 34, 19, 4, 0}},
        {0xF0, 10, {25, 40, 55, 64, 64}},
        {0xFF, 10, {25, 40, 55, 64, 64}},  // x wins
        {0x12, 30, {31, 32, 33, 34, 35}},
    };
    for (const Case& c : cases) {
        Fixture f(1, 8);
        // Volume-column values from 0x10 to 0x50 set the volume directly, so a start of 64 is
        // written as 0x50.
        f.set(0, 0, C4, 1, static_cast<uint8_t>(0x10 + c.start), XM_FILE_EFFECT_VOLUME_SLIDE, c.param);
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        // The row tick does not slide, so it is stepped off first and the recorded values begin at
        // tick 1. With 0x0F, 64 falls by 15 a tick and the fifth step stops at 0 instead of
        // reaching -11.
        step(song.get());
        EXPECT_EQ(per_tick(song.get(), 5, [] { return channel_table[0].volume; }), c.volumes) << std::hex << int(c.param);
    }
    // A00 with an empty memory still asks for a volume update.
    Fixture f(1, 8);
    f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_VOLUME_SLIDE, 0x00);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get(), 2);
    // The request must be there even though the volume has not moved from 64.
    EXPECT_EQ(channel_table[0].update_flags & UPDATE_VOLUME, UPDATE_VOLUME);
    EXPECT_EQ(channel_table[0].volume, 64);
}

TEST(TickUpdate, VolumeColumnSlidesActOnEveryTick) {
    Fixture f(1, 8);
    f.set(0, 0, C4, 1, 0x63);
    f.set(1, 0, 0, 0, 0x83);  // fine: row tick only
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    // Unlike the effect-column slide, 0x63 also acts on the row tick: six steps of 3 bring 64 to
    // 46. The seventh value is the next row's tick, where the fine slide takes 3 once and gives
    // 43.
    EXPECT_EQ(per_tick(song.get(), 7, [] { return channel_table[0].volume; }),
              (std::vector<int32_t>{61, 58, 55, 52, 49, 46, 43}));
    EXPECT_EQ(per_tick(song.get(), 5, [] { return channel_table[0].volume; }),
              (std::vector<int32_t>{43, 43, 43, 43, 43}));
}

TEST(TickUpdate, GlobalVolumeSlideSharesOneMemory) {
    Fixture f(2, 8);
    f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_GLOBAL_VOLUME_SLIDE, 0x03);
    f.set(0, 1, C4, 1, 0, XM_FILE_EFFECT_GLOBAL_VOLUME_SLIDE, 0x00);
    f.set(1, 0, 0, 0, 0, XM_FILE_EFFECT_GLOBAL_VOLUME_SLIDE, 0x20);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get(), 6);
    // The second channel's zero parameter picks up the 0x03 given by the first, so both channels
    // take 3 on each of five ticks and 64 drops by 30. With a memory per channel only 15 would go.
    EXPECT_EQ(song->global_volume, 64 - 2 * 3 * 5);
    EXPECT_EQ(song->global_volume_slide_memory, 0x03);
    step(song.get(), 6);
    // Only the first channel has an effect on this row, so the volume rises by 2 on five ticks,
    // from 34 to 44.
    EXPECT_EQ(song->global_volume, 34 + 2 * 5);
}

TEST(TickUpdate, PanningSlides) {
    struct Case {
        uint8_t param;
        int32_t start;
        int32_t after;  // five ticks
    } cases[] = {{0xF1, 128, 203}, {0x01, 128, 123}, {0xF0, 250, 255}, {0x0F, 20, 0}};
    // A nonzero high nibble slides right and the low nibble is then ignored: 0xF1 gives 128 + 5 *
    // 15 = 203. The last two cases would pass 255 and 0 and are held there.
    for (const Case& c : cases) {
        Fixture f(1, 8);
        f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_SET_PANNING, static_cast<uint8_t>(c.start));
        f.set(1, 0, 0, 0, 0, XM_FILE_EFFECT_PANNING_SLIDE, c.param);
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        step(song.get(), 12);
        EXPECT_EQ(channel_table[0].panning, c.after) << std::hex << int(c.param);
        EXPECT_EQ(voice_table[0].panning, c.after);
    }
}

TEST(TickUpdate, VolumeColumnPanningSlideIsNotClamped) {
    Fixture f(1, 16);
    f.module.speed = 31;
    f.set(0, 0, C4, 1, 0xD5);
    f.set(1, 0, 0, 0, 0xD5);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    // At speed 31 the two rows last 62 ticks, so all 60 steps fall inside them. Each one, row
    // ticks included, takes 5: 128 - 300 = -172. The channel keeps that value and only the voice
    // is limited to 0.
    step(song.get(), 60);
    EXPECT_EQ(channel_table[0].panning, -172);
    EXPECT_EQ(voice_table[0].panning, 0);
}

TEST(TickUpdate, NoteCut) {
    struct Case {
        uint8_t param;
        int32_t cut_tick;  // -1: never
    } cases[] = {{0xC3, 3}, {0xC1, 1}, {0xC0, -1}, {0xC6, -1}};
    // At speed 6 the ticks run from 0 to 5, so a cut at tick 6 is never reached. A parameter of 0
    // does not cut on the row tick either.
    for (const Case& c : cases) {
        Fixture f(1, 8);
        f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_EXTENDED, c.param);
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        std::vector<int32_t> volumes = per_tick(song.get(), 6, [] { return channel_table[0].volume; });
        for (int32_t tick = 0; tick < 6; tick++)
            EXPECT_EQ(volumes[tick], c.cut_tick >= 0 && tick >= c.cut_tick ? 0 : 64) << std::hex << int(c.param) << " " << tick;
    }
}

// Which ticks of a row request a trigger.
std::vector<int32_t> trigger_ticks(Song* song, int32_t ticks) {
    std::vector<int32_t> found;
    for (int32_t i = 0; i < ticks; i++) {
        // The tick number is taken before the step, which moves it on. Tick 0 is left out below
        // because the note itself triggers there, and counting it would hide whether the retrigger
        // effect fired.
        int32_t tick = song->tick;
        step(song);
        if (tick != 0 && (channel_table[0].update_flags & UPDATE_TRIGGER)) found.push_back(tick);
    }
    return found;
}

TEST(TickUpdate, RetriggerCountsFromTheRowTickThroughPatternDelay) {
    {
        Fixture f(2, 8);
        f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_EXTENDED, 0x93);
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        // The next multiple of 3 is tick 6, which at speed 6 is already the next row.
        EXPECT_EQ(trigger_ticks(song.get(), 6), (std::vector<int32_t>{3}));
    }
    {
        Fixture f(2, 8);
        f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_EXTENDED, 0x93);
        f.set(0, 1, 0, 0, 0, XM_FILE_EFFECT_EXTENDED, 0xE1);
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        // The delay of one doubles the row to 12 ticks, and the count runs on through the repeat.
        // If it started over, tick 6 would be a row tick and would not be found.
        EXPECT_EQ(trigger_ticks(song.get(), 12), (std::vector<int32_t>{3, 6, 9}));
        // Each retrigger switches voices: three switches from voice 0.
        EXPECT_EQ(channel_table[0].voice, &voice_table[32]);
    }
    {
        Fixture f(1, 8);
        f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_EXTENDED, 0x90);
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        EXPECT_TRUE(trigger_ticks(song.get(), 6).empty());
    }
}

TEST(TickUpdate, MultiRetrigVolumeModes) {
    // Modes 1 to 5 subtract 1, 2, 4, 8 and 16, and modes 9 to 13 add the same amounts. Modes 6 and
    // 14 scale by 2/3 and 3/2, 7 and 15 halve and double, and 8 changes nothing. Fractions are
    // dropped (33 becomes 16) and results stay within 0 to 64.
    struct Case {
        uint8_t mode;
        int32_t volume;
        int32_t after;
    } cases[] = {
        {1, 10, 9},  {2, 10, 8},   {3, 10, 6},   {4, 10, 2},   {5, 10, 0},  {6, 64, 42}, {7, 33, 16}, {8, 30, 30},
        {9, 64, 64}, {10, 10, 12}, {11, 10, 14}, {12, 10, 18}, {13, 60, 64}, {14, 40, 60}, {14, 50, 64}, {15, 40, 64},
        {15, 20, 40},
    };
    for (const Case& c : cases) {
        Fixture f(1, 8);
        // The low nibble of 3 fires once in a six-tick row, so the volume step is applied exactly
        // once before it is checked.
        f.set(0, 0, C4, 1, static_cast<uint8_t>(0x10 + c.volume), XM_FILE_EFFECT_MULTI_RETRIG,
              static_cast<uint8_t>(c.mode << 4 | 3));
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        EXPECT_EQ(trigger_ticks(song.get(), 6), (std::vector<int32_t>{3})) << int(c.mode);
        EXPECT_EQ(channel_table[0].volume, c.after) << int(c.mode) << " on " << c.volume;
    }
    // Mode 0 retriggers without asking for a volume update.
    Fixture f(1, 8);
    f.set(0, 0, C4, 1, 0x30, XM_FILE_EFFECT_MULTI_RETRIG, 0x02);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    // Three steps end on tick 2, the first retrigger for a parameter of 2, so the flags looked at
    // are those of that tick.
    step(song.get(), 3);
    EXPECT_EQ(channel_table[0].update_flags & (UPDATE_TRIGGER | UPDATE_VOLUME), UPDATE_TRIGGER);
    EXPECT_EQ(channel_table[0].volume, 32);
}

TEST(TickUpdate, ArpeggioSequence) {
    Fixture f(1, 8);
    f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_ARPEGGIO, 0x37);
    f.set(1, 0, 0, 0, 0, XM_FILE_EFFECT_ARPEGGIO, 0x37);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    // A semitone is 64 period units, so the nibbles 3 and 7 give 192 and 448. The offset lives in
    // the delta alone, and the period itself stays at the note.
    EXPECT_EQ(per_tick(song.get(), 12, [] { return channel_table[0].period_delta; }),
              (std::vector<int32_t>{0, 192, 448, 0, 192, 448, 0, 192, 448, 0, 192, 448}));
    EXPECT_EQ(channel_table[0].period, 4608);
}

TEST(TickUpdate, ArpeggioRunsOnThroughPatternDelay) {
    Fixture f(2, 8);
    f.module.speed = 4;
    f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_ARPEGGIO, 0x12);
    f.set(0, 1, 0, 0, 0, XM_FILE_EFFECT_EXTENDED, 0xE1);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    // The fifth value tells the two behaviours apart: tick 4 is the second of its group of three
    // and gives 64, where a sequence restarted by the repeated row would give 0.
    EXPECT_EQ(per_tick(song.get(), 8, [] { return channel_table[0].period_delta; }),
              (std::vector<int32_t>{0, 64, 128, 0, 64, 128, 0, 64}));
}

TEST(TickUpdate, TremorOverTheRow) {
    Fixture f(1, 8);
    f.module.speed = 8;
    f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_TREMOR, 0x12);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    // Each nibble counts one tick more than its value: 1 gives two sounding ticks and 2 gives
    // three silent ones, and the cycle then starts again within the row.
    EXPECT_EQ(per_tick(song.get(), 8, [] { return voice_table[0].mix_volume; }),
              (std::vector<int32_t>{127, 127, 0, 0, 0, 127, 127, 0}));
}

// Both envelopes walk the same way, each on its own points and its own state.
TEST(TickUpdate, EnvelopesWalkOnEveryTickFromTheRowTick) {
    Fixture f(1, 8);
    f.instrument().volume_envelope.points = {{0, 64}, {10, 0}};
    f.instrument().volume_envelope.flags = 1;
    f.instrument().panning_envelope.points = {{0, 32}, {4, 64}, {8, 0}};
    f.instrument().panning_envelope.flags = 1;
    f.set(0, 0, C4, 1);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    std::vector<int32_t> panning;
    // The volume line falls by 6.4 a tick and fractions are dropped, so tick 1 gives 57 from 57.6.
    // After the last point the value holds, also into the next row.
    EXPECT_EQ(per_tick(song.get(), 12,
                       [&panning] {
                           // Both envelopes are read in the same callback because a second run of
                           // per_tick would step the song further. Panning rises by 8 a tick to
                           // its middle point and then falls by 16.
                           panning.push_back(channel_table[0].panning_envelope.value);
                           return channel_table[0].volume_envelope.value;
                       }),
              (std::vector<int32_t>{64, 57, 51, 44, 38, 32, 25, 19, 12, 6, 0, 0}));
    EXPECT_EQ(panning, (std::vector<int32_t>{32, 40, 48, 56, 64, 48, 32, 16, 0, 0, 0, 0}));
}

TEST(TickUpdate, SetEnvelopePositionOnTheRowTick) {
    Fixture f(1, 8);
    f.instrument().volume_envelope.points = {{0, 64}, {10, 0}};
    f.instrument().volume_envelope.flags = 1;
    f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_SET_ENVELOPE_POSITION, 0x05);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    // Position 5 is halfway down the line, hence 32. The row tick shows that very position, and
    // the walk goes on from it on the next tick.
    EXPECT_EQ(per_tick(song.get(), 3, [] { return channel_table[0].volume_envelope.value; }),
              (std::vector<int32_t>{32, 25, 19}));
    // After the third tick the envelope stands at 19, which scales the full mix volume of 127 down
    // to 37.
    EXPECT_EQ(voice_table[0].mix_volume, 127 * 19 / 64);
}

TEST(TickUpdate, AutoVibratoFromTheNotesRowTick) {
    Fixture f(1, 8);
    f.instrument().vibrato_type = 1;
    f.instrument().vibrato_sweep = 4;
    f.instrument().vibrato_depth = 8;
    f.set(0, 0, C4, 1);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    // The sweep spreads the depth of 8 over 4 ticks, so the delta grows by 2 a tick from 0 on the
    // row tick and stays at 8 once the full depth is reached.
    EXPECT_EQ(per_tick(song.get(), 6, [] { return channel_table[0].period_delta; }),
              (std::vector<int32_t>{0, 2, 4, 6, 8, 8}));
}

}  // namespace
