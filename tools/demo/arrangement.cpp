// The arrangement: the melodies, the chord progressions, the eight patterns
// and their order.
//
// The piece: A minor, 125 BPM, an 8th note to a row, one chord to a bar of 8
// rows, four bars to a pattern. Intro, groove, theme A twice, theme B twice
// (the second cut short into the break), a slower break whose last bar
// repeats as a riser before a short pause, theme A and B again, and a closing
// theme B that loops back to the groove: about 88 seconds to the loop.
#include "demo_song.h"
#include "instruments.h"
#include "patterns.h"

namespace {

const Chord Am{9, true}, F{5, false}, C{0, false}, G{7, false}, Dm{2, true}, E{4, false}, Em{4, true};

// Theme A: Am F C G.
const char* theme_a[4] = {
    "A4 -- C5 -- E5 -- -- -- D5 -- C5 -- D5 -- E5 --",
    "F5 -- -- -- E5 -- C5 -- A4 -- -- -- C5 -- -- --",
    "G5 -- -- -- E5 -- G5 -- C6 -- -- -- B5 -- G5 --",
    "D5 -- -- -- -- -- -- -- B4 -- C5 -- D5 -- == --",
};
const char* theme_a2[4] = {
    "A4 -- C5 -- E5 -- -- -- D5 -- C5 -- D5 -- E5 --",
    "F5 -- -- -- A5 -- G5 -- F5 -- E5 -- F5~ -- -- --",
    "E5 -- -- -- G5 -- C6 -- E6~ -- -- -- D6 -- C6 --",
    "B5~ -- -- -- -- -- G5 -- D6~ -- -- -- -- -- == --",
};
// Theme B: Dm G C E, with glides.
const char* theme_b[4] = {
    "F5 -- -- -- E5 -- D5 -- A5~ -- -- -- -- -- F5 --",
    "G5 -- -- -- F5 -- D5 -- B4 -- -- -- D5 -- -- --",
    "E5 -- -- -- G5 -- C6 -- -- -- B5 -- A5 -- G5 --",
    "G#5 -- -- -- /B5 -- -- -- E5~ -- -- -- -- -- == --",
};
const char* theme_b2[4] = {
    "A5 -- -- -- F5 -- A5 -- D6~ -- -- -- C6 -- A5 --",
    "B5 -- -- -- G5 -- B5 -- D6~ -- -- -- -- -- /B5 --",
    "C6 -- -- -- B5 -- A5 -- G5 -- -- -- E5 -- G5 --",
    "G#5 -- -- -- /B5 -- -- -- == -- -- -- -- -- -- --",
};
const char* theme_b3[4] = {
    "A5 -- -- -- F5 -- A5 -- D6~ -- -- -- C6 -- A5 --",
    "B5 -- -- -- G5 -- B5 -- D6~ -- -- -- -- -- /B5 --",
    "C6 -- -- -- B5 -- A5 -- G5 -- -- -- /E5 -- G5 --",
    "G#5 -- -- -- /B5 -- -- -- E6~ -- -- -- -- -- == --",
};
// Break: F Em Dm E, slow lines with vibrato; the last bar is the riser.
const char* theme_break[4] = {
    "C6~ -- -- -- -- -- -- -- A5~ -- -- -- -- -- -- --",
    "B5~ -- -- -- -- -- -- -- G5~ -- -- -- -- -- -- --",
    "A5~ -- -- -- -- -- F5 -- E5~ -- -- -- -- -- == --",
    nullptr,
};

Section with(const Chord (&chords)[4]) {
    Section s;
    for (int i = 0; i < 4; i++) s.chords[i] = chords[i];
    return s;
}

// The full band of the themes.
Section band(const Chord (&chords)[4], const char* const (&melody)[4]) {
    Section s = with(chords);
    s.kick = 2;
    s.snare = true;
    s.hats = 2;
    s.bass = 2;
    s.chip = 22;
    s.pads = 28;
    for (int i = 0; i < 4; i++) s.melody[i] = melody[i];
    return s;
}

const Chord prog_a[4] = {Am, F, C, G};
const Chord prog_b[4] = {Dm, G, C, E};
const Chord prog_break[4] = {F, Em, Dm, E};

// 0: intro. The pads swell in, the arpeggio enters quietly, kicks mark the
// bars, hats join for the second half.
XmPattern intro() {
    Section s = with(prog_a);
    s.kick = 1;
    s.chip = 16;
    s.pads = 8;
    Builder b;
    b.pattern = compose(s);
    // Volume-column slide: the pads rise from 8 to 32 over the first beat and
    // a half (2 per tick, row ticks included); later bars start at 30.
    for (int32_t row = 1; row <= 2; row++) {
        b.at(row, PAD_A).volume = xm_file_volume_command(XM_FILE_VOLUME_SLIDE_UP, 2);
        b.at(row, PAD_B).volume = xm_file_volume_command(XM_FILE_VOLUME_SLIDE_UP, 2);
    }
    for (int32_t bar = 1; bar < 4; bar++) {
        b.at(bar * 8, PAD_A).volume = vol(32);
        b.at(bar * 8, PAD_B).volume = vol(32);
    }
    for (int32_t row = 17; row < rows; row += 2) b.note(row, DRUMS, HAT_NOTE, KIT, vol(row < 24 ? 14 : 22));
    return b.pattern;
}

// 1: groove. Drums and bass in; a fill and a diving bass to end.
XmPattern groove() {
    Section s = band(prog_a, {nullptr, nullptr, nullptr, nullptr});
    s.fill_bar = 3;
    s.chip = 24;
    s.pads = 30;
    Builder b;
    b.pattern = compose(s);
    b.note(30, BASS_CH, in_window(G.root, 21) + 12, BASS, vol(48), XM_FILE_EFFECT_PORTA_DOWN, 0x0C);
    b.effect(31, BASS_CH, XM_FILE_EFFECT_PORTA_DOWN, 0x00);
    return b.pattern;
}

// 2: theme A. It also restores the tempo after the break.
XmPattern theme_a_pattern() {
    Builder b;
    b.pattern = compose(band(prog_a, theme_a));
    b.effect(0, DRUMS, XM_FILE_EFFECT_SPEED_TEMPO, 125);
    return b.pattern;
}

// 3: theme A answered, with vibrato on the long notes.
XmPattern theme_a2_pattern() {
    Section s = band(prog_a, theme_a2);
    s.fill_bar = 3;
    return compose(s);
}

// 4: theme B, the arpeggio an octave up.
XmPattern theme_b_pattern() {
    Section s = band(prog_b, theme_b);
    s.chip_octave = 6;
    return compose(s);
}

// 5: theme B again, cut short after half of its last bar: a snare run, the
// pads slide away, and a pattern break drops into the break.
XmPattern theme_b2_pattern() {
    Section s = band(prog_b, theme_b2);
    s.chip_octave = 6;
    Builder b;
    b.pattern = compose(s);
    b.note(25, DRUMS, SNARE_NOTE, KIT, vol(28), XM_FILE_EFFECT_EXTENDED, retrigger(speed / 2));
    b.note(26, DRUMS, SNARE_NOTE, KIT, vol(38), XM_FILE_EFFECT_EXTENDED, retrigger(speed / 2));
    b.note(27, DRUMS, SNARE_NOTE, KIT, vol(48), XM_FILE_EFFECT_EXTENDED, retrigger(speed / 4));
    for (int32_t row = 25; row <= 27; row += 2) {
        b.at(row, PAD_A).volume = xm_file_volume_command(XM_FILE_VOLUME_SLIDE_DOWN, 1);
        b.at(row, PAD_B).volume = xm_file_volume_command(XM_FILE_VOLUME_SLIDE_DOWN, 1);
    }
    b.effect(27, PAD_A, XM_FILE_EFFECT_PATTERN_BREAK, 0x00);
    for (int32_t row = 28; row < rows; row++)
        for (int32_t ch = 0; ch < channels; ch++) b.at(row, ch) = XmCell{};
    return b.pattern;
}

// 6: the break, at 110 BPM: pads with tremolo, held bass, a slow lead with
// vibrato, the arpeggio sweeping across the stereo field. Its last bar is a
// riser that a pattern loop plays twice, and half a bar of near silence
// follows before the theme comes back.
XmPattern break_pattern() {
    Section s = with(prog_break);
    s.kick = 1;
    s.bass = 3;
    s.chip = 20;
    s.pads = 32;
    s.lead = 42;
    for (int i = 0; i < 4; i++) s.melody[i] = theme_break[i];
    Builder b;
    b.pattern = compose(s);
    b.effect(0, DRUMS, XM_FILE_EFFECT_SPEED_TEMPO, 110);
    for (int32_t row = 0; row < 24; row++) {
        if (row % 8 == 0) continue;
        b.effect(row, PAD_A, XM_FILE_EFFECT_TREMOLO, row % 8 == 1 ? 0x43 : 0x00);
        b.effect(row, PAD_B, XM_FILE_EFFECT_TREMOLO, row % 8 == 1 ? 0x53 : 0x00);
        // Volume-column panning slides, right in one bar, left in the next.
        if (b.at(row, CHIP_CH).note == 0)
            b.at(row, CHIP_CH).volume = xm_file_volume_command(
                (row / 8) % 2 == 0 ? XM_FILE_VOLUME_PANNING_SLIDE_RIGHT : XM_FILE_VOLUME_PANNING_SLIDE_LEFT, 1);
    }
    for (int32_t row = 9; row < 24; row += 2) b.note(row, DRUMS, HAT_NOTE, KIT, vol(14));
    // The riser bar, rows 24 to 31: E60 marks the loop start and E61 at its
    // end plays it once more (on the bass channel, whose effect column is
    // free there). The lead climbs with a portamento, the later rows on the
    // effect's memory, while its volume column swells; the snares speed up.
    const int32_t e = in_window(E.root, 21);
    b.note(24, BASS_CH, e, BASS, vol(48), XM_FILE_EFFECT_EXTENDED, pattern_loop(0));
    for (int32_t row = 26; row < 32; row += 2) b.note(row, BASS_CH, e, BASS, vol(40));
    b.effect(31, BASS_CH, XM_FILE_EFFECT_EXTENDED, pattern_loop(1));
    b.note(24, LEAD_CH, 52, LEAD, vol(16), XM_FILE_EFFECT_PORTA_UP, 0x02);
    for (int32_t row = 25; row < 32; row++) {
        b.effect(row, LEAD_CH, XM_FILE_EFFECT_PORTA_UP, 0x00);
        if (row <= 28) b.at(row, LEAD_CH).volume = xm_file_volume_command(XM_FILE_VOLUME_SLIDE_UP, 1);
    }
    for (int32_t row = 24; row < 32; row++) {
        uint8_t param = row < 28 ? 0 : row < 31 ? retrigger(speed / 2) : retrigger(speed / 4);
        b.note(row, DRUMS, SNARE_NOTE, KIT, vol(16 + 4 * (row - 24)), param ? XM_FILE_EFFECT_EXTENDED : 0, param);
    }
    // The pause: one kick, everything else released, then a pattern break
    // into the theme. Ending the pattern with a break, rather than with the
    // loop, also keeps trackers that remember the loop row for the next
    // pattern from starting it there.
    b.pattern.rows = 36;
    b.note(32, DRUMS, KICK_NOTE, KIT, vol(64));
    for (int32_t ch : {BASS_CH, LEAD_CH, CHIP_CH, PAD_A, PAD_B}) b.at(32, ch).note = XM_FILE_NOTE_KEY_OFF;
    b.effect(35, PAD_A, XM_FILE_EFFECT_PATTERN_BREAK, 0x00);
    return b.pattern;
}

// 7: theme B to close, resolving on E; a fill and a diving bass lead back to
// the groove.
XmPattern closing_pattern() {
    Section s = band(prog_b, theme_b3);
    s.fill_bar = 3;
    s.chip_octave = 6;
    Builder b;
    b.pattern = compose(s);
    b.note(30, BASS_CH, in_window(E.root, 21) + 12, BASS, vol(48), XM_FILE_EFFECT_PORTA_DOWN, 0x10);
    b.effect(31, BASS_CH, XM_FILE_EFFECT_PORTA_DOWN, 0x00);
    return b.pattern;
}

}  // namespace

XmModule demo_song_module() {
    XmModule m;
    m.name = "Cobalt Avenue";
    m.channels = channels;
    m.flags = XM_FILE_LINEAR_FREQUENCIES;
    m.speed = speed;
    m.bpm = 125;
    m.instruments = make_instruments();
    m.patterns = {intro(),          groove(),         theme_a_pattern(), theme_a2_pattern(),
                  theme_b_pattern(), theme_b2_pattern(), break_pattern(),   closing_pattern()};
    // Intro, groove, A, A', B, B' (cut short), break, A, A', B, closing; then
    // back to the groove.
    m.orders = {0, 1, 2, 3, 4, 5, 6, 2, 3, 4, 7};
    m.restart_position = 1;
    return m;
}
