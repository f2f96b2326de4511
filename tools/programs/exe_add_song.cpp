// exe_add_song: puts a song's resource bytes into the packed Windows player
// and reports the size against the competition limit. The Windows build makes
// xmplayer.exe with it; it needs no compiler.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/lib/exe/file_io.h"
#include "tools/lib/exe/player_entry.h"

namespace {

void usage(FILE* out) {
    fprintf(out,
            "Usage: exe_add_song PLAYER.exe SONG -o OUT.exe [--plain-song MODULE.xm] [--allow-over-limit]\n"
            "Writes OUT.exe: PLAYER.exe with SONG (the resource bytes, packed or plain)\n"
            "as its XM resource XMFILE.\n"
            "  --plain-song MODULE.xm  the module SONG was packed from, for the report\n"
            "  --allow-over-limit      write OUT.exe even when it is larger than %u bytes\n"
            "  -h, --help              show this help\n",
            static_cast<unsigned>(entry_size_limit));
}

int usage_error() {
    usage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string inputs[2], output;
    int input_count = 0;
    bool allow_over = false;
    std::string plain_song;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        } else if (!strcmp(argv[i], "--allow-over-limit")) {
            allow_over = true;
        } else if (!strcmp(argv[i], "--plain-song") && i + 1 < argc) {
            plain_song = argv[++i];
        } else if (!strcmp(argv[i], "-o") && i + 1 < argc) {
            output = argv[++i];
        } else if (argv[i][0] == '-' || input_count == 2) {
            return usage_error();
        } else {
            inputs[input_count++] = argv[i];
        }
    }
    if (input_count != 2 || output.empty()) return usage_error();
    std::string error;
    if (output_is_an_input(output, {{inputs[0], "the player"}, {inputs[1], "the song"}, {plain_song, "the module"}},
                           &error)) {
        fprintf(stderr, "exe_add_song: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint8_t> player, song, plain, entry;
    if (!read_input_file(inputs[0], pe_max_file_size, &player, &error) ||
        !read_input_file(inputs[1], pe_max_file_size, &song, &error) ||
        (!plain_song.empty() && !read_input_file(plain_song, pe_max_file_size, &plain, &error)) ||
        !player_with_resources(player, {song_resource(song)}, &entry, &error)) {
        fprintf(stderr, "exe_add_song: %s\n", error.c_str());
        return 1;
    }
    const std::string name = output.substr(output.find_last_of('/') + 1);
    const size_t plain_bytes = plain_song.empty() ? song.size() : plain.size();
    printf("%s\n", entry_size_line(name, entry.size(), song.size(), plain_bytes).c_str());
    fflush(stdout);
    if (entry.size() > entry_size_limit && !allow_over) {
        fprintf(stderr, "exe_add_song: %s would be %zu bytes over the %u-byte limit; not written "
                        "(--allow-over-limit allows it; in the build, -DXM_ALLOW_OVER_LIMIT=ON)\n",
                output.c_str(), entry.size() - entry_size_limit, static_cast<unsigned>(entry_size_limit));
        return 1;
    }
    if (!write_output_file(output, entry, &error)) {
        fprintf(stderr, "exe_add_song: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
