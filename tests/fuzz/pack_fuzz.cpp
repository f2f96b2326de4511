// Fuzz target: pack, then unpack. One input is a module (or any bytes): its
// layout under both transforms and codings chosen by the input must give it
// back, a raw LZMA stream and a context-mixing stream (models and mode chosen
// by the input) of it must decode to it, and small inputs go through
// the whole packer and the player's unpacker. A difference is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "packing/context_model.h"
#include "packing/context_encoder.h"
#include "packing/packing.h"
#include "tools/lib/song_packer.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    const uint32_t size32 = static_cast<uint32_t>(size);

    const int32_t samples = song_layout_pack(data, size32, nullptr, PACKED_COLUMNS, nullptr, 0, nullptr, 0);
    if (samples >= 0) {
        std::vector<uint8_t> codings(static_cast<size_t>(samples));
        for (size_t k = 0; k < codings.size(); k++) codings[k] = static_cast<uint8_t>((data[k % size] + k) % 3);
        for (uint32_t transform : {PACKED_COLUMNS, PACKED_COLUMN_FIELDS}) {
            std::vector<uint8_t> layout(size + codings.size());
            if (song_layout_pack(data, size32, layout.data(), transform, codings.data(),
                                 static_cast<uint32_t>(codings.size()), nullptr, 0) != samples)
                continue;
            std::vector<uint8_t> back(layout.size());
            require(song_layout_unpack(layout.data(), static_cast<uint32_t>(layout.size()), back.data(), transform) ==
                    static_cast<int32_t>(size));
            for (size_t i = 0; i < size; i++) require(back[i] == data[i]);
        }
    }

    LzmaStream stream;
    // Settings from the input, lc + lp at most 4.
    const uint32_t lc = size ? data[0] % 5u : 3;
    const uint32_t lp = size > 1 ? data[1] % (5u - lc) : 0;
    const uint32_t pb = size > 2 ? data[2] % 5u : 0;
    if (lzma_pack(data, size, {lc, lp, pb, 32, 0}, &stream)) {
        static std::vector<uint8_t> work(unpack_lzma_work_bytes);
        std::vector<uint8_t> out(size);
        require(unpack_lzma(out.data(), size32, stream.bytes.data(), static_cast<uint32_t>(stream.bytes.size()),
                            stream.properties, work.data()));
        for (size_t i = 0; i < size; i++) require(out[i] == data[i]);
    }

    // The context-mixing round trip on the first 2 KB, with models and mode
    // from the input: enough for every model and long matches, and quick under the
    // sanitizers, whose cost per coded bit is high.
    {
        const uint32_t part = size32 < 2048 ? size32 : 2048;
        std::vector<uint8_t> masks;
        for (size_t i = 0; i < part && i < 1 + data[0] % context_max_models; i++) masks.push_back(data[i] | 1);
        if (masks.empty()) masks.push_back(1);
        std::vector<uint8_t> context_stream;
        // The song mode, where the input asks for it and has room for its
        // sound models beside a mask; else the plain or the code mode.
        if (size > 2 && (data[1] & 3) == 2 && masks.size() > context_sound_models)
            require(context_pack_song(data, part, masks, &context_stream));
        else
            require(context_pack(data, part, masks, size > 2 && (data[1] & 1) ? data[2] * 8u + 1 : 0, &context_stream));
        std::vector<uint64_t> work(context_work_bytes(part) / 8 + 1);
        std::vector<uint8_t> out(part);
        require(unpack_context(out.data(), part, context_stream.data(), static_cast<uint32_t>(context_stream.size()),
                               work.data()));
        for (size_t i = 0; i < part; i++) require(out[i] == data[i]);
    }

    if (size <= 1024) {
        PackedSong packed;
        std::string error;
        // The packer's default, without the search of the models and codings
        // (--thorough): the search packs hundreds of times, which made the
        // fuzzer 50 times slower even for one input in eight. Its results go
        // through the same unpacking check inside the packer, and the unit
        // tests search real songs.
        require(song_pack(data, size, &packed, &error));
        int32_t module_size = 0;
        uint8_t* module = packed_song_unpack(packed.resource.data(), static_cast<int32_t>(packed.resource.size()),
                                             &module_size);
        require(module && module_size == static_cast<int32_t>(size));
        for (size_t i = 0; i < size; i++) require(module[i] == data[i]);
        free(module);
    }
    return 0;
}
