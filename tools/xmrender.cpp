// xmrender: renders an XM module offline to a WAV file or to raw 16-bit
// samples. It loads through the same file layer as the player and renders
// with the same block renderer from the same start state, so its output is
// sample for sample what the player hands its audio device.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "render/render.h"
#include "replayer/replayer.h"
#include "song/song.h"
#include "source/source.h"

namespace {

const char* const program = "xmrender";
const char* const version = "1.0.0";
// A song that never comes back to a row it has played stops here.
constexpr uint64_t cap_seconds = 30 * 60;

void usage(FILE* out) {
    fprintf(out,
            "Usage: %s [options] FILE.xm\n"
            "Renders an XM module to 16-bit stereo PCM at 44100 Hz.\n"
            "\n"
            "Options:\n"
            "  -o PATH        output: PATH.wav writes WAV, PATH.raw headerless samples\n"
            "                 (signed 16-bit little-endian, left then right), '-' raw\n"
            "                 samples to standard output. Default: FILE.wav beside FILE.xm\n"
            "  --seconds S    render S seconds (rounded up to whole 884-frame blocks)\n"
            "  --loops N      without --seconds: play the song N times (default 1)\n"
            "  --help         show this help\n"
            "  --version      show the version\n"
            "\n"
            "Without --seconds the song ends where playback would go on at a row it\n"
            "has already played (rows repeated by a pattern loop do not count). A song\n"
            "that never gets there stops after %u minutes.\n",
            program, static_cast<unsigned>(cap_seconds / 60));
}

// Song-end tracking. The tool's tick handler runs song_tick and watches the
// rows it plays; the real-time code is untouched.
struct EndTracker {
    std::unordered_set<uint64_t> visited;  // order << 32 | row, played in this pass
    uint64_t next_tick_frame = 0;          // frame at which the next tick call happens
    std::vector<uint64_t> pass_ends;       // frames where a played row came round again
};
EndTracker tracker;

uint64_t row_key(int32_t order, int32_t row) {
    return static_cast<uint64_t>(static_cast<uint32_t>(order)) << 32 | static_cast<uint32_t>(row);
}

void tracking_tick(Song* song) {
    const uint64_t frame = tracker.next_tick_frame;
    const bool row_tick = song->tick == 0;
    song_tick(song);
    // The renderer loads the next tick's length right after this call.
    tracker.next_tick_frame = frame + static_cast<uint64_t>(song->samples_per_tick < 1 ? 1 : song->samples_per_tick);
    if (!row_tick) return;

    const uint64_t key = row_key(song->order, song->row);
    if (!tracker.visited.insert(key).second) {
        // The song is back at a row it has played: one pass ends where that
        // row begins, and the next pass starts with it.
        tracker.pass_ends.push_back(frame);
        tracker.visited.clear();
        tracker.visited.insert(key);
    }
    // A pattern loop (E6y) sends the song back within its order without
    // naming an order: the rows it repeats are not a return of the song.
    if (song->next_order == -1 && song->next_row >= 0 && song->next_row <= song->row) {
        for (int32_t row = song->next_row; row <= song->row; row++) tracker.visited.erase(row_key(song->order, row));
    }
}

struct Options {
    std::string input;
    std::string output;  // empty: derived from the input
    double seconds = -1;
    long loops = 1;
};

bool ends_with(const std::string& text, const char* suffix) {
    const size_t n = strlen(suffix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; i++) {
        char c = text[text.size() - n + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

// 0: go on, 1: stop with success (help, version), 2: usage error.
int parse_arguments(int argc, char** argv, Options* options) {
    bool loops_given = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s: %s needs a value\n", program, name);
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 1;
        } else if (arg == "--version") {
            printf("%s %s\n", program, version);
            return 1;
        } else if (arg == "-o") {
            const char* v = value("-o");
            if (!v) return 2;
            options->output = v;
            if (options->output.empty()) {
                fprintf(stderr, "%s: -o needs a path\n", program);
                return 2;
            }
        } else if (arg == "--seconds") {
            const char* v = value("--seconds");
            if (!v) return 2;
            char* end = nullptr;
            errno = 0;
            double s = strtod(v, &end);
            // At most a day: far more than any song, and the WAV size fields hold it.
            if (errno || end == v || *end || !(s >= 0) || s > 86400.0 / 4) {
                fprintf(stderr, "%s: --seconds wants a number from 0 to 21600, not '%s'\n", program, v);
                return 2;
            }
            options->seconds = s;
        } else if (arg == "--loops") {
            const char* v = value("--loops");
            if (!v) return 2;
            char* end = nullptr;
            errno = 0;
            long n = strtol(v, &end, 10);
            if (errno || end == v || *end || n < 1 || n > 1000) {
                fprintf(stderr, "%s: --loops wants a whole number from 1 to 1000, not '%s'\n", program, v);
                return 2;
            }
            options->loops = n;
            loops_given = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "%s: unknown option '%s' (see --help)\n", program, arg.c_str());
            return 2;
        } else if (options->input.empty()) {
            options->input = arg;
        } else {
            fprintf(stderr, "%s: only one module at a time\n", program);
            return 2;
        }
    }
    if (options->input.empty()) {
        usage(stderr);
        return 2;
    }
    if (loops_given && options->seconds >= 0) {
        fprintf(stderr, "%s: --loops and --seconds exclude each other\n", program);
        return 2;
    }
    if (options->output.empty()) {
        std::string base = options->input;
        if (ends_with(base, ".xm")) base.resize(base.size() - 3);
        options->output = base + ".wav";
    }
    return 0;
}

void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The 44-byte header of a PCM WAV file of data_bytes bytes, 16-bit stereo.
void wav_header(uint8_t* h, uint32_t data_bytes) {
    memcpy(h, "RIFF", 4);
    put_u32(h + 4, 36 + data_bytes);
    memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);  // PCM
    put_u16(h + 22, 2);
    put_u32(h + 24, static_cast<uint32_t>(mix_rate));
    put_u32(h + 28, static_cast<uint32_t>(mix_rate) * 4);
    put_u16(h + 32, 4);
    put_u16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_bytes);
}

