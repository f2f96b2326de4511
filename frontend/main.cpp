// Placeholder until the console player lands.
#include <cstdio>

#include "../song/song.h"
#include "../source/source.h"

int main() {
    file_set_callbacks(resource_open, resource_close, resource_read, resource_seek, resource_tell);
    Song* song = song_load("XMFILE");
    if (!song) {
        printf("Error loading song\n");
        return 1;
    }
    printf("loaded: %d channels, %d orders, %d patterns, %d instruments\n", song->channel_count,
           song->song_length, song->pattern_slots, song->instrument_count);
    song_free(song);
    return 0;
}
