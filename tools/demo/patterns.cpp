// Laying out the parts of a section: the drum grooves and fills, off-beat
// hats, bass lines, arpeggiated chords, pad voicings and the melody.
#include "patterns.h"

#include <vector>

#include "instruments.h"
#include "melody.h"

namespace {

void lay_drums(Builder& b, const Section& s) {
    for (int32_t bar = 0; bar < 4; bar++) {
        int32_t r0 = bar * 8;
        if (bar == s.fill_bar) {
            // First half as usual, then a kick, a snare, and two beats of
            // rolls: 16ths (E96) and then 32nds (E93).
            if (s.kick) b.note(r0, DRUMS, KICK_NOTE, KIT, vol(60));
            if (s.snare) b.note(r0 + 2, DRUMS, SNARE_NOTE, KIT, vol(50));
            if (s.kick == 2) b.note(r0 + 3, DRUMS, KICK_NOTE, KIT, vol(40));
            if (s.kick) b.note(r0 + 4, DRUMS, KICK_NOTE, KIT, vol(60));
            b.note(r0 + 5, DRUMS, SNARE_NOTE, KIT, vol(30));
            b.note(r0 + 6, DRUMS, SNARE_NOTE, KIT, vol(40), XM_FILE_EFFECT_EXTENDED, retrigger(speed / 2));
            b.note(r0 + 7, DRUMS, SNARE_NOTE, KIT, vol(50), XM_FILE_EFFECT_EXTENDED, retrigger(speed / 4));
            continue;
        }
        for (int32_t step = 0; step < 16; step += 2) {
            if (s.snare && step % 8 == 4)
                b.step_note(bar * 16 + step, DRUMS, SNARE_NOTE, KIT, vol(50));
            else if ((s.kick == 1 && step == 0) || (s.kick == 2 && step % 4 == 0))
                b.step_note(bar * 16 + step, DRUMS, KICK_NOTE, KIT, vol(60));
            else if (s.kick == 2 && bar % 2 == 1 && step == 14)
                b.step_note(bar * 16 + step, DRUMS, KICK_NOTE, KIT, vol(40));
        }
    }
}

void lay_hats(Builder& b, const Section& s) {
    if (!s.hats) return;
    for (int32_t row = 1; row < rows; row += 2) {
        if (b.at(row, DRUMS).note) continue;  // a kick or a snare has the row
        // Off-beats, thrown left and right by the volume column (their level
        // is the hat sample's own); the softer echo is a multi retrigger that
        // halves the volume 6 ticks in.
        uint8_t side = static_cast<uint8_t>(row % 4 == 1 ? 0xC5 : 0xCB);
        if (s.hats == 2)
            b.note(row, DRUMS, HAT_NOTE, KIT, side, XM_FILE_EFFECT_MULTI_RETRIG, 0x70 | speed / 2);
        else
            b.note(row, DRUMS, HAT_NOTE, KIT, side);
    }
}

void lay_bass(Builder& b, const Section& s) {
    if (!s.bass) return;
    // L the root, O its octave, F its fifth; no two events share a row.
    static const char* groove = "L..LO.L.L..LO.F.";
    for (int32_t bar = 0; bar < 4; bar++) {
        int32_t low = in_window(s.chords[bar].root, 21);  // A-1 .. G#2
        for (int32_t step = 0; step < 16; step++) {
            int32_t at = bar * 16 + step;
            if (bar == s.fill_bar && step >= 12) continue;
            if (s.bass == 1 && step % 4 == 0) b.step_note(at, BASS_CH, low, BASS, vol(step == 0 ? 48 : 40));
            if (s.bass == 2 && groove[step] != '.') {
                int32_t n = groove[step] == 'O' ? low + 12 : groove[step] == 'F' ? low + 7 : low;
                // Accents on the half bars; the other notes play at the
                // sample's own volume.
                b.step_note(at, BASS_CH, n, BASS, step % 8 == 0 ? vol(48) : 0);
            }
            if (s.bass == 3 && step == 0) b.step_note(at, BASS_CH, low, BASS, vol(48));
        }
    }
}

void lay_chip(Builder& b, const Section& s) {
    if (!s.chip) return;
    for (int32_t bar = 0; bar < 4; bar++) {
        const Chord& chord = s.chords[bar];
        // Root position for the first half of the bar, then the same triad
        // from its fifth (fifth, root, third) for the second half.
        uint8_t shape = chord.minor ? 0x37 : 0x47;
        uint8_t inversion = chord.minor ? 0x58 : 0x59;
        int32_t root = in_window(chord.root, 12 * s.chip_octave - 3);
        for (int32_t i = 0; i < 8; i++) {
            int32_t row = bar * 8 + i;
            if (i == 0)
                b.note(row, CHIP_CH, root, CHIP, vol(s.chip), XM_FILE_EFFECT_ARPEGGIO, shape);
            else if (i == 4)
                b.note(row, CHIP_CH, root + 7, CHIP, vol(s.chip), XM_FILE_EFFECT_ARPEGGIO, inversion);
            else
                b.effect(row, CHIP_CH, XM_FILE_EFFECT_ARPEGGIO, i < 4 ? shape : inversion);
        }
    }
}

void lay_pads(Builder& b, const Section& s) {
    if (!s.pads) return;
    for (int32_t bar = 0; bar < 4; bar++) {
        const Chord& chord = s.chords[bar];
        // Third and fifth, voiced inside one octave window, so that
        // neighbouring chords move by small steps; one pad either side.
        // The first chord of a pattern starts the instrument (envelope and
        // the panning set beside it); the later ones change only the notes,
        // so the pads glide on at their sustain level.
        int32_t third = in_window(chord.root + (chord.minor ? 3 : 4), 52);  // E-4 .. D#5
        int32_t fifth = in_window(chord.root + 7, 52);
        int32_t low = third < fifth ? third : fifth, high = third < fifth ? fifth : third;
        if (bar == 0) {
            b.note(0, PAD_A, low, PAD, vol(s.pads), XM_FILE_EFFECT_SET_PANNING, 0x50);
            b.note(0, PAD_B, high, PAD, vol(s.pads), XM_FILE_EFFECT_SET_PANNING, 0xB0);
        } else {
            b.note(bar * 8, PAD_A, low, 0, vol(s.pads));
            b.note(bar * 8, PAD_B, high, 0, vol(s.pads));
        }
    }
}

void lay_melody(Builder& b, const Section& s) {
    for (int32_t bar = 0; bar < 4; bar++) {
        if (!s.melody[bar]) continue;
        std::vector<Token> tokens = parse_bar(s.melody[bar]);
        bool vibrato = false;
        int32_t held = 0;
        for (int32_t step = 0; step < 16; step++) {
            const Token& t = tokens[static_cast<size_t>(step)];
            int32_t row = bar * 8 + step / 2;
            if (step % 2 == 1) {
                if (t.kind != Token::HOLD) melody_error("melodies move in 8th notes");
                continue;
            }
            if (t.kind == Token::NOTE) {
                if (t.slide)
                    // A glide from the previous note; without an instrument
                    // number the envelope carries on.
                    b.at(row, LEAD_CH) = XmCell{cell_note(t.note), 0, 0, XM_FILE_EFFECT_TONE_PORTA, 0x0C};
                else
                    b.note(row, LEAD_CH, t.note, LEAD, vol(s.lead));
                vibrato = t.vibrato;
                held = 0;
            } else if (t.kind == Token::OFF) {
                b.at(row, LEAD_CH).note = XM_FILE_NOTE_KEY_OFF;
                vibrato = false;
            } else {
                // Vibrato sets in a quarter note into a held note; the later
                // rows run on the effect's memory.
                held++;
                if (vibrato && held >= 2) b.effect(row, LEAD_CH, XM_FILE_EFFECT_VIBRATO, held == 2 ? 0x63 : 0x00);
            }
        }
    }
}

}  // namespace

XmPattern compose(const Section& s) {
    Builder b;
    lay_drums(b, s);
    lay_hats(b, s);
    lay_bass(b, s);
    lay_chip(b, s);
    lay_pads(b, s);
    lay_melody(b, s);
    return b.pattern;
}
