// xmrender: renders an XM module offline to a WAV, raw or FLAC file. It loads
// through the same file layer as the player and renders with the same block
// renderer from the same start state, so its output is sample for sample what
// the player hands its audio device.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "render/render.h"
#include "song/song.h"
#include "source/source.h"
#include "tools/lib/options.h"
#include "tools/programs/offline/offline.h"

namespace {

const char* const program = "xmrender";
// A song that never comes back to a row it has played stops here.
constexpr uint32_t cap_minutes = 30;
// Far more than any song, and still a render that ends within minutes.
constexpr double max_seconds = 1000000;
constexpr long max_loops = 1000;

enum { OPTION_OUTPUT = 1, OPTION_SECONDS, OPTION_LOOPS, OPTION_HELP, OPTION_VERSION };

const OptionSpec option_table[] = {
    {OPTION_OUTPUT, 'o', "output", OPTION_NONEMPTY_VALUE, "PATH",
     "where to write; the extension names the format:\n"
     "  .wav   WAV (also a name without an extension)\n"
     "  .raw   headerless signed 16-bit little-endian\n"
     "         samples, left then right\n"
     "  .flac  FLAC, lossless\n"
     "'-' writes raw samples to standard output.\n"
     "Default: FILE.wav beside FILE.xm",
     false},
    {OPTION_SECONDS, 0, "seconds", OPTION_VALUE, "S", "render exactly S seconds (S x 44100 frames,\nrounded)", false},
    {OPTION_LOOPS, 0, "loops", OPTION_VALUE, "N", "without --seconds: play the song N times\n(default 1)", false},
    {OPTION_HELP, 'h', "help", OPTION_NO_VALUE, nullptr, "show this help", false},
    {OPTION_VERSION, 0, "version", OPTION_NO_VALUE, nullptr, "show the version", false},
};
const char* const operand_names[] = {"FILE.xm"};

const std::string details = "Without --seconds the song ends where playback would go on at a row it\n"
                            "has already played (rows repeated by a pattern loop do not count). A song\n"
                            "that never gets there stops after " +
                            std::to_string(cap_minutes) +
                            " minutes.\n"
                            "\n"
                            "Exit status: 0 when the file is written, 1 when the module or the output\n"
                            "fails, 2 for wrong arguments.\n";

const CommandLine command_line = {
    program,
    option_table,
    sizeof option_table / sizeof option_table[0],
    operand_names,
    1,
    1,
    "Renders an XM module to 16-bit stereo PCM at 44100 Hz, exactly the samples\n"
    "the player plays.\n",
    details.c_str(),
};

struct Options {
    const char* input = nullptr;
    std::string output;  // empty: derived from the input
    SampleFormat format = SAMPLE_FORMAT_WAV;
    double seconds = -1;  // below 0: until the song ends
    uint32_t loops = 1;
};

enum ParseResult { PARSE_GO_ON, PARSE_DONE, PARSE_USAGE_ERROR };

bool ends_with_xm(const std::string& text) {
    const size_t n = text.size();
    return n >= 3 && text[n - 3] == '.' && (text[n - 2] | 0x20) == 'x' && (text[n - 1] | 0x20) == 'm';
}

// "2:02.57", or "1:02:03.45" past an hour.
std::string duration_text(uint64_t frames) {
    const uint64_t centiseconds = (frames * 100 + static_cast<uint64_t>(mix_rate) / 2) / static_cast<uint64_t>(mix_rate);
    const uint64_t seconds = centiseconds / 100;
    char text[64];
    if (seconds >= 3600)
        snprintf(text, sizeof text, "%llu:%02llu:%02llu.%02llu", static_cast<unsigned long long>(seconds / 3600),
                 static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60),
                 static_cast<unsigned long long>(centiseconds % 100));
    else
        snprintf(text, sizeof text, "%llu:%02llu.%02llu", static_cast<unsigned long long>(seconds / 60),
                 static_cast<unsigned long long>(seconds % 60), static_cast<unsigned long long>(centiseconds % 100));
    return text;
}

std::string size_text(uint64_t bytes) {
    char text[64];
    if (bytes >= 1000000)
        snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    else if (bytes >= 1000)
        snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1e3);
    else
        snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

