// The song is a resource of type "XM" named "XMFILE" in the executable itself.
#include <windows.h>

#include "platform.h"

void platform_embedded_song(const uint8_t** data, int32_t* size) {
    *data = nullptr;
    *size = 0;
    HRSRC resource = FindResourceA(nullptr, "XMFILE", "XM");
    if (!resource) return;
    HGLOBAL loaded = LoadResource(nullptr, resource);
    if (!loaded) return;
    *data = static_cast<const uint8_t*>(LockResource(loaded));
    *size = *data ? static_cast<int32_t>(SizeofResource(nullptr, resource)) : 0;
}
