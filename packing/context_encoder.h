// The packer's side of the context-mixing coder (context_model.h):
// streams that unpack_context reads, and a choice of the context models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Context masks that pack their kind of data well, found by
// context_choose_masks on the player's image in the code mode (where a mask's
// top four bits stand for what the coder knows of the instruction) and on the
// shared songs.
extern const std::vector<uint8_t> context_masks_for_code;
extern const std::vector<uint8_t> context_masks_for_songs;
extern const std::vector<uint8_t> context_masks_for_song_mode;  // before the sound models
extern const std::vector<std::vector<uint8_t>> context_other_masks_for_song_mode;
extern const std::vector<uint8_t> context_sound_masks;          // theirs, after them

// A stream of `size` bytes with the given context models (1 to
// context_max_models masks; the match model is always there), in the mode for
// 32-bit x86 code for the first `code_bytes` bytes when that is not 0; false
// when the masks are not valid or the data is too large. With `byte_bits`,
// also what each byte of the data cost in the stream, in bits: the sum of
// -log2 of the probability the model gave each of its coded bits. They add up
// to the coded bytes (the stream less its models and check) within a few
// bytes, the coder's end and rounding.
bool context_pack(const uint8_t* data, size_t size, const std::vector<uint8_t>& masks, uint32_t code_bytes,
                  std::vector<uint8_t>* stream, std::vector<double>* byte_bits = nullptr);

// The same in the song mode (context_model.h), for modules with their sample
// data: the last three masks are the sound models' (they set only their
// count limits), and at least one mask comes before them.
bool context_pack_song(const uint8_t* data, size_t size, const std::vector<uint8_t>& masks,
                       std::vector<uint8_t>* stream, std::vector<double>* byte_bits = nullptr);

// Choice of models: from none, adds the mask that shrinks the stream most,
// while one does and there is room; then replaces, drops or adds one model
// at a time while that shrinks it. Slow (every mask is tried in every round,
// on all cores): a tool for finding the defaults above.
std::vector<uint8_t> context_choose_masks(const uint8_t* data, size_t size, uint32_t code_bytes);
