// Row processing, driven through song_tick on small modules: latching, the
// sample choice, tone-portamento rows, sample offsets, note delay, key-off,
// and the row-tick effects that act on channel and song.
#include "replayer_fixture.h"
#include "song_invariants.h"

namespace {

constexpr uint8_t C4 = 49;  // 0-based note 48: linear period 4608
constexpr uint8_t C5 = 61;  // linear period 3840

Sample* first_sample(Song* song, int32_t instrument = 0) { return song->instruments[instrument].samples[0]; }

TEST(RowUpdate, NoteStartsTheMappedSample) {
    Fixture f(2, 8);
    f.set(0, 0, C4, 1);
    f.set(0, 1, C5, 0, 0x30);  // no instrument number: instrument 1, as the channel starts zeroed
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get());
    for (int32_t i = 0; i < 2; i++) {
        EXPECT_EQ(channel_table[i].voice, &voice_table[i]);
        EXPECT_EQ(voice_table[i].sample, first_sample(song.get()));
    }
    EXPECT_EQ(channel_table[0].period, 4608);
    EXPECT_EQ(channel_table[0].volume, 64);
    EXPECT_EQ(channel_table[0].panning, 128);
    EXPECT_EQ(channel_table[1].period, 3840);
    EXPECT_EQ(channel_table[1].volume, 32);  // volume column; no reset without instrument
    EXPECT_EQ(voice_table[0].mix_volume, 127);
    EXPECT_EQ(voice_table[0].step_fraction, 814485521u);
}

TEST(RowUpdate, MissingInstrumentOrSlotPlaysTheEmptySample) {
    Fixture f(2, 8);
    f.instrument().sample_map[48] = 16;
    f.set(0, 0, C4, 5);  // beyond the song's one instrument
    f.set(0, 1, C4, 1);  // slot 16
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get());
    for (int32_t i = 0; i < 2; i++) {
        EXPECT_EQ(voice_table[i].sample, &empty_sample) << i;
        EXPECT_EQ(channel_table[i].volume, 0);
        EXPECT_EQ(channel_table[i].panning, 0);
        EXPECT_EQ(voice_table[i].mix_volume, 0);
    }
}

TEST(RowUpdate, RelativeNoteWrapsTheRealNote) {
    Fixture f(1, 8);
    f.instrument().samples[0].relative_note = -12;
    f.set(0, 0, 1, 1);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get());
    EXPECT_EQ(channel_table[0].real_note, 244);
    EXPECT_EQ(channel_table[0].note_period, 7680 - 64 * 244);
}

TEST(RowUpdate, TonePortamentoRowResetsButDoesNotRestart) {
    Fixture f(1, 8);
    f.module.instruments.push_back(xm_instrument(ramp_sample(500)));
    f.instrument(1).samples[0].volume = 20;
    f.set(0, 0, C4, 1, 0x30);
    f.set(1, 0, C5, 2, 0, XM_FILE_EFFECT_TONE_PORTA, 0x10);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get(), 6);
    step(song.get());
    Channel& channel = channel_table[0];
    EXPECT_EQ(channel.instrument, 0);  // not latched on a tone-portamento row
    EXPECT_EQ(channel.period, 4608);
    EXPECT_EQ(channel.porta_target, 3840);
    EXPECT_EQ(channel.porta_speed, 0x10);
    EXPECT_EQ(channel.volume, 64);  // reset from the previous note's sample
    EXPECT_EQ(channel.voice, &voice_table[0]);
    EXPECT_EQ(voice_table[32].sample, nullptr);  // no new note
    step(song.get());
    EXPECT_EQ(channel.period, 4608 - 64);
}

TEST(RowUpdate, VolumeColumnPortamentoLatchesTheNoteWithoutRestart) {
    Fixture f(1, 8);
    f.set(0, 0, C4, 1);
    f.set(1, 0, C5, 1, 0xF5, XM_FILE_EFFECT_VOLUME_SLIDE, 0);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get(), 7);
    EXPECT_EQ(channel_table[0].period, 3840);  // jumps at once
    EXPECT_EQ(channel_table[0].porta_target, 3840);
    EXPECT_EQ(channel_table[0].voice, &voice_table[0]);
    EXPECT_EQ(voice_table[32].sample, nullptr);
    step(song.get());
    EXPECT_EQ(channel_table[0].period, 3840);
}

