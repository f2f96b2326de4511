// The output file on Windows, behind the same header as the POSIX one. A
// missing or regular target is written as a hidden temporary file in its own
// folder, which replaces it in one step (MoveFileEx with
// MOVEFILE_REPLACE_EXISTING) only when complete: the target is untouched
// until then, and nothing half written is ever left in its place. The
// temporary file is marked for deletion as soon as it is made, so that the
// system removes it whatever ends the program, a forced end included; only
// when it is complete is the mark taken back, for the moment it needs to
// take the target's place. In that moment a Ctrl-C, Ctrl-Break or closed
// console window removes it before the program ends (a console control
// handler). Windows takes certain names for devices in any
// folder (NUL, CON, COM1 ...): writing to them writes no file, so they are
// refused, and so are folders and anything that is not a disk file.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "output_file.h"
#include "windows_files.h"

namespace {

// The temporary file in progress, for the console handler, which the system
// runs in a thread of its own: the lock keeps it from removing the file
// while it takes the target's place (the target is then complete).
CRITICAL_SECTION pending_lock;
wchar_t pending_temporary[4096];
bool temporary_pending;

BOOL WINAPI remove_pending(DWORD) {
    EnterCriticalSection(&pending_lock);
    if (temporary_pending) DeleteFileW(pending_temporary);
    temporary_pending = false;
    LeaveCriticalSection(&pending_lock);
    return FALSE;  // the system's own handling goes on: the program ends
}

void install_cleanup_handler() {
    static bool installed;
    if (installed) return;
    installed = true;
    InitializeCriticalSection(&pending_lock);
    SetConsoleCtrlHandler(remove_pending, TRUE);
}

bool fail(OutputFile* output, int error) {
    if (!output->error) output->error = error ? error : EIO;
    return false;
}

bool fail_windows(OutputFile* output) { return fail(output, windows_errno(GetLastError())); }

bool refuse(OutputFile* output, const char* reason) {
    output->refusal = reason;
    return false;
}

bool copy_path(char* destination, const std::string& source) {
    if (source.size() >= 4096) return false;
    memcpy(destination, source.c_str(), source.size() + 1);
    return true;
}

HANDLE handle_of(const OutputFile* output) { return static_cast<HANDLE>(output->handle); }

// The identity of the file behind a standard handle, when it is a disk file.
bool standard_file_id(DWORD which, WindowsFileId* id) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || GetFileType(handle) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) return false;
    *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

// Six letters or digits for a temporary name.
void random_letters(wchar_t* letters, unsigned attempt) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    unsigned long long mixed = static_cast<unsigned long long>(now.QuadPart) * 2654435761u ^
                               static_cast<unsigned long long>(GetCurrentProcessId()) << 20 ^ attempt * 40503u;
    for (int i = 0; i < 6; i++) {
        letters[i] = static_cast<wchar_t>(alphabet[mixed % (sizeof alphabet - 1)]);
        mixed = mixed / (sizeof alphabet - 1) ^ mixed << 17;
    }
}

// The hidden temporary file beside the target, so that the move stays
// within one volume.
bool make_temporary(OutputFile* output, const char* prefix) {
    const std::string target = output->target;
    const size_t separator = target.find_last_of("/\\:");
    const std::string folder = separator == std::string::npos ? std::string() : target.substr(0, separator + 1);
    std::wstring name;
    if (strlen(prefix) >= sizeof output->temporary_prefix || !windows_wide_path(folder + prefix, &name))
        return fail(output, ENAMETOOLONG);
    memcpy(output->temporary_prefix, prefix, strlen(prefix) + 1);
    const size_t letters_at = name.size();
    name += L"XXXXXX";
    if (name.size() >= sizeof pending_temporary / sizeof pending_temporary[0]) return fail(output, ENAMETOOLONG);
    install_cleanup_handler();
    for (unsigned attempt = 0; attempt < 100; attempt++) {
        random_letters(&name[letters_at], attempt);
        EnterCriticalSection(&pending_lock);
        const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        const DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE) {
            memcpy(pending_temporary, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
            // Gone when its handle closes, however the program ends. Where
            // the volume cannot mark it so, it has a name until it is
            // removed: the console handler then removes it on Ctrl-C.
            FILE_DISPOSITION_INFO disposition = {TRUE};
            temporary_pending = !SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                                            sizeof disposition);
        }
        LeaveCriticalSection(&pending_lock);
        if (file != INVALID_HANDLE_VALUE) {
            copy_path(output->temporary, windows_utf8(name.c_str()));
            output->handle = file;
            output->fd = 0;
            output->owns_fd = true;
            output->replaces = true;
            output->seekable = true;
            return true;
        }
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return fail(output, windows_errno(error));
    }
    return fail(output, EEXIST);
}

