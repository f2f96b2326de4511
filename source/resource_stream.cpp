// Read-only memory stream over the embedded song (or over a caller's block).
#include <cstdlib>
#include <cstring>

#include "source.h"

static const uint8_t* memory_source_data;
static int32_t memory_source_size;

void* resource_stream_open(const uint8_t* data, int32_t size) {
    ResourceStream* stream = static_cast<ResourceStream*>(calloc(1, sizeof(ResourceStream)));
    if (!stream) return nullptr;
    // A missing block is an empty stream: the loader then fails on the magic.
    stream->data = data;
    stream->size = data && size > 0 ? size : 0;
    stream->position = 0;
    return stream;
}

void memory_source_set(const uint8_t* data, int32_t size) {
    memory_source_data = data;
    memory_source_size = size;
}

void* memory_source_open(const char* /*name*/) { return resource_stream_open(memory_source_data, memory_source_size); }

void file_use_memory_source(const uint8_t* data, int32_t size) {
    memory_source_set(data, size);
    file_set_callbacks(memory_source_open, resource_close, resource_read, resource_seek, resource_tell);
}

void resource_close(void* handle) { free(handle); }

int32_t resource_read(void* destination, int32_t count, void* handle) {
    ResourceStream* stream = static_cast<ResourceStream*>(handle);
    // A corrupt module can wrap an absolute seek below 0, and its size fields can
    // ask for negative counts; neither may read outside the data.
    if (count <= 0 || stream->position < 0 || stream->position >= stream->size) return 0;
    int32_t available = stream->size - stream->position;
    if (count > available) count = available;
    memcpy(destination, stream->data + stream->position, static_cast<size_t>(count));
    stream->position += count;
    return count;
}

void resource_seek(void* handle, int32_t offset, int32_t origin) {
    ResourceStream* stream = static_cast<ResourceStream*>(handle);
    // The stream clamps at the end, and at the lowest 32-bit position below
    // 0, where a position simply reads nothing.
    int32_t base;
    if (origin == 0)
        base = 0;
    else if (origin == 1)
        base = stream->position;
    else if (origin == 2)
        base = stream->size;
    else
        return;
    // A sum beyond 32 bits lies beyond the clamp on its side (32-bit
    // arithmetic, smaller code in the Windows player than 64-bit).
    int32_t position;
    if (__builtin_add_overflow(base, offset, &position)) position = offset > 0 ? stream->size : INT32_MIN;
    if (position > stream->size) position = stream->size;
    stream->position = position;
}

int32_t resource_tell(void* handle) { return static_cast<ResourceStream*>(handle)->position; }
