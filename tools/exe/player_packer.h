// Packs the Windows player: the linked program image travels packed, all but
// its last section ".unpack" (the start-up code, the unpacker and their
// record, see packed_start.h), which unpacks the rest when the executable
// starts, binds its imports and enters it. The packed player has no song yet;
// pe_set_resources adds it.
//
// Layout of the packed player (image base and addresses as the image was
// linked; no relocations, so it always loads there):
//   section 1  ".image"  no file bytes: the memory the image unpacks into, from
//                        its first section up to ".unpack"; the import list and
//                        the unpacker's work area after the image
//   section 2  ".unpack" the image's own ".unpack", then the two imports of the
//                        start-up code (LoadLibraryA and GetProcAddress of
//                        kernel32.dll) and the packed stream; resources are
//                        added at its end
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../../frontend/packed_start.h"
#include "pe_file.h"

struct PackReport {
    uint32_t image_bytes = 0;   // program image and import list, unpacked
    uint32_t code_bytes = 0;    // of which code
    uint32_t packed_bytes = 0;  // the packed stream
    uint32_t start_bytes = 0;   // the start-up code with its record, the unpacker and their imports
};

// `image`: the linked player (no relocations, no resources, no thread-local
// data, ".unpack" last). False with the reason when it breaks a rule. Either
// way the player is written with a checksum (see player_with_resources).
bool pack_player(const PeFile& image, PackMethod method, PeFile* packed, PackReport* report, std::string* error);

// The image as it is, runnable without packing: the memory before ".unpack"
// becomes part of the section before it, so that the sections follow each
// other as the system requires.
bool unpacked_player(const PeFile& image, PeFile* player, std::string* error);
