// Stopping playback, then releasing the song: the song's release itself is
// the song layer's, but only the player knows whether its refill thread is
// inside the song right now.
#include "output.h"

bool song_free(Song* song) {
    if (!song) return false;
    // Nothing is released before the refill thread is idle and has been
    // stopped for good.
    while (mixer_busy.load()) {
    }
    song_stop(song);
    return song_release(song);
}
