// The two renders run at once, in two processes, since the renderer is one
// per process: a child renders the original and hands its samples through
// a pipe to this process, which renders the trimmed song beside it and
// compares each block as it comes, to the bit. Neither is held in memory
// whole (a song of ten minutes, three times over, is 300 MB of samples).
#include "trim_proof_parts.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "offline/offline.h"
#include "render/render.h"
#include "song/song.h"

namespace {

bool write_all(int fd, const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size) {
    uint8_t* bytes = static_cast<uint8_t*>(data);
    while (size) {
        const ssize_t got = read(fd, bytes, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The child: the original's frames into the pipe. Only _exit ends it, so
// nothing of the parent's (buffered output, exit handlers) runs twice.
[[noreturn]] void render_original(const std::vector<uint8_t>& original, uint64_t frames, int fd) {
    std::string error;
    Song* song = trim_proof_load(original, &error);
    if (!song || !render_start(song, RING_ONE_BLOCK)) _exit(1);
    for (uint64_t done = 0; done < frames;) {
        render_block();
        const uint64_t count = frames - done < static_cast<uint64_t>(block_frames) ? frames - done : block_frames;
        if (!write_all(fd, pcm_buffer, count * 4)) _exit(1);
        done += count;
    }
    _exit(0);
}

}  // namespace

bool trim_proof(const std::vector<uint8_t>& original, const std::vector<uint8_t>& trimmed, uint64_t pass_cap_frames,
                TrimProof* proof, std::string* error) {
    uint64_t frames = 0;
    if (!trim_proof_length(original, pass_cap_frames, proof, &frames, error)) return false;

    int fds[2];
    if (pipe(fds) != 0) {
        *error = std::string("cannot start the render of the original: ") + strerror(errno);
        return false;
    }
    const pid_t child = fork();
    if (child < 0) {
        *error = std::string("cannot start the render of the original: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        render_original(original, frames, fds[1]);
    }
    close(fds[1]);

    bool ok = true;
    Song* song = trim_proof_load(trimmed, error);
    if (!song || !render_start(song, RING_ONE_BLOCK)) {
        if (song) *error = "out of memory";
        ok = false;
    }
    std::vector<int16_t> theirs(static_cast<size_t>(block_frames) * 2);
    for (uint64_t done = 0; ok && proof->same && done < frames;) {
        render_block();
        const uint64_t count = frames - done < static_cast<uint64_t>(block_frames) ? frames - done : block_frames;
        if (!read_all(fds[0], theirs.data(), count * 4)) {
            *error = "the render of the original stopped before its end";
            ok = false;
            break;
        }
        if (memcmp(theirs.data(), pcm_buffer, count * 4) != 0) {
            uint64_t k = 0;
            while (theirs[2 * k] == pcm_buffer[2 * k] && theirs[2 * k + 1] == pcm_buffer[2 * k + 1]) k++;
            proof->same = false;
            proof->frame = done + k;
        }
        done += count;
        proof->frames = done;
    }
    if (song) {
        render_release();
        song_release(song);
    }
    close(fds[0]);
    // The child is ours: stopped at once when it is no longer needed.
    if (!ok || !proof->same) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (ok && proof->same && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        *error = "the render of the original failed";
        ok = false;
    }
    if (ok && !proof->same) trim_proof_position(original, proof->frame, &proof->order, &proof->row);
    return ok;
}
