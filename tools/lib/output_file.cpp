// The output file. A render takes a while and may be interrupted, and the
// path it is given may name anything: a file to replace, a device, a FIFO, a
// symlink. So a regular target is only ever replaced whole, by renaming a
// complete temporary file over it, and anything that is not a regular file is
// written into, never replaced.
#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output_file.h"

// The temporary file in progress, for the signal handler: a fixed array, so
// the handler reads no memory that may be changing under it.
static char pending_temporary[4096];
static volatile sig_atomic_t temporary_pending;

static void remove_and_reraise(int signal_number) {
    if (temporary_pending) unlink(pending_temporary);
    temporary_pending = 0;
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// The signals that end a render from outside remove the temporary file first.
// A signal that the program was started to ignore (nohup) stays ignored.
static void install_cleanup_handlers() {
    static bool installed;
    if (installed) return;
    installed = true;
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int signal_number : signals) {
        struct sigaction current = {};
        if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        struct sigaction cleanup = {};
        cleanup.sa_handler = remove_and_reraise;
        sigemptyset(&cleanup.sa_mask);
        sigaction(signal_number, &cleanup, nullptr);
    }
    // Past the file size limit (ulimit -f) a write fails with EFBIG, which
    // the error path handles, instead of killing the program mid-file.
    signal(SIGXFSZ, SIG_IGN);
}

// Blocks the cleanup signals while the pending name and the file system
// disagree for a moment (creating, renaming).
struct SignalBlock {
    sigset_t old;
};
static void block_signals(SignalBlock* block) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &block->old);
}
static void unblock_signals(const SignalBlock* block) { sigprocmask(SIG_SETMASK, &block->old, nullptr); }

static bool fail(OutputFile* output, int error) {
    if (!output->error) output->error = error ? error : EIO;
    return false;
}

static bool refuse(OutputFile* output, const char* reason) {
    output->refusal = reason;
    return false;
}

static bool copy_path(char* destination, const char* source) {
    const size_t length = strlen(source);
    if (length >= 4096) return false;
    memcpy(destination, source, length + 1);
    return true;
}

// The length of a path's folder part, up to and including its last '/'
// (0 for a name in the working folder).
static size_t folder_length(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? static_cast<size_t>(slash - path) + 1 : 0;
}

// Follows a chain of symlinks to the path that finally names the file (which
// may not exist yet). A relative link is taken from the link's own folder.
static int follow_symlinks(const char* path, char* result) {
    if (!copy_path(result, path)) return ENAMETOOLONG;
    for (int hops = 0; hops < 40; hops++) {
        struct stat status;
        if (lstat(result, &status) != 0 || !S_ISLNK(status.st_mode)) return 0;
        char link[4096];
        const ssize_t length = readlink(result, link, sizeof link - 1);
        if (length < 0) return errno;
        link[length] = 0;
        if (link[0] == '/') {
            memcpy(result, link, static_cast<size_t>(length) + 1);
            continue;
        }
        const size_t folder = folder_length(result);
        if (folder + static_cast<size_t>(length) >= 4096) return ENAMETOOLONG;
        memcpy(result + folder, link, static_cast<size_t>(length) + 1);
    }
    return ELOOP;
}

static bool named_temporary_only;

void output_use_named_temporary(bool named) { named_temporary_only = named; }

// Six letters or digits for a temporary name, as mkstemp makes them.
static void random_letters(char* letters) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char noise[6];
    if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const unsigned long long mixed = static_cast<unsigned long long>(now.tv_nsec) * 2654435761u ^
                                         static_cast<unsigned long long>(getpid()) << 20;
        for (int i = 0; i < 6; i++) noise[i] = static_cast<unsigned char>(mixed >> (8 * i));
    }
    for (int i = 0; i < 6; i++) letters[i] = alphabet[noise[i] % (sizeof alphabet - 1)];
}

// The name of the temporary file's own entry in /proc, through which a
// complete unnamed file is given its name.
static void descriptor_path(int fd, char* path, size_t size) { snprintf(path, size, "/proc/self/fd/%d", fd); }

