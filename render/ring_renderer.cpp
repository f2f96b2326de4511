// One block of the ring: the mixer's block renderer fills it, and the block's
// status entry records where the song stands at its end.
#include <cstddef>

#include "render.h"

namespace {

// The elapsed milliseconds, frames x 1000 / mix_rate rounded down, carried
// from block to block as a quotient and a remainder: exact for ever, without
// a 64-bit division. The count wraps at 2^32 like the status field it feeds.
uint32_t elapsed_ms;
int32_t elapsed_remainder;  // 0..mix_rate - 1, in 1/mix_rate ms

}  // namespace

// The block's samples go to pcm, or to their place in the ring when it is
// null. `order` is how the status and the next block are published: in
// full for the player's output thread and whoever watches it.
static inline __attribute__((always_inline)) void render_block_to(int16_t* pcm, std::memory_order order) {
    Song* song = current_song;
    const int32_t block = write_block.load();
    const size_t base = static_cast<size_t>(block) * static_cast<size_t>(block_frames);
    mix_block(song, mix_buffer + 2 * base, pcm ? pcm : pcm_buffer + 2 * base, block_frames);

    // The elapsed time comes from an exact count of frames: adding each run's
    // truncated milliseconds instead would lose up to a millisecond per tick
    // and let the shown time fall seconds behind the music. render_start
    // sets rendered_frames to 0, which starts the count afresh.
    if (rendered_frames == 0) {
        elapsed_ms = 0;
        elapsed_remainder = 0;
    }
    rendered_frames += static_cast<uint64_t>(block_frames);
    const int32_t units = block_frames * 1000 + elapsed_remainder;  // below 2^31 for blocks of 20 ms
    elapsed_ms += static_cast<uint32_t>(units / mix_rate);
    elapsed_remainder = units % mix_rate;
    song->time_ms = static_cast<int32_t>(elapsed_ms);

    // Where the song stands after the block's last tick.
    BlockStatus* status = &block_status[block];
    status->time_ms.store(elapsed_ms, order);
    status->row.store(static_cast<uint8_t>(song->row), order);
    status->order.store(static_cast<uint8_t>(song->order), order);

    write_block.store(block + 1 >= block_count ? 0 : block + 1, order);
}

void render_block() { render_block_to(nullptr, std::memory_order_seq_cst); }

#if defined(XM_SPEED_SHORTCUTS)
// The offline renderer's one thread renders and reads everything itself, so
// its stores need no ordering toward another thread: on x86 each full one
// is a locked exchange, four of them a block.
void render_block_into(int16_t* pcm) { render_block_to(pcm, std::memory_order_relaxed); }
#endif
