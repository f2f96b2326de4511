// Fuzz target of the executable tools: a hostile file as the player that a
// song is put into, and as the image given to the packer. Whatever is
// accepted must come out as a file that reads back with the song in it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/exe/pe_file.h"
#include "tools/exe/player_entry.h"
#include "tools/exe/player_packer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::string error;
    PeFile file;
    if (!pe_read(bytes, &file, &error)) return 0;

    const std::vector<uint8_t> song = {'X', 'M', 1, 2, 3};
    std::vector<uint8_t> entry;
    if (player_with_resources(bytes, {song_resource(song)}, &entry, &error)) {
        PeFile back;
        std::vector<uint8_t> found;
        if (!pe_read(entry, &back, &error)) abort();
        if (!pe_find_resource(back, pe_resource_name("XM"), pe_resource_name("XMFILE"), &found) || found != song)
            abort();
    }
    std::vector<uint8_t> found;
    pe_find_resource(file, pe_resource_name("XM"), pe_resource_name("XMFILE"), &found);

    PeFile packed;
    PackReport report;
    if (pack_player(file, pack_method_stored, &packed, &report, &error) ||
        unpacked_player(file, &packed, &error)) {
        std::vector<uint8_t> written;
        if (pe_write(packed, &written, &error)) {
            PeFile back;
            if (!pe_read(written, &back, &error)) abort();
        }
    }
    return 0;
}
