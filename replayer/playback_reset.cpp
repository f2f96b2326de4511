// The replayer's part of starting playback: the song's position, tempo and
// effect state back to their start values, every channel cleared and linked
// to its voice, and the shared stand-ins for a missing instrument or sample
// back to zero.
#include <cstring>

#include "../mixer/mixer.h"
#include "replayer_internal.h"

void channel_table_reset() {
    // Every entry is cleared, not only the song's columns: entries past
    // channel_count are never used, and a clean table costs nothing.
    memset(channel_table, 0, sizeof(channel_table));
    for (int32_t i = 0; i < channel_table_size; i++) channel_table[i].voice = &voice_table[i];
#if defined(XM_SPEED_SHORTCUTS)
    step_cache_reset();
#endif
}

void song_reset_playback(Song* song) {
    song->global_volume = song->default_global_volume;
    song->next_order = -1;
    song->next_row = -1;
    song->speed = song->default_speed;
    song->row = 0;
    song->order = 0;
    song->samples_to_tick = 0;
    song->tick = 0;
    song->pattern_delay_ticks = 0;
    song->time_ms = 0;
    set_bpm(song, song->default_bpm);
    channel_table_reset();

    // E5y may have written a finetune into the empty sample. It belongs to no
    // song, so nothing one song did to it may reach the next one played.
    empty_instrument = Instrument{};
    empty_sample = Sample{};
}
