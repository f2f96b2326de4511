// Helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "song/song.h"
#include "tools/lib/xm_writer.h"

// Owns a loaded song: releases whatever render state may still point at it,
// then the song (which stops any playback first).
struct SongDeleter {
    void operator()(Song* song) const;
};
using SongPtr = std::unique_ptr<Song, SongDeleter>;

// Loads a module from bytes through the file layer, as the player loads its
// embedded song. Null when the loader refuses it.
Song* load_song_bytes(const std::vector<uint8_t>& bytes);
Song* load_module(const XmModule& module);

std::vector<uint8_t> read_file(const std::string& path);

// The repository's own song, embedded in the player.
std::string demo_song_path();
// The songs of the shared collection beside the repository, as full paths;
// none in a clone without it.
std::vector<std::string> shared_song_paths();
// Why a test of the shared songs skips: they are not there.
std::string shared_songs_missing();

// A 16-bit sample of the given length holding a ramp, so every frame is nonzero.
XmSample ramp_sample(uint32_t frames = 1000);
// A module of random cells (every effect with every parameter, notes past
// 96, instrument numbers past the song's, every kind of volume byte) over
// instruments whose envelopes sustain and loop and whose samples loop both
// ways, in the linear or the Amiga frequency mode. The same seed builds the
// same module everywhere.
XmModule random_cells_module(uint32_t seed, bool linear);

// One run of a program the way a user runs it, in `folder`, with its standard
// output and standard error captured. `file_size_limit` in bytes is its
// ulimit -f (0: none).
struct ToolRun {
    int status;  // exit status, or 128 + the signal that ended it
    std::string out, err;
};
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                 uint64_t file_size_limit = 0);

// The resource of type "XM" with this name in an executable's bytes; false
// when the file cannot be read as one or carries no such resource.
bool executable_resource(const std::vector<uint8_t>& executable, const char* name, std::vector<uint8_t>* data);

// Bytes of a fixed pseudo-random sequence: the same seed gives the same bytes.
std::vector<uint8_t> random_bytes(size_t size, uint32_t seed);

// Runs a decoder, decode(output, input, input size), into `out`: out_size
// bytes followed by guard bytes, so that a write past the end shows even
// without a sanitizer. The input is a copy in a buffer of exactly its size
// (an empty one for an empty stream), so that a read past its end is a
// sanitizer finding. Returns what the decoder returns.
template <typename Decode>
bool decode_guarded(const std::vector<uint8_t>& packed, uint32_t out_size, std::vector<uint8_t>* out, Decode decode) {
    constexpr size_t guard_bytes = 64;
    constexpr uint8_t guard_value = 0xA5;
    const std::unique_ptr<uint8_t[]> in(new uint8_t[packed.size()]);
    std::copy(packed.begin(), packed.end(), in.get());
    out->assign(out_size + guard_bytes, guard_value);
    const bool ok = decode(out->data(), in.get(), static_cast<uint32_t>(packed.size()));
    for (size_t i = out_size; i < out->size(); i++) {
        if ((*out)[i] != guard_value) {
            ADD_FAILURE() << "write past the output at offset " << i;
            break;
        }
    }
    out->resize(out_size);
    return ok;
}
