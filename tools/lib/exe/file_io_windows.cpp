// Whole-file input and output for the executable tools on Windows: paths are
// UTF-8 (the wide command line's), files are read as bytes, and output goes
// through the same safe writer as on Linux (output_file_windows.cpp).
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "file_io.h"
#include "tools/lib/output_file.h"
#include "tools/lib/windows_files.h"

namespace {

bool fail(std::string* error, const std::string& path, const char* what, int number) {
    *error = path + ": " + what + (number ? std::string(": ") + strerror(number) : std::string());
    return false;
}

// The program's own name without its folder and extension, for the name of
// its temporary files.
std::string program_name() {
    wchar_t path[4096];
    const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    std::string name = length && length < 4096 ? windows_utf8(path) : std::string("tool");
    name = name.substr(name.find_last_of("/\\:") + 1);
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

bool read_input_file(const std::string& path, size_t limit, std::vector<uint8_t>* bytes, std::string* error) {
    std::wstring wide;
    if (!windows_wide_path(path, &wide)) return fail(error, path, "cannot open", EINVAL);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail(error, path, "is a directory", 0);
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(error, path, "cannot open", windows_errno(GetLastError()));
    bytes->clear();
    static uint8_t chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
            const int number = windows_errno(GetLastError());
            CloseHandle(file);
            return fail(error, path, "cannot read", number);
        }
        if (got == 0) break;
        if (bytes->size() + got > limit) {
            CloseHandle(file);
            return fail(error, path, ("larger than " + std::to_string(limit) + " bytes").c_str(), 0);
        }
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    CloseHandle(file);
    return true;
}

bool write_output_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error,
                       unsigned new_file_mode) {
    static OutputFile output;
    const std::string prefix = "." + program_name() + "-";
    if (!output_open(&output, path.c_str(), nullptr, static_cast<mode_t>(new_file_mode), prefix.c_str()) ||
        !output_write(&output, bytes.data(), bytes.size()) || !output_commit(&output)) {
        *error = path + ": " + output_problem(&output);
        output_abandon(&output);
        return false;
    }
    return true;
}

bool output_is_an_input(const std::string& output, const std::vector<ToolInput>& inputs, std::string* error) {
    WindowsFileId target;
    if (!windows_file_id(output, &target)) return false;
    for (const ToolInput& input : inputs) {
        WindowsFileId read;
        if (input.path.empty() || !windows_file_id(input.path, &read)) continue;
        if (windows_same_id(read, target)) {
            *error = output + " is " + input.what + " being read; name another output";
            return true;
        }
    }
    return false;
}
