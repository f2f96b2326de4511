// The pattern builder: the song's channel layout, the parts of a section
// (drums, bass, arpeggio, pads, melody) and the cells they become.
//
// The music is written on a grid of 16 steps (16th notes) to the bar, but a
// row is an 8th note: speed 12 at 125 BPM. An event on an odd step goes into
// the row before it with a note delay of 6 ticks (ED6); a 16th-note roll is a
// retrigger. This halves the rows the file must store.
#pragma once

#include <cstdint>

#include "tools/lib/xm_writer.h"

// The hats share the drum channel: they fall on the off-beat rows, where the
// kick and snare rarely play, and a hat may cut a drum short only after its
// sound has mostly died away.
constexpr int32_t channels = 6;
enum : int32_t { DRUMS = 0, BASS_CH, LEAD_CH, CHIP_CH, PAD_A, PAD_B };
constexpr int32_t rows = 32;
constexpr int32_t speed = 12;

// Parameters of the extended effects used (effect XM_FILE_EFFECT_EXTENDED).
inline uint8_t extended(uint8_t x, int32_t y) { return static_cast<uint8_t>(x << 4 | y); }
inline uint8_t retrigger(int32_t ticks) { return extended(XM_FILE_EXTENDED_RETRIGGER, ticks); }
inline uint8_t note_delay(int32_t ticks) { return extended(XM_FILE_EXTENDED_NOTE_DELAY, ticks); }
inline uint8_t pattern_loop(int32_t count) { return extended(XM_FILE_EXTENDED_PATTERN_LOOP, count); }

// The volume column's byte that sets volume v (0..64).
inline uint8_t vol(int32_t v) { return static_cast<uint8_t>(XM_FILE_VOLUME_SET_LOWEST + v); }

// Cell note from a 0-based note (C-0 is 0).
inline uint8_t cell_note(int32_t n) { return static_cast<uint8_t>(n + 1); }

struct Chord {
    int32_t root;  // pitch class, C = 0
    bool minor;
};

// The note of a pitch class that lies in [low, low + 12).
inline int32_t in_window(int32_t pitch_class, int32_t low) { return low + ((pitch_class - low) % 12 + 12) % 12; }

struct Section {
    Chord chords[4];
    const char* melody[4] = {nullptr, nullptr, nullptr, nullptr};
    int32_t kick = 0;       // 0 none, 1 on each bar's downbeat, 2 four to the floor
    bool snare = false;     // backbeat
    int32_t fill_bar = -1;  // bar whose second half is a snare fill
    int32_t hats = 0;       // 0 none, 1 off-beats, 2 off-beats with a softer echo a 16th later
    int32_t bass = 0;       // 0 none, 1 quarter notes, 2 the groove, 3 held roots
    int32_t chip = 0;       // arpeggio volume, 0 for none
    int32_t chip_octave = 5;
    int32_t pads = 0;       // pad volume, 0 for none
    int32_t lead = 46;      // lead volume
};

struct Builder {
    XmPattern pattern = xm_pattern(rows, channels);
    XmCell& at(int32_t row, int32_t channel) { return xm_cell(pattern, channels, row, channel); }
    void note(int32_t row, int32_t channel, int32_t n, uint8_t instrument, uint8_t volume = 0, uint8_t effect = 0,
              uint8_t param = 0) {
        at(row, channel) = XmCell{cell_note(n), instrument, volume, effect, param};
    }
    // A note on the 16th-note grid.
    void step_note(int32_t step, int32_t channel, int32_t n, uint8_t instrument, uint8_t volume = 0) {
        if (step % 2 == 0)
            note(step / 2, channel, n, instrument, volume);
        else
            note(step / 2, channel, n, instrument, volume, XM_FILE_EFFECT_EXTENDED, note_delay(speed / 2));
    }
    void effect(int32_t row, int32_t channel, uint8_t effect, uint8_t param) {
        XmCell& c = at(row, channel);
        c.effect = effect;
        c.param = param;
    }
};

// The pattern of one section: every part it names, laid out bar by bar.
XmPattern compose(const Section& s);
