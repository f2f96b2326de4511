// exe_pack: makes the packed Windows player (without a song) from the linked
// player image and the linked start-up program. Used by the Windows build.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/exe/file_io.h"
#include "tools/exe/player_packer.h"

namespace {

int usage() {
    fprintf(stderr, "Usage: exe_pack [--stored] IMAGE.exe START.exe -o PLAYER.exe\n"
                    "       exe_pack --image-only IMAGE.exe -o PLAYER.exe\n"
                    "Packs the player IMAGE behind the start-up program START.\n"
                    "  --stored      keep the image unpacked behind the start-up program\n"
                    "  --image-only  no start-up program: the image itself, ready for its song\n");
    return 2;
}

// Only a parse failure gets the path put in front here; a read failure passes on read_input_file's
// reason unchanged. On false, file must not be used.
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
    std::string inputs[2], output;
    int input_count = 0;
    PackMethod method = pack_method_lzma;
    bool image_only = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--stored")) {
            method = pack_method_stored;
        } else if (!strcmp(argv[i], "--image-only")) {
            image_only = true;
        } else if (!strcmp(argv[i], "-o") && i + 1 < argc) {
            output = argv[++i];
        } else if (argv[i][0] == '-' || input_count == 2) {
            return usage();
        } else {
            inputs[input_count++] = argv[i];
        }
    }
    if (input_count != (image_only ? 1 : 2) || output.empty()) return usage();
    std::string error;
    PeFile image, start, packed;
    PackReport report;
    std::vector<uint8_t> bytes;
    bool ok = load(inputs[0], &image, &error);
    if (ok && image_only) {
        ok = pe_write(image, &bytes, &error) && write_output_file(output, bytes, &error);
    } else if (ok) {
        ok = load(inputs[1], &start, &error) && pack_player(image, start, method, &packed, &report, &error) &&
             pe_write(packed, &bytes, &error) && write_output_file(output, bytes, &error);
    }
    if (!ok) {
        fprintf(stderr, "exe_pack: %s\n", error.c_str());
        return 1;
    }
    if (image_only)
        printf("%s: %zu bytes without a song (the image as linked, not packed)\n", output.c_str(), bytes.size());
    else
        printf("%s: %zu bytes without a song (image %u bytes, code %u, packed to %u; start-up %u)\n", output.c_str(),
               bytes.size(), report.image_bytes, report.code_bytes, report.packed_bytes, report.start_bytes);
    return 0;
}
