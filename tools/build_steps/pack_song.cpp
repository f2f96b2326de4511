// pack_song: the build's song step. Checks a module the way the player will
// use it (our own loader, then a few seconds of rendering) and writes the bytes
// that the player embeds: the packed song by default, the module itself with
// --plain. A module the player would refuse stops here, with the reason, and
// the output is left as it was. INPUT may also be a song packed before: it is
// checked as the module it holds and written as it is (or that module, with
// --plain).
//
//   pack_song [--plain] [--seconds N] INPUT.xm OUTPUT
//
// Prints one line: "OUTPUT: S bytes (song packed from U)" or, with --plain,
// "OUTPUT: S bytes (song stored plain)". Exit status 0 when written, 1 when
// the module is refused or the output cannot be written, 2 for a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "packing/packing.h"
#include "source/source.h"
#include "tools/lib/exe/file_io.h"
#include "tools/lib/song_packer.h"

namespace {

const char* const program = "pack_song";
// Far above any module that fits a small executable, and within what the
// packed header can declare.
constexpr long max_input_bytes = packed_song_max_payload;

void usage(FILE* out) {
    fprintf(out,
            "Usage: %s [--plain] [--seconds N] INPUT.xm OUTPUT\n"
            "Loads INPUT with the player's loader, renders its first N seconds (default\n"
            "10) and writes the song resource to OUTPUT: packed (at most %u bytes of\n"
            "module), or the module as it is with --plain.\n",
            program, static_cast<unsigned>(max_input_bytes));
}

bool read_input(const char* path, std::vector<uint8_t>* bytes, std::string* error) {
    FILE* in = fopen(path, "rb");
    if (!in) {
        *error = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fileno(in), &info) == 0 && S_ISDIR(info.st_mode)) {
        fclose(in);
        *error = "is a directory";
        return false;
    }
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, in)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + got);
        if (bytes->size() > static_cast<size_t>(max_input_bytes)) {
            fclose(in);
            *error = "larger than " + std::to_string(max_input_bytes) + " bytes";
            return false;
        }
    }
    const bool failed = ferror(in) != 0;
    const int read_errno = errno;
    fclose(in);
    if (failed) {
        *error = std::string("cannot read: ") + strerror(read_errno);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool plain = false;
    int seconds = 10;
    std::vector<const char*> paths;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--plain") {
            plain = true;
        } else if (arg == "--seconds" && i + 1 < argc) {
            char* end = nullptr;
            const long value = strtol(argv[++i], &end, 10);
            if (!*argv[i] || *end || value < 0 || value > 3600) {
                fprintf(stderr, "%s: --seconds takes a whole number from 0 to 3600\n", program);
                return 2;
            }
            seconds = static_cast<int>(value);
        } else if (arg == "--") {
            for (i++; i < argc; i++) paths.push_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "%s: unknown option %s\n", program, argv[i]);
            usage(stderr);
            return 2;
        } else {
            paths.push_back(argv[i]);
        }
    }
    if (paths.size() != 2) {
        usage(stderr);
        return 2;
    }
    const char* input = paths[0];
    const char* output = paths[1];
    std::string error;
    if (output_is_an_input(output, {{input, "the module"}}, &error)) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }

    std::vector<uint8_t> module;
    if (!read_input(input, &module, &error)) {
        fprintf(stderr, "%s: %s: %s\n", program, input, error.c_str());
        return 1;
    }
    // A song packed before is checked as the module it holds and kept as it is.
    std::vector<uint8_t> packed_before;
    if (packed_song_is_packed(module.data(), static_cast<int32_t>(module.size()))) {
        int32_t size = 0;
        uint8_t* unpacked = packed_song_unpack(module.data(), static_cast<int32_t>(module.size()), &size);
        if (!unpacked) {
            fprintf(stderr, "%s: %s: Error loading song (a damaged packed song)\n", program, input);
            return 1;
        }
        packed_before.swap(module);
        module.assign(unpacked, unpacked + size);
        free(unpacked);
    }
    if (!song_check_playable(module.data(), module.size(), seconds, &error)) {
        fprintf(stderr, "%s: %s: %s\n", program, input, error.c_str());
        return 1;
    }
    std::vector<uint8_t> resource = module;
    PackedSong packed;
    if (!plain && !packed_before.empty()) {
        resource = packed_before;
    } else if (!plain) {
        if (!song_pack(module.data(), module.size(), &packed, &error)) {
            fprintf(stderr, "%s: %s: %s\n", program, input, error.c_str());
            return 1;
        }
        resource = packed.resource;
    }
    // Song bytes, not a program: a new file gets the permissions of a data file.
    if (!write_output_file(output, resource, &error, 0666)) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    if (plain)
        printf("%s: %zu bytes (song stored plain)\n", output, resource.size());
    else
        printf("%s: %zu bytes (song packed from %zu)\n", output, resource.size(), module.size());
    return 0;
}
