// exe_pack: makes the packed Windows player (without a song) from the linked
// player image and the linked start-up program. Used by the Windows build.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/lib/exe/file_io.h"
#include "tools/lib/exe/player_packer.h"
#include "tools/lib/options.h"

namespace {

enum { OPTION_IMAGE_ONLY = 1, OPTION_COMPATIBLE, OPTION_STORED, OPTION_OUTPUT, OPTION_COSTS, OPTION_HELP };

const OptionSpec option_table[] = {
    {OPTION_IMAGE_ONLY, 0, "image-only", OPTION_NO_VALUE, nullptr, "the image as linked, runnable as it is", false},
    {OPTION_COMPATIBLE, 0, "compatible", OPTION_NO_VALUE, nullptr,
     "the usual layout a linker makes (alignments\n512 and 4096), not the compact one", false},
    // Known, so that asking for it gets the reason it is refused.
    {OPTION_STORED, 0, "stored", OPTION_NO_VALUE, nullptr, nullptr, false},
    {OPTION_OUTPUT, 'o', nullptr, OPTION_NONEMPTY_VALUE, "PLAYER.exe", "where to write the player", true},
    {OPTION_COSTS, 0, "costs", OPTION_NONEMPTY_VALUE, "FILE",
     "also write what each byte of the image cost packed:\none line per byte, its address and its bits", false},
    {OPTION_HELP, 'h', "help", OPTION_NO_VALUE, nullptr, "show this help", false},
};
const char* const operand_names[] = {"IMAGE.exe"};

const CommandLine command_line = {
    "exe_pack",
    option_table,
    sizeof option_table / sizeof option_table[0],
    operand_names,
    1,
    1,
    "Packs the player IMAGE, all but its start-up section, which unpacks the rest.\n",
    nullptr,
};

// One line per byte of the packed stream's data: its address in hexadecimal
// and its cost in bits (bench/image_costs.py adds them up per function).
bool write_costs(const std::string& path, uint32_t address, const std::vector<double>& bits, std::string* error) {
    std::string text = "# address bits\n";
    char line[40];
    for (size_t i = 0; i < bits.size(); i++) {
        snprintf(line, sizeof line, "%08zx %.4f\n", address + i, bits[i]);
        text += line;
    }
    return write_output_file(path, std::vector<uint8_t>(text.begin(), text.end()), error, 0666);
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
    std::string output, costs;
    PackMethod method = pack_method_context;
    bool compatible = false;
    OptionParser parser;
    options_start(&parser, &command_line, argc, argv);
    for (int id; (id = options_next(&parser)) != OPTIONS_END;) {
        switch (id) {
            case OPTION_HELP: options_help(command_line, stdout); return 0;
            case OPTION_STORED:
                // The start-up code unpacks only the context-coded image: a
                // stored player would be written and then fail to start.
                fprintf(stderr, "exe_pack: --stored is not supported: the start-up code runs only a packed image "
                                "(use --image-only for an unpacked player)\n");
                return 2;
            case OPTION_IMAGE_ONLY: method = pack_method_none; break;
            case OPTION_COMPATIBLE: compatible = true; break;
            case OPTION_OUTPUT: output = parser.value; break;
            case OPTION_COSTS: costs = parser.value; break;
            default: return 2;
        }
    }
    if (!options_finish(&parser)) return 2;
    if (!costs.empty() && costs == output) {
        fprintf(stderr, "exe_pack: the costs and the player must go to different files\n");
        return 2;
    }
    if (!costs.empty() && method != pack_method_context) {
        fprintf(stderr, "exe_pack: --costs needs a packed player (not --image-only)\n");
        return 2;
    }
    const std::string input = parser.operands[0];
    std::string error;
    if (output_is_an_input(output, {{input, "the image"}}, &error) ||
        (!costs.empty() && output_is_an_input(costs, {{input, "the image"}, {output, "the player"}}, &error))) {
        fprintf(stderr, "exe_pack: %s\n", error.c_str());
        return 1;
    }
    PeFile image, player;
    PackReport report;
    std::vector<uint8_t> bytes;
    std::vector<double> bits;
    // The image-only player is in the usual layout already.
    const bool ok = load(input, &image, &error) &&
                    (method == pack_method_none ? unpacked_player(image, &player, &error)
                                                : pack_player(image, method, &player, &report, &error,
                                                              costs.empty() ? nullptr : &bits)) &&
                    (!compatible || player_compatible_layout(PeFile(player), &player, &error)) &&
                    pe_write(player, &bytes, &error) && write_output_file(output, bytes, &error) &&
                    (costs.empty() || write_costs(costs, report.image_address, bits, &error));
    if (!ok) {
        fprintf(stderr, "exe_pack: %s\n", error.c_str());
        return 1;
    }
    if (method == pack_method_none)
        printf("%s: %zu bytes without a song (the image as linked, not packed)\n", output.c_str(), bytes.size());
    else
        printf("%s: %zu bytes without a song (image %u bytes, code %u, packed to %u; start-up %u)%s\n", output.c_str(),
               bytes.size(), report.image_bytes, report.code_bytes, report.packed_bytes, report.start_bytes,
               compatible ? ", in the compatible layout" : "");
    return 0;
}
