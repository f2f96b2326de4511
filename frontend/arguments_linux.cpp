// The Linux player's command line: --help, --version, or one module file.
#include "arguments_linux.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "../platform/platform.h"
#include "../song/song.h"
#include "../source/source.h"

// Turns the command line into either an exit status or a song source. player_arguments lets
// getopt_long take the options first, then reads a single operand into memory and installs it as
// the source the loader will read. The path and read error stay in file-level statics, so
// player_explain_load_failure, called after a failed load, can tell a read error from a rejected
// module.
static const char* const program = "xmplayer";

static const char* named_file;
// 0 or an errno value; meaningful only while named_file is set.
static int named_file_error;
static uint8_t* named_file_bytes;

static void usage(FILE* out) {
    fprintf(out,
            "Usage: %s [FILE.xm]\n"
            "Plays an XM module at 44100 Hz, 16-bit stereo, and shows the order, row and\n"
            "seconds of the music being heard. Only Esc ends it.\n"
            "\n"
            "Without FILE.xm it plays the song built into it.\n"
            "\n"
            "Options:\n"
            "  -h, --help     show this help\n"
            "      --version  show the version\n"
            "\n"
            "Exit status: 0 after Esc, 1 when the song does not load, 2 when no audio\n"
            "device can be opened or the arguments are wrong.\n",
            program);
}

int player_arguments(int argc, char** argv) {
    // Above any character code, so it cannot collide with a short option.
    enum { OPTION_VERSION = 256 };
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPTION_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages, leaving the ones below as the only report.
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, "h", long_options, nullptr);
        if (c == -1) break;
        if (c == 'h') {
            usage(stdout);
            return 0;
        }
        if (c == OPTION_VERSION) {
            printf("%s %s\n", program, XM_VERSION);
            return 0;
        }
        // optopt holds the character of an unknown short option but 0 for an unknown long one. For
        // --version=1 it is 256, no printable character, so anything starting with "--" is shown
        // whole.
        if (optopt && strncmp(argv[optind - 1], "--", 2) != 0)
            fprintf(stderr, "%s: unknown option '-%c' (see --help)\n", program, optopt);
        else
            fprintf(stderr, "%s: unknown option '%s' (see --help)\n", program, argv[optind - 1]);
        return 2;
    }
    // optind now indexes the first operand, so the difference counts operands.
    if (argc - optind > 1) {
        fprintf(stderr, "%s: only one module at a time\n", program);
        return 2;
    }
    if (argc - optind == 0) return -1;

    named_file = argv[optind];
    uint32_t size = 0;
    named_file_error = platform_read_file(named_file, module_file_limit, &named_file_bytes, &size);
    // A file that cannot be read is an empty module: the loader refuses it,
    // and the player says so as it says for any song that does not load.
    if (named_file_error) size = 0;
    file_use_memory_source(named_file_bytes, static_cast<int32_t>(size));
    return -1;
}

void player_explain_load_failure() {
    if (!named_file) return;
    if (named_file_error == EFBIG) {
        fprintf(stderr, "%s: %s: larger than %u MiB, more than any module holds\n", program, named_file,
                module_file_limit >> 20);
    } else if (named_file_error) {
        fprintf(stderr, "%s: cannot read %s: %s\n", program, named_file, strerror(named_file_error));
    } else {
        // A null or empty reason falls back to the general wording.
        const char* reason = song_load_error();
        fprintf(stderr, "%s: %s: %s\n", program, named_file, reason && *reason ? reason : "not a module it can play");
    }
}
