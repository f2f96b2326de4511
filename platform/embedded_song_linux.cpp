// The song's bytes, linked into the binary by the build (a generated array).
#include "platform.h"

extern const uint8_t embedded_song_data[];
extern const int32_t embedded_song_size;

void platform_embedded_song(const uint8_t** data, int32_t* size) {
    *data = embedded_song_data;
    *size = embedded_song_size;
}
