// The proof that a trimmed song plays exactly as the original: both are
// rendered by the player's own renderer and compared sample for sample, over
// the whole song (until it ends, as xmrender finds the end) and then two more
// passes, each pass capped. xmpack writes nothing of a trim without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TrimProof {
    bool same;
    uint64_t frames;  // compared (all of them when the two are the same)
    bool ended;       // the original's three passes ended before a cap
    // The first frame that differs, and where the original stood there.
    uint64_t frame;
    int32_t order, row;
};

// False, with the reason, when a song does not load, memory runs out or
// the second process that renders the original fails; otherwise the
// result is in *proof.
bool trim_proof(const std::vector<uint8_t>& original, const std::vector<uint8_t>& trimmed, uint64_t pass_cap_frames,
                TrimProof* proof, std::string* error);