// The formats that hold more than one that is too short.
const char* longer_formats(SampleFormat format) { return format == SAMPLE_FORMAT_WAV ? ".flac or .raw" : ".raw"; }

ParseResult parse_arguments(int argc, char** argv, Options* options) {
    OptionParser parser;
    options_start(&parser, &command_line, argc, argv);
    bool loops_given = false;
    for (;;) {
        const int id = options_next(&parser);
        if (id == OPTIONS_END) break;
        long loops = 0;
        switch (id) {
            case OPTION_HELP: options_help(command_line, stdout); return PARSE_DONE;
            case OPTION_VERSION: printf("%s %s\n", program, XM_VERSION); return PARSE_DONE;
            case OPTION_OUTPUT: options->output = parser.value; break;
            case OPTION_SECONDS:
                if (!option_number(&parser, 0, max_seconds, &options->seconds)) return PARSE_USAGE_ERROR;
                break;
            case OPTION_LOOPS:
                if (!option_whole_number(&parser, 1, max_loops, &loops)) return PARSE_USAGE_ERROR;
                options->loops = static_cast<uint32_t>(loops);
                loops_given = true;
                break;
            default: return PARSE_USAGE_ERROR;
        }
    }
    if (!options_finish(&parser)) return PARSE_USAGE_ERROR;
    options->input = parser.operands[0];
    if (loops_given && options->seconds >= 0) {
        options_conflict(parser, "--loops", "--seconds");
        return PARSE_USAGE_ERROR;
    }
    if (options->output.empty()) {
        std::string base = options->input;
        if (ends_with_xm(base)) base.resize(base.size() - 3);
        options->output = base + ".wav";
    }
    if (!sample_format_for_path(options->output.c_str(), &options->format)) {
        fprintf(stderr, "%s: %s: unknown format; the output's extension names it: .wav, .raw or .flac\n", program,
                options->output.c_str());
        return PARSE_USAGE_ERROR;
    }
    const uint64_t limit = sample_format_frame_limit(options->format);
    if (options->seconds >= 0 && static_cast<uint64_t>(std::llround(options->seconds * mix_rate)) > limit) {
        fprintf(stderr, "%s: a %s file holds at most %s; write %s for longer\n", program,
                sample_format_name(options->format), duration_text(limit).c_str(), longer_formats(options->format));
        return PARSE_USAGE_ERROR;
    }
    return PARSE_GO_ON;
}

// While a song's length is found, which a long song with many passes makes
// take a while: how far the measure has got.
void show_measure_progress(uint64_t frames) {
    fprintf(stderr, "\rfinding the song's length: %s", duration_text(frames).c_str());
    fflush(stderr);
}

void show_progress(uint64_t frames, uint64_t total_frames) {
    const double seconds = static_cast<double>(frames) / mix_rate;
    const int width = 40;
    const int filled = total_frames ? static_cast<int>(frames * width / total_frames) : width;
    fprintf(stderr, "\r[%.*s%*s] %6.1f s", filled, "########################################", width - filled, "",
            seconds);
    fflush(stderr);
}

// Renders the loaded song from its start and writes its first `frames`
// frames: exactly the samples the player hands its device.
bool render_frames(Song* song, uint64_t frames, SampleWriter* writer, bool progress) {
    if (!render_start(song, RING_ONE_BLOCK)) {
        writer->output.error = ENOMEM;
        return false;
    }
    const uint64_t block = static_cast<uint64_t>(block_frames);
    bool ok = true;
    for (uint64_t done = 0, blocks = 0; ok && done < frames; blocks++) {
        const uint64_t take = frames - done < block ? frames - done : block;
#if defined(XM_SPEED_SHORTCUTS)
        // The samples straight into the output's buffer where they go out
        // as they are (a whole block is rendered; only take frames count).
        if (int16_t* room = sample_writer_room(writer, static_cast<uint32_t>(block))) {
            render_block_into(room);
            ok = sample_writer_add(writer, static_cast<uint32_t>(take));
        } else
#endif
        {
            const int32_t index = write_block.load();
            render_block();
            ok = sample_writer_write(writer, pcm_buffer + 2 * static_cast<size_t>(index) * block,
                                     static_cast<uint32_t>(take));
        }
        done += take;
        if (progress && blocks % 50 == 0) show_progress(done, frames);
    }
    render_release();
    return ok;
}

