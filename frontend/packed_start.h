// What the packer hands the start-up code of a packed Windows player.
//
// The start-up code, the unpacker and this record are linked into the player
// image as its last section, ".unpack", which the packer keeps as it is (the
// rest of the image travels packed). The section starts with this record and
// stands at a distance from the image's other sections: the memory between
// them takes the import list and the unpacker's work area.
//
// Addresses are absolute: a packed player has no relocations and always loads
// at its preferred base. A player image that runs as linked (not packed) has
// the record as the compiler left it, all zero: method none.
#pragma once

#include <cstdint>

// The packed stream holds, once unpacked: the program image from its first
// section up to ".unpack", then the import list. The import list names, for
// every DLL, the import address table slot of its first function, the DLL and
// its functions:
//   u32 first slot (0 ends the list), DLL name '\0', function names '\0' each, '\0'
// A DLL's slots are consecutive.
enum PackMethod : uint32_t {
    pack_method_none = 0,     // not packed: the system loaded the image and bound its imports
    pack_method_stored = 1,   // the stream as it is
    pack_method_context = 3,  // context mixing, of known size (unpack_context)
};

struct PackedStart {
    // Filled by the system loader: the packed player's own two imports.
    uint32_t load_library;
    uint32_t get_proc_address;
    uint32_t import_end;  // stays 0: ends the import address table

    uint32_t method;
    uint32_t packed_data;  // address of the packed stream
    uint32_t packed_size;
    uint32_t image_start;  // where the stream unpacks to
    uint32_t image_size;   // unpacked bytes, import list included
    uint32_t imports;      // address of the import list (inside the unpacked bytes)
    uint32_t work_area;    // the unpacker's work area, in the memory after the unpacked bytes
    // Relative calls and jumps of this range were stored with absolute targets
    // (see code_filter.h).
    uint32_t code_start;
    uint32_t code_size;
};