bool little_endian() {
    const uint16_t probe = 1;
    uint8_t first;
    memcpy(&first, &probe, 1);
    return first == 1;
}

// Output in large aligned pieces straight from our own buffer: no second
// copy through stdio. A regular file is written with O_DIRECT where the file
// system allows it: the megabytes of a long render then go from this buffer
// to the disk without being copied into, and later evicted from, the page
// cache, which otherwise costs the kernel more time than the rendering itself.
class Output {
  public:
    ~Output() { free(buffer_); }

    // Opens a temporary file beside the target (or standard output).
    bool open(const std::string& path) {
        path_ = path;
        if (posix_memalign(reinterpret_cast<void**>(&buffer_), alignment, buffer_bytes) != 0) {
            buffer_ = nullptr;
            errno = ENOMEM;
            return fail();
        }
        if (path == "-") {
            fd_ = STDOUT_FILENO;
            wav_ = false;
            return true;
        }
        wav_ = !ends_with(path, ".raw");
        temp_ = path + ".part" + std::to_string(getpid());
        const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
#if defined(O_DIRECT)
        fd_ = ::open(temp_.c_str(), flags | O_DIRECT, 0644);
        direct_ = fd_ >= 0;
        // File systems without direct writes refuse the flag (EINVAL).
        if (fd_ < 0 && errno == EINVAL) fd_ = ::open(temp_.c_str(), flags, 0644);
#else
        fd_ = ::open(temp_.c_str(), flags, 0644);
#endif
        if (fd_ < 0) {
            const int e = errno;
            temp_.clear();
            errno = e;
            return fail();
        }
        if (wav_) {
            // A placeholder: the sizes are known only at the end.
            wav_header(buffer_, 0);
            used_ = 44;
        }
        return true;
    }

