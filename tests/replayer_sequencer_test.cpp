// The tick sequencer: row ticks, speed and tempo, the walk through orders and
// patterns, jumps, breaks, loops and delays, and the guards for positions a
// song cannot play.
#include <cstring>
#include <utility>

#include "replayer_fixture.h"

namespace {

using Position = std::pair<int32_t, int32_t>;  // order, row

// The (order, row) of each row tick over the given number of ticks.
std::vector<Position> row_ticks(Song* song, int32_t ticks) {
    std::vector<Position> positions;
    for (int32_t i = 0; i < ticks; i++) {
        bool row_tick = song->tick == 0;
        song_tick(song);
        if (row_tick) positions.push_back({song->order, song->row});
    }
    return positions;
}

TEST(SetBpm, FramesPerTick) {
    Song song{};
    struct Case {
        int32_t bpm;
        int32_t frames;
    } cases[] = {{125, 882}, {32, 3445}, {150, 735}, {255, 432}, {1, 110250}};
    for (const Case& c : cases) {
        set_bpm(&song, c.bpm);
        EXPECT_EQ(song.samples_per_tick, c.frames) << c.bpm;
        EXPECT_EQ(song.bpm, c.bpm);
    }
    for (int32_t bpm = 1; bpm <= 255; bpm++) {
        set_bpm(&song, bpm);
        EXPECT_EQ(song.samples_per_tick, mix_rate * 5 / (2 * bpm)) << bpm;
    }
}

TEST(SetBpm, MeaninglessTemposStillGiveFrames) {
    Song song{};
    song.samples_to_tick = 17;
    // Zero and negative tempos play at the default 125; the given value is kept.
    for (int32_t bpm : {0, -1, -32768}) {
        set_bpm(&song, bpm);
        EXPECT_EQ(song.samples_per_tick, 882) << bpm;
        EXPECT_EQ(song.bpm, bpm);
    }
    // A tempo far beyond any header still leaves one frame per tick.
    set_bpm(&song, 2000000000);
    EXPECT_EQ(song.samples_per_tick, 1);
    EXPECT_EQ(song.samples_to_tick, 17);  // left to the renderer
}

TEST(SetBpm, ZeroTempoInTheHeaderPlays) {
    Fixture f(1, 4);
    f.module.bpm = 0;
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    EXPECT_GT(song->samples_per_tick, 0);
}

TEST(Sequencer, SpeedSixAdvancesEverySixthTick) {
    Fixture f(1, 4);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    std::vector<int32_t> rows;
    std::vector<int32_t> ticks;
    for (int32_t i = 0; i < 13; i++) {
        ticks.push_back(song->tick);
        song_tick(song.get());
        rows.push_back(song->row);
    }
    EXPECT_EQ(ticks, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0}));
    EXPECT_EQ(rows, (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2}));
    EXPECT_EQ(song->next_row, 3);
    EXPECT_EQ(song->next_order, -1);
}

TEST(Sequencer, AfterTheLastOrderPlaysTheRestartPosition) {
    Fixture f(1, 2, 3);
    f.module.restart_position = 1;
    f.module.speed = 1;
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    EXPECT_EQ(row_ticks(song.get(), 9), (std::vector<Position>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1},
                                                               {1, 0}, {1, 1}, {2, 0}}));
}

// Rows reached by Bxx and Dxy from row 0 of order 0, one effect per case.
TEST(Sequencer, JumpsAndBreaks) {
    struct Case {
        uint8_t effect;
        uint8_t param;
        Position next;
    } cases[] = {
        {XM_FILE_EFFECT_PATTERN_BREAK, 0x32, {1, 32}},
        {XM_FILE_EFFECT_PATTERN_BREAK, 0x64, {1, 0}},   // 64 is above 63
        {XM_FILE_EFFECT_PATTERN_BREAK, 0xF0, {1, 0}},   // 150
        {XM_FILE_EFFECT_PATTERN_BREAK, 0x0A, {1, 10}},  // a low nibble above 9 counts its value
        {XM_FILE_EFFECT_POSITION_JUMP, 0x02, {2, 0}},
        {XM_FILE_EFFECT_POSITION_JUMP, 0x03, {0, 0}},  // past the song: order 0
        {XM_FILE_EFFECT_POSITION_JUMP, 0x10, {0, 0}},
    };
    for (const Case& c : cases) {
        Fixture f(1, 64, 3);
        f.module.speed = 2;
        f.set(0, 0, 0, 0, 0, c.effect, c.param);
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        EXPECT_EQ(row_ticks(song.get(), 3), (std::vector<Position>{{0, 0}, c.next}))
            << int(c.effect) << " " << int(c.param);
    }
}

