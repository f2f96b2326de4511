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
#include "../source/source.h"
#include "code_filter.h"
#include "packed_start.h"

typedef void*(__attribute__((stdcall)) * LoadLibraryFunction)(const char* name);
typedef void*(__attribute__((stdcall)) * GetProcAddressFunction)(void* module, const char* name);

extern "C" void xm_start();

// Filled in by the packer; the first thing in ".unpack", so that the packer
// finds it.
__attribute__((section(".params"))) PackedStart packed_start = {};

static bool unpack_stream(const PackedStart& start) {
    uint8_t* out = reinterpret_cast<uint8_t*>(start.image_start);
    const uint8_t* in = reinterpret_cast<const uint8_t*>(start.packed_data);
    if (start.method == pack_method_stored) {
        if (start.packed_size != start.image_size) return false;
        for (uint32_t i = 0; i < start.image_size; i++) out[i] = in[i];
        return true;
    }
    return start.method == pack_method_context &&
           unpack_context(out, start.image_size, in, start.packed_size, reinterpret_cast<void*>(start.work_area));
}

static bool bind_imports(const PackedStart& start) {
    LoadLibraryFunction load_library = reinterpret_cast<LoadLibraryFunction>(start.load_library);
    GetProcAddressFunction get_proc_address = reinterpret_cast<GetProcAddressFunction>(start.get_proc_address);
    const char* list = reinterpret_cast<const char*>(start.imports);
    for (;;) {
        uint32_t slot_address;
        __builtin_memcpy(&slot_address, list, 4);
        if (!slot_address) return true;
        list += 4;
        void* module = load_library(list);
        if (!module) return false;
        while (*list++) {
        }
        uint32_t* slot = reinterpret_cast<uint32_t*>(slot_address);
        while (*list) {
            void* function = get_proc_address(module, list);
            if (!function) return false;
            *slot++ = reinterpret_cast<uint32_t>(function);
            while (*list++) {
            }
        }
        list++;
    }
}

extern "C" uint32_t packed_player_start() {
    const PackedStart& start = packed_start;
    if (start.method != pack_method_none) {
        if (!unpack_stream(start)) return 1;
        code_filter<false>(reinterpret_cast<uint8_t*>(start.code_start), start.code_size);
        if (!bind_imports(start)) return 1;
        // The work area, up to this section, is free from here on: the song's
        // unpacking takes it rather than allocating as much again.
        packed_song_spare_area = {reinterpret_cast<void*>(start.work_area),
                                  reinterpret_cast<uint32_t>(&packed_start) - start.work_area};
    }
    xm_start();
    return 0;
}
