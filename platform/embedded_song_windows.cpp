// The song is a resource of type "XM" named "XMFILE" in the executable itself;
// an entry may carry banner lines of its own beside it, a resource of the same
// type.
#include <windows.h>

#include "platform.h"

// The resource's bytes and their count; 0 when it is missing.
static int32_t embedded_resource(const char* name, const uint8_t** data) {
    *data = nullptr;
    HRSRC resource = FindResourceA(nullptr, name, "XM");
    if (!resource) return 0;
    HGLOBAL loaded = LoadResource(nullptr, resource);
    if (!loaded) return 0;
    *data = static_cast<const uint8_t*>(LockResource(loaded));
    return *data ? static_cast<int32_t>(SizeofResource(nullptr, resource)) : 0;
}

void platform_embedded_song(const uint8_t** data, int32_t* size) { *size = embedded_resource("XMFILE", data); }

void platform_embedded_banner(const char** text, int32_t* size) {
    const uint8_t* data;
    const int32_t bytes = embedded_resource(embedded_banner_name, &data);
    if (bytes <= 0) return;
    *text = reinterpret_cast<const char*>(data);
    *size = bytes;
}
