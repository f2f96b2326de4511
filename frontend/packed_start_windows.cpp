// The start-up code of the Windows player. When the player is packed, the
// program proper travels packed and this code runs first: it unpacks the
// image into the memory the system reserved for it, undoes the code
// transform, binds the image's imports (the system loader bound only the two
// this code needs) and enters the program. It uses no C runtime and no other
// import, and neither does the unpacker beside it; both stay unpacked (the
// build links this file and the unpacker into the section ".unpack"), and the
// program uses the same unpacker for a packed song.
//
// A damaged stream or a missing DLL or function ends the process with status 1
// before the program starts.

#include "../packing/packing.h"
#include "../packing/code_filter.h"
#include "../packing/packed_start.h"

typedef void*(__attribute__((stdcall)) * LoadLibraryFunction)(const char* name);
typedef void*(__attribute__((stdcall)) * GetProcAddressFunction)(void* module, const char* name);

extern "C" void xm_start();

// Filled in by the packer; the first thing in ".unpack", so that the packer
// finds it.
// Aligned as its fields need and no more: it follows the packed player's
// headers, which end at a 4-byte boundary.
__attribute__((section(".params"), aligned(4))) PackedStart packed_start = {};

// With XM_ASSEMBLY_START the start-up code below is the assembly one beside
// the decoder (packing/context_unpack_i686.S), the same steps in fewer bytes;
// this file then holds only the record.
#if !defined(XM_ASSEMBLY_START)
// The two functions are called through the record's slots where the system
// loader bound them, not through copies: an indirect call through memory is
// shorter than keeping the copies.
static bool bind_imports(const PackedStart& start) {
    const char* list = reinterpret_cast<const char*>(start.imports);
    uint32_t slot_address;
    __builtin_memcpy(&slot_address, list, 4);
    uint32_t* slot = reinterpret_cast<uint32_t*>(slot_address);
    list += 4;
    while (*list) {
        void* module = reinterpret_cast<LoadLibraryFunction>(start.load_library)(list);
        if (!module) return false;
        while (*list++) {
        }
        while (*list) {
            void* function = reinterpret_cast<GetProcAddressFunction>(start.get_proc_address)(module, list);
            if (!function) return false;
            *slot++ = reinterpret_cast<uint32_t>(function);
            while (*list++) {
            }
        }
        list++;
        slot++;  // the zero slot that ends the DLL's
    }
    return true;
}

extern "C" uint32_t packed_player_start() {
    const PackedStart& start = packed_start;
    if (start.image_size) {
        // The packer writes one method only, context mixing; the decoder
        // refuses whatever it cannot read.
        if (!unpack_context(reinterpret_cast<uint8_t*>(start.image_start), start.image_size,
                            reinterpret_cast<const uint8_t*>(start.packed_data), start.packed_size,
                            reinterpret_cast<void*>(start.work_area)))
            return 1;
        code_filter<false>(reinterpret_cast<uint8_t*>(start.image_start), start.code_size);
        if (!bind_imports(start)) return 1;
        // The work area's memory is free from here on: the song's unpacking
        // takes it rather than allocating as much again.
        packed_song_spare_area = {reinterpret_cast<void*>(start.work_area), start.work_room};
    }
    xm_start();
    return 0;
}
#endif
