// xmpack on Windows: the arguments from the wide command line as UTF-8, the
// standard streams binary (lines end in "\n", the same bytes as on Linux; a
// console shows them as lines all the same), console output in UTF-8 while
// the program runs, and files by volume and file index.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/lib/windows_files.h"
#include "xmpack_system.h"

const char* const path_separators = "/\\:";

namespace {

UINT console_page;

void restore_console_page() { SetConsoleOutputCP(console_page); }

}  // namespace

void system_arguments(int* argc, char*** argv) {
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide) {
        for (int i = 0; i < count; i++) texts.push_back(windows_utf8(wide[i]));
        LocalFree(wide);
        for (std::string& text : texts) pointers.push_back(&text[0]);
        pointers.push_back(nullptr);
        *argc = count;
        *argv = pointers.data();
    }
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Paths in messages are UTF-8; the console shows them so while the
    // program runs, and gets its own code page back at the end.
    console_page = GetConsoleOutputCP();
    if (console_page && console_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) atexit(restore_console_page);
}

bool same_file(const std::string& a, const std::string& b) {
    WindowsFileId first, second;
    return windows_file_id(a, &first) && windows_file_id(b, &second) && windows_same_id(first, second);
}

std::string own_folder() {
    wchar_t path[4096];
    const DWORD length = GetModuleFileNameW(nullptr, path, 4096);
    if (length == 0 || length >= 4096) return std::string();
    const std::string folder = windows_utf8(path);
    return folder.substr(0, folder.find_last_of("/\\") + 1);
}

bool file_readable(const std::string& path) {
    std::wstring wide;
    if (!windows_wide_path(path, &wide)) return false;
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}