// A file of the target's folder that has no name (O_TMPFILE): whatever ends
// the program, SIGKILL included, the kernel frees it, and a folder never
// holds half a render. Only where the file system has such files and /proc
// is there to name it at the end; false otherwise, errno telling which
// (EOPNOTSUPP, EISDIR or EINVAL mean: no such files here).
static bool open_unnamed(OutputFile* output, const char* folder) {
    const int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char link[64];
    descriptor_path(fd, link, sizeof link);
    if (access(link, F_OK) != 0) {
        close(fd);
        errno = EOPNOTSUPP;
        return false;
    }
    output->fd = fd;
    output->unnamed = true;
    return true;
}

// A short name in the target's own folder, so the rename stays within one
// file system and the name fits wherever the target's name fits.
static bool make_temporary(OutputFile* output, const char* prefix) {
    char name[4096];
    const size_t folder = folder_length(output->target);
    static const char pattern[] = "XXXXXX";
    const size_t prefix_length = strlen(prefix);
    if (folder + prefix_length + sizeof pattern > sizeof name || prefix_length >= sizeof output->temporary_prefix)
        return fail(output, ENAMETOOLONG);
    memcpy(output->temporary_prefix, prefix, prefix_length + 1);
    memcpy(name, output->target, folder);
    memcpy(name + folder, prefix, prefix_length);
    memcpy(name + folder + prefix_length, pattern, sizeof pattern);

    install_cleanup_handlers();
    if (!named_temporary_only) {
        char folder_path[4096];
        memcpy(folder_path, output->target, folder);
        folder_path[folder] = 0;
        if (open_unnamed(output, folder ? folder_path : ".")) {
            output->owns_fd = true;
            output->replaces = true;
            output->seekable = true;
            return true;
        }
        // A file system without unnamed files, or an old kernel: a named one.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(output, errno);
    }
    SignalBlock block;
    block_signals(&block);
    const int fd = mkostemp(name, O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) {
        memcpy(pending_temporary, name, sizeof name);
        temporary_pending = 1;
        memcpy(output->temporary, name, sizeof name);
    }
    unblock_signals(&block);
    if (fd < 0) return fail(output, error);
    output->fd = fd;
    output->owns_fd = true;
    output->replaces = true;
    output->seekable = true;
    return true;
}

// Written into directly, a pipe or a FIFO may lose its reader. The write then
// fails with EPIPE, which is reported as any failed write (a message, a
// failure status) instead of SIGPIPE ending the program without a word.
static void report_lost_readers() { signal(SIGPIPE, SIG_IGN); }

static bool same_file(const struct stat& a, const struct stat* b) {
    return b && a.st_dev == b->st_dev && a.st_ino == b->st_ino;
}

// The descriptor a path names in one of the forms the system gives every
// program for its own: -1 for a path of any other form.
static int descriptor_by_name(const char* path) {
    if (strcmp(path, "/dev/stdin") == 0) return STDIN_FILENO;
    if (strcmp(path, "/dev/stdout") == 0) return STDOUT_FILENO;
    if (strcmp(path, "/dev/stderr") == 0) return STDERR_FILENO;
    const char* number = nullptr;
    if (strncmp(path, "/dev/fd/", 8) == 0) number = path + 8;
    else if (strncmp(path, "/proc/self/fd/", 14) == 0) number = path + 14;
    if (!number || !*number) return -1;
    long value = 0;
    for (const char* c = number; *c; c++) {
        if (*c < '0' || *c > '9' || value > 1000000) return -1;
        value = value * 10 + (*c - '0');
    }
    return static_cast<int>(value);
}

