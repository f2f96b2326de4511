// Module source: the loader reads a module only through five registered file
// callbacks. The program's own callbacks serve a read-only memory stream over
// the song embedded in the executable; tools and tests serve a memory copy of
// a file through the same stream.
#pragma once

#include <cstdint>

typedef void* (*FileOpenCallback)(const char* name);
typedef void (*FileCloseCallback)(void* handle);
typedef int32_t (*FileReadCallback)(void* destination, int32_t count, void* handle);
typedef void (*FileSeekCallback)(void* handle, int32_t offset, int32_t origin);
typedef int32_t (*FileTellCallback)(void* handle);

// One global set, either complete or empty (all five null).
struct FileCallbacks {
    FileOpenCallback open;
    FileCloseCallback close;
    FileReadCallback read;
    FileSeekCallback seek;
    FileTellCallback tell;
};

extern FileCallbacks file_callbacks;

// Registers the set when all five are given; any null member clears the set.
void file_set_callbacks(FileOpenCallback open, FileCloseCallback close, FileReadCallback read,
                        FileSeekCallback seek, FileTellCallback tell);
bool file_callbacks_registered();

// The loader's file object: a wrapper that tolerates a null file.
struct ModuleFile {
    void* handle;
};

ModuleFile* module_file_open(const char* name);
void module_file_close(ModuleFile* file);
int32_t module_file_read(void* destination, int32_t count, ModuleFile* file);
void module_file_seek(ModuleFile* file, int32_t offset, int32_t origin);
int32_t module_file_tell(ModuleFile* file);

// Read-only memory stream. `position` may stand below 0 after a seek with a
// wrapped offset; reads from there deliver nothing.
struct ResourceStream {
    int32_t size;
    int32_t position;
    const uint8_t* data;
};

// Callbacks over the song embedded in the executable. Any name opens it; a
// packed song is served unpacked.
void* resource_open(const char* name);
void resource_close(void* handle);
int32_t resource_read(void* destination, int32_t count, void* handle);
void resource_seek(void* handle, int32_t offset, int32_t origin);
int32_t resource_tell(void* handle);

// A new stream over `size` bytes at `data` (null: an empty stream), for the
// callbacks above; null when out of memory.
void* resource_stream_open(const uint8_t* data, int32_t size);

// An open callback over a memory block chosen by the caller (a file read by a
// tool, a fixture built by a test). The block must outlive the load; close,
// read, seek and tell are the resource callbacks above.
void memory_source_set(const uint8_t* data, int32_t size);
void* memory_source_open(const char* name);

// Registers memory_source_open with the resource callbacks.
void file_use_memory_source(const uint8_t* data, int32_t size);
