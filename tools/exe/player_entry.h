// The last step of making a Windows player with a song: the song's resource
// bytes (and any other resources) go into a prebuilt packed player. No
// compiler is involved, so a tool can make an entry from a song alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pe_file.h"

// The competition limit for the whole executable.
constexpr uint32_t entry_size_limit = 32768;

// The resource the player loads its song from.
PeResource song_resource(const std::vector<uint8_t>& bytes);

// `player`: the packed player's file. Writes the file with `resources` in
// place of any it had.
bool player_with_resources(const std::vector<uint8_t>& player, const std::vector<PeResource>& resources,
                           std::vector<uint8_t>* out, std::string* error);

// "NAME: N bytes (player P, song S packed from U); M bytes under the
// 32768-byte limit" (or "over"): P is the file without the stored song bytes.
std::string entry_size_line(const std::string& name, size_t file_bytes, size_t song_bytes, size_t plain_song_bytes);
