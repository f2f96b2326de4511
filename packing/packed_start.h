// What the packer hands the start-up code of a packed Windows player.
//
// The start-up code, the unpacker and this record are linked into the player
// image as its first section, ".unpack", which the packer keeps as it is (the
// rest of the image travels packed). The section starts with room for the
// packed player's headers, then this record, and stands at a distance below
// the image's other sections: the memory between them takes the packed
// player's file bytes (the packed stream, the song), the memory after the
// image the import list and the unpacker's work area.
//
// Addresses are absolute: a packed player has no relocations and always loads
// at its preferred base. A player image that runs as linked (not packed) has
// the record as the compiler left it, all zero: image_size 0.
#pragma once

#include <cstdint>

// The packed stream holds, once unpacked: the program image from its first
// section after ".unpack" to its end, then the import list. The import list
// holds the import address table slot of the first DLL's first function,
// then names, for every DLL, the DLL and its functions:
//   u32 first slot, then per DLL: DLL name '\0', function names '\0' each, '\0';
//   then '\0' (an empty DLL name ends the list)
// A DLL's slots are consecutive, and end with a zero slot; the next DLL's
// slots follow it. A DLL name "x.dll" is stored as "x": the system appends
// the extension to a name without one.
// How the packer makes a player (the record does not say: the start-up code
// takes a record whose image_size is 0 for an image the system loaded and
// bound itself, and any other for a context-coded one).
enum PackMethod : uint32_t {
    pack_method_none = 0,     // not packed: the system loaded the image and bound its imports
    // The stream as it is: only for looking at the packer's layout (its tests);
    // the start-up code does not run it, the decoder refuses it (status 1).
    pack_method_stored = 1,
    pack_method_context = 3,  // context mixing, of known size (unpack_context)
};

struct PackedStart {
    // Filled by the system loader: the packed player's own two imports.
    uint32_t load_library;
    uint32_t get_proc_address;
    uint32_t import_end;  // stays 0: ends the import address table

    uint32_t imports;  // address of the import list (inside the unpacked bytes)
    // The decoder's work: from where, to where, in which memory.
    uint32_t image_start;  // where the stream unpacks to
    uint32_t image_size;   // unpacked bytes, import list included; 0: not packed
    uint32_t packed_data;  // address of the packed stream
    uint32_t packed_size;
    uint32_t work_area;  // the unpacker's work area, in the memory after the unpacked bytes
    // The bytes from work_area to the end of the memory, which the work area
    // may take; after start-up the song's unpacking takes them.
    uint32_t work_room;
    // Relative calls and jumps of the code, the first code_size bytes from
    // image_start on, were stored with absolute targets (see code_filter.h).
    uint32_t code_size;
};
