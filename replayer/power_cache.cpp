// The remembered powers of two: a direct-mapped table per use, each slot
// holding the integer it was computed for beside the result. The tick
// handler runs on one thread at a time, so the tables need no lock. Builds
// without the speed shortcuts compute every power afresh.
#include "power_cache.h"

#include <cmath>

#include "../mixer/mixer.h"

#if defined(XM_SPEED_SHORTCUTS)

namespace {

// One slot: the integer and the power computed for it (0: empty; 2^x is
// never 0 unless it underflows, which is then not remembered).
struct PowerSlot {
    int64_t key;
    double power;
};

// A linear-mode voice under vibrato, slides or arpeggio walks through
// thousands of octave exponents: 4096 slots (64 KB) keep nearly all of them
// on the shared songs, where 256 missed a third to two thirds of the time.
// Amiga exponents are 132 - note, a few hundred at most.
constexpr uint32_t linear_slots = 4096;
constexpr uint32_t amiga_slots = 256;
PowerSlot linear_cache[linear_slots];
PowerSlot amiga_cache[amiga_slots];

// The slot for key, and whether it holds key's power.
PowerSlot* slot_for(PowerSlot* cache, uint32_t slot_count, int64_t key, bool* held) {
    PowerSlot* slot = &cache[static_cast<uint32_t>(key) % slot_count];
    *held = slot->power != 0 && slot->key == key;
    return slot;
}

}  // namespace

double linear_octave_power(int64_t n) {
    bool held;
    PowerSlot* slot = slot_for(linear_cache, linear_slots, n, &held);
    if (held) return slot->power;
    *slot = {n, pow(2.0, static_cast<double>(n) * static_cast<double>(1.0f / 768.0f))};
    return slot->power;
}

double amiga_semitone_power(int32_t k) {
    bool held;
    PowerSlot* slot = slot_for(amiga_cache, amiga_slots, k, &held);
    if (held) return slot->power;
    *slot = {k, pow(2.0, k / 12.0)};
    return slot->power;
}
double linear_period_power(int32_t period, int32_t delta) {
    return linear_octave_power(4608 - static_cast<int64_t>(period) + delta);
}
#else
double linear_octave_power(int64_t n) { return pow(2.0, static_cast<double>(n) * static_cast<double>(1.0f / 768.0f)); }
// n summed as a double, which holds it exactly: the 32-bit build converts a
// 64-bit integer only through memory.
double linear_period_power(int32_t period, int32_t delta) {
    return pow(2.0, (4608.0 - period + delta) * static_cast<double>(1.0f / 768.0f));
}
double amiga_semitone_power(int32_t k) { return pow(2.0, k / 12.0); }
#endif
