// Output benchmark: plain writes through xmrender's small buffer against
// direct (O_DIRECT) writes from a large aligned buffer, the way xmrender once
// wrote. Each run renders 120 s of a song and writes it as a WAV file on the
// file system of the build tree, as xmrender does; the two ways take turns,
// and the minimum of the runs is shown, in wall time and in CPU time (user
// and system) of this process. Direct writes keep the page cache out of it
// (less CPU time) but wait for the disk (more wall time); a plain write
// returns once the bytes are in the page cache and the kernel writes them
// out later. The third column adds an fsync to the plain write: what it
// costs to wait for the disk as well.
//
// Usage: output_write_bench [--runs N] [--seconds S] [SONG.xm ...]
// Without songs: ../shared/songs/*.xm and assets/demo.xm (run from the
// repository root).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_songs.h"
#include "render/render.h"
#include "song/song.h"
#include "source/source.h"
#include "tools/programs/offline/offline.h"

namespace {

struct Times {
    double wall;
    double cpu;
};

double wall_now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

double cpu_now() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The direct writer xmrender used before: 1 MiB aligned buffer, O_DIRECT
// where the file system allows it, the header rewritten through the page
// cache at the end, then the rename.
struct DirectFile {
    int fd = -1;
    bool direct = false;
    uint8_t* buffer = nullptr;
    size_t used = 0;
    uint64_t written = 0;
};
const size_t direct_alignment = 4096;
const size_t direct_buffer_bytes = size_t(1) << 20;

bool direct_flush(DirectFile* file, size_t bytes) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = write(file->fd, file->buffer + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    file->written += bytes;
    file->used = 0;
    return true;
}

bool direct_write(DirectFile* file, const void* bytes, size_t count) {
    const uint8_t* from = static_cast<const uint8_t*>(bytes);
    while (count) {
        size_t n = direct_buffer_bytes - file->used;
        if (n > count) n = count;
        memcpy(file->buffer + file->used, from, n);
        file->used += n;
        from += n;
        count -= n;
        if (file->used == direct_buffer_bytes && !direct_flush(file, direct_buffer_bytes)) return false;
    }
    return true;
}

void wav_header(uint8_t* h, uint32_t data_bytes) {
    auto u32 = [](uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    memcpy(h, "RIFF", 4);
    u32(h + 4, 36 + data_bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    u32(h + 16, 16);
    h[20] = 1, h[21] = 0, h[22] = 2, h[23] = 0;
    u32(h + 24, 44100);
    u32(h + 28, 44100 * 4);
    h[32] = 4, h[33] = 0, h[34] = 16, h[35] = 0;
    memcpy(h + 36, "data", 4);
    u32(h + 40, data_bytes);
}

enum Mode { PLAIN, DIRECT, PLAIN_FSYNC };

// Renders `frames` frames of the song and writes them as a WAV file.
bool render_and_write(const std::vector<uint8_t>& module, uint64_t frames, Mode mode, const std::string& path) {
    file_use_memory_source(module.data(), static_cast<int32_t>(module.size()));
    Song* song = song_load("bench");
    if (!song || !render_start(song, RING_ONE_BLOCK)) return false;
    static SampleWriter writer;
    DirectFile direct;
    bool ok = true;
    const std::string temporary = path + ".direct";
    if (mode == DIRECT) {
        if (posix_memalign(reinterpret_cast<void**>(&direct.buffer), direct_alignment, direct_buffer_bytes)) return false;
        direct.fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT, 0644);
        direct.direct = direct.fd >= 0;
        if (direct.fd < 0) direct.fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        uint8_t header[44];
        wav_header(header, 0);
        ok = direct.fd >= 0 && direct_write(&direct, header, 44);
    } else {
        ok = sample_writer_open(&writer, path.c_str(), SAMPLE_FORMAT_WAV, nullptr) &&
             sample_writer_start(&writer, frames);
    }
    const uint64_t block = static_cast<uint64_t>(block_frames);
    for (uint64_t done = 0; ok && done < frames;) {
        const int32_t index = write_block.load();
        render_block();
        const uint64_t take = frames - done < block ? frames - done : block;
        const int16_t* samples = pcm_buffer + 2 * size_t(index) * block;
        ok = mode == DIRECT ? direct_write(&direct, samples, take * 4)
                            : sample_writer_write(&writer, samples, static_cast<uint32_t>(take));
        done += take;
    }
    render_release();
    song_release(song);
    if (mode == DIRECT) {
        const uint64_t file_bytes = direct.written + direct.used;
        const size_t padded = (direct.used + direct_alignment - 1) / direct_alignment * direct_alignment;
        memset(direct.buffer + direct.used, 0, padded - direct.used);
        ok = ok && direct_flush(&direct, direct.direct ? padded : direct.used) &&
             ftruncate(direct.fd, static_cast<off_t>(file_bytes)) == 0;
        uint8_t header[44];
        wav_header(header, static_cast<uint32_t>(file_bytes - 44));
        ok = ok && fcntl(direct.fd, F_SETFL, fcntl(direct.fd, F_GETFL) & ~O_DIRECT) == 0 &&
             pwrite(direct.fd, header, 44, 0) == 44;
        ok = close(direct.fd) == 0 && ok && rename(temporary.c_str(), path.c_str()) == 0;
        free(direct.buffer);
        return ok;
    }
    if (ok && mode == PLAIN_FSYNC) {
        // Flush the writer's buffer by finishing; then wait for the disk.
        ok = sample_writer_finish(&writer);
        const int fd = open(path.c_str(), O_RDONLY);
        ok = ok && fd >= 0 && fsync(fd) == 0;
        if (fd >= 0) close(fd);
        return ok;
    }
    return ok && sample_writer_finish(&writer);
}

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    double seconds = 120;
    std::vector<std::string> songs;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--seconds") && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else {
            songs.push_back(argv[i]);
        }
    }
    if (songs.empty()) songs = default_bench_songs();
    const std::string path = std::string(XM_BINARY_DIR) + "/output_write_bench.wav";
    const uint64_t frames = static_cast<uint64_t>(seconds * 44100);
    printf("%.0f s of each song as a WAV file (%s), minimum of %d interleaved runs, milliseconds\n", seconds,
           path.c_str(), runs);
    printf("%-28s %14s %14s %14s\n", "", "plain", "direct", "plain+fsync");
    printf("%-28s %6s %7s %6s %7s %6s %7s\n", "song", "wall", "cpu", "wall", "cpu", "wall", "cpu");
    for (const std::string& song : songs) {
        const std::vector<uint8_t> module = read_all(song);
        Times best[3] = {{1e9, 1e9}, {1e9, 1e9}, {1e9, 1e9}};
        std::vector<uint8_t> reference;
        for (int run = 0; run < runs; run++) {
            for (Mode mode : {PLAIN, DIRECT, PLAIN_FSYNC}) {
                unlink(path.c_str());
                const double wall = wall_now();
                const double cpu = cpu_now();
                if (!render_and_write(module, frames, mode, path)) {
                    fprintf(stderr, "%s: render or write failed\n", song.c_str());
                    return 1;
                }
                best[mode].wall = std::min(best[mode].wall, (wall_now() - wall) * 1000);
                best[mode].cpu = std::min(best[mode].cpu, (cpu_now() - cpu) * 1000);
                // All three ways must give the same file.
                if (run == 0) {
                    std::vector<uint8_t> written = read_all(path);
                    if (mode == PLAIN) reference = written;
                    if (written != reference) {
                        fprintf(stderr, "%s: the ways wrote different files\n", song.c_str());
                        return 1;
                    }
                }
            }
        }
        const std::string name = song.substr(song.rfind('/') + 1);
        printf("%-28s %6.1f %7.1f %6.1f %7.1f %6.1f %7.1f\n", name.c_str(), best[PLAIN].wall, best[PLAIN].cpu,
               best[DIRECT].wall, best[DIRECT].cpu, best[PLAIN_FSYNC].wall, best[PLAIN_FSYNC].cpu);
    }
    unlink(path.c_str());
    return 0;
}
