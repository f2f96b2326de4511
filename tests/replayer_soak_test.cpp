// Long runs: the shared songs stepped for half an hour of song time each, and
// modules of random cells that reach every effect with every parameter. The
// run checks the invariants the mixer relies on after every tick; run under
// the sanitizers it also shows that no tick reads or writes out of bounds.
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
        ASSERT_GE(channel.volume_envelope.value, 0);
        ASSERT_LE(channel.volume_envelope.value, 64);
        ASSERT_GE(channel.fadeout_volume, 0);
        ASSERT_LE(channel.fadeout_volume, 65536);
    }
    for (int32_t v = 0; v < voice_count; v++) {
        const Voice& voice = voice_table[v];
        ASSERT_EQ(voice.index, v);
        ASSERT_GE(voice.target_left, 0);
        ASSERT_GE(voice.target_right, 0);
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

void play_half_an_hour(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::vector<uint8_t> bytes = read_file(path);
        SongPtr song(load_song_bytes(bytes));
        ASSERT_TRUE(song);
        ASSERT_TRUE(render_start(song.get(), RING_PLAYER));
        play(song.get(), int64_t(30) * 60 * mix_rate, int64_t(30) * 60 * mix_rate);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(ReplayerSoak, DemoSongPlaysHalfAnHour) { play_half_an_hour({demo_song_path()}); }

TEST(ReplayerSoak, SharedSongsPlayHalfAnHour) {
    std::vector<std::string> paths = shared_song_paths();
    if (paths.empty()) GTEST_SKIP() << shared_songs_missing();
    play_half_an_hour(paths);
}

TEST(ReplayerSoak, RandomCellsNeverBreakTheInvariants) {
    for (uint32_t seed = 1; seed <= 24; seed++) {
        SCOPED_TRACE(seed);
        SongPtr song = start(random_cells_module(seed, seed % 2 == 0));
        ASSERT_TRUE(song);
        play(song.get(), int64_t(5) * 60 * mix_rate, int64_t(5) * 60 * mix_rate);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
