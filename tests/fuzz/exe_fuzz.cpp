// Fuzz target of the executable tools: a hostile file as the player that a
// song and a second resource are put into, and as the image given to the
// packer. Whatever is accepted must come out as a file that reads back with
// both resources in it, its checksum holding. The same bytes also serve as a
// module whose title becomes a banner line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/lib/exe/entry_banner.h"
#include "tools/lib/exe/pe_file.h"
#include "tools/lib/exe/player_entry.h"
#include "tools/lib/exe/player_packer.h"

// The sanitizer keeps freed memory from reuse for a while, to catch a use
// after free: 256 MB of it by default, which with this target's megabytes
// an input left the fuzzer at 490-500 MB of its 512 MB limit. An input's
// memory is all freed by its end, so 64 MB still holds many inputs' worth
// (the fuzzer then runs at about 180 MB).
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::string error;
    PeFile file;
    std::string line;
    if (banner_song_line_from_title(bytes, &line, &error) && !banner_line_check(line, &error)) abort();
    if (!pe_read(bytes, &file, &error)) return 0;

    // The resources go in whether or not the checksum holds (the tools refuse
    // a player whose checksum fails, which would hide the rest from the fuzzer).
    const std::vector<uint8_t> song = {'X', 'M', 1, 2, 3};
    PeResource other;
    other.type = pe_resource_name("XM");
    other.name = pe_resource_name("OTHER");
    other.data = {'f', 'u', 'z', 'z', 'e', 'd', '\n'};
    PeFile edited = file;
    std::vector<uint8_t> written;
    // A packed player's resources go into the room before its program image.
    std::string room_error;
    const uint32_t room_end = packed_player_room_end(file, &room_error);
    const bool added = room_error.empty() &&
                       pe_set_resources(&edited, {song_resource(song), other}, &error, room_end) &&
                       pe_write(edited, &written, &error);
    if (added) {
        PeFile back;
        std::vector<uint8_t> found;
        if (!pe_read(written, &back, &error) || !pe_checksum_holds(written)) abort();
        // Nothing of the resources lies where the start-up code writes.
        if (room_end && back.sections.back().rva + back.sections.back().data.size() > room_end) abort();
        if (!pe_find_resource(back, pe_resource_name("XM"), pe_resource_name("XMFILE"), &found) || found != song)
            abort();
        if (!pe_find_resource(back, other.type, other.name, &found) || found != other.data) abort();
    }
    // An entry is the player with the song alone.
    std::vector<uint8_t> entry, song_only;
    PeFile with_song = file;
    const bool song_added = room_error.empty() &&
                            pe_set_resources(&with_song, {song_resource(song)}, &error, room_end) &&
                            pe_write(with_song, &song_only, &error);
    if (entry_make(bytes, song, &entry, &error) && (!song_added || entry != song_only)) abort();
    std::vector<uint8_t> found;
    pe_find_resource(file, pe_resource_name("XM"), pe_resource_name("XMFILE"), &found);

    // The packer lays out the program's memory after its start-up section
    // whole, zero-filled data included, up to 4 MB, and builds the stream
    // from copies of it: a few bytes of input asked for tens of MB, which
    // the sanitizer's quarantine of freed memory (256 MB) held on to, and the
    // fuzzer sat at 490-500 MB of its 512 MB limit. A linked player's memory
    // there spans less than twice its file (37 KB of 21 KB), so an input may
    // ask for 16 times its own size, and 64 KB more; beyond that only the
    // packer's size checks, which the unit tests cover, would be reached.
    const PeSection& last = file.sections.back();
    const uint64_t memory_span = file.sections.size() < 2 ? 0
                                 : static_cast<uint64_t>(last.rva) + last.virtual_size - file.sections[1].rva;
    const bool packable_size = memory_span <= 16 * static_cast<uint64_t>(size) + (64 << 10);

    PeFile packed;
    PackReport report;
    if ((packable_size && pack_player(file, pack_method_stored, &packed, &report, &error)) ||
        unpacked_player(file, &packed, &error)) {
        std::vector<uint8_t> packed_bytes;
        if (pe_write(packed, &packed_bytes, &error)) {
            PeFile back;
            if (!pe_read(packed_bytes, &back, &error)) abort();
        }
    }
    return 0;
}