bool write_all(OutputFile* output, const uint8_t* bytes, size_t count) {
    while (count) {
        const DWORD piece = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(handle_of(output), bytes, piece, &written, nullptr)) return fail_windows(output);
        if (written == 0) return fail(output, EIO);
        bytes += written;
        count -= written;
    }
    return true;
}

bool flush(OutputFile* output) {
    if (!output->used) return true;
    const bool ok = write_all(output, output->buffer, output->used);
    output->used = 0;
    return ok;
}

bool move_to(OutputFile* output, uint64_t position) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(position);
    return SetFilePointerEx(handle_of(output), at, nullptr, FILE_BEGIN) ? true : fail_windows(output);
}

}  // namespace

void output_use_named_temporary(bool) {}

int output_descriptor(const char* path) {
    WindowsFileId target;
    if (!windows_file_id(path, &target)) return -1;
    static const DWORD handles[] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    static const int descriptors[] = {1, 2};
    for (int i = 0; i < 2; i++) {
        WindowsFileId open;
        if (standard_file_id(handles[i], &open) && windows_same_id(open, target)) return descriptors[i];
    }
    return -1;
}

bool output_open(OutputFile* output, const char* path, const struct stat*, mode_t, const char* temporary_prefix) {
    memset(output, 0, offsetof(OutputFile, buffer));
    output->fd = -1;
    output->handle = INVALID_HANDLE_VALUE;
    output->used = 0;
    output->end = 0;
    output->position = 0;
    output->reserved = 0;
    output->error = 0;
    output->refusal = nullptr;

    if (strcmp(path, "-") == 0) return refuse(output, "standard output is not a file to write into here");
    if (path[0] == 0) return fail(output, ENOENT);
    if (!copy_path(output->target, path)) return fail(output, ENAMETOOLONG);
    if (windows_device_name(path))
        return refuse(output, "it is a device name on Windows (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9), not a file");
    if (output_descriptor(path) >= 0) return refuse(output, "it is the file that standard output goes to");
    std::wstring wide;
    if (!windows_wide_path(path, &wide)) return refuse(output, "the path is not valid UTF-8");
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        // A new file; a missing folder fails when the temporary file is made.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return fail(output, windows_errno(error));
        return make_temporary(output, temporary_prefix);
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(output, EISDIR);
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // A link is followed, so that the link itself stays and its file is
        // replaced, as on Linux.
        const HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return fail_windows(output);
        wchar_t final_path[4096];
        const DWORD length = GetFinalPathNameByHandleW(file, final_path, 4096, FILE_NAME_NORMALIZED);
        CloseHandle(file);
        if (length == 0 || length >= 4096) return fail(output, ENAMETOOLONG);
        if (!copy_path(output->target, windows_utf8(final_path))) return fail(output, ENAMETOOLONG);
        wide = final_path;
        attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return fail_windows(output);
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(output, EISDIR);
    }
    // A file the user may not write is not replaced.
    if (attributes & FILE_ATTRIBUTE_READONLY) return fail(output, EACCES);
    const HANDLE existing = CreateFileW(wide.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
    if (existing == INVALID_HANDLE_VALUE) return fail_windows(output);
    const DWORD type = GetFileType(existing);
    CloseHandle(existing);
    if (type != FILE_TYPE_DISK) return refuse(output, "it is a device, not a file");
    return make_temporary(output, temporary_prefix);
}

