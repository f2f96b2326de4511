// What the two proofs of a trim share (trim_proof.cpp renders the original in
// a child process beside the trimmed song; trim_proof_windows.cpp, without
// fork, renders one after the other).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "song/song.h"
#include "trim_proof.h"

// The module loaded by the player's loader from memory; null with the
// loader's reason.
Song* trim_proof_load(const std::vector<uint8_t>& module, std::string* error);

// The frames a proof compares: the original's whole song and two more
// passes, each at most pass_cap_frames, with *proof set to "the same so far"
// and whether the song ends. False, with the reason, when it cannot load or
// measure.
bool trim_proof_length(const std::vector<uint8_t>& original, uint64_t pass_cap_frames, TrimProof* proof,
                       uint64_t* frames, std::string* error);

// Where the song stands at an output frame, as order and row (-1 each when
// it cannot be played).
void trim_proof_position(const std::vector<uint8_t>& module, uint64_t frame, int32_t* order, int32_t* row);
