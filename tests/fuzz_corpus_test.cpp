// Replays the committed fuzz corpus: inputs the fuzzer found interesting
// (each one reached new code, or once broke the player and was fixed). Every
// one must load or be refused, satisfy the loaded-song limits, and render two
// seconds without a fault; the sanitizer build checks every access on the way.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>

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

}  // namespace