bool output_write(OutputFile* output, const void* bytes, size_t count) {
    if (output->error || output->fd < 0) return fail(output, output->error);
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    if (output->position < output->end) {
        // Rewriting what lies behind (a header): straight to its place.
        if (!move_to(output, output->position) || !write_all(output, from, count) || !move_to(output, output->end))
            return false;
        output->position += count;
        if (output->position > output->end) output->end = output->position;
        return true;
    }
    output->position += count;
    output->end = output->position;
    while (count) {
        size_t room = sizeof output->buffer - output->used;
        if (room > count) room = count;
        memcpy(output->buffer + output->used, from, room);
        output->used += room;
        from += room;
        count -= room;
        if (output->used == sizeof output->buffer && !flush(output)) return false;
    }
    return true;
}

uint8_t* output_room(OutputFile* output, size_t count) {
    if (output->error || output->fd < 0 || output->position < output->end || count > sizeof output->buffer)
        return nullptr;
    if (sizeof output->buffer - output->used < count && !flush(output)) return nullptr;
    return output->buffer + output->used;
}

bool output_add(OutputFile* output, size_t count) {
    if (output->error || output->fd < 0) return fail(output, output->error);
    if (output->position < output->end || count > sizeof output->buffer - output->used) return fail(output, EINVAL);
    output->used += count;
    output->position += count;
    output->end = output->position;
    if (output->used == sizeof output->buffer) return flush(output);
    return true;
}

void output_reserve(OutputFile*, uint64_t) {}

bool output_seek(OutputFile* output, uint64_t position) {
    if (output->error || output->fd < 0) return fail(output, output->error);
    if (!output->seekable) return fail(output, ESPIPE);
    if (!flush(output)) return false;
    if (position > output->end) return fail(output, EINVAL);
    output->position = position;
    return true;
}

bool output_commit(OutputFile* output) {
    if (output->error || output->fd < 0) return fail(output, output->error);
    bool ok = flush(output);
    std::wstring temporary, target;
    if (output->replaces) {
        windows_wide_path(output->temporary, &temporary);
        windows_wide_path(output->target, &target);
        EnterCriticalSection(&pending_lock);
    }
    // The complete file is kept from here on: the console handler removes
    // it until it has taken the target's place.
    if (ok && output->replaces) {
        FILE_DISPOSITION_INFO disposition = {FALSE};
        if (!SetFileInformationByHandle(handle_of(output), FileDispositionInfo, &disposition, sizeof disposition))
            ok = fail_windows(output);
        else
            temporary_pending = true;
    }
    if (output->owns_fd) {
        if (!CloseHandle(handle_of(output)) && ok) ok = fail_windows(output);
        output->handle = INVALID_HANDLE_VALUE;
    }
    output->fd = -1;
    if (output->replaces) {
        // The finished file is no longer hidden; then it takes the target's
        // place in one step.
        if (ok && (!SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL) ||
                   !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)))
            ok = fail_windows(output);
        if (ok) {
            temporary_pending = false;
            output->temporary[0] = 0;
        }
        LeaveCriticalSection(&pending_lock);
    }
    if (!ok) output_abandon(output);
    return ok;
}

void output_abandon(OutputFile* output) {
    if (output->fd >= 0 && output->owns_fd) CloseHandle(handle_of(output));
    output->handle = INVALID_HANDLE_VALUE;
    output->fd = -1;
    if (output->temporary[0]) {
        std::wstring temporary;
        windows_wide_path(output->temporary, &temporary);
        EnterCriticalSection(&pending_lock);
        DeleteFileW(temporary.c_str());
        temporary_pending = false;
        LeaveCriticalSection(&pending_lock);
        output->temporary[0] = 0;
    }
}

const char* output_problem(const OutputFile* output) {
    if (output->refusal) return output->refusal;
    return strerror(output->error ? output->error : EIO);
}
