#include "file_io.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The temporary file being written, removed by a signal that ends the tool.
char pending_path[4096];

void remove_pending(int signal_number) {
    if (pending_path[0]) unlink(pending_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

bool fail(std::string* error, const std::string& path, const char* what) {
    *error = path + ": " + what + (errno ? std::string(": ") + strerror(errno) : std::string());
    return false;
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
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

bool write_output_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    errno = 0;
    struct stat info;
    std::string target = path;
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
            int fd = open(path.c_str(), O_WRONLY);
            if (fd < 0) return fail(error, path, "cannot open");
            bool ok = write_all(fd, bytes);
            if (close(fd) != 0) ok = false;
            return ok || fail(error, path, "cannot write");
        }
        if (!S_ISREG(info.st_mode)) return fail(error, path, "exists and is not a regular file");
        // A link stays a link: the file it names is the one replaced.
        char* real = realpath(path.c_str(), nullptr);
        if (!real) return fail(error, path, "cannot resolve");
        target = real;
        free(real);
    }
    std::string temporary = target + ".partial-XXXXXX";
    if (temporary.size() >= sizeof pending_path) {
        errno = 0;
        return fail(error, path, "path too long");
    }
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back(0);
    auto old_int = std::signal(SIGINT, remove_pending);
    auto old_term = std::signal(SIGTERM, remove_pending);
    auto old_hup = std::signal(SIGHUP, remove_pending);
    int fd = mkstemp(name.data());
    bool ok = fd >= 0;
    if (ok) {
        memcpy(pending_path, name.data(), name.size());
        ok = write_all(fd, bytes);
        // Executables are meant to be run: the permissions a new program gets.
        mode_t mask = umask(0);
        umask(mask);
        if (ok) ok = fchmod(fd, 0777 & ~mask) == 0;
        if (close(fd) != 0) ok = false;
        if (ok) ok = rename(name.data(), target.c_str()) == 0;
        if (!ok) {
            int saved = errno;
            unlink(name.data());
            errno = saved;
        }
        pending_path[0] = 0;
    }
    std::signal(SIGINT, old_int);
    std::signal(SIGTERM, old_term);
    std::signal(SIGHUP, old_hup);
    return ok || fail(error, path, "cannot write");
}
