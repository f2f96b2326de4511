// Composes the player's default song and writes it as an XM module.
//
// Everything is made here from integers: the instruments are synthesised from
// a sine table built with integer arithmetic and from a fixed-seed noise
// generator, and the music is laid out by the rules below (chords, grooves,
// melodies). The same source therefore writes the same bytes on every machine
// and with every compiler.
//
// Usage: compose_demo [output path]   (default assets/demo.xm)
//
// The piece: A minor, 125 BPM, an 8th note to a row, one chord to a bar of 8
// rows, four bars to a pattern. Intro, groove, theme A twice, theme B twice
// (the second cut short into the break), a slower break whose last bar
// repeats as a riser before a short pause, theme A and B again, and a closing
// theme B that loops back to the groove: about 88 seconds to the loop.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/xm_writer.h"

namespace {

// ---------------------------------------------------------------------------
// Integer synthesis

// Sine over a 1024-step circle, -32767..32767, from Bhaskara's rational
// approximation (error below 0.2 %), so no libm rounding enters the samples.
int32_t isin(int32_t phase) {
    phase &= 1023;
    int32_t sign = 1;
    if (phase >= 512) {
        phase -= 512;
        sign = -1;
    }
    int64_t a = static_cast<int64_t>(phase) * (512 - phase);
    int64_t value = 16 * a * 32767 / (5 * 512 * 512 - 4 * a);
    return sign * static_cast<int32_t>(value);
}

int32_t icos(int32_t phase) { return isin(phase + 256); }

// Fixed-seed xorshift noise, -32768..32767.
struct Noise {
    uint32_t state = 0x2545F491u;
    int32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<int32_t>(state >> 16) - 32768;
    }
};

// Scales raw values so that the largest magnitude becomes peak.
std::vector<int16_t> normalise(const std::vector<int64_t>& raw, int64_t peak) {
    int64_t largest = 1;
    for (int64_t v : raw) largest = v < 0 ? (-v > largest ? -v : largest) : (v > largest ? v : largest);
    std::vector<int16_t> frames;
    for (int64_t v : raw) frames.push_back(static_cast<int16_t>(v * peak / largest));
    return frames;
}

// One cycle of `frames` frames as a sum of harmonics: amplitude[h - 1] of
// harmonic h, in thousandths, each a sine (or a cosine where cosine is set).
std::vector<int16_t> additive_cycle(int32_t frames, const std::vector<int32_t>& amplitude, int64_t peak) {
    std::vector<int64_t> raw(static_cast<size_t>(frames));
    for (int32_t k = 0; k < frames; k++) {
        int64_t sum = 0;
        for (size_t h = 1; h <= amplitude.size(); h++)
            sum += static_cast<int64_t>(amplitude[h - 1]) * isin(static_cast<int32_t>(h) * k * 1024 / frames);
        raw[static_cast<size_t>(k)] = sum;
    }
    return normalise(raw, peak);
}

// The drum samples decay by themselves; the kit's envelope shortens them
// further and ends the snare's looped noise.

// Kick: a sine whose pitch falls from about 170 Hz to 45 Hz within the first
// 40 ms, under a decay, with a short noise click on top. Rate 4181 Hz.
XmSample make_kick() {
    const int64_t rate = 4181;
    const int32_t length = 288;
    Noise noise;
    std::vector<int64_t> raw;
    uint32_t phase = 0;
    int64_t sweep = 65536;  // 16.16, falls towards 0
    int64_t level = 65536;  // 16.16
    for (int32_t i = 0; i < length; i++) {
        int64_t hz_q16 = 45 * 65536 + 125 * sweep;
        phase += static_cast<uint32_t>((hz_q16 << 16) / rate);
        int64_t v = isin(static_cast<int32_t>(phase >> 22)) * level >> 16;
        if (i < 6) v += noise.next() * (6 - i) / 12;
        if (i >= length - 64) v = v * (length - i) / 64;  // no click at the end
        raw.push_back(v);
        sweep = sweep * 65200 >> 16;
        level = level * 65400 >> 16;
    }
    XmSample s;
    s.frames = normalise(raw, 32000);
    s.relative_note = -12;  // played as C-4: 4181 Hz
    s.volume = 56;
    s.name = "kick";
    return s;
}