static bool open_for_writing(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

int output_descriptor(const char* path) {
    const int named = descriptor_by_name(path);
    if (named >= 0) return fcntl(named, F_GETFD) >= 0 ? named : -1;
    // Only a regular file: a device or a terminal is written into anyway,
    // and /dev/null is commonly standard input as well.
    struct stat status;
    if (stat(path, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
    static const int descriptors[] = {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO};
    for (int fd : descriptors) {
        struct stat open_status;
        if (fstat(fd, &open_status) == 0 && same_file(open_status, &status) && open_for_writing(fd)) return fd;
    }
    return -1;
}

// Writes into one of the program's own descriptors, as it is: at its own
// offset, appending where it appends, never closed, never rewound.
static bool open_descriptor(OutputFile* output, int fd, const struct stat* input) {
    struct stat status;
    if (fstat(fd, &status) != 0) return fail(output, errno);
    if (same_file(status, input)) return refuse(output, "it is the module being read");
    if (!open_for_writing(fd)) return refuse(output, "it names a descriptor open only for reading");
    report_lost_readers();
    output->fd = fd;
    return true;
}

bool output_open(OutputFile* output, const char* path, const struct stat* input, mode_t new_file_mode,
                 const char* temporary_prefix) {
    memset(output, 0, offsetof(OutputFile, buffer));
    output->fd = -1;
    output->used = 0;
    output->end = 0;
    output->position = 0;
    output->reserved = 0;
    output->error = 0;
    output->refusal = nullptr;

    if (strcmp(path, "-") == 0) {
        copy_path(output->target, "standard output");
        return open_descriptor(output, STDOUT_FILENO, input);
    }
    if (path[0] == 0) return fail(output, ENOENT);
    // /dev/stdout and its kin lead, through /proc, to the file that standard
    // output was opened on: followed as links, the file that a shell's
    // ">> log" appends to would be replaced by the output alone.
    const int descriptor = output_descriptor(path);
    if (descriptor >= 0) {
        copy_path(output->target, path);
        return open_descriptor(output, descriptor, input);
    }
    if (descriptor_by_name(path) >= 0) return fail(output, EBADF);  // a descriptor that is not open
    // What the path names, as the kernel follows it: that also covers links
    // such as /dev/stdout that lead to a pipe, which no path names.
    struct stat status;
    if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) {
        copy_path(output->target, path);
        if (same_file(status, input)) return refuse(output, "it is the module being read");
        if (S_ISDIR(status.st_mode)) return fail(output, EISDIR);
        // A device, a FIFO, a terminal: written into as it is. Opening a FIFO
        // waits for its reader.
        const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return fail(output, errno);
        report_lost_readers();
        output->fd = fd;
        output->owns_fd = true;
        return true;
    }
    // A regular file, or none yet: replaced or created where the symlinks
    // lead, so the links themselves stay.
    const int followed = follow_symlinks(path, output->target);
    if (followed) return fail(output, followed);
    if (lstat(output->target, &status) != 0) {
        if (errno != ENOENT) return fail(output, errno);
        // A new file gets the permissions any new file of this user gets.
        const mode_t mask = umask(0);
        umask(mask);
        output->mode = new_file_mode & ~mask;
        return make_temporary(output, temporary_prefix);
    }
    if (!S_ISREG(status.st_mode)) return fail(output, EEXIST);  // it changed under us
    if (same_file(status, input)) return refuse(output, "it is the module being read");
    // As cp does: a file this user may not write is not replaced.
    if (faccessat(AT_FDCWD, output->target, W_OK, AT_EACCESS) != 0) return fail(output, errno);
    // In a folder where only owners may remove or rename files (/tmp), the
    // finished file could not take the place of someone else's: say so now,
    // not after the whole render.
    if (status.st_uid != geteuid() && geteuid() != 0) {
        char folder[4096];
        const size_t length = folder_length(output->target);
        memcpy(folder, output->target, length);
        folder[length] = 0;
        struct stat folder_status;
        if (stat(length ? folder : ".", &folder_status) == 0 && (folder_status.st_mode & S_ISVTX) &&
            folder_status.st_uid != geteuid())
            return refuse(output, "it belongs to another user, in a folder where only its owner may replace it");
    }
    output->mode = status.st_mode & 07777;
    output->set_owner = status.st_uid != geteuid() || status.st_gid != getegid();
    output->owner = status.st_uid;
    output->group = status.st_gid;
    return make_temporary(output, temporary_prefix);
}

// Writes all of count bytes at the file's current offset.
static bool write_all(OutputFile* output, const uint8_t* bytes, size_t count) {
    while (count) {
        const ssize_t written = write(output->fd, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return fail(output, written < 0 ? errno : EIO);
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

static bool flush(OutputFile* output) {
    if (!output->used) return true;
    const bool ok = write_all(output, output->buffer, output->used);
    output->used = 0;
    return ok;
}

// The page cache takes a write in the largest pieces its start, its length
// and the file offset allow, up to 64 KB here: a write that starts or ends
// off such a boundary is cut into small pieces (every ragged end a page made
// whole and found again by the next write). Blocks of 884 frames written
// whenever the buffer is full left every write ragged, and the copy into
// the page cache took about twice as long as for aligned writes of the same
// bytes; the file so written also took longer to free when replaced. So
// the buffer goes out up to the last 64 KB boundary of the file that it
// reaches, and the bytes past it (for xmrender's blocks, under a page) move
// to its front to go out with the next write. Where a write ended off a
// boundary (the buffer went out whole), the next one ends on one again.
// Appending bytes by copy (FLAC, or samples that must be converted first)
// writes the same way whenever the buffer is full.
// buffered_end: the file offset just past the buffered bytes.
static bool flush_aligned(OutputFile* output, uint64_t buffered_end) {
    const size_t tail = static_cast<size_t>(buffered_end % output_write_alignment);
    if (tail >= output->used) return flush(output);
    const size_t whole = output->used - tail;
    if (!write_all(output, output->buffer, whole)) {
        output->used = 0;
        return false;
    }
    memmove(output->buffer, output->buffer + whole, tail);
    output->used = tail;
    return true;
}

bool output_write(OutputFile* output, const void* bytes, size_t count) {
    if (output->error || output->fd < 0) return fail(output, output->error);
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    if (output->position < output->end) {
        // Rewriting what lies behind (a header): straight to its place.
        size_t done = 0;
        while (done < count) {
            const ssize_t written = pwrite(output->fd, from + done, count - done,
                                           static_cast<off_t>(output->position + done));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return fail(output, written < 0 ? errno : EIO);
            done += static_cast<size_t>(written);
        }
        output->position += count;
        if (output->position > output->end) output->end = output->position;
        return true;
    }
    // Appending: through the buffer, so the file gets few large writes.
    output->position += count;
    output->end = output->position;
    while (count) {
        size_t room = sizeof output->buffer - output->used;
        if (room > count) room = count;
        memcpy(output->buffer + output->used, from, room);
        output->used += room;
        from += room;
        count -= room;
        // output->end already counts the bytes still to come.
        if (output->used == sizeof output->buffer && !flush_aligned(output, output->end - count)) return false;
    }
    return true;
}

uint8_t* output_room(OutputFile* output, size_t count) {
    if (output->error || output->fd < 0 || output->position < output->end || count > sizeof output->buffer)
        return nullptr;
    if (sizeof output->buffer - output->used < count && !flush_aligned(output, output->end)) return nullptr;
    if (sizeof output->buffer - output->used < count && !flush(output)) return nullptr;
    return output->buffer + output->used;
}

bool output_add(OutputFile* output, size_t count) {
    if (output->error || output->fd < 0) return fail(output, output->error);
    // Only what output_room handed out can be added.
    if (output->position < output->end || count > sizeof output->buffer - output->used) return fail(output, EINVAL);
    output->used += count;
    output->position += count;
    output->end = output->position;
    if (output->used == sizeof output->buffer) return flush_aligned(output, output->end);
    return true;
}

// A file written through the page cache gets its blocks only when the kernel
// writes it out, and a file system such as ext4 writes out such a file at
// once, in the caller's time, when it is renamed over an existing one (so
// that a crash cannot leave an empty file in its place): replacing a
// 20 MB render costs about 10 ms there. Blocks set aside before the
// first write leave nothing to allocate then, and the writing out happens
// later, in the background. A failure (no room, no support) only means the
// blocks come as before.
void output_reserve(OutputFile* output, uint64_t bytes) {
    if (!output->replaces || output->fd < 0 || output->error || bytes == 0 || bytes > INT64_MAX) return;
    if (fallocate(output->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) output->reserved = bytes;
}

bool output_seek(OutputFile* output, uint64_t position) {
    if (output->error || output->fd < 0) return fail(output, output->error);
    if (!output->seekable) return fail(output, ESPIPE);
    // The buffer holds the end of the file: it goes out before any rewrite.
    if (!flush(output)) return false;
    if (position > output->end) return fail(output, EINVAL);
    output->position = position;
    return true;
}

// Links the complete unnamed file into the target's folder under a name of
// its own, which output_commit then renames over the target. From the link
// on, the name is the pending one that a caught signal removes: only a
// signal that cannot be caught, in the moment between link and rename, could
// leave it behind (a complete file, then).
static bool name_unnamed(OutputFile* output) {
    char name[4096];
    const size_t folder = folder_length(output->target);
    const size_t prefix_length = strlen(output->temporary_prefix);
    if (folder + prefix_length + 7 > sizeof name) return fail(output, ENAMETOOLONG);
    memcpy(name, output->target, folder);
    memcpy(name + folder, output->temporary_prefix, prefix_length);
    name[folder + prefix_length + 6] = 0;
    char link[64];
    descriptor_path(output->fd, link, sizeof link);
    SignalBlock block;
    block_signals(&block);
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; attempt++) {
        random_letters(name + folder + prefix_length);
        error = 0;
        if (linkat(AT_FDCWD, link, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) break;
        error = errno;
        // Without /proc's link, the descriptor itself (needs a newer kernel
        // or the right to read any folder).
        if (error != EEXIST && linkat(output->fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) error = 0;
    }
    if (!error) {
        memcpy(pending_temporary, name, sizeof name);
        temporary_pending = 1;
        memcpy(output->temporary, name, sizeof name);
        output->unnamed = false;
    }
    unblock_signals(&block);
    return error ? fail(output, error) : true;
}

bool output_commit(OutputFile* output) {
    if (output->error || output->fd < 0) return fail(output, output->error);
    bool ok = flush(output);
    // Room set aside past the end of what was written is given back (the
    // length the file has is its own; only the blocks beyond it go).
    if (ok && output->reserved > output->end && ftruncate(output->fd, static_cast<off_t>(output->end)) != 0)
        ok = fail(output, errno);
    if (ok && output->replaces) {
        if (output->set_owner && fchown(output->fd, output->owner, output->group) != 0) {
            // Only the superuser may give a file away; anyone else's replacement is theirs.
        }
        // After the owner: a change of owner clears the set-id bits.
        if (fchmod(output->fd, output->mode) != 0) ok = fail(output, errno);
    }
    // A complete unnamed file gets a temporary name first (a name cannot be
    // given over an existing file), which the rename below moves into place.
    if (ok && output->unnamed && !name_unnamed(output)) ok = false;
    if (output->owns_fd) {
        // A device or a network file system may report a failed write only here.
        if (close(output->fd) != 0 && ok) ok = fail(output, errno);
    }
    output->fd = -1;
    if (ok && output->replaces) {
        SignalBlock block;
        block_signals(&block);
        if (rename(output->temporary, output->target) != 0) {
            ok = fail(output, errno);
        } else {
            temporary_pending = 0;
            output->temporary[0] = 0;
        }
        unblock_signals(&block);
    }
    if (!ok) output_abandon(output);
    return ok;
}

void output_abandon(OutputFile* output) {
    if (output->fd >= 0 && output->owns_fd) close(output->fd);
    output->fd = -1;
    if (output->temporary[0]) {
        SignalBlock block;
        block_signals(&block);
        unlink(output->temporary);
        temporary_pending = 0;
        output->temporary[0] = 0;
        unblock_signals(&block);
    }
}

const char* output_problem(const OutputFile* output) {
    if (output->refusal) return output->refusal;
    return strerror(output->error ? output->error : EIO);
}
