// What every loaded song must satisfy, whatever file it came from, so that
// playback can index every table without checks of its own; and a short
// render under the same calls the player makes. Shared by the hostile-module
// table and the fuzz corpus regression.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "render/render.h"
#include "song/song.h"

// Checks the loaded song against the limits the loader establishes, and that
// the load cost no more memory than the file can justify: sample frames need
// at least one file byte each, and cells are bounded by the song-wide budget.
inline void expect_song_invariants(const Song& song, size_t file_size) {
    EXPECT_GE(song.channel_count, 1);
    EXPECT_LE(song.channel_count, 32);
    EXPECT_GE(song.song_length, 1);
    EXPECT_LE(song.song_length, 256);
    EXPECT_GE(song.restart_position, 0);
    EXPECT_LT(song.restart_position, song.song_length);
    EXPECT_NE(song.tick_handler, nullptr);
    ASSERT_NE(song.patterns, nullptr);
    for (int32_t i = 0; i < song.song_length; i++) EXPECT_LT(song.order_table[i], song.pattern_slots);

    int64_t cells = 0;
    for (int32_t p = 0; p < song.pattern_slots; p++) {
        const Pattern& pattern = song.patterns[p];
        EXPECT_GE(pattern.rows, 0);
        EXPECT_LE(pattern.rows, 65535);
        int64_t count = static_cast<int64_t>(pattern.rows) * song.channel_count;
        EXPECT_EQ(pattern.cells != nullptr, count > 0) << "pattern " << p;
        cells += count;
    }
    EXPECT_LE(cells, max_song_cells);

    EXPECT_GE(song.instrument_count, 0);
    EXPECT_LE(song.instrument_count, 128);
    EXPECT_EQ(song.instruments != nullptr, song.instrument_count > 0);
    uint64_t sample_frames = 0;
    for (int32_t i = 0; i < song.instrument_count; i++) {
        const Instrument& instrument = song.instruments[i];
        EXPECT_GE(instrument.sample_count, 0);
        EXPECT_LE(instrument.sample_count, 16);
        EXPECT_LE(instrument.volume_point_count, 12);
        EXPECT_LE(instrument.panning_point_count, 12);
        if (instrument.volume_envelope_flags & ENVELOPE_SUSTAIN) {
            EXPECT_LT(instrument.volume_sustain_point, instrument.volume_point_count);
        }
        if (instrument.volume_envelope_flags & ENVELOPE_LOOP) {
            EXPECT_LT(instrument.volume_loop_start, instrument.volume_point_count);
            EXPECT_LT(instrument.volume_loop_end, instrument.volume_point_count);
        }
        if (instrument.panning_envelope_flags & ENVELOPE_SUSTAIN) {
            EXPECT_LT(instrument.panning_sustain_point, instrument.panning_point_count);
        }
        if (instrument.panning_envelope_flags & ENVELOPE_LOOP) {
            EXPECT_LT(instrument.panning_loop_start, instrument.panning_point_count);
            EXPECT_LT(instrument.panning_loop_end, instrument.panning_point_count);
        }
        for (int32_t j = 0; j < 16; j++) {
            const Sample* sample = instrument.samples[j];
            ASSERT_NE(sample, nullptr) << "instrument " << i << " slot " << j;
            if (j >= instrument.sample_count) {
                EXPECT_EQ(sample, &empty_sample);
                continue;
            }
            EXPECT_EQ(sample->data != nullptr, sample->length > 0);
            EXPECT_EQ(sample->loop_length > 0, sample->length > 0);
            EXPECT_LE(static_cast<uint64_t>(sample->loop_start) + sample->loop_length, sample->length);
            EXPECT_TRUE(sample->loop_mode == LOOP_NONE || sample->loop_mode == LOOP_FORWARD ||
                        sample->loop_mode == LOOP_PING_PONG);
            EXPECT_EQ(sample->bits, 16);
            sample_frames += sample->length;
        }
    }
    EXPECT_LE(sample_frames, file_size);
}

// Starts rendering as the player does and renders `blocks` blocks of 20 ms.
// Returns the 16-bit output of all of them, in order.
inline std::vector<int16_t> render_blocks(Song* song, int32_t blocks) {
    std::vector<int16_t> output;
    if (!render_start(song, RING_PLAYER)) {
        ADD_FAILURE() << "render_start failed";
        return output;
    }
    for (int32_t b = 0; b < blocks; b++) {
        int32_t block = write_block.load();
        render_block();
        const int16_t* pcm = pcm_buffer + static_cast<size_t>(block) * block_frames * 2;
        output.insert(output.end(), pcm, pcm + static_cast<size_t>(block_frames) * 2);
    }
    render_release();
    return output;
}

inline bool any_sound(const std::vector<int16_t>& pcm) {
    for (int16_t s : pcm)
        if (s != 0) return true;
    return false;
}
