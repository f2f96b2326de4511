// Stopping, for programs that render without an audio device (the offline
// renderer, the tools): they link this unit instead of the output driver.
// song_free stops playback before it releases a song; here nothing plays,
// no refill thread exists and the mixer is never busy on another thread, so
// stopping is releasing the render.
#include "../render/render.h"
#include "output.h"

std::atomic<uint8_t> mixer_busy;

bool song_stop(Song* song) {
    if (!song) return false;
    render_release();
    write_block = 0;
    return true;
}