// Snare: a 190 Hz body with noise over the first 192 frames, then noise alone,
// which the ping-pong loop stretches until the envelope has closed. Rate
// 11163 Hz.
XmSample make_snare() {
    const int64_t rate = 11163;
    const int32_t body = 192;
    const int32_t length = 384;
    Noise noise;
    std::vector<int64_t> raw;
    uint32_t phase = 0;
    int64_t tone = 65536;
    int32_t previous = 0;
    for (int32_t i = 0; i < length; i++) {
        phase += static_cast<uint32_t>((static_cast<int64_t>(190) << 32) / rate);
        int32_t n = noise.next();
        int64_t bright = n - previous / 2;  // tilts the noise upward
        previous = n;
        int64_t v = bright * 5 / 8;
        if (i < body) v += isin(static_cast<int32_t>(phase >> 22)) * tone >> 16;
        raw.push_back(v);
        tone = tone * 64800 >> 16;
    }
    XmSample s;
    s.frames = normalise(raw, 28000);
    s.loop_type = XM_FILE_SAMPLE_PING_PONG_LOOP;
    s.loop_start = body;
    s.loop_length = length - body;
    s.relative_note = 3;  // played as D-4: 11163 Hz
    s.volume = 44;
    s.name = "snare";
    return s;
}

// Closed hat: differenced (bright) noise with a quick decay. Rate 16726 Hz.
XmSample make_hat() {
    const int32_t length = 256;
    Noise noise;
    noise.state = 0x9E3779B9u;
    std::vector<int64_t> raw;
    int64_t level = 65536;
    int32_t previous = 0;
    for (int32_t i = 0; i < length; i++) {
        int32_t n = noise.next();
        int64_t v = static_cast<int64_t>(n - previous) * level >> 16;
        previous = n;
        if (i >= length - 32) v = v * (length - i) / 32;
        raw.push_back(v);
        level = level * 65300 >> 16;
    }
    XmSample s;
    s.frames = normalise(raw, 30000);
    s.relative_note = 6;  // played as F#4: 16726 Hz
    s.volume = 44;
    s.name = "hat";
    return s;
}

// The pitched samples hold one cycle (or, for the pad, half of one) so that
// a cell note plays its own pitch: 64 frames an octave up from 8363 Hz gives
// C-4 = 261 Hz.

// Bass: a band-limited saw with a strong fundamental, 16-bit, forward loop.
XmSample make_bass() {
    XmSample s;
    s.frames = additive_cycle(64, {1000, 560, 300, 230, 150, 110, 80, 60}, 26000);
    s.sixteen_bit = true;
    s.loop_type = XM_FILE_SAMPLE_FORWARD_LOOP;
    s.loop_start = 0;
    s.loop_length = 64;
    s.relative_note = 12;
    s.volume = 38;
    s.name = "bass";
    return s;
}

// Lead: a 25 % pulse from its first 12 harmonics, 16-bit, forward loop.
XmSample make_lead() {
    std::vector<int32_t> amplitude;
    for (int32_t h = 1; h <= 12; h++) amplitude.push_back(isin(h * 128) / (h * 32));
    // A pulse is a cosine series; turn the sines a quarter circle.
    std::vector<int64_t> raw(64);
    for (int32_t k = 0; k < 64; k++) {
        int64_t sum = 0;
        for (int32_t h = 1; h <= 12; h++)
            sum += static_cast<int64_t>(amplitude[static_cast<size_t>(h - 1)]) * icos(h * k * 16 - h * 128);
        raw[static_cast<size_t>(k)] = sum;
    }
    XmSample s;
    s.frames = normalise(raw, 28000);
    s.sixteen_bit = true;
    s.loop_type = XM_FILE_SAMPLE_FORWARD_LOOP;
    s.loop_length = 64;
    s.relative_note = 12;
    s.volume = 40;
    s.name = "lead";
    return s;
}

// Arpeggio voice: a soft square from odd harmonics, 8-bit, 32 frames.
XmSample make_chip() {
    XmSample s;
    s.frames = additive_cycle(32, {1000, 0, 333, 0, 200, 0, 100}, 26000);
    s.loop_type = XM_FILE_SAMPLE_FORWARD_LOOP;
    s.loop_length = 32;
    s.volume = 24;
    s.name = "chip";
    return s;
}

// Pad: the first half of an even wave (a sum of cosines), so that the
// ping-pong loop plays the whole cycle of 256 frames; 8-bit, which its soft
// level hides.
XmSample make_pad() {
    const int32_t half = 128;
    const int32_t amplitude[] = {1000, 620, 380, 260, 0, 150, 0, 80};
    std::vector<int64_t> raw(half);
    for (int32_t k = 0; k < half; k++) {
        int64_t sum = 0;
        for (int32_t h = 1; h <= 8; h++) sum += static_cast<int64_t>(amplitude[h - 1]) * icos(h * (4 * k + 2));
        raw[static_cast<size_t>(k)] = sum;
    }
    XmSample s;
    s.frames = normalise(raw, 26000);
    s.loop_type = XM_FILE_SAMPLE_PING_PONG_LOOP;
    s.loop_length = half;
    s.relative_note = 36;
    s.volume = 30;
    s.name = "pad";
    return s;
}

