// compose_demo: composes the player's default song (the other files of tools/demo/) and
// writes it as an XM module. A developers' tool: the build embeds the
// committed assets/demo.xm, and a test checks that it is exactly what this
// program writes.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/demo/demo_song.h"

namespace {

const char* const program = "compose_demo";

void usage(FILE* out) {
    fprintf(out,
            "Usage: %s [OUTPUT]\n"
            "Composes the player's default song and writes it as an XM module to\n"
            "OUTPUT (default: assets/demo.xm, from the current folder). The same\n"
            "source writes the same bytes on every machine.\n"
            "\n"
            "Options:\n"
            "  -h, --help     show this help\n"
            "  --             end of options: the next argument is OUTPUT\n",
            program);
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

// A regular file (or none yet) is replaced whole: the module goes to a
// temporary file beside it, renamed over it once complete, so the target is
// either the old file or the new one. Anything else (a device, a FIFO, a
// symlink's target that is not a regular file) is written into directly and
// never removed.
bool write_module(const char* path, const std::vector<uint8_t>& bytes) {
    struct stat target;
    bool exists = stat(path, &target) == 0;
    if (exists && !S_ISREG(target.st_mode)) {
        int fd = open(path, O_WRONLY);
        if (fd < 0) return false;
        bool ok = write_all(fd, bytes);
        return close(fd) == 0 && ok;
    }
    // Through a symlink to a regular file, the file itself is replaced.
    std::string final_path = path;
    if (char* resolved = exists ? realpath(path, nullptr) : nullptr) {
        final_path = resolved;
        free(resolved);
    }
    std::string temporary = final_path + ".tmp" + std::to_string(getpid());
    // A signal between creating the temporary file and renaming it would
    // leave it behind: hold SIGINT, SIGTERM and SIGHUP off for these few
    // milliseconds; one that arrives takes effect once the target is whole.
    sigset_t held, previous;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, &previous);
    bool ok = false;
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, exists ? target.st_mode & 07777 : 0666);
    if (fd >= 0) {
        ok = write_all(fd, bytes);
        ok = close(fd) == 0 && ok;
        ok = ok && rename(temporary.c_str(), final_path.c_str()) == 0;
        if (!ok) unlink(temporary.c_str());
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = "assets/demo.xm";
    bool have_path = false;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char* argument = argv[i];
        if (!options_done && argument[0] == '-' && argument[1] != 0) {
            if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
                usage(stdout);
                return 0;
            }
            if (strcmp(argument, "--") == 0) {
                options_done = true;
                continue;
            }
            fprintf(stderr, "%s: unknown option '%s' (see --help)\n", program, argument);
            return 2;
        }
        if (have_path) {
            fprintf(stderr, "%s: one output only, got '%s' and '%s'\n", program, path, argument);
            return 2;
        }
        path = argument;
        have_path = true;
    }

    if (!write_module(path, xm_write(demo_song_module()))) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program, path, strerror(errno));
        return 1;
    }
    return 0;
}
