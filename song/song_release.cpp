// Releasing a song, whole or partly built: the counts alone say what exists.
#include <cstdlib>

#include "song.h"

Instrument empty_instrument;
Sample empty_sample;

void sample_data_free(int16_t* data) {
    if (data) free(data - 1);
}

bool song_release(Song* song) {
    if (!song) return false;
    if (song->instruments) {
        for (int32_t i = 0; i < song->instrument_count; i++) {
            Instrument* instrument = &song->instruments[i];
            // Slots from sample_count on hold the shared empty sample.
            for (int32_t j = 0; j < instrument->sample_count && j < 16; j++) {
                Sample* sample = instrument->samples[j];
                if (!sample || sample == &empty_sample) continue;
                sample_data_free(sample->data);
                free(sample);
            }
        }
        free(song->instruments);
    }
    if (song->patterns) {
        for (int32_t i = 0; i < song->pattern_slots; i++) free(song->patterns[i].cells);
        free(song->patterns);
    }
    free(song);
    return true;
}
