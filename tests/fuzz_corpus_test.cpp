// Replays the committed fuzz corpus: inputs the fuzzer found interesting
// (each one reached new code, or once broke the player and was fixed). Every
// one must load or be refused, satisfy the loaded-song limits, and render two
// seconds without a fault; the sanitizer build checks every access on the way.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>

#include "mixer/mixer.h"
#include "output/output.h"
#include "song_invariants.h"
#include "test_support.h"

namespace {

std::vector<std::string> corpus_paths() {
    std::vector<std::string> paths;
    const std::string folder = std::string(XM_SOURCE_DIR) + "/tests/fuzz/corpus";
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') paths.push_back(folder + "/" + entry->d_name);
        closedir(dir);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(FuzzCorpus, EveryInputLoadsOrIsRefusedAndRendersSafely) {
    std::vector<std::string> paths = corpus_paths();
    ASSERT_FALSE(paths.empty());
    int loaded = 0;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::vector<uint8_t> bytes = read_file(path);
        Song* song = load_song_bytes(bytes);
        if (!song) continue;
        loaded++;
        expect_song_invariants(*song, bytes.size());
        render_blocks(song, 100);
        song_free(song);
    }
    // Most of the corpus is songs the loader accepts; a corpus of refusals
    // would test nothing past the header.
    EXPECT_GT(loaded, static_cast<int>(paths.size()) / 2);
}

// The corpus holds the oddest modules the fuzzer found: loops of a frame or
// two, steps far above or below one frame, loops past the sample's end,
// volumes and pannings at their limits. Every copy of the frame loops must
// render each of them exactly as the plain C++ copy does, whichever shortcut
// a run takes.
TEST(FuzzCorpus, EveryCopyOfTheFrameLoopsRendersEachInputAlike) {
    const MixKernel saved = mix_kernel_selected();
    const MixKernel others[] = {MIX_KERNEL_SSE2, MIX_KERNEL_AVX2};
    int compared = 0;
    for (const std::string& path : corpus_paths()) {
        SCOPED_TRACE(path);
        std::vector<uint8_t> bytes = read_file(path);
        ASSERT_TRUE(mix_kernel_select(MIX_KERNEL_PLAIN));
        Song* song = load_song_bytes(bytes);
        if (!song) continue;
        const std::vector<int16_t> plain = render_blocks(song, 100);
        song_free(song);
        for (MixKernel kernel : others) {
            if (!mix_kernel_built(kernel) || !mix_kernel_runs(kernel)) continue;
            ASSERT_TRUE(mix_kernel_select(kernel));
            song = load_song_bytes(bytes);
            ASSERT_NE(song, nullptr);
            const std::vector<int16_t> pcm = render_blocks(song, 100);
            song_free(song);
            ASSERT_EQ(pcm.size(), plain.size());
            const auto differ = std::mismatch(pcm.begin(), pcm.end(), plain.begin());
            EXPECT_TRUE(differ.first == pcm.end())
                << "kernel " << kernel << " differs from the plain copy at sample " << (differ.first - pcm.begin());
            compared++;
        }
    }
    mix_kernel_select(saved);
    if (compared == 0) GTEST_SKIP() << "this build or processor has no copy of the frame loops but the plain one";
}

}  // namespace
