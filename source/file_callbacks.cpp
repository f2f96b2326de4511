// The registered callback set and the loader's file wrappers.
#include <cstdlib>

#include "source.h"

FileCallbacks file_callbacks;

void file_set_callbacks(FileOpenCallback open, FileCloseCallback close, FileReadCallback read,
                        FileSeekCallback seek, FileTellCallback tell) {
    // A half-registered set would let the loader call through a null pointer,
    // so anything short of a complete set leaves none at all.
    if (!open || !close || !read || !seek || !tell) {
        file_callbacks = FileCallbacks{};
        return;
    }
    file_callbacks = FileCallbacks{open, close, read, seek, tell};
}

bool file_callbacks_registered() {
    return file_callbacks.open && file_callbacks.close && file_callbacks.read && file_callbacks.seek &&
           file_callbacks.tell;
}

ModuleFile* module_file_open(const char* name) {
    // Opening with no registered set is a caller error; fail rather than crash.
    if (!file_callbacks_registered()) return nullptr;
    ModuleFile* file = static_cast<ModuleFile*>(calloc(1, sizeof(ModuleFile)));
    if (!file) return nullptr;
    file->handle = file_callbacks.open(name);
    if (!file->handle) {
        free(file);
        return nullptr;
    }
    return file;
}

void module_file_close(ModuleFile* file) {
    if (!file) return;
    file_callbacks.close(file->handle);
    free(file);
}

int32_t module_file_read(void* destination, int32_t count, ModuleFile* file) {
    if (!file) return 0;
    return file_callbacks.read(destination, count, file->handle);
}

void module_file_seek(ModuleFile* file, int32_t offset, int32_t origin) {
    if (!file) return;
    file_callbacks.seek(file->handle, offset, origin);
}

int32_t module_file_tell(ModuleFile* file) {
    if (!file) return 0;
    return file_callbacks.tell(file->handle);
}
