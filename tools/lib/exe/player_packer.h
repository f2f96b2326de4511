// Packs the Windows player: the linked program image travels packed, all but
// its first section ".unpack" (the start-up code, the unpacker and their
// record, see packed_start.h), which unpacks the rest when the executable
// starts, binds its imports and enters it. The packed player has no song yet;
// pe_set_resources adds it.
//
// Layout of the packed player, in pe_file's compact form (file and memory
// alike aligned to 4 bytes, the file a copy of the start of the memory):
// its image base is the address of ".unpack" as linked (a 64 KB boundary),
// and its only section, also ".unpack", holds
//   in the file   the image's own ".unpack" after the room it leaves for the
//                 headers (the record first), then the two imports of the
//                 start-up code (LoadLibraryA and GetProcAddress of
//                 kernel32.dll) and the packed stream; resources are added at
//                 its end, up to where the program image starts;
//   zero-filled   the memory the image unpacks into, at the addresses it was
//                 linked for, then the import list and the unpacker's work
//                 area.
// No relocations, so it always loads at its base.
//
// On request the same player comes in the compatible layout, the one a linker
// makes (see player_compatible_layout): some systems may refuse the compact
// one, at a cost of about one file alignment in bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packing/packed_start.h"
#include "pe_file.h"

// The packed player's compact layout: its alignment and its data directories
// (up to the resources).
constexpr uint32_t packed_player_alignment = 4;
constexpr uint32_t packed_player_directories = pe_directory_resource + 1;

// The name the start-up code loads a DLL by (see packed_start.h).
std::string import_library_name(const std::string& dll);

struct PackReport {
    uint32_t image_bytes = 0;    // program image and import list, unpacked
    uint32_t code_bytes = 0;     // of which code
    uint32_t packed_bytes = 0;   // the packed stream
    uint32_t start_bytes = 0;    // the start-up code with its record, the unpacker and their imports
    uint32_t image_address = 0;  // where the packed stream's data starts in memory, as the image was linked
};

// `image`: the linked player (no relocations, no resources, no thread-local
// data, ".unpack" first at a 64 KB boundary, starting with zero bytes where
// the packed player's headers go, then its zero record). False with the reason when it breaks a rule. Either
// way the player is written with a checksum (see player_with_resources).
// With `byte_bits` (context packing only), what each byte of the packed
// stream's data cost, in bits, from report->image_address on: the image's
// memory after the start-up section, then its import list (see
// context_pack).
bool pack_player(const PeFile& image, PackMethod method, PeFile* packed, PackReport* report, std::string* error,
                 std::vector<double>* byte_bits = nullptr);

// The image as it is, runnable without packing: the memory between sections
// becomes part of the section before it (and the memory before ".unpack" a
// section of its own), so that the sections follow each other as the system
// requires.
bool unpacked_player(const PeFile& image, PeFile* player, std::string* error);

// The packed player in the usual layout of pe_file (the PE header after a
// plain MZ header, file alignment 512, section alignment 4096, all 16 data
// directories), with the same memory from its start-up section on: the image
// base 64 KB lower (where the image was linked), so that the headers get a
// page of their own; the memory between them and the start-up section a
// zero-filled section of its own; the start-up section at the address it was
// linked for, beginning with the room the compact headers took, now zeros.
// That section stays writable and executable as the compact one is: the
// start-up code writes the program's code into it and then runs it, and binds
// nothing that could change a page's protection. Every RVA moves with the
// base: the entry point, the directories, the import table's own addresses.
// Resources are added afterwards (player_with_resources), as to the compact
// player. A player already in the usual layout (the image-only player, or one
// converted before) is returned as it is; a packed player that carries
// resources is refused, since their addresses would have to move as well.
bool player_compatible_layout(const PeFile& player, PeFile* out, std::string* error);

// For a packed player in the compatible layout read by pe_read: drops the
// zeros the file alignment left after its packed stream, so that resources
// added to it follow the stream at once, as they do in the compact layout
// (which has no such padding, and which this leaves as it is). Bytes that are
// not zero stay; so does a resource directory, which replacing it drops.
// Memory is the same either way: past a section's bytes it is zero-filled.
void packed_player_drop_padding(PeFile* player);

// For a packed player's file read by pe_read: the address where the memory
// its start-up code writes begins (the room before it holds the file bytes),
// or 0 with the reason when it is not a packed player or its record is
// damaged. A file in the usual layout gives 0 and no reason unless it has
// the two sections of the compatible layout, zero-filled memory and then the
// start-up section (the image-only player has more).
uint32_t packed_player_room_end(const PeFile& player, std::string* error);