TEST(RowUpdate, SampleOffsetPastTheLoopEndRestartsTheCurrentSample) {
    Fixture f(1, 8);
    f.module.instruments.push_back(xm_instrument(ramp_sample(1000)));
    f.set(0, 0, C4, 1);
    f.set(1, 0, C5, 2, 0, XM_FILE_EFFECT_SAMPLE_OFFSET, 0x04);  // 1024 frames, past the 1000
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get(), 6);
    voice_table[0].position = 300;
    step(song.get());
    EXPECT_EQ(channel_table[0].update_flags & (UPDATE_TRIGGER | UPDATE_RESTART), UPDATE_RESTART);
    EXPECT_EQ(channel_table[0].voice, &voice_table[0]);
    EXPECT_EQ(voice_table[0].sample, first_sample(song.get(), 0));  // the old sample plays again
    EXPECT_EQ(voice_table[0].position, 0u);
    EXPECT_EQ(voice_table[0].step_fraction, static_cast<uint32_t>((uint64_t(16726) << 32) / 44100));
}

TEST(RowUpdate, SampleOffsetWithoutNoteWaitsForTheNextNote) {
    Fixture f(1, 8);
    f.set(0, 0, 0, 0, 0, XM_FILE_EFFECT_SAMPLE_OFFSET, 0x03);
    f.set(1, 0, C4, 1);
    f.set(2, 0, C4, 1, 0, XM_FILE_EFFECT_SAMPLE_OFFSET, 0);  // 00 reuses the memory
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get());
    EXPECT_EQ(voice_table[0].start_offset, 768u);
    EXPECT_EQ(voice_table[0].sample, nullptr);
    step(song.get(), 6);
    EXPECT_EQ(voice_table[0].position, 768u);
    EXPECT_EQ(voice_table[0].start_offset, 0u);
    step(song.get(), 6);
    EXPECT_EQ(channel_table[0].voice, &voice_table[32]);
    EXPECT_EQ(voice_table[32].position, 768u);
}

// The note of an EDy row starts on tick y; with y = 0 or y past the row's
// ticks it never starts.
TEST(RowUpdate, NoteDelay) {
    struct Case {
        uint8_t param;
        int32_t start_tick;  // -1: never
    } cases[] = {{0xD3, 3}, {0xD1, 1}, {0xD0, -1}, {0xD6, -1}, {0xDF, -1}};
    for (const Case& c : cases) {
        Fixture f(1, 8);
        f.set(0, 0, C4, 1, 0x20, XM_FILE_EFFECT_EXTENDED, c.param);
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        int32_t started = -1;
        for (int32_t tick = 0; tick < 6; tick++) {
            step(song.get());
            if (started < 0 && voice_table[0].sample) started = tick;
        }
        EXPECT_EQ(started, c.start_tick) << std::hex << int(c.param);
        if (started >= 0) {
            EXPECT_EQ(channel_table[0].volume, 16);  // the volume column applies on the start tick
            EXPECT_EQ(voice_table[0].mix_volume, 31);
        }
    }
}

TEST(RowUpdate, NoteDelayKeepsTheOldNoteUntilItStarts) {
    Fixture f(1, 8);
    f.set(0, 0, C4, 1, 0x30);
    f.set(1, 0, C5, 1, 0, XM_FILE_EFFECT_EXTENDED, 0xD2);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get(), 6);
    Voice before = voice_table[0];
    step(song.get(), 2);  // row tick and tick 1
    EXPECT_EQ(channel_table[0].period, 4608);
    EXPECT_EQ(channel_table[0].volume, 32);
    EXPECT_EQ(voice_table[0].mix_volume, before.mix_volume);
    EXPECT_EQ(voice_table[0].step_fraction, before.step_fraction);
    EXPECT_EQ(channel_table[0].voice, &voice_table[0]);
    step(song.get());  // tick 2: the delayed note, fresh from its instrument
    EXPECT_EQ(channel_table[0].voice, &voice_table[32]);
    EXPECT_EQ(channel_table[0].period, 3840);
    EXPECT_EQ(channel_table[0].volume, 64);
}

