// Fuzz target, built for 32-bit x86: the Windows player's assembly decoder
// (packing/context_unpack_i686.S) against the C++ one on hostile streams.
// Both must accept the same streams, give the same bytes and write nothing
// outside the output and the work area (guard bytes around both, which the
// sanitizers cannot watch in the hand-written code). An input that is a packed
// song (its magic and this coding) is decoded as the player decodes its payload,
// so that the packed seeds reach deep into the data; any other input is ten
// bits of output size, then the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "packing/packing.h"

extern "C" bool unpack_context_i686(uint8_t* out, uint32_t out_size, const uint8_t* in, uint32_t in_size,
                                    void* work_area);

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

constexpr uint8_t guard = 0xA5;
constexpr uint32_t guard_bytes = 32;

bool run(bool assembly, const uint8_t* stream, uint32_t stream_size, uint32_t out_size, std::vector<uint8_t>& out) {
    out.assign(out_size + 2 * guard_bytes, guard);
    const uint32_t work_bytes = context_work_bytes(out_size);
    static std::vector<uint64_t> work;
    work.assign(work_bytes / 8 + guard_bytes / 8 + 1, 0x5A5A5A5A5A5A5A5Aull);
    uint8_t* area = reinterpret_cast<uint8_t*>(work.data());
    std::memset(area + work_bytes, guard, guard_bytes);
    // The stream in a block of its own size: a read past it is the
    // sanitizer's to see (the C++ decoder) or changes the result.
    std::vector<uint8_t> in(stream, stream + stream_size);
    const bool accepted = assembly ? unpack_context_i686(out.data() + guard_bytes, out_size, in.data(), stream_size, area)
                                   : unpack_context(out.data() + guard_bytes, out_size, in.data(), stream_size, area);
    for (uint32_t i = 0; i < guard_bytes; i++)
        require(out[i] == guard && out[guard_bytes + out_size + i] == guard && area[work_bytes + i] == guard);
    return accepted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    uint32_t out_size;
    const uint8_t* stream;
    if (data[0] == packed_song_magic && size >= packed_song_header_bytes && data[1] == packed_song_context_coding) {
        out_size = data[3] | data[4] << 8 | data[5] << 16;
        // Larger payloads only make each run slower.
        if (out_size > (1u << 15)) return 0;
        stream = data + packed_song_header_bytes;
        size -= packed_song_header_bytes;
    } else {
        out_size = data[0] | (data[1] & 0x03) << 8;
        stream = data + 2;
        size -= 2;
    }
    std::vector<uint8_t> reference, twin;
    const bool accepted = run(false, stream, static_cast<uint32_t>(size), out_size, reference);
    require(run(true, stream, static_cast<uint32_t>(size), out_size, twin) == accepted);
    if (accepted) require(twin == reference);
    return 0;
}
