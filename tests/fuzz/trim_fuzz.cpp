// Fuzz target: one input is one module file. Whatever the loader takes is
// trimmed (the input's length picks whether numbers are kept and names go),
// and the trimmed module must load and render exactly the samples of the
// original for its first four seconds. A difference is a finding: the trim
// took something playback reaches. So are the usual crashes, out-of-range
// reads and writes, leaks and runaway allocations of the map's walk.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "render/render.h"
#include "song/song.h"
#include "source/source.h"
#include "tools/lib/song_map.h"

namespace {

constexpr int32_t blocks = 200;  // four seconds of 884-frame blocks

// The frames a module renders; empty when it does not load.
std::vector<int16_t> render(const std::vector<uint8_t>& module) {
    std::vector<int16_t> frames;
    file_use_memory_source(module.data(), static_cast<int32_t>(module.size()));
    Song* song = song_load("fuzz");
    if (!song) return frames;
    if (render_start(song, RING_ONE_BLOCK)) {
        for (int32_t b = 0; b < blocks; b++) {
            render_block();
            frames.insert(frames.end(), pcm_buffer, pcm_buffer + 2 * block_frames);
        }
        render_release();
    }
    song_release(song);
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    const std::vector<uint8_t> module(data, data + size);
    TrimSettings settings;
    settings.keep_numbers = size & 1;
    settings.strip_names = size & 2;
    std::vector<uint8_t> trimmed;
    TrimSummary summary;
    std::string error;
    if (!song_trim(module.data(), module.size(), settings, &trimmed, &summary, &error)) return 0;
    const std::vector<int16_t> original = render(module);
    const std::vector<int16_t> after = render(trimmed);
    if (original.empty() || after.size() != original.size() ||
        memcmp(original.data(), after.data(), original.size() * sizeof(int16_t)) != 0)
        __builtin_trap();
    return 0;
}
