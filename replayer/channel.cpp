// Channel state: the table of channels, note periods in both frequency modes,
// what an instrument number resets, and the volume column's row-tick action.

#include "../mixer/mixer.h"
#include "power_cache.h"
#include "replayer_internal.h"

Channel channel_table[channel_table_size];

const Instrument* channel_instrument(const Song* song, const Channel* channel) {
    if (channel->instrument >= song->instrument_count || !song->instruments) return &empty_instrument;
    return &song->instruments[channel->instrument];
}

// Called from the row and the tick steps: one copy, not one inlined into each (the
// 32-bit code is smaller this way).
__attribute__((noinline)) Sample* channel_sample(const Instrument* instrument, const Channel* channel) {
    if (instrument == &empty_instrument || channel->note >= 96) return &empty_sample;
    uint8_t slot = instrument->sample_map[channel->note];
    if (slot >= 16 || !instrument->samples[slot]) return &empty_sample;
    return instrument->samples[slot];
}

// Amiga period: 1712 for note 48 at finetune 0, halving per octave. Finetune
// moves it by 1/128 of the interval to the neighbouring semitone, measured
// upward for positive finetunes and downward for negative ones; note 0 has no
// note below it and measures upward either way.
// The period for semitone exponent k, one call for both periods a note needs.
__attribute__((noinline)) static int32_t amiga_period(int32_t k) { return static_cast<int32_t>(13.375 * amiga_semitone_power(k)); }

int32_t note_to_period(int32_t note, int32_t finetune) {
    const int32_t period = amiga_period(132 - note);
    // The semitone above (k one less) or below, and the finetune's size
    // toward it.
    const bool upward = finetune >= 0 || note == 0;
    const int32_t neighbour = amiga_period(upward ? 131 - note : 133 - note);
    return period + ((period - neighbour) * (upward ? finetune : -finetune)) / -128;
}

// Linear period: 64 units per semitone, 768 per octave, 4608 for note 48; the
// finetune halves with truncation toward zero (-3 gives -1).
int32_t song_note_period(const Song* song, int32_t note, int32_t finetune) {
    if (song->flags & SONG_LINEAR_FREQUENCIES) return 7680 - 64 * note - finetune / 2;
    return note_to_period(note, finetune);
}

// Kept a call for the same reason.
__attribute__((noinline)) void channel_reset(Channel* channel, const Sample* sample) {
    channel->volume = sample->volume;
    channel->panning = sample->panning;
    // The fixed-point envelope values stay: the walk rebuilds them when it
    // reaches a point.
    channel->volume_envelope.value = 64;
    channel->volume_envelope.point = 0;
    channel->volume_envelope.tick = 0;
    channel->volume_envelope.step = 0;
    channel->volume_envelope.done = 0;
    channel->panning_envelope.value = 32;
    channel->panning_envelope.point = 0;
    channel->panning_envelope.tick = 0;
    channel->panning_envelope.step = 0;
    channel->panning_envelope.done = 0;
    channel->key_off = 0;
    channel->fadeout_volume = 65536;
    channel->auto_vibrato_position = 0;
    channel->auto_vibrato_sweep_position = 0;
    // A waveform nibble of 4 or more asks to keep the phase across notes.
    if ((channel->wave_control & 0x0F) < 4) channel->vibrato_position = 0;
    if ((channel->wave_control >> 4) < 4) channel->tremolo_position = 0;
    channel->tremor_counter = 0;
    channel->update_flags |= UPDATE_VOLUME | UPDATE_PANNING;
}

void volume_column(Channel* channel, uint8_t volume_byte) {
    int32_t x = volume_byte & 0x0F;
    switch (volume_byte >> 4) {
        case XM_FILE_VOLUME_SET_LOWEST >> 4: case 0x2: case 0x3: case 0x4:
        case XM_FILE_VOLUME_SET_HIGHEST >> 4:
            // 0x10..0x50 set 0..64; 0x51..0x5F do nothing.
            if (volume_byte > XM_FILE_VOLUME_SET_HIGHEST) break;
            channel->volume = volume_byte - XM_FILE_VOLUME_SET_LOWEST;
            channel->update_flags |= UPDATE_VOLUME;
            break;
        case XM_FILE_VOLUME_SLIDE_DOWN:  // on the row tick the same as the fine slide
        case XM_FILE_VOLUME_FINE_SLIDE_DOWN:
            channel->volume = channel->volume - x < 0 ? 0 : channel->volume - x;
            channel->update_flags |= UPDATE_VOLUME;
            break;
        case XM_FILE_VOLUME_SLIDE_UP:  // on the row tick the same as the fine slide
        case XM_FILE_VOLUME_FINE_SLIDE_UP:
            channel->volume = channel->volume + x > 64 ? 64 : channel->volume + x;
            channel->update_flags |= UPDATE_VOLUME;
            break;
        case XM_FILE_VOLUME_VIBRATO_SPEED:
            channel->vibrato_speed = static_cast<uint8_t>(x);
            break;
        case XM_FILE_VOLUME_VIBRATO:  // the depth here, the vibrato on later ticks
            channel->vibrato_depth = static_cast<uint8_t>(x);
            break;
        case XM_FILE_VOLUME_SET_PANNING:
            channel->panning = 16 * x;
            channel->update_flags |= UPDATE_PANNING;
            break;
        case XM_FILE_VOLUME_PANNING_SLIDE_LEFT:  // the panning slides do not clamp; the voice update does
            channel->panning = wrap_add(channel->panning, -x);
            channel->update_flags |= UPDATE_PANNING;
            break;
        case XM_FILE_VOLUME_PANNING_SLIDE_RIGHT:
            channel->panning = wrap_add(channel->panning, x);
            channel->update_flags |= UPDATE_PANNING;
            break;
        case XM_FILE_VOLUME_TONE_PORTA:
            // Tone portamento: the note is latched, only its restart is
            // suppressed; speed x0 keeps the previous speed.
            if (x != 0) channel->porta_speed = static_cast<uint8_t>(16 * x);
            channel->porta_target = channel->note_period;
            channel->update_flags &= static_cast<uint8_t>(~UPDATE_TRIGGER);
            break;
        default:  // 0x01..0x0F
            break;
    }
}
