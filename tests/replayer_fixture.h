// Helpers for the replayer tests: build a module, load it, start playback
// state as the player does, and step it tick by tick.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "render/render.h"
#include "replayer/replayer_internal.h"
#include "test_support.h"

// A module builder: channels, one pattern per entry, one instrument playing a
// 1000-frame sample unless the test sets others.
struct Fixture {
    XmModule module;
    explicit Fixture(int32_t channels = 4, int32_t rows = 64, int32_t patterns = 1) {
        module.channels = channels;
        module.orders.clear();
        for (int32_t p = 0; p < patterns; p++) {
            module.patterns.push_back(xm_pattern(rows, channels));
            module.orders.push_back(static_cast<uint8_t>(p));
        }
        module.instruments.push_back(xm_instrument(ramp_sample()));
    }
    XmCell& cell(int32_t row, int32_t channel, int32_t pattern = 0) {
        return xm_cell(module.patterns[pattern], module.channels, row, channel);
    }
    // Note, instrument, volume byte, effect and parameter in one call.
    void set(int32_t row, int32_t channel, uint8_t note, uint8_t instrument, uint8_t volume = 0,
             uint8_t effect = 0, uint8_t param = 0, int32_t pattern = 0) {
        cell(row, channel, pattern) = XmCell{note, instrument, volume, effect, param};
    }
    XmInstrument& instrument(int32_t i = 0) { return module.instruments[i]; }
};

// A loaded song at play start.
inline SongPtr start(const XmModule& module) {
    SongPtr song(load_module(module));
    EXPECT_TRUE(song) << "fixture refused by the loader";
    if (song) {
        EXPECT_TRUE(render_start(song.get(), RING_PLAYER));
    }
    return song;
}

inline void step(Song* song, int32_t ticks = 1) {
    for (int32_t i = 0; i < ticks; i++) song_tick(song);
}
