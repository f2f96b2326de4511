// exe_add_song: puts a song's resource bytes into the packed Windows player
// and reports the size against the competition limit. The Windows build makes
// xmplayer.exe with it; it needs no compiler.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/lib/exe/file_io.h"
#include "tools/lib/exe/player_entry.h"
#include "tools/lib/options.h"
#include "tools/lib/output_file.h"

namespace {

enum { OPTION_OUTPUT = 1, OPTION_PLAIN_SONG, OPTION_ALLOW_OVER, OPTION_HELP };

// Must stand before option_table, which keeps a pointer into this string: objects in one file are
// initialised in the order they are defined.
const std::string allow_over_help =
    "write OUT.exe even when it is larger than\n" + std::to_string(static_cast<unsigned>(entry_size_limit)) + " bytes";

const OptionSpec option_table[] = {
    {OPTION_OUTPUT, 'o', nullptr, OPTION_NONEMPTY_VALUE, "OUT.exe", "where to write the entry", true},
    {OPTION_PLAIN_SONG, 0, "plain-song", OPTION_VALUE, "MODULE.xm", "the module SONG was packed from, for the report",
     false},
    {OPTION_ALLOW_OVER, 0, "allow-over-limit", OPTION_NO_VALUE, nullptr, allow_over_help.c_str(), false},
    {OPTION_HELP, 'h', "help", OPTION_NO_VALUE, nullptr, "show this help", false},
};
const char* const operand_names[] = {"PLAYER.exe", "SONG"};

const CommandLine command_line = {
    "exe_add_song",
    option_table,
    sizeof option_table / sizeof option_table[0],
    operand_names,
    2,
    2,
    "Writes OUT.exe: PLAYER.exe with SONG (the resource bytes, packed or plain)\n"
    "as its XM resource XMFILE.\n",
    nullptr,
};

}  // namespace

// Builds the whole entry in memory and writes it only after the checks have passed. Returns 2 for
// a bad command line, 1 when the work is refused or fails, and 0 on success or after the help.
int main(int argc, char** argv) {
    std::string output, plain_song;
    bool allow_over = false;
    OptionParser parser;
    options_start(&parser, &command_line, argc, argv);
    for (int id; (id = options_next(&parser)) != OPTIONS_END;) {
        switch (id) {
            case OPTION_HELP: options_help(command_line, stdout); return 0;
            case OPTION_OUTPUT: output = parser.value; break;
            case OPTION_PLAIN_SONG: plain_song = parser.value; break;
            case OPTION_ALLOW_OVER: allow_over = true; break;
            default: return 2;
        }
    }
    if (!options_finish(&parser)) return 2;
    const std::string inputs[2] = {parser.operands[0], parser.operands[1]};
    std::string error;
    // Standard output carries the size line, so the entry never goes there.
    if (output == "-" || output_descriptor(output.c_str()) == STDOUT_FILENO) {
        fprintf(stderr, "exe_add_song: %s is standard output; the entry goes to a file, not to standard output\n",
                output.c_str());
        return 1;
    }
    // Checked before anything is read or written, so that the entry cannot replace one of its own
    // sources. plain_song is empty here when the option was not given.
    if (output_is_an_input(output, {{inputs[0], "the player"}, {inputs[1], "the song"}, {plain_song, "the module"}},
                           &error)) {
        fprintf(stderr, "exe_add_song: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint8_t> player, song, plain, entry;
    // The chain stops at the first failure, so error holds that step's message. The entry is built
    // last because it needs the player and the song already read.
    if (!read_input_file(inputs[0], pe_max_file_size, &player, &error) ||
        !read_input_file(inputs[1], pe_max_file_size, &song, &error) ||
        (!plain_song.empty() && !read_input_file(plain_song, pe_max_file_size, &plain, &error)) ||
        !player_with_resources(player, {song_resource(song)}, &entry, &error)) {
        fprintf(stderr, "exe_add_song: %s\n", error.c_str());
        return 1;
    }
    // Without a slash find_last_of gives npos, and adding 1 wraps it to 0, so the whole path is
    // the name; "out/entry.exe" gives "entry.exe".
    const std::string name = output.substr(output.find_last_of('/') + 1);
    // Without the module to compare with, the song's own size stands in for the plain size in the
    // report.
    const size_t plain_bytes = plain_song.empty() ? song.size() : plain.size();
    const std::string size_line = entry_size_line(name, entry.size(), song.size(), plain_bytes);
    // An entry of exactly the limit passes. Being over it here also keeps the subtraction in the
    // message from wrapping below zero.
    if (entry.size() > entry_size_limit && !allow_over) {
        printf("%s\n", size_line.c_str());
        // Flushed so that the size line comes before the message on standard error when both go to
        // one place.
        fflush(stdout);
        fprintf(stderr, "exe_add_song: %s would be %zu bytes over the %u-byte limit; not written "
                        "(--allow-over-limit allows it; in the build, -DXM_ALLOW_OVER_LIMIT=ON)\n",
                output.c_str(), entry.size() - entry_size_limit, static_cast<unsigned>(entry_size_limit));
        return 1;
    }
    // The size line says the entry is there: only once it is.
    if (!write_output_file(output, entry, &error)) {
        fprintf(stderr, "exe_add_song: %s\n", error.c_str());
        return 1;
    }
    printf("%s\n", size_line.c_str());
    return 0;
}
