// Fuzz target: one input is one module file. It is loaded through the file
// layer exactly as the player loads its embedded song, and whatever loads is
// rendered for two seconds (100 blocks) and released. A crash, an out-of-range
// read or write, undefined behaviour, a leak, a hang or a runaway allocation
// anywhere on that path is a finding; so is a loaded song that breaks one of
// the limits the loader promises the replayer and the mixer. The input's
// length picks the mixing kernel, so the plain and SSE2 kernels (the ones the
// Windows player runs) meet hostile songs as well as the widest one here.
#include <cstddef>
#include <cstdint>

#include "mixer/mixer.h"
#include "render/render.h"
#include "song/song.h"
#include "source/source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    file_use_memory_source(data, static_cast<int32_t>(size));
    Song* song = song_load("fuzz");
    if (!song) return 0;
    // A loaded song that breaks a limit the loader promises is a finding.
    if (song_check_limits(song, static_cast<int64_t>(size))) __builtin_trap();
    static const MixKernel kernels[] = {MIX_KERNEL_PLAIN, MIX_KERNEL_SSE2, MIX_KERNEL_AVX2};
    static const MixKernel first = mix_kernel_selected();
    if (!mix_kernel_select(kernels[size % 3])) mix_kernel_select(first);
    if (render_start(song, RING_PLAYER)) {
        for (int32_t block = 0; block < 100; block++) render_block();
        render_release();
    }
    song_release(song);
    return 0;
}
