// Tick processing: every tick of a row but the row tick. The row's cells are
// read again and the continuous part of each effect runs; everything an
// effect does once per row (memories, targets, jumps) happened on the row tick.
#include "replayer_internal.h"

namespace {

// The slides of Axy, Hxy and Pxy from their memory: x up, else y down,
// clamped to 0..top. One copy for the three (the 32-bit code is smaller).
// Compared before adding: the volume-column slides leave the panning
// unclamped, and a sum near the int32 limits must not overflow.
__attribute__((noinline)) int32_t nibble_slide(int32_t value, uint8_t memory, int32_t top) {
    int32_t up = memory >> 4;
    int32_t down = memory & 0x0F;
    if (up) return value > top - up ? top : value + up;
    if (down) return value < down ? 0 : value - down;
    return value;
}

// Volume slide of 5xy, 6xy and Axy from the shared memory: when both nibbles
// are set only x counts. The update is requested even with an empty memory.
void volume_slide(Channel* channel) {
    channel->volume = nibble_slide(channel->volume, channel->volume_slide_memory, 64);
    channel->update_flags |= UPDATE_VOLUME;
}

void volume_column_tick(Channel* channel, uint8_t volume_byte) {
    switch (volume_byte >> 4) {
        case XM_FILE_VOLUME_SLIDE_DOWN:  // the slides act as on the row tick: one copy of their code
        case XM_FILE_VOLUME_SLIDE_UP:
        case XM_FILE_VOLUME_PANNING_SLIDE_LEFT:
        case XM_FILE_VOLUME_PANNING_SLIDE_RIGHT:
            volume_column(channel, volume_byte);
            break;
        case XM_FILE_VOLUME_VIBRATO:
            // Vibrato with the column's depth, also when it is 0.
            channel->vibrato_depth = static_cast<uint8_t>(volume_byte & 0x0F);
            vibrato(channel);
            vibrato_advance(channel);
            break;
        case XM_FILE_VOLUME_TONE_PORTA:  // speed and target were set on the row tick
            tone_portamento(channel);
            break;
        default:  // the set volume, fine slides, vibrato speed and panning act on the row tick only
            break;
    }
}

void multi_retrig(Channel* channel, const Song* song) {
    int32_t interval = channel->retrig_interval;
    if (interval == 0 || song->tick % interval != 0) return;
    int32_t volume = channel->volume;
    int32_t mode = channel->retrig_volume_mode;
    if (mode == 0) {
        // A retrigger that leaves the volume alone and does not even update it.
        channel->update_flags |= UPDATE_TRIGGER;
        return;
    }
    // Modes 1..7 lower the volume, 9..15 raise it by the same amounts: 1, 2,
    // 4, 8, 16, then the ratios 2/3 and 1/2 or 3/2 and 2. Mode 8 keeps it but
    // still updates it.
    int32_t step = mode & 7;
    bool raise = mode & 8;
    if (step == 6) volume = raise ? volume * 3 / 2 : volume * 2 / 3;
    else if (step == 7) volume = raise ? volume * 2 : volume >> 1;
    else if (step) volume += raise ? 1 << (step - 1) : -(1 << (step - 1));
    if (volume > 64) volume = 64;
    if (volume < 0) volume = 0;
    channel->volume = volume;
    channel->update_flags |= UPDATE_VOLUME | UPDATE_TRIGGER;
}

void extended_tick_effect(Channel* channel, const Cell* cell, const Song* song, const Sample* sample) {
    int32_t y = cell->param & 0x0F;
    switch (cell->param >> 4) {
        case XM_FILE_EXTENDED_RETRIGGER:
            // Ticks y, 2y, ... from the row tick, on through pattern delay.
            if (y != 0 && song->tick % y == 0)
                channel->update_flags |= UPDATE_TRIGGER | UPDATE_VOLUME | UPDATE_FREQUENCY;
            break;
        case XM_FILE_EXTENDED_NOTE_CUT:
            // The volume column's volume 0 does the same: volume 0, updated.
            if (song->tick == y) volume_column(channel, XM_FILE_VOLUME_SET_LOWEST);
            break;
        case XM_FILE_EXTENDED_NOTE_DELAY:
            if (song->tick == y) {
                // The delayed note starts fresh, with or without an instrument
                // number; without a note it restarts the last one.
                channel_reset(channel, sample);
                channel->period = channel->note_period;
                channel->update_flags |= UPDATE_FREQUENCY;
                if (cell->volume) volume_column(channel, cell->volume);
                channel->update_flags |= UPDATE_TRIGGER;
            } else {
                // Until tick y the old note keeps its last volume and panning;
                // the auto-vibrato requests its frequency again.
                channel->update_flags &=
                    static_cast<uint8_t>(~(UPDATE_FREQUENCY | UPDATE_VOLUME | UPDATE_PANNING | UPDATE_TRIGGER));
            }
            break;
        default:
            break;
    }
}

void tick_effect(Channel* channel, const Cell* cell, Song* song, const Sample* sample) {
    switch (cell->effect) {
        case XM_FILE_EFFECT_ARPEGGIO:
            if (cell->param) arpeggio(channel, cell->param, song, sample);
            break;
        case XM_FILE_EFFECT_PORTA_UP:
        case XM_FILE_EFFECT_PORTA_DOWN: {
            // Up is bounded at period 56; down has no lower pitch limit.
            bool up = cell->effect == XM_FILE_EFFECT_PORTA_UP;
            channel->period =
                wrap_add(channel->period, up ? -4 * channel->porta_up_memory : 4 * channel->porta_down_memory);
            channel->period_delta = 0;
            if (up && channel->period < 56) channel->period = 56;
            channel->update_flags |= UPDATE_FREQUENCY;
            break;
        }
        case XM_FILE_EFFECT_TONE_PORTA:
        case XM_FILE_EFFECT_TONE_PORTA_VOLUME_SLIDE:
            channel->period_delta = 0;
            tone_portamento(channel);
            if (cell->effect == XM_FILE_EFFECT_TONE_PORTA_VOLUME_SLIDE) volume_slide(channel);
            break;
        case XM_FILE_EFFECT_VIBRATO:
        case XM_FILE_EFFECT_VIBRATO_VOLUME_SLIDE:
            vibrato(channel);
            vibrato_advance(channel);
            if (cell->effect == XM_FILE_EFFECT_VIBRATO_VOLUME_SLIDE) volume_slide(channel);
            break;
        case XM_FILE_EFFECT_TREMOLO:
            tremolo(channel);
            break;
        case XM_FILE_EFFECT_VOLUME_SLIDE:
            volume_slide(channel);
            break;
        case XM_FILE_EFFECT_EXTENDED:
            extended_tick_effect(channel, cell, song, sample);
            break;
        case XM_FILE_EFFECT_GLOBAL_VOLUME_SLIDE:
            // One memory for the whole song: two channels sliding on the same
            // row move the global volume twice as fast. No update is asked for.
            song->global_volume = nibble_slide(song->global_volume, song->global_volume_slide_memory, 64);
            break;
        case XM_FILE_EFFECT_PANNING_SLIDE:
            channel->panning = nibble_slide(channel->panning, channel->panning_slide_memory, 255);
            channel->update_flags |= UPDATE_PANNING;
            break;
        case XM_FILE_EFFECT_MULTI_RETRIG:
            multi_retrig(channel, song);
            break;
        case XM_FILE_EFFECT_TREMOR:
            tremor(channel);
            break;
        default:
            break;
    }
}

}  // namespace

// One channel's in-between tick, step by step.
void tick_channel(Song* song, Channel* channel, const Cell* cell) {
    // 1. Instrument and sample latched on the row tick.
    const Instrument* instrument = channel_instrument(song, channel);
    Sample* sample = channel_sample(instrument, channel);

    // 2. A fresh tick.
    channel->volume_delta = 0;
    channel->period_delta = 0;
    channel->update_flags = 0;

    // 3. Envelopes, then fadeout. No key-off silencing here: that is the row
    //    tick's.
    envelope_tick(channel, &instrument->volume, &channel->volume_envelope, UPDATE_VOLUME);
    envelope_tick(channel, &instrument->panning, &channel->panning_envelope, UPDATE_PANNING);
    fadeout_step(channel, instrument);

    // 4. The volume column's per-tick action.
    volume_column_tick(channel, cell->volume);

    // 5. The effect's per-tick action.
    tick_effect(channel, cell, song, sample);

    // 6. Auto-vibrato, then hand the channel to its voice.
    auto_vibrato(channel, instrument);
    voice_update(channel, sample, song);
}
