// The resource callbacks' open: a stream over the song built into the program.
#include "../platform/platform.h"
#include "../packing/packing.h"
#include "source.h"

// A packed song is unpacked the first time it is opened and kept for the life
// of the program, like the resource itself. A damaged one stays an empty
// stream, which the loader refuses.
static bool embedded_song_unpacked;
static const uint8_t* unpacked_song_data;
static int32_t unpacked_song_size;

void* resource_open(const char* /*name*/) {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    platform_embedded_song(&data, &size);
    if (packed_song_is_packed(data, size)) {
        if (!embedded_song_unpacked) {
            unpacked_song_data = packed_song_unpack(data, size, &unpacked_song_size);
            embedded_song_unpacked = true;
        }
        data = unpacked_song_data;
        size = unpacked_song_size;
    }
    return resource_stream_open(data, size);
}
