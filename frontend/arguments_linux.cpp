// The Linux player's command line: --help, --version, or one module file.
#include "arguments_linux.h"

#include <cerrno>
#include <cstdarg>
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

// The player belongs to the core and does not use the programs' option
// parser (tools/lib/options.h); it reads its two options the same way and
// says the same things about the same mistakes, in the same form, and its
// help has the same shape (descriptions from column 26).
static void usage(FILE* out) {
    fprintf(out,
            "Usage: %s [options] [--] [FILE.xm]\n"
            "Plays an XM module at 44100 Hz, 16-bit stereo, and shows the order, row and\n"
            "seconds of the music being heard. Only Esc ends it.\n"
            "\n"
            "Without FILE.xm it plays the song built into it.\n"
            "\n"
            "Options:\n"
            "  -h, --help              show this help\n"
            "      --version           show the version\n"
            "\n"
            "Exit status: 0 after Esc, 1 when the song does not load, 2 when no audio\n"
            "device can be opened or the arguments are wrong.\n",
            program);
}

__attribute__((format(printf, 1, 2))) static void mistake(const char* format, ...) {
    fprintf(stderr, "%s: ", program);
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stderr, format, arguments);
    va_end(arguments);
    fprintf(stderr, " (see %s --help)\n", program);
}

enum PlayerOption { OPTION_WRONG, OPTION_HELP, OPTION_VERSION };

// "--NAME" or "--NAME=VALUE"; any prefix of a name will do (no two names
// share one).
static PlayerOption long_option(const char* text) {
    static const char* const names[] = {"help", "version"};
    static const PlayerOption ids[] = {OPTION_HELP, OPTION_VERSION};
    const char* equals = strchr(text, '=');
    const size_t length = equals ? static_cast<size_t>(equals - text) : strlen(text);
    for (int i = 0; i < 2 && length; i++) {
        if (strncmp(names[i], text, length) != 0) continue;
        if (equals) {
            mistake("option '--%s' takes no value", names[i]);
            return OPTION_WRONG;
        }
        return ids[i];
    }
    // "--=VALUE" names no option.
    mistake("unknown option '--%.*s'", static_cast<int>(length ? length : strlen(text)), text);
    return OPTION_WRONG;
}

int player_arguments(int argc, char** argv) {
    const char* operand = nullptr;
    const char* extra = nullptr;
    bool operands_only = false;
    // Options in any order with the operand; "--" ends them; "-" is a name.
    for (int i = 1; i < argc && argv[i]; i++) {
        const char* argument = argv[i];
        PlayerOption option = OPTION_WRONG;
        if (operands_only || argument[0] != '-' || argument[1] == 0) {
            if (!operand) operand = argument;
            else if (!extra) extra = argument;
            continue;
        }
        if (argument[1] == '-' && argument[2] == 0) {
            operands_only = true;
            continue;
        }
        if (argument[1] == '-') {
            option = long_option(argument + 2);
        } else if (argument[1] == 'h') {
            option = OPTION_HELP;  // the rest of a group is never reached
        } else {
            mistake("unknown option '-%c'", argument[1]);
        }
        if (option == OPTION_WRONG) return 2;
        if (option == OPTION_HELP) {
            usage(stdout);
            return 0;
        }
        printf("%s %s\n", program, XM_VERSION);
        return 0;
    }
    if (extra) {
        mistake("unexpected operand '%s'", extra);
        return 2;
    }
    if (!operand) return -1;

    named_file = operand;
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

void player_explain_play_failure() {
    const char* reason = audio_failure();
    if (*reason) fprintf(stderr, "%s: %s\n", program, reason);
}
