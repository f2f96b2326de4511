// Helpers shared by the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "song/song.h"
#include "tools/xm_writer.h"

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

// The songs of the shared collection, as full paths.
std::vector<std::string> shared_song_paths();
