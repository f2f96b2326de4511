// The output driver. The device plays one ring of 100 blocks (about 2 s) in an
// endless loop; the refill thread re-renders each block as soon as the play
// position has left it, so the ring always holds the next two seconds. Every
// block's status entry tells where the song stood at its end, and the queries
// read the entry of the block being heard, not of the one being computed.
//
// The two threads share no lock. The refill thread owns the song, the channels,
// the voices and the buffers while it runs; the main thread touches them only
// before the thread starts and after it has been joined.
#include <cstdlib>

#include "../platform/platform.h"
#include "../render/render.h"
#include "../source/source.h"
#include "output.h"

std::atomic<uint8_t> stop_request;
std::atomic<uint8_t> mixer_busy;
// No refill thread exists at program start.
std::atomic<uint8_t> thread_exited{1};
std::atomic<int32_t> play_block;

static PlatformThread output_thread_handle;

int32_t playing_block(uint32_t position_bytes) {
    // The position counts every loop and wraps at 2^32 bytes; a wrap makes the
    // block jump once, and the refill thread then renders up to the new block.
    uint32_t frames = position_bytes / 4;
    return static_cast<int32_t>((frames % static_cast<uint32_t>(total_frames)) /
                                static_cast<uint32_t>(block_frames));
}

uint32_t output_thread(void*) {
    thread_exited = 0;
    while (!stop_request) {
        int32_t playing = playing_block(audio_position());
        // Render every block the device has left behind. When the pass ends,
        // write_block is the block under the play position: rendered one ring
        // earlier, it is what is heard now, and so is its status entry. A pass
        // never renders more than one ring, whatever the device reports.
        //
        // play_block moves on before its old block is rendered, not after:
        // the status entry of that block is rewritten with where the song will
        // stand two seconds from now, and a query in between would show it.
        for (int32_t n = 0; write_block != playing && n < block_count; n++) {
            mixer_busy = 1;
            int32_t next = play_block + 1;
            play_block = next == block_count ? 0 : next;
            render_block();
            mixer_busy = 0;
        }
        sleep_ms(5);
    }
    thread_exited = 1;
    return 0;
}

// A call of its own: inlined into the program's start, its set-up would share
// that one large stack frame, and the 32-bit code grows.
__attribute__((noinline)) bool song_play(Song* song) {
    if (!song) return false;
    // A restart stops the old playback completely before anything is reset.
    song_stop(song);
    if (!file_callbacks_registered()) return false;
    if (!render_start(song, RING_PLAYER)) return false;
    // Without a device the song stays reset and the status reads 0 until
    // song_stop releases the buffers.
    if (!audio_open()) return false;

    // The first ring is rendered here, before the refill thread exists:
    // write_block goes round once and is back at 0.
    for (int32_t n = 0; n < block_count; n++) render_block();
    // A device that does not take the ring would leave a status that never
    // moves: that is a playback that did not start.
    if (!audio_play_loop(pcm_buffer, static_cast<uint32_t>(total_frames) * 4)) return false;

    stop_request = 0;
    return thread_start_time_critical(&output_thread_handle, output_thread);
}

bool song_stop(Song* song) {
    if (!song) return false;
    stop_request = 1;
    while (mixer_busy) {
    }
    // Join rather than merely wait for thread_exited: a thread started by a
    // quick restart could otherwise still be inside its last pass, or not yet
    // have cleared the flag, when the next playback's buffers take its place.
    thread_join(&output_thread_handle);
    audio_reset();
    audio_release_loop();
    render_release();
    audio_close();
    write_block = 0;
    play_block = 0;
    return true;
}

// The queries run on the thread that starts and stops playback, so the status
// array cannot vanish under them; its fields and play_block are atomic because
// the refill thread writes them meanwhile.
//
// The entry of the block that play_block has just left is rewritten at once
// with where the song will stand two seconds later. A query held up between
// reading play_block and reading the entry could pick that up, so it reads
// again until play_block has stayed put around its read.
enum StatusField { STATUS_ORDER, STATUS_ROW, STATUS_TIME };

static uint32_t heard_status(StatusField field) {
    for (;;) {
        int32_t block = play_block;
        const BlockStatus& entry = block_status[block];
        uint32_t value = field == STATUS_ORDER ? entry.order.load()
                         : field == STATUS_ROW ? entry.row.load()
                                               : entry.time_ms.load();
        if (play_block == block) return value;
    }
}

int32_t song_get_order(Song* song) {
    if (!song || !block_status) return 0;
    return static_cast<int32_t>(heard_status(STATUS_ORDER));
}

int32_t song_get_row(Song* song) {
    if (!song || !block_status) return 0;
    return static_cast<int32_t>(heard_status(STATUS_ROW));
}

uint32_t song_get_time(Song* song) {
    if (!song || !block_status) return 0;
    return heard_status(STATUS_TIME);
}
