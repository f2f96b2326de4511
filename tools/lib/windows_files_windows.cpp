// Paths and files on Windows (see windows_files.h).
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "windows_files.h"

// Gets its result in two calls: the first only counts the wide characters, the second fills a
// string of that size. An empty path returns early because MultiByteToWideChar treats a length of
// zero as an error. The length is passed explicitly, so no terminator is counted and a NUL inside
// the path is converted like any other character, to be caught by the last line.
bool windows_wide_path(const std::string& path, std::wstring* wide) {
    wide->clear();
    if (path.empty()) return true;
    const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                                          nullptr, 0);
    if (count <= 0) return false;
    wide->resize(static_cast<size_t>(count));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), &(*wide)[0],
                        count);
    // A name with a NUL inside would name another file.
    return wide->find(L'\0') == std::wstring::npos;
}

// The length of -1 makes the system read up to the terminator and count it: three ASCII letters
// give a count of 4, and the text is cut back to 3. A count of 1 is an empty string, 0 a failure;
// both return empty.
std::string windows_utf8(const wchar_t* wide) {
    const int count = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (count <= 1) return std::string();
    std::string text(static_cast<size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], count, nullptr, nullptr);
    text.resize(static_cast<size_t>(count - 1));
    return text;
}

int windows_errno(unsigned long error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY: return EINVAL;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        default: return EIO;
    }
}

bool windows_file_id(const std::string& path, WindowsFileId* id) {
    std::wstring wide;
    // windows_wide_path accepts an empty path, so it is turned away here.
    if (path.empty() || !windows_wide_path(path, &wide)) return false;
    // No access asked: the identity of a file that is open elsewhere, or may
    // not be read, can still be seen. A folder needs the backup flag to open.
    const HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    // Closed before the result is looked at, so that neither outcome leaks the handle.
    CloseHandle(file);
    if (!known) return false;
    *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

// The volume has to match too, since file indexes are unique only within one volume.
bool windows_same_id(const WindowsFileId& a, const WindowsFileId& b) {
    return a.volume == b.volume && a.index_high == b.index_high && a.index_low == b.index_low;
}
