// Channel helpers: note periods in both modes, the channel reset and the
// volume column's row-tick action, and the channel table at play start.
#include "replayer_fixture.h"

namespace {

// The period halves with each 12 notes and is cut to an integer: 1712 at note 48, 856 at 60, 107
// at 96, and 107 / 8 = 13.375 gives 13 at 132. At note 177, 27392 / 2^14.75 is about 0.99, so the
// result is 0 from there on. Finetune moves toward the neighbouring note in 128ths, so -1 is too
// small to shift 1712.
TEST(NoteToPeriod, AmigaTable) {
    struct Case {
        int32_t note, finetune, period;
    } cases[] = {
        {48, 0, 1712},  {48, 127, 1616}, {48, -128, 1813}, {48, -1, 1712}, {0, 0, 27392},
        {0, -128, 28930},  // note 0 measures a negative finetune on the interval above
        {60, 0, 856},   {96, 0, 107},    {132, 0, 13},     {177, 0, 0},    {200, 0, 0},
        {270, 127, 0},  // arpeggio may reach past 255
    };
    for (const Case& c : cases) EXPECT_EQ(note_to_period(c.note, c.finetune), c.period) << c.note << " " << c.finetune;
}

// Linear periods fall by 64 per note from 7680, so note 48 gives 7680 - 48 * 64 = 4608. Half the
// finetune is subtracted, truncated toward zero: 3 and -3 both move the period by 1, 127 by 63.
// Nothing limits the result, hence -8640 at note 255.
TEST(NoteToPeriod, LinearPeriods) {
    Song song{};
    song.flags = SONG_LINEAR_FREQUENCIES;
    struct Case {
        int32_t note, finetune, period;
    } cases[] = {{48, 0, 4608}, {48, -3, 4609}, {48, 3, 4607}, {48, 127, 4545}, {48, -128, 4672}, {0, 0, 7680}, {255, 0, -8640}};
    for (const Case& c : cases)
        EXPECT_EQ(song_note_period(&song, c.note, c.finetune), c.period) << c.note << " " << c.finetune;
    // Without the linear flag the same call takes the Amiga path and must match note_to_period(48,
    // 127).
    song.flags = 0;
    EXPECT_EQ(song_note_period(&song, 48, 127), 1616);
}

TEST(ChannelTable, ResetLinksEachChannelToItsVoice) {
    // Stale values go in first, so the zero checks below prove that the reset clears entries and
    // not just that they started empty.
    channel_table[5].volume = 40;
    channel_table[31].period = 7;
    channel_table_reset();
    for (int32_t i = 0; i < channel_table_size; i++) {
        EXPECT_EQ(channel_table[i].voice, &voice_table[i]);
        EXPECT_EQ(channel_table[i].volume, 0);
        EXPECT_EQ(channel_table[i].period, 0);
    }
}

TEST(ChannelReset, ResetsTheNoteState) {
    Sample sample{};
    sample.volume = 48;
    sample.panning = 200;
    Channel channel{};
    // Every field starts away from its reset value, otherwise a field the reset forgot would still
    // pass.
    channel.key_off = 1;
    channel.fadeout_volume = 100;
    channel.volume_envelope.point = 3;
    channel.volume_envelope.tick = 30;
    channel.volume_envelope.done = 1;
    channel.volume_envelope.value_fixed = 12345;
    channel.panning_envelope.step = 99;
    channel.auto_vibrato_position = 50;
    channel.auto_vibrato_sweep_position = 3;
    channel.tremor_counter = 2;
    channel.vibrato_position = 9;
    channel.tremolo_position = -9;
    channel_reset(&channel, &sample);
    EXPECT_EQ(channel.volume, 48);
    EXPECT_EQ(channel.panning, 200);
    EXPECT_EQ(channel.key_off, 0);
    EXPECT_EQ(channel.fadeout_volume, 65536);
    // 64 and 32 are the neutral envelope values, full volume and centre panning, which hold when
    // no envelope is walked.
    EXPECT_EQ(channel.volume_envelope.value, 64);
    EXPECT_EQ(channel.panning_envelope.value, 32);
    EXPECT_EQ(channel.volume_envelope.point, 0);
    EXPECT_EQ(channel.volume_envelope.tick, 0);
    EXPECT_EQ(channel.volume_envelope.done, 0);
    EXPECT_EQ(channel.volume_envelope.value_fixed, 12345);  // rebuilt by the walk
    EXPECT_EQ(channel.panning_envelope.step, 0);
    EXPECT_EQ(channel.auto_vibrato_position, 0);
    EXPECT_EQ(channel.auto_vibrato_sweep_position, 0);
    EXPECT_EQ(channel.tremor_counter, 0);
    EXPECT_EQ(channel.vibrato_position, 0);
    EXPECT_EQ(channel.tremolo_position, 0);
    // The reset requests neither a trigger nor a frequency update; starting a note needs those
    // flags from elsewhere.
    EXPECT_EQ(channel.update_flags, UPDATE_VOLUME | UPDATE_PANNING);

    // Waveform nibbles of 4 or more keep the phases.
    struct Case {
        // The low nibble governs vibrato and the high nibble tremolo: 0x04 keeps the vibrato phase
        // 9 but clears tremolo, 0x70 does the reverse.
        uint8_t wave_control;
        int8_t vibrato, tremolo;
    } cases[] = {{0x44, 9, -9}, {0x04, 9, 0}, {0x70, 0, -9}, {0x33, 0, 0}};
    for (const Case& c : cases) {
        channel.wave_control = c.wave_control;
        // Both phases are set again for each case because the previous reset may have cleared
        // them.
        channel.vibrato_position = 9;
        channel.tremolo_position = -9;
        channel_reset(&channel, &sample);
        EXPECT_EQ(channel.vibrato_position, c.vibrato) << int(c.wave_control);
        EXPECT_EQ(channel.tremolo_position, c.tremolo) << int(c.wave_control);
    }

    // The empty sample gives volume 0 and panning 0.
    channel_reset(&channel, &empty_sample);
    EXPECT_EQ(channel.volume, 0);
    EXPECT_EQ(channel.panning, 0);
}

TEST(VolumeColumn, RowTickActions) {
    struct Case {
        uint8_t byte;
        int32_t volume, panning;  // before
        // Volume is limited to 0..64, so 10 - 15 gives 0 and 60 + 15 gives 64. Set panning is the
        // low nibble times 16, so 0xCF gives 240.
        int32_t new_volume, new_panning;
        uint8_t flags;
    } cases[] = {
        {0x10, 30, 128, 0, 128, UPDATE_VOLUME},
        {0x50, 30, 128, 64, 128, UPDATE_VOLUME},
        {0x51, 30, 128, 30, 128, 0},
        {0x0F, 30, 128, 30, 128, 0},
        {0x6F, 10, 128, 0, 128, UPDATE_VOLUME},
        {0x63, 10, 128, 7, 128, UPDATE_VOLUME},
        {0x7F, 60, 128, 64, 128, UPDATE_VOLUME},
        {0x8F, 10, 128, 0, 128, UPDATE_VOLUME},   // fine slides act like 6x and 7x here
        {0x92, 10, 128, 12, 128, UPDATE_VOLUME},
        {0x7F, 80, 128, 64, 128, UPDATE_VOLUME},  // a Cxx volume comes down to 64
        {0xC0, 30, 128, 30, 0, UPDATE_PANNING},
        {0xCF, 30, 128, 30, 240, UPDATE_PANNING},
        {0xD5, 30, 2, 30, -3, UPDATE_PANNING},    // not clamped
        {0xEF, 30, 250, 30, 265, UPDATE_PANNING},
        {0xA5, 30, 128, 30, 128, 0},
        {0xB5, 30, 128, 30, 128, 0},
    };
    for (const Case& c : cases) {
        // A fresh channel per case starts with no flags, so the comparison also catches an update
        // requested needlessly, as for 0x51 or the vibrato bytes.
        Channel channel{};
        channel.volume = c.volume;
        channel.panning = c.panning;
        volume_column(&channel, c.byte);
        EXPECT_EQ(channel.volume, c.new_volume) << std::hex << int(c.byte);
        EXPECT_EQ(channel.panning, c.new_panning) << std::hex << int(c.byte);
        EXPECT_EQ(channel.update_flags, c.flags) << std::hex << int(c.byte);
    }
    // Ax stores only the speed and Bx only the depth, so two calls on one channel leave both set.
    Channel channel{};
    volume_column(&channel, 0xA7);
    volume_column(&channel, 0xB3);
    EXPECT_EQ(channel.vibrato_speed, 7);
    EXPECT_EQ(channel.vibrato_depth, 3);
}

TEST(VolumeColumn, TonePortamentoSetsTheTargetAndStopsTheTrigger) {
    Channel channel{};
    channel.porta_speed = 12;
    // The target is copied from note_period, so that must hold the new note's period before the
    // volume column runs.
    channel.note_period = 4000;
    channel.update_flags = UPDATE_TRIGGER | UPDATE_FREQUENCY;
    volume_column(&channel, 0xF0);
    EXPECT_EQ(channel.porta_speed, 12);  // x = 0 keeps the speed
    EXPECT_EQ(channel.porta_target, 4000);
    // Only the trigger bit is removed: the sounding sample plays on while the other requested
    // updates stay.
    EXPECT_EQ(channel.update_flags, UPDATE_FREQUENCY);
    volume_column(&channel, 0xF3);
    // A nonzero x sets the speed to x * 16, here 3 * 16 = 48.
    EXPECT_EQ(channel.porta_speed, 48);
}

}  // namespace
