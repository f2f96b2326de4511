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
    sounding->volume = 0;
    sounding->left_volume = 0;
    sounding->right_volume = 0;
    sounding->left_behind = 1;
    return partner;
}

// A voice left behind ramps from its applied gains to its zero targets and
// then stays at zero gain for good: no channel drives it, so nothing sets
// its targets again, and the mixer, finding targets and applied gains at 0
// and no ramp, adds nothing (it sets up no ramp either: both gaps are 0).
// All that mixing would still change is its own position, direction and
// sample. Those are read again only when the voice is overwritten whole, by
// the next copy over it at a partner switch (which brings its own position,
// gains and flag) or by the reset at play start. No sample of the output
// can tell them, so such a voice is not mixed at all.
bool voice_is_mixed(const Voice* voice) {
    if (!voice->sample) return false;
#if defined(XM_SPEED_SHORTCUTS)
    return !(mix_skip_silent_left_behind && voice->left_behind && voice->ramp_remaining == 0 &&
             voice->left_volume == 0 && voice->right_volume == 0 && voice->current_left == 0 &&
             voice->current_right == 0);
#else
    return true;
#endif
}
