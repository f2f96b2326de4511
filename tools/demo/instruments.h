// The song's five instruments, numbered as the patterns use them.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/lib/xm_writer.h"

enum : uint8_t { KIT = 1, BASS, LEAD, CHIP, PAD };

// Notes of the drum kit: each picks its sample through the kit's note map.
constexpr int32_t KICK_NOTE = 48, SNARE_NOTE = 50, HAT_NOTE = 54;  // C-4, D-4, F#4

std::vector<XmInstrument> make_instruments();
