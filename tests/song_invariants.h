// What every loaded song must satisfy, whatever file it came from, so that
// playback can index every table without checks of its own; and a short
// render under the same calls the player makes. Shared by the hostile-module
// table and the fuzz corpus regression.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "render/render.h"
#include "song/song.h"

// Checks the loaded song against the limits the loader establishes, and that
// the load cost no more memory than the file can justify.
inline void expect_song_invariants(const Song& song, size_t file_size) {
    const char* broken = song_check_limits(&song, static_cast<int64_t>(file_size));
    EXPECT_EQ(broken, nullptr) << (broken ? broken : "");
}

// Starts rendering as the player does and renders `blocks` blocks of 20 ms.
// Returns the 16-bit output of all of them, in order.
inline std::vector<int16_t> render_blocks(Song* song, int32_t blocks) {
    std::vector<int16_t> output;
    if (!render_start(song, RING_PLAYER)) {
        ADD_FAILURE() << "render_start failed";
        return output;
    }
    for (int32_t b = 0; b < blocks; b++) {
        int32_t block = write_block.load();
        render_block();
        const int16_t* pcm = pcm_buffer + static_cast<size_t>(block) * block_frames * 2;
        output.insert(output.end(), pcm, pcm + static_cast<size_t>(block_frames) * 2);
    }
    render_release();
    return output;
}

inline bool any_sound(const std::vector<int16_t>& pcm) {
    for (int16_t s : pcm)
        if (s != 0) return true;
    return false;
}