TEST(Sequencer, B10InASongOfSixteenOrdersGoesToOrderZero) {
    Fixture f(1, 4, 16);
    f.module.speed = 1;
    f.set(0, 0, 0, 0, 0, XM_FILE_EFFECT_POSITION_JUMP, 0x10);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    EXPECT_EQ(song->song_length, 16);
    EXPECT_EQ(row_ticks(song.get(), 2), (std::vector<Position>{{0, 0}, {0, 0}}));
}

TEST(Sequencer, BreakOnTheLastOrderGoesToOrderZeroNotTheRestart) {
    Fixture f(1, 4, 3);
    f.module.restart_position = 2;
    f.module.speed = 1;
    f.set(0, 0, 0, 0, 0, XM_FILE_EFFECT_PATTERN_BREAK, 0x02, 2);
    f.set(0, 0, 0, 0, 0, XM_FILE_EFFECT_POSITION_JUMP, 0x02, 0);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    EXPECT_EQ(row_ticks(song.get(), 3), (std::vector<Position>{{0, 0}, {2, 0}, {0, 2}}));
}

// B05 and D10 on the same row: a Dxy after the Bxx keeps the Bxx order; a
// Bxx after the Dxy overrides both order and row.
TEST(Sequencer, JumpAndBreakOnOneRowDependOnColumnOrder) {
    for (bool jump_first : {true, false}) {
        Fixture f(6, 64, 7);
        f.module.speed = 1;
        f.set(0, jump_first ? 2 : 5, 0, 0, 0, XM_FILE_EFFECT_POSITION_JUMP, 0x05);
        f.set(0, jump_first ? 5 : 2, 0, 0, 0, XM_FILE_EFFECT_PATTERN_BREAK, 0x10);
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        Position expected = jump_first ? Position{5, 10} : Position{5, 0};
        EXPECT_EQ(row_ticks(song.get(), 2), (std::vector<Position>{{0, 0}, expected})) << jump_first;
    }
}

TEST(Sequencer, PatternLoopRepeatsItsRows) {
    Fixture f(2, 8);
    f.module.speed = 1;
    f.set(1, 0, 0, 0, 0, XM_FILE_EFFECT_EXTENDED, 0x60);
    f.set(3, 0, 0, 0, 0, XM_FILE_EFFECT_EXTENDED, 0x62);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    std::vector<Position> rows = row_ticks(song.get(), 11);
    std::vector<int32_t> played;
    for (const Position& p : rows) played.push_back(p.second);
    EXPECT_EQ(played, (std::vector<int32_t>{0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 4}));
    EXPECT_EQ(channel_table[0].loop_count, 0);
}

TEST(Sequencer, PatternLoopWithoutStartJumpsToTheRecordedRow) {
    // No E60 in the pattern: the loop goes back to row 0, recorded at play start.
    Fixture f(1, 8);
    f.module.speed = 1;
    f.set(2, 0, 0, 0, 0, XM_FILE_EFFECT_EXTENDED, 0x61);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    std::vector<int32_t> played;
    for (const Position& p : row_ticks(song.get(), 7)) played.push_back(p.second);
    EXPECT_EQ(played, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 3}));
}

TEST(Sequencer, PatternDelayLengthensTheRow) {
    Fixture f(2, 8);
    f.set(0, 1, 0, 0, 0, XM_FILE_EFFECT_EXTENDED, 0xE2);
    // A retrigger every tick in channel 0 shows which ticks tick processing sees.
    f.set(0, 0, 49, 1, 0, XM_FILE_EFFECT_EXTENDED, 0x91);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get());
    EXPECT_EQ(song->pattern_delay_ticks, 12);
    std::vector<int32_t> seen;
    while (song->row == 0 && seen.size() < 40) {
        seen.push_back(song->tick);
        song_tick(song.get());
        EXPECT_TRUE(song->row != 0 || (channel_table[0].update_flags & UPDATE_TRIGGER));
    }
    ASSERT_EQ(seen.size(), 18u);  // 17 in-between ticks, then the next row tick
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen[16], 17);
    EXPECT_EQ(song->row, 1);
    EXPECT_EQ(song->pattern_delay_ticks, 0);
}

