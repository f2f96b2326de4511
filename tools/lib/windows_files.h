// Paths and files on Windows, for the Windows build of the tools: their paths
// are UTF-8 inside the tools, as on Linux, and wide for the system.
#pragma once

#include <cstdint>
#include <string>

#include "device_names.h"

// The wide form of a UTF-8 path; false when the bytes are not UTF-8.
bool windows_wide_path(const std::string& path, std::wstring* wide);
std::string windows_utf8(const wchar_t* wide);
// The errno value closest to a Windows error code, so that messages read as
// they do on Linux ("No such file or directory", "Permission denied" ...).
int windows_errno(unsigned long error);
// The volume and file index of an existing file or folder: equal for two
// paths that name one file, through any link. False when it cannot be opened.
struct WindowsFileId {
    uint32_t volume;
    uint32_t index_high, index_low;
};
bool windows_file_id(const std::string& path, WindowsFileId* id);
bool windows_same_id(const WindowsFileId& a, const WindowsFileId& b);
