// Reading a module file into memory, with a bound on what is read. A regular
// file tells its size up front, so one larger than the limit is refused before
// a byte is read (a sparse 2 GB file costs nothing); a device or a FIFO is read
// only until it has given one byte more than the limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform.h"

// Reads until the end or until `wanted` bytes are in; the count read, or -1.
static int64_t read_up_to(int fd, uint8_t* destination, uint64_t wanted) {
    uint64_t done = 0;
    while (done < wanted) {
        const ssize_t count = read(fd, destination + done, wanted - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return -1;
        if (count == 0) break;
        done += static_cast<uint64_t>(count);
    }
    return static_cast<int64_t>(done);
}

static int read_open_file(int fd, uint32_t limit, uint8_t** data, uint32_t* size) {
    struct stat status;
    if (fstat(fd, &status) != 0) return errno;
    if (S_ISDIR(status.st_mode)) return EISDIR;
    // One byte more than the limit tells a stream, or a file that grows while
    // it is read, that is too large.
    const uint64_t capacity = static_cast<uint64_t>(limit) + 1;
    // A regular file is read into one allocation of its size (plus the byte
    // that finds its end); a stream grows its buffer as it delivers.
    uint64_t allocated = 65536;
    if (S_ISREG(status.st_mode)) {
        if (static_cast<uint64_t>(status.st_size) > limit) return EFBIG;
        allocated = static_cast<uint64_t>(status.st_size) + 1;
    }
    if (allocated > capacity) allocated = capacity;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(allocated));
    if (!buffer) return ENOMEM;
    uint64_t used = 0;
    for (;;) {
        const int64_t count = read_up_to(fd, buffer + used, allocated - used);
        if (count < 0) {
            const int error = errno;
            free(buffer);
            return error;
        }
        used += static_cast<uint64_t>(count);
        if (used < allocated || allocated == capacity) break;
        const uint64_t grown = allocated * 2 < capacity ? allocated * 2 : capacity;
        uint8_t* larger = static_cast<uint8_t*>(realloc(buffer, grown));
        if (!larger) {
            free(buffer);
            return ENOMEM;
        }
        buffer = larger;
        allocated = grown;
    }
    if (used > limit) {
        free(buffer);
        return EFBIG;
    }
    *data = buffer;
    *size = static_cast<uint32_t>(used);
    return 0;
}

int platform_read_file(const char* path, uint32_t limit, uint8_t** data, uint32_t* size) {
    *data = nullptr;
    *size = 0;
    // O_NONBLOCK is not used: a FIFO is waited for until a writer opens it,
    // as any reader of a FIFO does.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    const int result = read_open_file(fd, limit, data, size);
    close(fd);
    return result;
}

void platform_free_file(uint8_t* data) { free(data); }
