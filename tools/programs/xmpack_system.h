// What xmpack asks of the system it runs on, one file per system
// (xmpack_system_linux.cpp, xmpack_system_windows.cpp): its arguments as
// UTF-8, the identity of files, its own folder. Everything else of xmpack is
// the same on both, its messages and exit statuses included.
#pragma once

#include <string>

// The characters that end a path's folder part: '/' on Linux; on Windows
// also '\' and the ':' of a drive ("C:song.exe").
extern const char* const path_separators;
// The command line as UTF-8 strings, and the standard streams as the program
// writes them: on Windows the arguments come from the wide command line (any
// character a path may hold), and the streams are binary, so that every line
// ends in "\n" as on Linux, whether it goes to a console, a file or a pipe.
void system_arguments(int* argc, char*** argv);
// Whether two paths name one existing file (the output must never be an
// input).
bool same_file(const std::string& a, const std::string& b);
// The folder of this program's own file, with its separator at the end
// (empty when the system does not say).
std::string own_folder();
// Whether a file exists and may be read.
bool file_readable(const std::string& path);