TEST(Sequencer, SpeedAndTempoEffects) {
    {
        // F00: every tick is a row tick.
        Fixture f(1, 8);
        f.set(0, 0, 0, 0, 0, XM_FILE_EFFECT_SPEED_TEMPO, 0x00);
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        std::vector<int32_t> played;
        for (const Position& p : row_ticks(song.get(), 4)) played.push_back(p.second);
        EXPECT_EQ(played, (std::vector<int32_t>{0, 1, 2, 3}));
    }
    {
        Fixture f(1, 8);
        f.set(0, 0, 0, 0, 0, XM_FILE_EFFECT_SPEED_TEMPO, 0x1F);
        f.set(1, 0, 0, 0, 0, XM_FILE_EFFECT_SPEED_TEMPO, 0x20);
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        step(song.get());
        EXPECT_EQ(song->speed, 31);
        EXPECT_EQ(song->samples_per_tick, 882);
        step(song.get(), 31);
        EXPECT_EQ(song->row, 1);
        EXPECT_EQ(song->bpm, 32);
        EXPECT_EQ(song->samples_per_tick, 3445);
    }
}

// A break into a shorter pattern names a row the pattern lacks: that row
// plays as an empty row, no channel is processed on any of its ticks, and the
// natural advance goes on to row 0 of the next order.
TEST(SequencerLimits, RowPastThePatternEndPlaysEmpty) {
    Fixture f(1, 64, 3);
    f.module.patterns[1] = xm_pattern(16, 1);
    f.module.speed = 2;
    f.set(0, 0, 49, 1, 0, XM_FILE_EFFECT_PATTERN_BREAK, 0x40);
    f.set(0, 0, 61, 1, 0, XM_FILE_EFFECT_SET_VOLUME, 0x20, 2);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get(), 2);
    Channel before = channel_table[0];
    Voice voice_before = voice_table[0];
    step(song.get());  // the row tick of row 40 in a 16-row pattern
    EXPECT_EQ(song->order, 1);
    EXPECT_EQ(song->row, 40);
    EXPECT_EQ(song->next_order, 2);
    EXPECT_EQ(song->next_row, 0);
    step(song.get());
    EXPECT_EQ(memcmp(&before, &channel_table[0], sizeof(Channel)), 0);
    EXPECT_EQ(memcmp(&voice_before, &voice_table[0], sizeof(Voice)), 0);
    step(song.get());
    EXPECT_EQ(song->order, 2);
    EXPECT_EQ(song->row, 0);
    EXPECT_EQ(channel_table[0].volume, 0x20);
}

TEST(SequencerLimits, LoopRowFromALongerPatternPlaysEmpty) {
    // E60 at row 20 of a 32-row pattern, then E61 in an 8-row pattern jumps to
    // row 20 there.
    Fixture f(1, 32, 2);
    f.module.patterns[1] = xm_pattern(8, 1);
    f.module.speed = 1;
    f.set(20, 0, 0, 0, 0, XM_FILE_EFFECT_EXTENDED, 0x60, 0);
    f.set(2, 0, 0, 0, 0, XM_FILE_EFFECT_EXTENDED, 0x61, 1);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    std::vector<Position> rows = row_ticks(song.get(), 32 + 3 + 2);
    ASSERT_EQ(rows.size(), 37u);
    EXPECT_EQ(rows[34], (Position{1, 2}));
    EXPECT_EQ(rows[35], (Position{1, 20}));
    EXPECT_EQ(rows[36], (Position{0, 0}));
}

TEST(SequencerLimits, PatternWithoutRowsAdvancesToTheNextOrder) {
    Fixture f(1, 4, 3);
    f.module.patterns[1].rows = 0;
    f.module.patterns[1].cells.clear();
    f.module.speed = 1;
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    EXPECT_EQ(song->patterns[1].rows, 0);
    EXPECT_EQ(row_ticks(song.get(), 6),
              (std::vector<Position>{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {2, 0}}));
}

// Positions outside the song, set behind the loader's back, are never used to
// index the order table or the patterns.
TEST(SequencerLimits, OrdersOutsideTheSongPlayOrderZero) {
    Fixture f(1, 4, 2);
    f.module.speed = 1;
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    song->next_order = 1000;
    step(song.get());
    EXPECT_EQ(song->order, 0);
    song->order = -7;
    song->next_order = -1;
    step(song.get());
    EXPECT_EQ(song->order, 0);
    // A restart position past the end and a song length of 0.
    song->restart_position = 300;
    song->song_length = 0;
    song->next_order = 5;
    for (int32_t i = 0; i < 20; i++) step(song.get());
    EXPECT_EQ(song->order, 0);
    // A pattern number past the pattern slots plays as an empty pattern.
    song->song_length = 2;
    song->order_table[1] = 200;
    song->next_order = 1;
    song->next_row = 0;
    step(song.get());
    EXPECT_EQ(song->order, 1);
    EXPECT_EQ(song->next_row, 0);
    step(song.get());
    EXPECT_EQ(song->order, 0);
}

}  // namespace
