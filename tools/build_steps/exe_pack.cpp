// exe_pack: makes the packed Windows player (without a song) from the linked
// player image and the linked start-up program. Used by the Windows build.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/lib/exe/file_io.h"
#include "tools/lib/exe/player_packer.h"

namespace {

int usage() {
    fprintf(stderr, "Usage: exe_pack [--image-only] IMAGE.exe -o PLAYER.exe\n"
                    "Packs the player IMAGE, all but its start-up section, which unpacks the rest.\n"
                    "  --image-only  the image as linked, runnable as it is\n");
    return 2;
}

bool load(const std::string& path, PeFile* file, std::string* error) {
    std::vector<uint8_t> bytes;
    if (!read_input_file(path, pe_max_file_size, &bytes, error)) return false;
    if (!pe_read(bytes, file, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, output;
    PackMethod method = pack_method_context;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--stored")) {
            // The start-up code unpacks only the context-coded image: a
            // stored player would be written and then fail to start.
            fprintf(stderr, "exe_pack: --stored is not supported: the start-up code runs only a packed image "
                            "(use --image-only for an unpacked player)\n");
            return 2;
        } else if (!strcmp(argv[i], "--image-only")) {
            method = pack_method_none;
        } else if (!strcmp(argv[i], "-o") && i + 1 < argc) {
            output = argv[++i];
        } else if (argv[i][0] == '-' || !input.empty()) {
            return usage();
        } else {
            input = argv[i];
        }
    }
    if (input.empty() || output.empty()) return usage();
    std::string error;
    if (output_is_an_input(output, {{input, "the image"}}, &error)) {
        fprintf(stderr, "exe_pack: %s\n", error.c_str());
        return 1;
    }
    PeFile image, player;
    PackReport report;
    std::vector<uint8_t> bytes;
    const bool ok = load(input, &image, &error) &&
                    (method == pack_method_none ? unpacked_player(image, &player, &error)
                                                : pack_player(image, method, &player, &report, &error)) &&
                    pe_write(player, &bytes, &error) && write_output_file(output, bytes, &error);
    if (!ok) {
        fprintf(stderr, "exe_pack: %s\n", error.c_str());
        return 1;
    }
    if (method == pack_method_none)
        printf("%s: %zu bytes without a song (the image as linked, not packed)\n", output.c_str(), bytes.size());
    else
        printf("%s: %zu bytes without a song (image %u bytes, code %u, packed to %u; start-up %u)\n", output.c_str(),
               bytes.size(), report.image_bytes, report.code_bytes, report.packed_bytes, report.start_bytes);
    return 0;
}
