/*
 * Loads a module, measures how many frames to compare, and finds the row behind a differing frame;
 * the last two each load and release their own song, so no playback state reaches the compared
 * renders.
 */
#include "trim_proof_parts.h"

#include "offline/offline.h"
#include "render/render.h"
#include "tools/lib/song_packer.h"

Song* trim_proof_load(const std::vector<uint8_t>& module, std::string* error) {
    return song_load_bytes(module.data(), module.size(), error);
}

bool trim_proof_length(const std::vector<uint8_t>& original, uint64_t pass_cap_frames, TrimProof* proof,
                       uint64_t* frames, std::string* error) {
    *proof = TrimProof{true, 0, false, 0, -1, -1};
    Song* song = trim_proof_load(original, error);
    if (!song) return false;
    *frames = 0;
    // The cap starts again with each pass, so a cap of 1000 frames gives at most 3000 here.
    const bool measured = song_end_measure(song, 3, pass_cap_frames, frames, &proof->ended);
    song_release(song);
    if (!measured) *error = "out of memory";
    return measured;
}

// The song's ticks run without mixing, each lasting the frames the renderer
// gives it.
void trim_proof_position(const std::vector<uint8_t>& module, uint64_t frame, int32_t* order, int32_t* row) {
    std::string error;
    *order = *row = -1;
    Song* song = trim_proof_load(module, &error);
    if (!song) return;
    if (render_start(song, RING_ONE_BLOCK)) {
        uint64_t next_tick = static_cast<uint64_t>(song->samples_to_tick);
        // A tick due exactly at the frame already shapes it: with ticks at 0 and 882, frame 881
        // needs one tick, frame 882 two.
        while (next_tick <= frame) {
            song_tick(song);
            // At least one frame per tick, or the loop might never pass the frame.
            next_tick += static_cast<uint64_t>(song->samples_per_tick < 1 ? 1 : song->samples_per_tick);
        }
        *order = song->order;
        *row = song->row;
        render_release();
    }
    song_release(song);
}
