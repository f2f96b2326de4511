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

#include <unistd.h>

#include "mixer/mixer.h"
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

class Output {
  public:
    // Opens a temporary file beside the target (or standard output).
    bool open(const std::string& path) {
        path_ = path;
        if (path == "-") {
            file_ = stdout;
            setvbuf(stdout, nullptr, _IOFBF, 1 << 20);
            wav_ = false;
            return true;
        }
        wav_ = !ends_with(path, ".raw");
        temp_ = path + ".part" + std::to_string(getpid());
        file_ = fopen(temp_.c_str(), "wb");
        if (!file_) return fail();
        // Large writes: one system call per megabyte instead of per block.
        setvbuf(file_, nullptr, _IOFBF, 1 << 20);
        if (wav_) {
            uint8_t header[44];
            wav_header(header, 0);
            if (fwrite(header, 1, sizeof header, file_) != sizeof header) return fail();
        }
        return true;
    }

    bool write(const int16_t* samples, size_t count) {
        if (little_endian()) {
            if (fwrite(samples, sizeof(int16_t), count, file_) != count) return fail();
        } else {
            std::vector<uint8_t> bytes(count * 2);
            for (size_t i = 0; i < count; i++) put_u16(&bytes[2 * i], static_cast<uint16_t>(samples[i]));
            if (fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return fail();
        }
        data_bytes_ += count * 2;
        return true;
    }

    // Completes the header and moves the file into place.
    bool finish() {
        if (file_ == stdout) {
            if (fflush(stdout) != 0) return fail();
            file_ = nullptr;
            return true;
        }
        if (wav_) {
            uint8_t header[44];
            wav_header(header, static_cast<uint32_t>(data_bytes_));
            if (fseek(file_, 0, SEEK_SET) != 0 || fwrite(header, 1, sizeof header, file_) != sizeof header)
                return fail();
        }
        FILE* f = file_;
        file_ = nullptr;
        if (fclose(f) != 0) return fail();
        if (rename(temp_.c_str(), path_.c_str()) != 0) return fail();
        temp_.clear();
        return true;
    }

    // Removes whatever was written: no partial file is left as if complete.
    void abandon() {
        if (file_ && file_ != stdout) fclose(file_);
        file_ = nullptr;
        if (!temp_.empty()) remove(temp_.c_str());
        temp_.clear();
    }

    int error() const { return error_; }
    const std::string& path() const { return path_; }

  private:
    bool fail() {
        error_ = errno;
        return false;
    }
    std::string path_;
    std::string temp_;
    FILE* file_ = nullptr;
    bool wav_ = true;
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
    if (!render_start(song)) {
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
