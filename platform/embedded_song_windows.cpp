// The song is a resource of type "XM" named "XMFILE" in the executable itself
// (an entry's banner lines travel inside the packed song).
#include <windows.h>

#include "platform.h"

// The resource's bytes and their count; 0 when it is missing or its directory
// is damaged. The file is outside input: a directory edited by hand or by a
// tool may point anywhere, and the system follows it without a check. Its
// lookup of the type and name guards its own walk of the directory (it finds
// nothing in one it cannot walk), but what it returns is the directory's data
// entry as it stands: its data's address relative to the image, and its size.
// The entry and the data it names must lie wholly inside the image (its
// headers and sections, as mapped), or the resource counts as missing.
// Reading the entry directly, rather than through LoadResource, LockResource
// and SizeofResource, which read the same two fields, saves their imports.
static int32_t embedded_resource(const char* name, const uint8_t** data) {
    *data = nullptr;
    const uint32_t* entry = reinterpret_cast<const uint32_t*>(FindResourceA(nullptr, name, "XM"));
    if (!entry) return 0;
    // The program's own image: the base address from the process's record
    // (the system keeps it at offset 8 of the record at fs:[0x30]), shorter
    // than asking for the module handle, and its size from its headers.
    const uint8_t* base;
    __asm__("movl %%fs:0x30, %0\n\tmovl 8(%0), %0" : "=r"(base));
    const uint32_t image_size = *reinterpret_cast<const uint32_t*>(
        base + *reinterpret_cast<const uint32_t*>(base + 0x3C) + 0x50);
    // Unsigned differences: anything below the base wraps far past the end.
    const uint32_t entry_at = reinterpret_cast<uintptr_t>(entry) - reinterpret_cast<uintptr_t>(base);
    if (entry_at > image_size - 8) return 0;
    const uint32_t data_at = entry[0];
    const uint32_t size = entry[1];
    if (data_at > image_size || size > image_size - data_at) return 0;
    *data = base + data_at;
    return static_cast<int32_t>(size);
}

void platform_embedded_song(const uint8_t** data, int32_t* size) { *size = embedded_resource("XMFILE", data); }