    bool write(const int16_t* samples, size_t count) {
        const bool native = little_endian();
        while (count) {
            size_t n = (buffer_bytes - used_) / 2;
            if (n > count) n = count;
            if (native) {
                memcpy(buffer_ + used_, samples, n * 2);
            } else {
                for (size_t i = 0; i < n; i++) put_u16(buffer_ + used_ + 2 * i, static_cast<uint16_t>(samples[i]));
            }
            used_ += n * 2;
            samples += n;
            count -= n;
            data_bytes_ += n * 2;
            if (used_ == buffer_bytes && !flush(buffer_bytes)) return false;
        }
        return true;
    }

    // Writes what is left, completes the header and moves the file into place.
    bool finish() {
        if (fd_ == STDOUT_FILENO) {
            const bool ok = flush(used_);
            fd_ = -1;
            return ok;
        }
        const uint64_t file_bytes = file_offset_ + used_;
        if (direct_ && used_ % alignment) {
            // A direct write covers whole blocks: pad, and cut the file back.
            const size_t padded = (used_ + alignment - 1) / alignment * alignment;
            memset(buffer_ + used_, 0, padded - used_);
            if (!flush(padded)) return false;
            if (ftruncate(fd_, static_cast<off_t>(file_bytes)) != 0) return fail();
        } else if (!flush(used_)) {
            return false;
        }
        if (wav_) {
            uint8_t header[44];
            wav_header(header, static_cast<uint32_t>(data_bytes_));
#if defined(O_DIRECT)
            // The header is a small unaligned write: through the page cache.
            if (direct_ && fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_DIRECT) != 0) return fail();
#endif
            if (pwrite(fd_, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return fail();
        }
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0) return fail();
        if (rename(temp_.c_str(), path_.c_str()) != 0) return fail();
        temp_.clear();
        return true;
    }

    // Removes whatever was written: no partial file is left as if complete.
    void abandon() {
        if (fd_ >= 0 && fd_ != STDOUT_FILENO) close(fd_);
        fd_ = -1;
        if (!temp_.empty()) remove(temp_.c_str());
        temp_.clear();
    }

    int error() const { return error_; }
    const std::string& path() const { return path_; }

  private:
    // Direct writes want their buffer, size and file offset in whole blocks
    // of the device; 4096 bytes covers the usual ones.
    static constexpr size_t alignment = 4096;
    static constexpr size_t buffer_bytes = size_t(1) << 20;

    // Writes the first bytes of the buffer and empties it.
    bool flush(size_t bytes) {
        size_t done = 0;
        while (done < bytes) {
            const ssize_t n = ::write(fd_, buffer_ + done, bytes - done);
            if (n < 0 && errno == EINTR) continue;
#if defined(O_DIRECT)
            if (n < 0 && errno == EINVAL && direct_) {
                // Direct writes refused after all: carry on through the page cache.
                if (fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_DIRECT) != 0) return fail();
                direct_ = false;
                continue;
            }
#endif
            if (n <= 0) {
                if (n == 0) errno = EIO;
                return fail();
            }
            done += static_cast<size_t>(n);
        }
        file_offset_ += bytes;
        used_ = 0;
        return true;
    }
    bool fail() {
        error_ = errno;
        return false;
    }
    std::string path_;
    std::string temp_;
    int fd_ = -1;
    bool wav_ = true;
    bool direct_ = false;
    uint8_t* buffer_ = nullptr;
    size_t used_ = 0;          // bytes waiting in buffer_
    uint64_t file_offset_ = 0;  // bytes written to the file so far
    uint64_t data_bytes_ = 0;
    int error_ = 0;
};

