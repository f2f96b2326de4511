// Golden checksums of the first 30 seconds of real songs, rendered exactly as
// the player renders them. They guard optimisations of the mixer and the
// renderer against any change of a single sample. A deliberate change of the
// replayer, the mixer or a song changes them: the failure message gives the
// new value to paste here after checking by ear and against the peers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/render.h"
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
    {"milky.xm", 0x18e80a365be5b40eull},
    {"slumberjack.xm", 0x4c7303e18f868cc6ull},
    {"sv_ttt.xm", 0xca764646b54c51a6ull},
    {"theday.xm", 0xba7305ff8530d33full},
    {"universalnetwork2_real.xm", 0xa9e21b5d8b5b6259ull},
};

TEST(RenderGolden, First30SecondsOfEachSong) {
    std::vector<std::string> paths = shared_song_paths();
    paths.push_back(std::string(XM_SOURCE_DIR) + "/assets/demo.xm");
    int checked = 0;
    for (const std::string& path : paths) {
        const std::string name = base_name(path);
        const Golden* golden = nullptr;
        for (const Golden& g : goldens)
            if (name == g.song) golden = &g;
        if (!golden) continue;
        std::vector<uint8_t> bytes = read_file(path);
        Song* song = load_song_bytes(bytes);
        ASSERT_NE(song, nullptr) << name;
        ASSERT_TRUE(render_start(song, RING_PLAYER));
        const uint64_t sum = fnv1a_of_render(golden_blocks);
        char text[32];
        snprintf(text, sizeof text, "0x%016llxull", static_cast<unsigned long long>(sum));
        EXPECT_EQ(sum, golden->fnv1a) << "{\"" << name << "\", " << text << "},";
        render_release();
        song_free(song);
        checked++;
    }
    EXPECT_GE(checked, 1);
}

}  // namespace
