// The pool of 64 voices: two per channel, so that a new note can start on the
// partner while the old one fades out instead of being cut.
#include <cstring>

#include "mixer.h"

Voice voice_table[voice_count];
bool mix_skip_silent_left_behind = true;

void voice_table_reset() {
    memset(voice_table, 0, sizeof(voice_table));
    for (int32_t i = 0; i < voice_count; i++) {
        voice_table[i].index = i;
        voice_table[i].step = 1;
    }
}

Voice* voice_partner(Voice* voice) {
    int32_t index = voice->index;
    return &voice_table[index < 32 ? index + 32 : index - 32];
}

Voice* voice_switch_to_partner(Voice* sounding) {
    Voice* partner = voice_partner(sounding);
    const int32_t index = partner->index;
    // The sounding voice is its channel's, so the copy is not left behind.
    *partner = *sounding;
    partner->index = index;
    sounding->mix_volume = 0;
    sounding->target_left = 0;
    sounding->target_right = 0;
    sounding->left_behind = 1;
    return partner;
}
