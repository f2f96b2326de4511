// The last step of making a Windows player with a song: the song's resource
// bytes (and any other resources) go into a prebuilt packed player. No
// compiler is involved, so a tool can make an entry from a song alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "entry_banner.h"
#include "pe_file.h"

// The competition limit for the whole executable.
constexpr uint32_t entry_size_limit = 32768;

// The resource the player loads its song from.
PeResource song_resource(const std::vector<uint8_t>& bytes);

// `player`: the packed player's file. Writes the file with `resources` in
// place of any it had. A player whose checksum does not match its bytes is
// refused as damaged.
bool player_with_resources(const std::vector<uint8_t>& player, const std::vector<PeResource>& resources,
                           std::vector<uint8_t>* out, std::string* error);

// The packed player in the compatible layout (player_compatible_layout), for
// player_with_resources: refused, like that, when its checksum does not match.
bool player_in_compatible_layout(const std::vector<uint8_t>& player, std::vector<uint8_t>* out, std::string* error);

// An entry: the player with the song's resource bytes, which carry the
// banner lines when they are not the program's own (song_pack).
bool entry_make(const std::vector<uint8_t>& player, const std::vector<uint8_t>& song, std::vector<uint8_t>* out,
                std::string* error);

// "NAME: N bytes (player P, song S packed from U); M bytes under the
// 32768-byte limit" (or "over"): P is the file without the stored song bytes.
std::string entry_size_line(const std::string& name, size_t file_bytes, size_t song_bytes, size_t plain_song_bytes);
