// Packs the Windows player: the linked program image travels packed inside
// a small executable whose start-up code unpacks it, binds its imports and
// enters it. The packed player has no song yet; pe_set_resources adds it.
//
// Layout of the packed player (image base and addresses as the image was
// linked; no relocations, so it always loads there):
//   section 1  ".image"  no file bytes: the memory the image unpacks into,
//                        then the start-up code's zero-filled data
//   section 2  ".packed" the start-up code, its two imports (LoadLibraryA and
//                        GetProcAddress of kernel32.dll), the packed stream;
//                        resources are added at its end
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
    uint32_t start_bytes = 0;   // the start-up code with its data and imports
};

// `image`: the linked player (no relocations, no resources, no thread-local
// data). `start`: the linked start-up program, with relocations, its record
// in a section named ".params". False with the reason when either breaks a rule.
bool pack_player(const PeFile& image, const PeFile& start, PackMethod method, PeFile* packed, PackReport* report,
                 std::string* error);
