// The remembered powers of two: a direct-mapped table per use, each slot
// holding the integer it was computed for beside the result. The tick
// handler runs on one thread at a time, so the tables need no lock. Builds
// without the speed shortcuts compute every power afresh.
#include "power_cache.h"

#include <cmath>

#include "../mixer/mixer.h"

#if defined(XM_SPEED_SHORTCUTS)

namespace {

constexpr uint32_t slot_count = 256;

struct PowerCache {
    int64_t key[slot_count];
    double power[slot_count];  // 0: empty (2^x is never 0 unless it underflows, which is then not remembered)
};

PowerCache linear_cache;
PowerCache amiga_cache;

}  // namespace

double linear_octave_power(int64_t n) {
    const uint32_t slot = static_cast<uint32_t>(n) % slot_count;
    if (linear_cache.power[slot] != 0 && linear_cache.key[slot] == n) return linear_cache.power[slot];
    const double per_octave = static_cast<double>(1.0f / 768.0f);
    const double power = pow(2.0, static_cast<double>(n) * per_octave);
    linear_cache.key[slot] = n;
    linear_cache.power[slot] = power;
    return power;
}

double amiga_semitone_power(int32_t k) {
    const uint32_t slot = static_cast<uint32_t>(k) % slot_count;
    if (amiga_cache.power[slot] != 0 && amiga_cache.key[slot] == k) return amiga_cache.power[slot];
    const double power = pow(2.0, k / 12.0);
    amiga_cache.key[slot] = k;
    amiga_cache.power[slot] = power;
    return power;
}
#else
double linear_octave_power(int64_t n) { return pow(2.0, static_cast<double>(n) * static_cast<double>(1.0f / 768.0f)); }
double amiga_semitone_power(int32_t k) { return pow(2.0, k / 12.0); }
#endif
