// Voices left behind by a partner switch stop being mixed once they have
// faded to silence. The samples must not change: random modules full of note
// starts (every loop kind, short loops, offsets, cuts, key-offs, volume and
// panning changes, portamentos) and the demo song render bit for bit the same
// with the shortcut and without it.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "render/render.h"
#include "test_support.h"

namespace {

struct Rendering {
    std::vector<int16_t> pcm;
    uint64_t skipped_visits = 0;  // voices with a sample left unmixed, counted after each block
};

Rendering render(const std::vector<uint8_t>& bytes, int32_t blocks, bool skip) {
    Rendering out;
    mix_skip_silent_left_behind = skip;
    Song* song = load_song_bytes(bytes);
    EXPECT_NE(song, nullptr);
    if (!song) return out;
    EXPECT_TRUE(render_start(song, RING_ONE_BLOCK));
    for (int32_t b = 0; b < blocks && pcm_buffer; b++) {
        render_block();
        out.pcm.insert(out.pcm.end(), pcm_buffer, pcm_buffer + 2 * block_frames);
        for (const Voice& voice : voice_table) out.skipped_visits += voice.sample && !voice_is_mixed(&voice);
    }
    render_release();
    song_release(song);
    mix_skip_silent_left_behind = true;
    return out;
}

XmSample random_sample(std::mt19937& rng) {
    XmSample s;
    const uint32_t lengths[] = {2, 5, 16, 33, 200, 1000, 4000};
    const uint32_t length = lengths[rng() % 7];
    s.frames.resize(length);
    for (uint32_t i = 0; i < length; i++) s.frames[i] = static_cast<int16_t>(rng());
    s.sixteen_bit = rng() % 2;
    s.loop_type = static_cast<uint8_t>(rng() % 3);
    if (s.loop_type != XM_FILE_SAMPLE_NO_LOOP) {
        s.loop_start = rng() % 2 ? 0 : static_cast<uint32_t>(rng() % length);
        s.loop_length = 1 + static_cast<uint32_t>(rng() % (length - s.loop_start));
    }
    s.volume = static_cast<uint8_t>(rng() % 65);
    s.panning = static_cast<uint8_t>(rng());
    s.finetune = static_cast<int8_t>(rng());
    s.relative_note = static_cast<int8_t>(static_cast<int32_t>(rng() % 25) - 12);
    return s;
}

// Effects that start, stop, move or silence notes, with any parameter.
const uint8_t effects[] = {0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0x7, 0x8, 0x9, 0xA, 0xC, 0xE, 0x14, 0x19, 0x1B, 0x1D};

std::vector<uint8_t> random_module(std::mt19937& rng) {
    XmModule m;
    m.channels = 2 + static_cast<int32_t>(rng() % 7);
    m.flags = rng() % 2;
    m.speed = 1 + static_cast<int32_t>(rng() % 8);
    m.bpm = 60 + static_cast<int32_t>(rng() % 200);
    const int32_t instruments = 1 + static_cast<int32_t>(rng() % 4);
    for (int32_t i = 0; i < instruments; i++) {
        XmInstrument instrument = xm_instrument(random_sample(rng));
        if (rng() % 3 == 0) {
            // A volume envelope with a release, so key-offs fade notes out.
            instrument.volume_envelope.points = {{0, 64}, {8, 20}, {30, 0}};
            instrument.volume_envelope.flags = 1 | (rng() % 2 ? 2 : 0);
            instrument.volume_envelope.sustain_point = 1;
            instrument.fadeout = static_cast<uint16_t>(rng() % 4096);
        }
        m.instruments.push_back(instrument);
    }
    const int32_t patterns = 1 + static_cast<int32_t>(rng() % 3);
    m.orders.clear();
    for (int32_t p = 0; p < patterns; p++) {
        XmPattern pattern = xm_pattern(16 + static_cast<int32_t>(rng() % 33), m.channels);
        for (int32_t row = 0; row < pattern.rows; row++) {
            for (int32_t c = 0; c < m.channels; c++) {
                if (rng() % 3) continue;
                XmCell& cell = xm_cell(pattern, m.channels, row, c);
                cell.note = rng() % 12 == 0 ? XM_FILE_NOTE_KEY_OFF : static_cast<uint8_t>(1 + rng() % 96);
                if (rng() % 4) cell.instrument = static_cast<uint8_t>(1 + rng() % instruments);
                if (rng() % 3 == 0) cell.volume = static_cast<uint8_t>(0x10 + rng() % 0xF0);
                if (rng() % 3 == 0) {
                    cell.effect = effects[rng() % sizeof effects];
                    cell.param = static_cast<uint8_t>(rng());
                    // No jumps: every module then plays its patterns in order.
                    if (cell.effect == 0xE && (cell.param >> 4) == 0x6) cell.param = 0xC0;
                }
            }
        }
        m.patterns.push_back(pattern);
        m.orders.push_back(static_cast<uint8_t>(p));
    }
    return xm_write(m);
}

TEST(LeftBehindVoices, RandomModulesRenderTheSameWithoutMixingSilentVoices) {
    std::mt19937 rng(90125);
    uint64_t skipped = 0;
    for (int trial = 0; trial < 150; trial++) {
        const std::vector<uint8_t> module = random_module(rng);
        const int32_t blocks = 250;  // 5 s
        const Rendering with = render(module, blocks, true);
        const Rendering without = render(module, blocks, false);
        ASSERT_EQ(with.pcm.size(), without.pcm.size()) << "trial " << trial;
        ASSERT_TRUE(with.pcm == without.pcm) << "trial " << trial;
        EXPECT_EQ(without.skipped_visits, 0u);
        skipped += with.skipped_visits;
    }
    // The shortcut was taken, often: otherwise this test would prove nothing.
    EXPECT_GT(skipped, 10000u);
}

TEST(LeftBehindVoices, DemoSongRendersTheSameWithoutMixingSilentVoices) {
    const std::vector<uint8_t> module = read_file(std::string(XM_SOURCE_DIR) + "/assets/demo.xm");
    ASSERT_FALSE(module.empty());
    const int32_t blocks = 120 * 50;  // 2 minutes, the whole song and then some
    const Rendering with = render(module, blocks, true);
    const Rendering without = render(module, blocks, false);
    ASSERT_EQ(with.pcm.size(), without.pcm.size());
    EXPECT_TRUE(with.pcm == without.pcm);
    EXPECT_GT(with.skipped_visits, 1000u);
}

}  // namespace