TEST(RowUpdate, TremoloOffsetCarriesIntoTheVolume) {
    Fixture f(1, 8);
    f.set(0, 0, C4, 1, 0x30, XM_FILE_EFFECT_TREMOLO, 0x48);
    f.set(1, 0, 0, 0, 0, XM_FILE_EFFECT_VOLUME_SLIDE, 0);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get(), 6);
    int32_t last = channel_table[0].volume_delta;
    ASSERT_NE(last, 0);
    step(song.get());
    EXPECT_EQ(channel_table[0].volume, 32 + last);
    EXPECT_EQ(channel_table[0].volume_delta, 0);
}

TEST(RowUpdate, SetVolumeAndGlobalVolume) {
    Fixture f(2, 8);
    f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_SET_VOLUME, 0x50);
    f.set(0, 1, C4, 1, 0, XM_FILE_EFFECT_SET_GLOBAL_VOLUME, 0x50);
    f.set(1, 1, 0, 0, 0, XM_FILE_EFFECT_SET_GLOBAL_VOLUME, 0x20);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get());
    EXPECT_EQ(channel_table[0].volume, 80);
    EXPECT_EQ(voice_table[0].mix_volume, 159);
    EXPECT_EQ(song->global_volume, 64);
    step(song.get(), 6);
    EXPECT_EQ(song->global_volume, 32);
    // Channel 0 comes first on the row: it still used the old global volume.
    EXPECT_EQ(voice_table[0].mix_volume, 159);
    EXPECT_EQ(voice_table[1].mix_volume, 63);
}

TEST(RowUpdate, FinetuneIsSharedThroughTheSample) {
    Fixture f(2, 8);
    f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_EXTENDED, 0x5F);
    f.set(0, 1, C4, 1);
    f.set(1, 0, C4, 1);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get());
    EXPECT_EQ(first_sample(song.get())->finetune, 15);
    EXPECT_EQ(channel_table[0].note_period, 4608);  // computed before the effect
    EXPECT_EQ(channel_table[1].note_period, 4601);  // a later channel sees it
    step(song.get(), 6);
    EXPECT_EQ(channel_table[0].note_period, 4601);
}

// Channel 0 plays a real sample; row 2 gives it C5, which maps to no sample,
// with a 9xx offset: the empty sample has no frames, so the voice restarts its
// real sample at the pitch computed from the empty sample's finetune.
Fixture restart_from_the_empty_sample() {
    Fixture f(2, 8);
    f.instrument().sample_map[60] = 16;
    f.set(0, 0, C4, 1);
    f.set(2, 0, C5, 0, 0, XM_FILE_EFFECT_SAMPLE_OFFSET, 0x01);
    return f;
}

TEST(RowUpdate, FinetuneIsWrittenToTheEmptySampleToo) {
    Fixture f = restart_from_the_empty_sample();
    f.set(1, 1, 0, 9, 0, XM_FILE_EFFECT_EXTENDED, 0x5F);  // instrument 9 does not exist: the empty sample
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get(), 12);
    EXPECT_EQ(empty_sample.finetune, 15);
    step(song.get());  // row 2
    EXPECT_EQ(channel_table[0].note_period, 3840 - 7);
    EXPECT_EQ(channel_table[0].period, 3840 - 7);
    EXPECT_EQ(channel_table[0].voice->sample, first_sample(song.get()));  // restarted, not replaced
}

TEST(RowUpdate, PlayStartClearsWhatASongWroteIntoTheEmptySample) {
    // The same song rendered alone, and again after another song has written
    // a finetune into the empty sample, sounds the same.
    Fixture plain = restart_from_the_empty_sample();
    Fixture writer(1, 8);
    writer.set(0, 0, C4, 9, 0, XM_FILE_EFFECT_EXTENDED, 0x5F);

    SongPtr song(load_module(plain.module));
    ASSERT_TRUE(song);
    const std::vector<int16_t> alone = render_blocks(song.get(), 40);

    SongPtr other(load_module(writer.module));
    ASSERT_TRUE(other);
    render_blocks(other.get(), 2);
    ASSERT_EQ(empty_sample.finetune, 15);

    EXPECT_TRUE(render_blocks(song.get(), 40) == alone);
    EXPECT_EQ(empty_sample.finetune, 0);
}