// The envelope kinds the instruments use, in the file's type bits.
constexpr uint8_t sustained = XM_FILE_ENVELOPE_ON | XM_FILE_ENVELOPE_SUSTAIN;
constexpr uint8_t looped = XM_FILE_ENVELOPE_ON | XM_FILE_ENVELOPE_LOOP;

XmEnvelope envelope(std::vector<std::array<uint16_t, 2>> points, uint8_t flags, uint8_t sustain = 0,
                    uint8_t loop_start = 0, uint8_t loop_end = 0) {
    XmEnvelope e;
    e.points = points;
    e.flags = flags;
    e.sustain_point = sustain;
    e.loop_start = loop_start;
    e.loop_end = loop_end;
    return e;
}

// ---------------------------------------------------------------------------
// Instruments, numbered as the patterns use them

enum : uint8_t { KIT = 1, BASS, LEAD, CHIP, PAD };

// Notes of the drum kit: each picks its sample through the kit's note map.
constexpr int32_t KICK_NOTE = 48, SNARE_NOTE = 50, HAT_NOTE = 54;  // C-4, D-4, F#4

std::vector<XmInstrument> make_instruments() {
    std::vector<XmInstrument> list;

    // One instrument for all drums: notes below D-4 play the kick, D-4 to F-4
    // the snare, F#4 and up the hat.
    XmInstrument kit;
    kit.name = "kit";
    kit.samples = {make_kick(), make_snare(), make_hat()};
    for (int32_t n = 0; n < 96; n++)
        kit.sample_map[static_cast<size_t>(n)] = n < SNARE_NOTE ? 0 : n < HAT_NOTE ? 1 : 2;
    kit.volume_envelope = envelope({{{0, 64}}, {{5, 56}}, {{12, 24}}, {{24, 0}}}, XM_FILE_ENVELOPE_ON);
    list.push_back(kit);

    // Pluck that settles on a sustain level; a key-off fades it quickly.
    XmInstrument bass = xm_instrument(make_bass());
    bass.name = "bass";
    bass.volume_envelope = envelope({{{0, 64}}, {{8, 44}}, {{40, 30}}}, sustained, 2);
    bass.fadeout = 1600;
    list.push_back(bass);

    // Short attack, sustain while held, a long release; the panning leans a
    // little right, settles at the centre while the key is down and drifts
    // left in the release. The auto-vibrato fades in over a second, so only
    // long notes sing.
    XmInstrument lead = xm_instrument(make_lead());
    lead.name = "lead";
    lead.volume_envelope = envelope({{{0, 0}}, {{2, 64}}, {{12, 46}}, {{60, 20}}}, sustained, 2);
    lead.panning_envelope = envelope({{{0, 40}}, {{16, 32}}, {{48, 24}}}, sustained, 1);
    lead.fadeout = 600;
    lead.vibrato_type = 0;
    lead.vibrato_sweep = 50;
    lead.vibrato_depth = 10;
    lead.vibrato_rate = 20;
    list.push_back(lead);

    // A gate that re-plucks every 6 ticks (a 16th note at speed 12), looping
    // for as long as the note lasts.
    XmInstrument chip = xm_instrument(make_chip());
    chip.name = "chip";
    chip.volume_envelope = envelope({{{0, 64}}, {{2, 36}}, {{5, 16}}, {{6, 16}}}, looped, 0, 0, 3);
    chip.fadeout = 2000;
    list.push_back(chip);

    // Slow swell, held while the key is down, a long release; the panning
    // drifts across in a 2.5-second loop, with a gentle instrument vibrato.
    XmInstrument pad = xm_instrument(make_pad());
    pad.name = "pad";
    pad.volume_envelope = envelope({{{0, 0}}, {{24, 52}}, {{48, 42}}, {{120, 0}}}, sustained, 2);
    pad.panning_envelope =
        envelope({{{0, 32}}, {{32, 44}}, {{96, 20}}, {{128, 32}}}, looped, 0, 0, 3);
    pad.fadeout = 400;
    pad.vibrato_type = 0;
    pad.vibrato_sweep = 0;
    pad.vibrato_depth = 3;
    pad.vibrato_rate = 6;
    list.push_back(pad);

    return list;
}

