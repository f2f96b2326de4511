// Placeholder bodies until the output driver lands.
#include "../mixer/mixer.h"
#include "output.h"

// Plays nothing: starting only prepares the render, stopping releases it, and the status queries
// answer 0.
std::atomic<uint8_t> stop_request;
std::atomic<uint8_t> mixer_busy;
std::atomic<uint8_t> thread_exited{1};
std::atomic<int32_t> play_block;

// False even when render_start succeeds; what that call set up then stays until song_stop.
bool song_play(Song* song) { return song && render_start(song) && false; }
bool song_stop(Song* song) {
    if (!song) return false;
    stop_request = 1;
    while (mixer_busy.load()) {
    }
    render_release();
    write_block = 0;
    play_block = 0;
    return true;
}
int32_t song_get_order(Song*) { return 0; }
int32_t song_get_row(Song*) { return 0; }
uint32_t song_get_time(Song*) { return 0; }
