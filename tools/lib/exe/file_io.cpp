#include "file_io.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/lib/output_file.h"

namespace {

bool fail(std::string* error, const std::string& path, const char* what) {
    *error = path + ": " + what + (errno ? std::string(": ") + strerror(errno) : std::string());
    return false;
}

}  // namespace

bool read_input_file(const std::string& path, size_t limit, std::vector<uint8_t>* bytes, std::string* error) {
    errno = 0;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return fail(error, path, "cannot open");
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        errno = 0;
        return fail(error, path, "is a directory");
    }
    bytes->clear();
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return fail(error, path, "cannot read");
        }
        if (n == 0) break;
        if (bytes->size() + static_cast<size_t>(n) > limit) {
            close(fd);
            errno = 0;
            return fail(error, path, ("larger than " + std::to_string(limit) + " bytes").c_str());
        }
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    close(fd);
    return true;
}

bool write_output_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error,
                       unsigned new_file_mode) {
    // Static: the record holds a 64 KB buffer.
    static OutputFile output;
    // The temporary file is named after the tool that writes it.
    const std::string prefix = std::string(".") + program_invocation_short_name + "-";
    if (!output_open(&output, path.c_str(), nullptr, new_file_mode, prefix.c_str()) ||
        !output_write(&output, bytes.data(), bytes.size()) || !output_commit(&output)) {
        *error = path + ": " + output_problem(&output);
        output_abandon(&output);
        return false;
    }
    return true;
}

bool output_is_an_input(const std::string& output, const std::vector<ToolInput>& inputs, std::string* error) {
    struct stat target;
    if (stat(output.c_str(), &target) != 0) return false;
    for (const ToolInput& input : inputs) {
        struct stat read;
        if (input.path.empty() || stat(input.path.c_str(), &read) != 0) continue;
        if (read.st_dev == target.st_dev && read.st_ino == target.st_ino) {
            *error = output + " is " + input.what + " being read; name another output";
            return true;
        }
    }
    return false;
}