// ---------------------------------------------------------------------------
// Patterns
//
// The music is written on a grid of 16 steps (16th notes) to the bar, but a
// row is an 8th note: speed 12 at 125 BPM. An event on an odd step goes into
// the row before it with a note delay of 6 ticks (ED6); a 16th-note roll is a
// retrigger. This halves the rows the file must store.

// The hats share the drum channel: they fall on the off-beat rows, where the
// kick and snare rarely play, and a hat may cut a drum short only after its
// sound has mostly died away.
constexpr int32_t channels = 6;
enum : int32_t { DRUMS = 0, BASS_CH, LEAD_CH, CHIP_CH, PAD_A, PAD_B };
constexpr int32_t rows = 32;
constexpr int32_t speed = 12;

// Parameters of the extended effects used (effect XM_FILE_EFFECT_EXTENDED).
uint8_t extended(uint8_t x, int32_t y) { return static_cast<uint8_t>(x << 4 | y); }
uint8_t retrigger(int32_t ticks) { return extended(XM_FILE_EXTENDED_RETRIGGER, ticks); }
uint8_t note_delay(int32_t ticks) { return extended(XM_FILE_EXTENDED_NOTE_DELAY, ticks); }
uint8_t pattern_loop(int32_t count) { return extended(XM_FILE_EXTENDED_PATTERN_LOOP, count); }

uint8_t vol(int32_t v) { return static_cast<uint8_t>(0x10 + v); }  // volume column: set 0..64

// Cell note from a 0-based note (C-0 is 0).
uint8_t cell_note(int32_t n) { return static_cast<uint8_t>(n + 1); }

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "compose_demo: %s\n", what);
    std::exit(1);
}

struct Chord {
    int32_t root;  // pitch class, C = 0
    bool minor;
};

const Chord Am{9, true}, F{5, false}, C{0, false}, G{7, false}, Dm{2, true}, E{4, false}, Em{4, true};

// The note of a pitch class that lies in [low, low + 12).
int32_t in_window(int32_t pitch_class, int32_t low) { return low + ((pitch_class - low) % 12 + 12) % 12; }

// One melody step: "A4" or "C#5" (0-based note) with a trailing "~" for
// vibrato while held and a leading "/" for a glide into it; "--" holds,
// "==" releases.
struct Token {
    enum Kind { NOTE, HOLD, OFF } kind = HOLD;
    int32_t note = 0;
    bool vibrato = false;
    bool slide = false;
};

Token parse_token(std::string s) {
    Token t;
    if (s == "--") return t;
    if (s == "==") {
        t.kind = Token::OFF;
        return t;
    }
    if (s[0] == '/') {
        t.slide = true;
        s = s.substr(1);
    }
    if (s.back() == '~') {
        t.vibrato = true;
        s.pop_back();
    }
    static const int32_t letters[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
    if (s.size() < 2 || s[0] < 'A' || s[0] > 'G') fail("bad note in a melody");
    int32_t n = letters[s[0] - 'A'];
    size_t i = 1;
    if (s[i] == '#') {
        n++;
        i++;
    }
    if (i + 1 != s.size() || s[i] < '0' || s[i] > '7') fail("bad octave in a melody");
    n += 12 * (s[i] - '0');
    t.kind = Token::NOTE;
    t.note = n;
    return t;
}

std::vector<Token> parse_bar(const char* text) {
    std::vector<Token> tokens;
    std::string word;
    for (const char* p = text;; p++) {
        if (*p == ' ' || *p == 0) {
            if (!word.empty()) tokens.push_back(parse_token(word));
            word.clear();
            if (*p == 0) break;
        } else {
            word += *p;
        }
    }
    if (tokens.size() != 16) fail("a bar needs 16 steps");
    return tokens;
}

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
                if (t.kind != Token::HOLD) fail("melodies move in 8th notes");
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
        b.at(row, PAD_A).volume = 0x72;
        b.at(row, PAD_B).volume = 0x72;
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
        b.at(row, PAD_A).volume = 0x61;
        b.at(row, PAD_B).volume = 0x61;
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
            b.at(row, CHIP_CH).volume = static_cast<uint8_t>((row / 8) % 2 == 0 ? 0xE1 : 0xD1);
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
        if (row <= 28) b.at(row, LEAD_CH).volume = 0x71;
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

XmModule make_module() {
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

}  // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "assets/demo.xm";
    std::vector<uint8_t> bytes = xm_write(make_module());
    FILE* out = std::fopen(path, "wb");
    if (!out) fail("cannot open the output file");
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    ok = std::fclose(out) == 0 && ok;
    if (!ok) fail("cannot write the output file");
    return 0;
}
