// Golden checksums of the first 30 seconds of real songs, rendered exactly as
// the player renders them. They guard optimisations of the mixer and the
// renderer against any change of a single sample. A deliberate change of the
// replayer, the mixer or a song changes them: the failure message gives the
// new value to paste here after checking by ear and against the peers.
// Every copy of the mixer's frame loops that the build holds renders them,
// each forced in turn: the copies must give the same samples bit for bit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/render.h"
#include "every_kernel.h"
#include "test_support.h"

namespace {

constexpr int32_t golden_blocks = (30 * 44100 + 883) / 884;  // 30 s in whole blocks

uint64_t fnv1a_of_render(int32_t blocks) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (int32_t b = 0; b < blocks; b++) {
        const int32_t index = write_block.load();
        render_block();
        const int16_t* pcm = pcm_buffer + 2 * static_cast<size_t>(index) * block_frames;
        for (int32_t i = 0; i < 2 * block_frames; i++) {
            const uint16_t v = static_cast<uint16_t>(pcm[i]);
            h = (h ^ (v & 0xFF)) * 0x100000001b3ull;
            h = (h ^ (v >> 8)) * 0x100000001b3ull;
        }
    }
    return h;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

struct Golden {
    const char* song;
    uint64_t fnv1a;
};

// FNV-1a over the little-endian 16-bit samples, left then right.
const Golden goldens[] = {
    {"demo.xm", 0x6f68ab6b40ba7a76ull},
    {"random cells, linear", 0x9a8453851279866full},
    {"random cells, Amiga", 0xd3cb020f3b467489ull},
    {"milky.xm", 0x18e80a365be5b40eull},
    {"slumberjack.xm", 0x4c7303e18f868cc6ull},
    {"sv_ttt.xm", 0xca764646b54c51a6ull},
    {"theday.xm", 0xba7305ff8530d33full},
    {"universalnetwork2_real.xm", 0xa9e21b5d8b5b6259ull},
};

uint64_t golden_of(Song* song) {
    if (!render_start(song, RING_PLAYER)) {
        ADD_FAILURE() << "render_start failed";
        return 0;
    }
    const uint64_t sum = fnv1a_of_render(golden_blocks);
    render_release();
    return sum;
}

std::string as_text(uint64_t sum) {
    char text[32];
    snprintf(text, sizeof text, "0x%016llxull", static_cast<unsigned long long>(sum));
    return text;
}

const Golden* golden_for(const std::string& name) {
    for (const Golden& g : goldens)
        if (name == g.song) return &g;
    return nullptr;
}

void expect_golden_files(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        const std::string name = base_name(path);
        const Golden* golden = golden_for(name);
        if (!golden) continue;
        SongPtr song(load_song_bytes(read_file(path)));
        ASSERT_NE(song, nullptr) << name;
        const uint64_t sum = golden_of(song.get());
        EXPECT_EQ(sum, golden->fnv1a) << "{\"" << name << "\", " << as_text(sum) << "},";
    }
}

class RenderGolden : public EveryKernel {};

// The repository's own material: the demo song, and modules of random cells
// in both frequency modes that reach every effect, envelope and loop kind.
TEST_P(RenderGolden, RepositoryModules) {
    expect_golden_files({demo_song_path()});
    for (bool linear : {true, false}) {
        const std::string name = linear ? "random cells, linear" : "random cells, Amiga";
        SongPtr song(load_module(random_cells_module(linear ? 3 : 4, linear)));
        ASSERT_NE(song, nullptr) << name;
        const uint64_t sum = golden_of(song.get());
        const Golden* golden = golden_for(name);
        ASSERT_NE(golden, nullptr) << name;
        EXPECT_EQ(sum, golden->fnv1a) << "{\"" << name << "\", " << as_text(sum) << "},";
    }
}

TEST_P(RenderGolden, SharedSongs) {
    std::vector<std::string> paths = shared_song_paths();
    if (paths.empty()) GTEST_SKIP() << shared_songs_missing();
    expect_golden_files(paths);
}

INSTANTIATE_FOR_EVERY_KERNEL(RenderGolden);

}  // namespace
