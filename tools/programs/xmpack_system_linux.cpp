// xmpack on Linux: its arguments as they come, files by device and inode.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "xmpack_system.h"

// Answers each question with direct system calls and keeps no state, so call order is free.
const char* const path_separators = "/";

void system_arguments(int*, char***) {}

bool same_file(const std::string& a, const std::string& b) {
    struct stat first, second;
    // An output that does not exist yet fails stat and so matches nothing.
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

std::string own_folder() {
    char path[PATH_MAX];
    // readlink writes no terminator; the spare byte holds the zero added below.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    path[length] = 0;
    std::string folder(path);
    // Keeps the slash: "/usr/bin/xmpack" gives "/usr/bin/".
    return folder.substr(0, folder.find_last_of('/') + 1);
}

bool file_readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }
