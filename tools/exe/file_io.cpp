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
// The signals are blocked while it and the file system disagree (creating,
// renaming), so the handler never sees a name half set.
char pending_path[4096];
volatile sig_atomic_t pending;

void remove_pending(int signal_number) {
    if (pending) unlink(pending_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

sigset_t block_signals() {
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    return old;
}
void unblock_signals(const sigset_t& old) { sigprocmask(SIG_SETMASK, &old, nullptr); }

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

// Where a chain of symbolic links leads (the file there may not exist yet); a
// relative link is taken from the link's own folder. Empty for a loop.
std::string link_destination(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; hops++) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        char link[4096];
        const ssize_t length = readlink(current.c_str(), link, sizeof link);
        if (length <= 0 || static_cast<size_t>(length) == sizeof link) return std::string();
        std::string next(link, static_cast<size_t>(length));
        if (next[0] != '/') next = current.substr(0, current.find_last_of('/') + 1) + next;
        current = next;
    }
    return std::string();
}

}  // namespace

bool read_input_file(const std::string& path, size_t limit, std::vector<uint8_t>* bytes, std::string* error) {
    errno = 0;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return fail(error, path, "cannot open");
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        // fail adds the system's text whenever errno is not zero. This refusal comes from no
        // failed call, so a leftover value must not show.
        errno = 0;
        return fail(error, path, "is a directory");
    }
    bytes->clear();
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        // A signal interrupted the call before any data came, so reading again loses nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return fail(error, path, "cannot read");
        }
        if (n == 0) break;
        // Checked before appending, so *bytes never grows beyond limit; a file of exactly limit
        // bytes passes.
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
        if (S_ISDIR(info.st_mode)) return fail(error, path, "is a directory");
        if (!S_ISREG(info.st_mode)) return fail(error, path, "exists and is not a regular file");
    }
    // A link stays a link: the file it names is the one replaced or, when
    // there is none yet, created.
    errno = 0;
    target = link_destination(path);
    if (target.empty()) return fail(error, path, "cannot follow its symbolic links");
    std::string temporary = target + ".partial-XXXXXX";
    if (temporary.size() >= sizeof pending_path) {
        errno = 0;
        return fail(error, path, "path too long");
    }
    auto old_int = std::signal(SIGINT, remove_pending);
    auto old_term = std::signal(SIGTERM, remove_pending);
    auto old_hup = std::signal(SIGHUP, remove_pending);
    // Past a file size limit (ulimit -f) the write fails and the file is
    // removed, instead of the signal ending the tool with the file left.
    auto old_file_size = std::signal(SIGXFSZ, SIG_IGN);
    sigset_t old_mask = block_signals();
    memcpy(pending_path, temporary.c_str(), temporary.size() + 1);
    const int fd = mkstemp(pending_path);
    pending = fd >= 0;
    unblock_signals(old_mask);
    int failure = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (!write_all(fd, bytes)) failure = errno ? errno : EIO;
        // Executables are meant to be run: the permissions a new program gets.
        const mode_t mask = umask(0);
        umask(mask);
        if (!failure && fchmod(fd, 0777 & ~mask) != 0) failure = errno;
        if (close(fd) != 0 && !failure) failure = errno;
        old_mask = block_signals();
        if (!failure && rename(pending_path, target.c_str()) != 0) failure = errno;
        if (failure) unlink(pending_path);
        pending = 0;
        unblock_signals(old_mask);
    }
    std::signal(SIGINT, old_int);
    std::signal(SIGTERM, old_term);
    std::signal(SIGHUP, old_hup);
    std::signal(SIGXFSZ, old_file_size);
    errno = failure;
    return !failure || fail(error, path, "cannot write");
}
