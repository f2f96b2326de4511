#include "player_entry.h"

#include <cstdio>

#include "player_packer.h"

PeResource song_resource(const std::vector<uint8_t>& bytes) {
    PeResource resource;
    resource.type = pe_resource_name("XM");
    resource.name = pe_resource_name("XMFILE");
    resource.data = bytes;
    return resource;
}

namespace {

// The player's file read, checked against its checksum.
bool read_player(const std::vector<uint8_t>& player, PeFile* file, std::string* error) {
    std::string reason;
    if (!pe_read(player, file, &reason)) {
        *error = "not a usable player: " + reason;
        return false;
    }
    if (!pe_checksum_holds(player)) {
        *error = "the player is damaged: its checksum does not match its bytes";
        return false;
    }
    return true;
}

}  // namespace

bool player_in_compatible_layout(const std::vector<uint8_t>& player, std::vector<uint8_t>* out, std::string* error) {
    PeFile file, converted;
    std::string reason;
    if (!read_player(player, &file, error)) return false;
    if (!player_compatible_layout(file, &converted, &reason) || !pe_write(converted, out, &reason)) {
        *error = "cannot lay the player out in the compatible layout: " + reason;
        return false;
    }
    return true;
}

bool player_with_resources(const std::vector<uint8_t>& player, const std::vector<PeResource>& resources,
                           std::vector<uint8_t>* out, std::string* error) {
    PeFile file;
    std::string reason;
    if (!read_player(player, &file, error)) return false;
    // A packed player's file bytes share its memory with the program image
    // that the start-up code unpacks: the resources must end before it.
    const uint32_t room_end = packed_player_room_end(file, &reason);
    if (!reason.empty()) {
        *error = "not a usable player: " + reason;
        return false;
    }
    packed_player_drop_padding(&file);
    if (!pe_set_resources(&file, resources, &reason, room_end) || !pe_write(file, out, &reason)) {
        *error = "cannot add the resources: " + reason;
        return false;
    }
    return true;
}

bool entry_make(const std::vector<uint8_t>& player, const std::vector<uint8_t>& song, std::vector<uint8_t>* out,
                std::string* error) {
    return player_with_resources(player, {song_resource(song)}, out, error);
}

std::string entry_size_line(const std::string& name, size_t file_bytes, size_t song_bytes, size_t plain_song_bytes) {
    const bool over = file_bytes > entry_size_limit;
    const size_t margin = over ? file_bytes - entry_size_limit : entry_size_limit - file_bytes;
    char line[512];
    snprintf(line, sizeof line, "%s: %zu bytes (player %zu, song %zu packed from %zu); %zu bytes %s the %u-byte limit",
             name.c_str(), file_bytes, file_bytes - song_bytes, song_bytes, plain_song_bytes, margin,
             over ? "over" : "under", static_cast<unsigned>(entry_size_limit));
    return line;
}
