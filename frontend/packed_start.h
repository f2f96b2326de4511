// What the packer hands the start-up code of a packed Windows player. The
// record sits in its own section of the start-up program; the packer fills it
// in when it places that program in front of the packed image. Addresses are
// absolute, since a packed player always loads at its preferred base (it has
// no relocations).
#pragma once

#include <cstdint>

// The packed stream holds, once unpacked: the program image from its first
// section on, then the import list. The import list names, for every DLL, the
// import address table slot of its first function, the DLL and its functions:
//   u32 first slot (0 ends the list), DLL name '\0', function names '\0' each, '\0'
// A DLL's slots are consecutive.
enum PackMethod : uint32_t {
    pack_method_stored = 0,  // the stream as it is
    pack_method_lzma = 1,    // raw LZMA of known size (unpack_lzma)
};

struct PackedStart {
    // Filled by the system loader: the packed player's own two imports.
    uint32_t load_library;
    uint32_t get_proc_address;
    uint32_t import_end;  // stays 0: ends the import address table

    uint32_t method;
    uint32_t properties;   // of the LZMA stream
    uint32_t packed_data;  // address of the packed stream
    uint32_t packed_size;
    uint32_t image_start;  // where the stream unpacks to
    uint32_t image_size;   // unpacked bytes, import list included
    uint32_t imports;      // address of the import list (inside the unpacked bytes)
    // Relative calls and jumps of this range were stored with absolute targets
    // (see code_filter.h).
    uint32_t code_start;
    uint32_t code_size;
    uint32_t entry_point;  // the program's own start
};
