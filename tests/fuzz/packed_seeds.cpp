// Writes seeds for the packed-song fuzz targets: for each module given, its
// packed resource and its two layouts, so that mutations start from inputs
// that reach the decoder and the layout step.
#include <cstdio>
#include <string>
#include <vector>

#include "packing/packing.h"
#include "tools/lib/song_packer.h"

namespace {

// A path that cannot be opened gives an empty vector, the same as an empty file does.
std::vector<uint8_t> read_all(const char* path) {
    std::vector<uint8_t> bytes;
    if (FILE* in = fopen(path, "rb")) {
        // An int, since fgetc returns EOF outside the range of a byte; in a char, the byte 0xFF
        // could pass for the end of the file.
        int c;
        while ((c = fgetc(in)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
        fclose(in);
    }
    return bytes;
}

void write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (FILE* out = fopen(path.c_str(), "wb")) {
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: packed_seeds FOLDER MODULE...\n");
        return 2;
    }
    const std::string folder = argv[1];
    for (int i = 2; i < argc; i++) {
        const std::vector<uint8_t> module = read_all(argv[i]);
        // Seeds are named by the module's position: the first module, argv[2], gives 0.packed and
        // 0.layout with the transform's number.
        const std::string name = folder + "/" + std::to_string(i - 2);
        PackedSong packed;
        std::string error;
        // When packing fails, only the .packed seed is left out; the layouts below are still
        // tried.
        if (song_pack(module.data(), module.size(), &packed, &error)) write_all(name + ".packed", packed.resource);
        const uint32_t size = static_cast<uint32_t>(module.size());
        // Without an output buffer the call only reports the number of samples, which sizes the
        // codings; a negative result means no layout.
        const int32_t samples = song_layout_pack(module.data(), size, nullptr, PACKED_COLUMNS, nullptr, 0, nullptr, 0);
        if (samples < 0) continue;
        std::vector<uint8_t> codings(static_cast<size_t>(samples));
        // Codings cycle through 0, 1 and 2, so a module with three samples or more has each of
        // them in its layouts.
        for (size_t k = 0; k < codings.size(); k++) codings[k] = static_cast<uint8_t>(k % 3);
        for (uint8_t transform : {PACKED_COLUMNS, PACKED_COLUMN_FIELDS}) {
            std::vector<uint8_t> layout(module.size() + codings.size());
            if (song_layout_pack(module.data(), size, layout.data(), transform, codings.data(),
                                 static_cast<uint32_t>(codings.size()), nullptr, 0) == samples)
                write_all(name + ".layout" + std::to_string(transform), layout);
        }
    }
    return 0;
}
