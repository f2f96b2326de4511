// Integer sound synthesis: a sine from a rational approximation and a
// fixed-seed noise, so no libm rounding enters the samples, and the song's
// seven samples made from them.
#include "synthesis.h"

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

// Scales raw values so that the largest magnitude becomes peak.
std::vector<int16_t> normalise(const std::vector<int64_t>& raw, int64_t peak) {
    int64_t largest = 1;
    for (int64_t v : raw) largest = v < 0 ? (-v > largest ? -v : largest) : (v > largest ? v : largest);
    std::vector<int16_t> frames;
    for (int64_t v : raw) frames.push_back(static_cast<int16_t>(v * peak / largest));
    return frames;
}

// One cycle of `frames` frames as a sum of harmonics: amplitude[h - 1] of
// harmonic h, in thousandths, each a sine.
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
