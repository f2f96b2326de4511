// The proof of a trim on Windows, where a program cannot be forked to render
// the original beside the trimmed song (the renderer is one per process).
// The original is rendered first and each block of its samples kept as two
// independent 64-bit hashes (16 bytes a block, 1.4 MB for the longest
// three passes allowed); then the trimmed song is rendered and each block
// compared with them. Where a block differs, the original's block is
// rendered again, so that the first frame that differs is found sample by
// sample, as on Linux.
#include <cstring>

#include "offline/offline.h"
#include "render/render.h"
#include "song/song.h"
#include "trim_proof_parts.h"

namespace {

struct BlockHash {
    uint64_t a, b;
};

BlockHash hash_block(const int16_t* samples, uint64_t frames) {
    BlockHash h = {0xCBF29CE484222325ull, 0x6A09E667F3BCC909ull};
    for (uint64_t i = 0; i < frames * 2; i++) {
        const uint64_t word = static_cast<uint16_t>(samples[i]);
        h.a = (h.a ^ word) * 0x100000001B3ull;
        h.b = ((h.b ^ word) << 31 | (h.b ^ word) >> 33) * 0x9E3779B97F4A7C15ull;
    }
    return h;
}

uint64_t frames_in(uint64_t done, uint64_t frames) {
    return frames - done < static_cast<uint64_t>(block_frames) ? frames - done : block_frames;
}

// Renders a module's blocks up to and including the one that starts at
// frame `at`, and keeps that block's samples.
bool render_block_at(const std::vector<uint8_t>& module, uint64_t at, uint64_t frames, std::vector<int16_t>* block,
                     std::string* error) {
    Song* song = trim_proof_load(module, error);
    if (!song) return false;
    if (!render_start(song, RING_ONE_BLOCK)) {
        song_release(song);
        *error = "out of memory";
        return false;
    }
    for (uint64_t done = 0; done <= at; done += block_frames) render_block();
    block->assign(pcm_buffer, pcm_buffer + frames_in(at, frames) * 2);
    render_release();
    song_release(song);
    return true;
}

}  // namespace

bool trim_proof(const std::vector<uint8_t>& original, const std::vector<uint8_t>& trimmed, uint64_t pass_cap_frames,
                TrimProof* proof, std::string* error) {
    uint64_t frames = 0;
    if (!trim_proof_length(original, pass_cap_frames, proof, &frames, error)) return false;
    // Rendered afresh, from its start, as the player plays it.
    Song* song = trim_proof_load(original, error);
    if (!song) return false;
    if (!render_start(song, RING_ONE_BLOCK)) {
        song_release(song);
        *error = "out of memory";
        return false;
    }
    std::vector<BlockHash> hashes;
    hashes.reserve(static_cast<size_t>(frames / block_frames + 1));
    for (uint64_t done = 0; done < frames; done += block_frames) {
        render_block();
        hashes.push_back(hash_block(pcm_buffer, frames_in(done, frames)));
    }
    render_release();
    song_release(song);

    song = trim_proof_load(trimmed, error);
    if (!song) return false;
    if (!render_start(song, RING_ONE_BLOCK)) {
        song_release(song);
        *error = "out of memory";
        return false;
    }
    uint64_t differs_at = frames;
    for (uint64_t done = 0, k = 0; done < frames; done += block_frames, k++) {
        render_block();
        const uint64_t count = frames_in(done, frames);
        const BlockHash h = hash_block(pcm_buffer, count);
        proof->frames = done + count;
        if (h.a != hashes[k].a || h.b != hashes[k].b) {
            differs_at = done;
            break;
        }
    }
    render_release();
    song_release(song);
    if (differs_at == frames) return true;

    // The block that differs, from both, sample by sample.
    std::vector<int16_t> theirs, ours;
    if (!render_block_at(original, differs_at, frames, &theirs, error) ||
        !render_block_at(trimmed, differs_at, frames, &ours, error))
        return false;
    uint64_t k = 0;
    while (2 * k + 1 < theirs.size() && theirs[2 * k] == ours[2 * k] && theirs[2 * k + 1] == ours[2 * k + 1]) k++;
    proof->same = false;
    proof->frame = differs_at + k;
    trim_proof_position(original, proof->frame, &proof->order, &proof->row);
    return true;
}
