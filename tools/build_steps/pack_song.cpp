// pack_song: the build's song step. Checks a module the way the player will
// use it (our own loader, then a few seconds of rendering) and writes the bytes
// that the player embeds: the packed song by default, the module itself with
// --plain. A module the player would refuse stops here, with the reason, and
// the output is left as it was. INPUT may also be a song packed before: it is
// checked as the module it holds and written as it is (or that module, with
// --plain).
//
//   pack_song [--plain] [--costs] [--seconds N] INPUT.xm OUTPUT
//
// Prints one line: "OUTPUT: S bytes (song packed from U)" or, with --plain,
// "OUTPUT: S bytes (song stored plain)". With --costs (a developer's report)
// a table follows of where the packed bytes go. Exit status 0 when written, 1 when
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
#include "tools/lib/options.h"
#include "tools/lib/song_packer.h"

namespace {

const char* const program = "pack_song";
// Far above any module that fits a small executable, and within what the
// packed header can declare.
constexpr long max_input_bytes = packed_song_max_payload;

enum { OPTION_PLAIN = 1, OPTION_SECONDS, OPTION_COSTS, OPTION_HELP };

const OptionSpec option_table[] = {
    {OPTION_PLAIN, 0, "plain", OPTION_NO_VALUE, nullptr, "write the module as it is, not packed", false},
    {OPTION_SECONDS, 0, "seconds", OPTION_VALUE, "N", "the seconds rendered to check the song\n(default 10)",
     false},
    {OPTION_COSTS, 0, "costs", OPTION_NO_VALUE, nullptr,
     "also print where the packed bytes go: the header,\nthe patterns, the instruments and each sample", false},
    {OPTION_HELP, 'h', "help", OPTION_NO_VALUE, nullptr, "show this help", false},
};
const char* const operand_names[] = {"INPUT.xm", "OUTPUT"};

const std::string about = "Loads INPUT with the player's loader, renders its first N seconds (default\n"
                          "10) and writes the song resource to OUTPUT: packed (at most " +
                          std::to_string(static_cast<unsigned>(max_input_bytes)) +
                          " bytes of\n"
                          "module), or the module as it is with --plain.\n";

const CommandLine command_line = {
    program, option_table, sizeof option_table / sizeof option_table[0], operand_names, 2, 2, about.c_str(), nullptr,
};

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

// What each part of the song costs packed, for the developer choosing models:
// bytes in the payload and in the stream (the costs in bits over 8).
void print_costs(const PackedSong& packed) {
    std::vector<SongRegion> regions;
    song_pack_costs(packed, &regions);
    double sums[5] = {};
    uint32_t bytes[5] = {}, counts[5] = {};
    for (const SongRegion& r : regions) {
        const int group = r.kind >= REGION_CODINGS ? REGION_CODINGS : r.kind;  // the rest and any banner too
        sums[group] += r.bits / 8;
        bytes[group] += r.length;
        counts[group]++;
    }
    const char* names[5] = {"header", "patterns", "instruments", "sample data", "codings and rest"};
    double total = 0;
    printf("%-20s %8s %10s\n", "part", "bytes", "packed");
    for (int g = 0; g < 5; g++) {
        if (!counts[g]) continue;
        printf("%-16s %3u %8u %10.1f\n", names[g], counts[g], bytes[g], sums[g]);
        total += sums[g];
    }
    printf("%-20s %8zu %10.1f (stream %zu, less %zu for its models and check)\n", "total", packed.payload.size(),
           total, packed.resource.size() - packed_song_header_bytes, packed.masks.size() + 5);
    const char* codings[3] = {"differences", "values", "second differences"};
    const char* loops[4] = {"no loop", "forward loop", "ping-pong", "ping-pong"};
    for (const SongRegion& r : regions) {
        if (r.kind != REGION_SAMPLE || !r.length) continue;
        printf("  sample %3u %8u bytes %2d-bit %-12s %-18s %10.1f packed (%.2f bits a byte)\n", r.index,
               r.length, r.sixteen_bit ? 16 : 8, loops[r.loop], r.coding < 3 ? codings[r.coding] : "?", r.bits / 8,
               r.bits / r.length);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool plain = false;
    bool costs = false;
    long seconds = 10;
    OptionParser parser;
    options_start(&parser, &command_line, argc, argv);
    for (int id; (id = options_next(&parser)) != OPTIONS_END;) {
        switch (id) {
            case OPTION_HELP: options_help(command_line, stdout); return 0;
            case OPTION_PLAIN: plain = true; break;
            case OPTION_COSTS: costs = true; break;
            case OPTION_SECONDS:
                if (!option_whole_number(&parser, 0, 3600, &seconds)) return 2;
                break;
            default: return 2;
        }
    }
    if (!options_finish(&parser)) return 2;
    const char* input = parser.operands[0];
    const char* output = parser.operands[1];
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
    if (!song_check_playable(module.data(), module.size(), static_cast<int>(seconds), &error)) {
        fprintf(stderr, "%s: %s: %s\n", program, input, error.c_str());
        return 1;
    }
    std::vector<uint8_t> resource = module;
    PackedSong packed;
    if (!plain && !packed_before.empty()) resource = packed_before;
    // The costs are those of packing the module now, even for one packed before.
    if (!plain && (packed_before.empty() || costs)) {
        if (!song_pack(module.data(), module.size(), &packed, &error)) {
            fprintf(stderr, "%s: %s: %s\n", program, input, error.c_str());
            return 1;
        }
        resource = packed_before.empty() ? packed.resource : packed_before;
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
    if (costs && !plain) print_costs(packed);
    return 0;
}