TEST(RowUpdate, KeyOffRules) {
    Fixture f(3, 8);
    f.instrument().fadeout = 1000;
    f.module.instruments.push_back(f.instrument());
    f.instrument(1).volume_envelope.points = {{0, 64}, {100, 64}};
    f.instrument(1).volume_envelope.flags = 1;
    f.set(0, 0, C4, 1);
    f.set(0, 1, C4, 2);
    f.set(0, 2, C4, 1, 0, XM_FILE_EFFECT_KEY_OFF, 0x05);
    f.set(1, 0, XM_FILE_NOTE_KEY_OFF, 0);
    f.set(1, 1, XM_FILE_NOTE_KEY_OFF, 0);
    f.set(2, 0, C4, 0);  // no instrument number: still released
    f.set(3, 0, C4, 1);  // an instrument number restores the note
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get());
    EXPECT_EQ(channel_table[2].key_off, 1);  // K05 acts on the row tick
    EXPECT_EQ(voice_table[2].mix_volume, 0);
    step(song.get(), 6);
    // Without a volume envelope the key-off silences at once; with one, the
    // note fades.
    EXPECT_EQ(channel_table[0].volume_envelope.value, 0);
    EXPECT_EQ(voice_table[0].mix_volume, 0);
    EXPECT_EQ(channel_table[1].volume_envelope.value, 64);
    EXPECT_EQ(channel_table[1].fadeout_volume, 65536 - 2000);
    EXPECT_GT(voice_table[1].mix_volume, 0);
    step(song.get(), 6);
    EXPECT_EQ(channel_table[0].key_off, 1);
    EXPECT_EQ(voice_table[channel_table[0].voice->index].mix_volume, 0);
    step(song.get(), 6);
    EXPECT_EQ(channel_table[0].key_off, 0);
    EXPECT_EQ(channel_table[0].voice->mix_volume, 127);
}

TEST(RowUpdate, FinePortamentoActsOnceOnTheRowTick) {
    Fixture f(1, 8);
    f.set(0, 0, C4, 1);
    f.set(1, 0, 0, 0, 0, XM_FILE_EFFECT_EXTENDED, 0x1F);
    f.set(2, 0, 0, 0, 0, XM_FILE_EFFECT_EXTENDED, 0x10);  // memory
    f.set(3, 0, 0, 0, 0, XM_FILE_EFFECT_EXTRA_FINE_PORTA, 0x25);
    f.set(4, 0, 0, 0, 0, XM_FILE_EFFECT_EXTENDED, 0x23);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get(), 7);
    EXPECT_EQ(channel_table[0].period, 4548);
    step(song.get(), 5);
    EXPECT_EQ(channel_table[0].period, 4548);
    step(song.get(), 6);
    EXPECT_EQ(channel_table[0].period, 4488);
    step(song.get(), 6);
    EXPECT_EQ(channel_table[0].period, 4493);
    step(song.get(), 6);
    EXPECT_EQ(channel_table[0].period, 4505);
}

TEST(RowUpdate, PanningEffects) {
    Fixture f(1, 8);
    f.set(0, 0, C4, 1, 0, XM_FILE_EFFECT_SET_PANNING, 0x20);
    f.set(1, 0, 0, 0, 0, XM_FILE_EFFECT_EXTENDED, 0x8F);
    SongPtr song = start(f.module);
    ASSERT_TRUE(song);
    step(song.get());
    EXPECT_EQ(voice_table[0].panning, 0x20);
    step(song.get(), 6);
    EXPECT_EQ(voice_table[0].panning, 240);
    EXPECT_EQ(voice_table[0].target_left, 127 * 15 / 255);
}

// Notes 98..254 (only a damaged file holds them) are no note: nothing is
// latched or started, and the sample map is never read past its end.
TEST(RowUpdateLimits, NotesPastTheKeyboardAreIgnored) {
    for (uint8_t note : {98, 150, 254}) {
        Fixture f(1, 8);
        f.set(0, 0, note, 1);
        f.set(1, 0, note, 0);
        SongPtr song = start(f.module);
        ASSERT_TRUE(song);
        ASSERT_EQ(song->patterns[0].cells[0].note, note);
        step(song.get(), 7);
        EXPECT_EQ(channel_table[0].note, 0);
        EXPECT_EQ(voice_table[0].sample, nullptr);
        EXPECT_EQ(channel_table[0].update_flags & UPDATE_TRIGGER, 0);
        // The instrument number still resets the channel from instrument 1.
        EXPECT_EQ(channel_table[0].volume, 64);
    }
}

}  // namespace