int fail_with_module(Song* song, uint8_t* bytes) {
    render_release();
    song_release(song);
    platform_free_file(bytes);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const ParseResult parsed = parse_arguments(argc, argv, &options);
    if (parsed == PARSE_DONE) return 0;
    if (parsed == PARSE_USAGE_ERROR) return 2;
    const char* input = options.input;
    const char* output_path = options.output.c_str();
    // What a message calls the output.
    const char* output_name = strcmp(output_path, "-") == 0 ? "standard output" : output_path;

    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    const int read_error = platform_read_file(input, module_file_limit, &bytes, &size);
    if (read_error == EFBIG) {
        fprintf(stderr, "%s: %s: larger than %u MiB, more than any module holds\n", program, input,
                module_file_limit >> 20);
        return 1;
    }
    if (read_error) {
        fprintf(stderr, "%s: cannot read %s: %s\n", program, input, strerror(read_error));
        return 1;
    }
    // The module as it was opened: the output must not be written over it.
    struct stat input_status;
    const bool input_known = stat(input, &input_status) == 0;

    file_use_memory_source(bytes, static_cast<int32_t>(size));
    Song* song = song_load(input);
    if (!song) {
        const char* reason = song_load_error();
        fprintf(stderr, "%s: %s: %s\n", program, input, reason && *reason ? reason : "Error loading song");
        return fail_with_module(nullptr, bytes);
    }

    // The length first: a header states it, a format may not hold it, and a
    // refusal then leaves nothing behind.
    uint64_t frames = 0;
    bool capped = false;
    const bool progress = isatty(STDERR_FILENO) != 0;
    if (options.seconds >= 0) {
        frames = static_cast<uint64_t>(std::llround(options.seconds * mix_rate));
    } else {
        const uint64_t cap = uint64_t(cap_minutes) * 60 * static_cast<uint64_t>(mix_rate);
        const uint64_t limit = sample_format_frame_limit(options.format);
        SongLength length;
        const bool measured =
            song_end_measure(song, options.loops, cap, limit, progress ? show_measure_progress : nullptr, &length);
        if (progress) fputs("\r\033[K", stderr);
        if (!measured) {
            fprintf(stderr, "%s: out of memory\n", program);
            return fail_with_module(song, bytes);
        }
        // Known as soon as the measure passes the limit, not after every
        // pass asked for (1000 passes of a long song took minutes).
        if (length.beyond_limit) {
            fprintf(stderr, "%s: %s: in pass %u of %u the song plays longer than a %s file holds (%s); write %s\n",
                    program, output_path, length.pass, options.loops, sample_format_name(options.format),
                    duration_text(limit).c_str(), longer_formats(options.format));
            return fail_with_module(song, bytes);
        }
        frames = length.frames;
        capped = !length.ended;
        // Playing changed the song (E5y writes a finetune): the render starts
        // from the module as loaded.
        song_release(song);
        song = song_load(input);
        if (!song) {
            fprintf(stderr, "%s: out of memory\n", program);
            return fail_with_module(nullptr, bytes);
        }
    }

    static SampleWriter writer;
    bool ok = sample_writer_open(&writer, output_path, options.format, input_known ? &input_status : nullptr) &&
              sample_writer_start(&writer, frames) && render_frames(song, frames, &writer, progress) &&
              sample_writer_finish(&writer);
    if (progress) fputs("\r\033[K", stderr);
    if (!ok) {
        fprintf(stderr, "%s: cannot write %s: %s\n", program, output_name, output_problem(&writer.output));
        sample_writer_abandon(&writer);
        return fail_with_module(song, bytes);
    }
    if (capped)
        fprintf(stderr, "%s: warning: the song does not end; stopped after %u minutes\n", program, cap_minutes);
    if (progress)
        fprintf(stderr, "%s: %s, %s\n", output_name,
                duration_text(frames).c_str(), size_text(writer.output.end).c_str());
    song_release(song);
    platform_free_file(bytes);
    return 0;
}
