// Fuzz target: the player's side of the packed song and the packed program.
// One input is read four ways: as a packed resource (header, stream, layout),
// as a raw LZMA stream and as a context-mixing stream straight into their
// decoders, and as a layout straight into the step that restores the module, so that mutations reach each stage without having to
// survive the ones before. Any read or write outside the input or the output,
// a hang, a leak or a result outside its bounds is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "packing/packing.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    const int32_t length = static_cast<int32_t>(size);

    // Declared payloads above 1 MB (16 KB for the context-mixing coder, which
    // spends far more per byte and whose tables grow with it) only make
    // garbage slower to refuse.
    if (packed_song_is_packed(data, length) && size >= packed_song_header_bytes &&
        (data[3] | data[4] << 8 | data[5] << 16) <= (data[1] == packed_song_context_coding ? 1 << 14 : 1 << 20)) {
        int32_t module_size = -1;
        uint8_t* module = packed_song_unpack(data, length, &module_size);
        require(module ? module_size >= 0 && module_size <= (1 << 20) : module_size == 0);
        // Any banner lines lie in the module's block, read whole as the
        // player reads them.
        if (module) {
            require(packed_song_banner.size >= 0 && packed_song_banner.size <= 0xFF);
            banner_lines_showable(reinterpret_cast<const uint8_t*>(packed_song_banner.text),
                                  static_cast<uint32_t>(packed_song_banner.size));
        }
        free(module);
    }

    // Two bytes of output size and a properties byte, then the stream.
    if (size >= 3) {
        static std::vector<uint8_t> work(unpack_lzma_work_bytes);
        std::vector<uint8_t> out(static_cast<size_t>(data[0] | data[1] << 8));
        unpack_lzma(out.data(), static_cast<uint32_t>(out.size()), data + 3, static_cast<uint32_t>(size - 3), data[2],
                    work.data());
    }

    // Ten bits of output size, then the stream: a hostile stream meets every
    // part of the decoder within a few hundred bytes.
    if (size >= 2) {
        const uint32_t out_size = data[0] | (data[1] & 0x03) << 8;
        static std::vector<uint64_t> context_work(context_work_bytes(0x3FF) / 8 + 1);
        std::vector<uint8_t> out(out_size);
        unpack_context(out.data(), out_size, data + 2, static_cast<uint32_t>(size - 2), context_work.data());
    }

    std::vector<uint8_t> module(size);
    for (uint32_t transform : {PACKED_COLUMNS, PACKED_COLUMN_FIELDS}) {
        const int32_t restored = song_layout_unpack(data, static_cast<uint32_t>(size), module.data(), transform);
        require(restored <= length);
    }
    return 0;
}