void show_progress(uint64_t frames, uint64_t total_frames, bool final) {
    const double seconds = static_cast<double>(frames) / mix_rate;
    if (total_frames) {
        const int width = 40;
        const int filled = static_cast<int>(frames * width / total_frames);
        fprintf(stderr, "\r[%.*s%*s] %6.1f s", filled, "########################################", width - filled, "",
                seconds);
    } else {
        fprintf(stderr, "\r%8.1f s rendered", seconds);
    }
    if (final) fputc('\n', stderr);
    fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const int parsed = parse_arguments(argc, argv, &options);
    if (parsed == 1) return 0;
    if (parsed == 2) return 2;

    FILE* in = fopen(options.input.c_str(), "rb");
    if (!in) {
        fprintf(stderr, "%s: cannot read %s: %s\n", program, options.input.c_str(), strerror(errno));
        return 1;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t got;
    bool too_big = false;
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
        if (bytes.size() > 0x7FFFFFFF) {
            too_big = true;
            break;
        }
    }
    const bool read_error = ferror(in) != 0;
    const int read_errno = errno;
    fclose(in);
    if (read_error) {
        fprintf(stderr, "%s: cannot read %s: %s\n", program, options.input.c_str(), strerror(read_errno));
        return 1;
    }
    if (too_big) {
        fprintf(stderr, "%s: %s: Error loading song (file too large)\n", program, options.input.c_str());
        return 1;
    }

    file_use_memory_source(bytes.data(), static_cast<int32_t>(bytes.size()));
    Song* song = song_load(options.input.c_str());
    if (!song) {
        fprintf(stderr, "%s: %s: Error loading song\n", program, options.input.c_str());
        return 1;
    }
    if (!render_start(song, RING_ONE_BLOCK)) {
        fprintf(stderr, "%s: out of memory\n", program);
        song_free(song);
        return 1;
    }
    song->tick_handler = tracking_tick;

    Output output;
    if (!output.open(options.output)) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program, options.output.c_str(), strerror(output.error()));
        output.abandon();
        render_release();
        song_free(song);
        return 1;
    }

    const uint64_t block = static_cast<uint64_t>(block_frames);
    const bool fixed_length = options.seconds >= 0;
    uint64_t wanted = 0;  // frames, with --seconds
    if (fixed_length) {
        const uint64_t frames = static_cast<uint64_t>(std::ceil(options.seconds * mix_rate));
        wanted = (frames + block - 1) / block * block;
    }
    const uint64_t cap = cap_seconds * static_cast<uint64_t>(mix_rate);
    const bool progress = isatty(STDERR_FILENO) != 0;

    uint64_t written = 0;
    uint64_t pass_start = 0;  // first frame of the current pass through the song
    bool ok = true;
    bool capped = false;
    for (;;) {
        if (fixed_length && written >= wanted) break;
        if (!fixed_length && written - pass_start >= cap) {
            capped = true;
            break;
        }
        const int32_t index = write_block.load();
        const uint64_t block_start = rendered_frames;
        tracker.next_tick_frame = block_start + static_cast<uint64_t>(song->samples_to_tick);
        render_block();
        uint64_t take = block;
        bool last = false;
        if (!fixed_length && !tracker.pass_ends.empty()) {
            const size_t passes = tracker.pass_ends.size();
            if (passes >= static_cast<size_t>(options.loops)) {
                take = tracker.pass_ends[static_cast<size_t>(options.loops) - 1] - block_start;
                last = true;
            } else {
                pass_start = tracker.pass_ends.back();
            }
        }
        if (take && !output.write(pcm_buffer + 2 * static_cast<size_t>(index) * block, take * 2)) {
            ok = false;
            break;
        }
        written += take;
        if (progress && (written / block) % 50 == 0) show_progress(written, wanted, false);
        if (last) break;
    }
    if (progress) show_progress(written, wanted, true);

    if (ok) ok = output.finish();
    if (!ok) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program, output.path().c_str(), strerror(output.error()));
        output.abandon();
    }
    if (capped)
        fprintf(stderr, "%s: warning: the song does not end; stopped after %u minutes\n", program,
                static_cast<unsigned>(cap_seconds / 60));
    render_release();
    song_free(song);
    return ok ? 0 : 1;
}
