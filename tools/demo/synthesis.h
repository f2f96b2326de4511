// Integer sound synthesis and the song's samples made with it.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/lib/xm_writer.h"

// Sine over a 1024-step circle, -32767..32767.
int32_t isin(int32_t phase);
int32_t icos(int32_t phase);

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
std::vector<int16_t> normalise(const std::vector<int64_t>& raw, int64_t peak);
// One cycle of `frames` frames as a sum of harmonics: amplitude[h - 1] of
// harmonic h, in thousandths.
std::vector<int16_t> additive_cycle(int32_t frames, const std::vector<int32_t>& amplitude, int64_t peak);

// The drums (they decay by themselves; the kit's envelope shortens them
// further and ends the snare's looped noise) and the pitched samples, each
// holding one cycle (or, for the pad, half of one) so that a cell note plays
// its own pitch.
XmSample make_kick();
XmSample make_snare();
XmSample make_hat();
XmSample make_bass();
XmSample make_lead();
XmSample make_chip();
XmSample make_pad();
