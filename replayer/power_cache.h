// Powers of two that the replayer takes again and again, remembered by the
// integer they derive from. The exponent is a fixed function of that
// integer, so a remembered result is bit for bit what pow would return
// again: the cache changes the time a tick takes, never a sample. Builds
// without the speed shortcuts (mixer.h) compute each power afresh.
#pragma once

#include <cstdint>

// 2^(n x r), r the float 1/768: the octave factor of a linear-mode
// frequency, n = 4608 - period + period delta.
double linear_octave_power(int64_t n);
// The same power for n = 4608 - period + delta, from the channel's two terms.
double linear_period_power(int32_t period, int32_t delta);
// 2^(k / 12): the semitone factor of an Amiga period, k = 132 - note.
double amiga_semitone_power(int32_t k);
