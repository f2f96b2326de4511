// Long runs: the shared songs stepped for half an hour of song time each, and
// modules of random cells that reach every effect with every parameter. The
// run checks the invariants the mixer relies on after every tick; run under
// the sanitizers it also shows that no tick reads or writes out of bounds.
#include <random>

#include "replayer_fixture.h"

namespace {

// What must hold after every tick for the channels of a song.
void check_invariants(const Song* song, int64_t tick) {
    int32_t channels = song->channel_count < 32 ? song->channel_count : 32;
    for (int32_t i = 0; i < channels; i++) {
        const Channel& channel = channel_table[i];
        ASSERT_TRUE(channel.voice == &voice_table[i] || channel.voice == &voice_table[i + 32])
            << "channel " << i << " tick " << tick;
        const Voice& voice = *channel.voice;
        ASSERT_GE(voice.panning, 0);
        ASSERT_LE(voice.panning, 255);
        ASSERT_TRUE(voice.step > 0 || voice.step_fraction > 0) << "tick " << tick;
        ASSERT_GE(channel.volume_envelope_value, 0);
        ASSERT_LE(channel.volume_envelope_value, 64);
        ASSERT_GE(channel.fadeout_volume, 0);
        ASSERT_LE(channel.fadeout_volume, 65536);
    }
    for (int32_t v = 0; v < voice_count; v++) {
        const Voice& voice = voice_table[v];
        ASSERT_EQ(voice.index, v);
        ASSERT_GE(voice.left_volume, 0);
        ASSERT_GE(voice.right_volume, 0);
    }
    ASSERT_GE(song->global_volume, 0);
    ASSERT_LE(song->global_volume, 64);
    ASSERT_GT(song->samples_per_tick, 0);
}

// Steps a song for the given frames of song time, mixing the first
// mixed_frames of them between ticks as the renderer does (the mixer ends
// voices, which the partner switch then finds idle).
void play(Song* song, int64_t frames, int64_t mixed_frames) {
    std::vector<float> buffer(2 * 8192);
    int64_t done = 0;
    int64_t tick = 0;
    while (done < frames) {
        song_tick(song);
        check_invariants(song, tick);
        if (::testing::Test::HasFatalFailure()) return;
        int32_t run = song->samples_per_tick;
        if (done < mixed_frames) {
            for (int32_t left = run; left > 0;) {
                int32_t part = left < 8192 ? left : 8192;
                mix_voices(buffer.data(), part);
                left -= part;
            }
        }
        done += run;
        tick++;
    }
}

TEST(ReplayerSoak, SharedSongsPlayHalfAnHour) {
    std::vector<std::string> paths = shared_song_paths();
    if (paths.empty()) GTEST_SKIP() << "no shared songs";
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::vector<uint8_t> bytes = read_file(path);
        SongPtr song(load_song_bytes(bytes));
        ASSERT_TRUE(song);
        ASSERT_TRUE(render_start(song.get(), RING_PLAYER));
        play(song.get(), int64_t(30) * 60 * mix_rate, int64_t(30) * 60 * mix_rate);
        if (HasFatalFailure()) return;
    }
}

// Modules whose cells are random bytes: every effect with every parameter,
// notes past 96, instrument numbers past the song's, volume bytes of every
// kind, with envelopes that sustain and loop and samples that loop both ways.
XmModule random_module(uint32_t seed, bool linear) {
    std::mt19937 random(seed);
    XmModule module;
    module.channels = 8;
    module.flags = linear ? 1 : 0;
    module.speed = 1 + static_cast<int32_t>(random() % 8);
    module.orders.clear();
    for (int32_t p = 0; p < 4; p++) {
        XmPattern pattern = xm_pattern(p == 3 ? 3 : 32, module.channels);
        for (int32_t row = 0; row < pattern.rows; row++) {
            for (int32_t channel = 0; channel < module.channels; channel++) {
                XmCell& cell = xm_cell(pattern, module.channels, row, channel);
                uint32_t r = random();
                cell.note = (r & 3) == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(random() % 98);
                cell.instrument = (r & 12) == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(random() % 4);
                cell.volume = static_cast<uint8_t>(random());
                cell.effect = static_cast<uint8_t>(random() % 38);
                cell.param = static_cast<uint8_t>(random());
                // Fewer tempo changes, so the run covers more ticks per row.
                if (cell.effect == EFFECT_SPEED_TEMPO && (r & 16)) cell.effect = EFFECT_VOLUME_SLIDE;
            }
        }
        module.patterns.push_back(pattern);
        module.orders.push_back(static_cast<uint8_t>(p));
    }
    module.orders.push_back(1);
    for (int32_t i = 0; i < 3; i++) {
        XmSample sample = ramp_sample(64 + static_cast<uint32_t>(random() % 3000));
        sample.loop_type = static_cast<uint8_t>(i);
        sample.loop_start = static_cast<uint32_t>(sample.frames.size() / 3);
        sample.loop_length = static_cast<uint32_t>(sample.frames.size() / 3);
        sample.relative_note = static_cast<int8_t>(random());
        sample.finetune = static_cast<int8_t>(random());
        XmInstrument instrument = xm_instrument(sample);
        for (uint8_t& slot : instrument.sample_map) slot = static_cast<uint8_t>(random() % 20);
        instrument.volume_envelope.points = {{0, 64}, {5, 20}, {5, 40}, {30, 64}, {60, 0}};
        instrument.volume_envelope.flags = static_cast<uint8_t>(1 | (random() & 6));
        instrument.volume_envelope.sustain_point = static_cast<uint8_t>(random() % 5);
        instrument.volume_envelope.loop_start = 1;
        instrument.volume_envelope.loop_end = 3;
        instrument.panning_envelope.points = {{0, 0}, {10, 64}, {20, 32}};
        instrument.panning_envelope.flags = static_cast<uint8_t>(1 | (random() & 6));
        instrument.panning_envelope.loop_start = 0;
        instrument.panning_envelope.loop_end = 2;
        instrument.vibrato_type = static_cast<uint8_t>(random() % 6);
        instrument.vibrato_sweep = static_cast<uint8_t>(random());
        instrument.vibrato_depth = static_cast<uint8_t>(random() % 16);
        instrument.vibrato_rate = static_cast<uint8_t>(random());
        instrument.fadeout = static_cast<uint16_t>(random() % 4096);
        module.instruments.push_back(instrument);
    }
    return module;
}

TEST(ReplayerSoak, RandomCellsNeverBreakTheInvariants) {
    for (uint32_t seed = 1; seed <= 24; seed++) {
        SCOPED_TRACE(seed);
        SongPtr song = start(random_module(seed, seed % 2 == 0));
        ASSERT_TRUE(song);
        play(song.get(), int64_t(5) * 60 * mix_rate, int64_t(5) * 60 * mix_rate);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
