// Row processing: the row tick of every row. Each channel, in column order,
// latches its cell, starts or prepares its note, walks its envelopes once and
// runs the row-tick part of its effect; a song-wide change made by one channel
// is seen by the channels after it on the same tick.
#include "../mixer/mixer.h"
#include "replayer_internal.h"

namespace {

// What one channel remembers while its row is processed.
struct ChannelRow {
    const Cell* cell;
    uint8_t note;  // the cell's note; 0 for the values 97..254 that no tracker writes
    const Instrument* instrument;
    Sample* sample;
    bool tone_porta;  // effect 3 or 5: the note is a target, not a restart
    int32_t period;   // as the channel's processing began, for EDy
    int32_t volume;
    int32_t panning;
};

bool plays_note(uint8_t note) {
    return note != 0 && note != NOTE_KEY_OFF;
}

void extended_row_effect(RowContext* context, Channel* channel, ChannelRow* row) {
    Song* song = context->song;
    uint8_t y = row->cell->param & 0x0F;
    switch (row->cell->param >> 4) {
        case XM_FILE_EXTENDED_FINE_PORTA_UP:
            if (y) channel->fine_porta_up_memory = y;
            channel->period = wrap_add(channel->period, -4 * channel->fine_porta_up_memory);
            break;
        case XM_FILE_EXTENDED_FINE_PORTA_DOWN:
            if (y) channel->fine_porta_down_memory = y;
            channel->period = wrap_add(channel->period, 4 * channel->fine_porta_down_memory);
            break;
        case XM_FILE_EXTENDED_VIBRATO_WAVEFORM:
            channel->wave_control = static_cast<uint8_t>((channel->wave_control & 0xF0) | y);
            break;
        case XM_FILE_EXTENDED_SET_FINETUNE:
            // The sample record is shared: every later period computed from
            // this sample, in any channel, uses the new finetune. That holds
            // for the empty sample too (no instrument yet, an instrument
            // without samples, a note mapped to none): a 9xx restart, a
            // portamento target or an arpeggio computed from it hears the
            // change. The playback reset at play start zeroes it again.
            row->sample->finetune = static_cast<int8_t>(y);
            break;
        case XM_FILE_EXTENDED_PATTERN_LOOP:
            // Rows loop_row..here play y + 1 times. The loop row and count are
            // the channel's and survive pattern changes.
            if (y == 0) {
                channel->loop_row = song->row;
            } else {
                if (channel->loop_count == 0) channel->loop_count = y;
                else channel->loop_count--;
                if (channel->loop_count != 0) song->next_row = channel->loop_row;
            }
            break;
        case XM_FILE_EXTENDED_TREMOLO_WAVEFORM:
            channel->wave_control = static_cast<uint8_t>((channel->wave_control & 0x0F) | (y << 4));
            break;
        case XM_FILE_EXTENDED_SET_PANNING:
            channel->panning = 16 * y;
            channel->update_flags |= UPDATE_PANNING;
            break;
        // The fine volume slides do what the volume column's fine slides do:
        // one copy of that code.
        case XM_FILE_EXTENDED_FINE_VOLUME_UP:
            if (y) channel->fine_volume_slide_memory = y;
            volume_column(channel,
                          xm_file_volume_command(XM_FILE_VOLUME_FINE_SLIDE_UP, channel->fine_volume_slide_memory));
            break;
        case XM_FILE_EXTENDED_FINE_VOLUME_DOWN:
            if (y) channel->fine_volume_slide_memory = y;
            volume_column(channel,
                          xm_file_volume_command(XM_FILE_VOLUME_FINE_SLIDE_DOWN, channel->fine_volume_slide_memory));
            break;
        case XM_FILE_EXTENDED_NOTE_DELAY:
            // Nothing reaches the voice yet: the note starts on tick y, and the
            // old note keeps its pitch, volume and panning until then. What
            // the instrument number reset stays reset.
            channel->update_flags &=
                static_cast<uint8_t>(~(UPDATE_FREQUENCY | UPDATE_VOLUME | UPDATE_PANNING | UPDATE_TRIGGER));
            channel->period = row->period;
            channel->volume = row->volume;
            channel->panning = row->panning;
            break;
        case XM_FILE_EXTENDED_PATTERN_DELAY:
            song->pattern_delay_ticks = y * song->speed;
            break;
        default:  // E0y, E3y; E9y and ECy act on the later ticks
            break;
    }
}

void sample_offset(Channel* channel, ChannelRow* row) {
    uint8_t param = row->cell->param;
    if (param) channel->sample_offset_memory = param;
    if (!channel->voice) return;
    uint32_t offset = 256 * static_cast<uint32_t>(channel->sample_offset_memory);
    const Sample* sample = row->sample;
    if (offset < sample->loop_start + sample->loop_length) {
        // Kept in the voice even without a note: the next note starts there.
        channel->voice->start_offset = offset;
    } else {
        // Past the playable end: the new sample does not start; the voice's
        // current sample plays again from frame 0.
        channel->update_flags &= static_cast<uint8_t>(~UPDATE_TRIGGER);
        channel->update_flags |= UPDATE_RESTART;
    }
}

void row_effect(RowContext* context, Channel* channel, ChannelRow* row) {
    Song* song = context->song;
    uint8_t param = row->cell->param;
    uint8_t x = param >> 4;
    uint8_t y = param & 0x0F;
    switch (row->cell->effect) {
        case XM_FILE_EFFECT_PORTA_UP:
            if (param) channel->porta_up_memory = param;
            break;
        case XM_FILE_EFFECT_PORTA_DOWN:
            if (param) channel->porta_down_memory = param;
            break;
        case XM_FILE_EFFECT_TONE_PORTA:
            if (param) channel->porta_speed = param;
            channel->porta_target = channel->note_period;
            channel->update_flags &= static_cast<uint8_t>(~(UPDATE_FREQUENCY | UPDATE_TRIGGER));
            break;
        case XM_FILE_EFFECT_VIBRATO:
            if (x) channel->vibrato_speed = x;
            if (y) channel->vibrato_depth = y;
            vibrato(channel);
            break;
        case XM_FILE_EFFECT_TONE_PORTA_VOLUME_SLIDE:
            // The tone portamento goes on at the speed it had.
            channel->porta_target = channel->note_period;
            if (param) channel->volume_slide_memory = param;
            channel->update_flags &= static_cast<uint8_t>(~(UPDATE_FREQUENCY | UPDATE_TRIGGER));
            break;
        case XM_FILE_EFFECT_VIBRATO_VOLUME_SLIDE:
            if (param) channel->volume_slide_memory = param;
            vibrato(channel);
            break;
        case XM_FILE_EFFECT_TREMOLO:
            if (x) channel->tremolo_speed = x;
            if (y) channel->tremolo_depth = y;
            break;
        case XM_FILE_EFFECT_SET_PANNING:
            channel->panning = param;
            channel->update_flags |= UPDATE_PANNING;
            break;
        case XM_FILE_EFFECT_SAMPLE_OFFSET:
            sample_offset(channel, row);
            break;
        case XM_FILE_EFFECT_VOLUME_SLIDE:
            if (param) channel->volume_slide_memory = param;
            break;
        case XM_FILE_EFFECT_POSITION_JUMP:
            song->next_row = 0;
            song->next_order = param >= song->song_length ? 0 : param;
            context->position_jump = true;
            break;
        case XM_FILE_EFFECT_SET_VOLUME:
            // Not clamped: C50 gives 80.
            channel->volume = param;
            channel->update_flags |= UPDATE_VOLUME;
            break;
        case XM_FILE_EFFECT_PATTERN_BREAK: {
            // The digits are read as decimal; a low nibble above 9 still
            // counts its value (D0A is row 10).
            int32_t target = 10 * x + y;
            song->next_row = target > 63 ? 0 : target;
            if (!context->position_jump) song->next_order = song->order + 1;
            // A break on the last order goes to order 0, not to the restart position.
            if (song->next_order >= song->song_length) song->next_order = 0;
            break;
        }
        case XM_FILE_EFFECT_EXTENDED:
            extended_row_effect(context, channel, row);
            break;
        case XM_FILE_EFFECT_SPEED_TEMPO:
            if (param < 32) song->speed = param;
            else set_bpm(song, param);
            break;
        case XM_FILE_EFFECT_SET_GLOBAL_VOLUME:
            song->global_volume = param > 64 ? 64 : param;
            channel->update_flags |= UPDATE_VOLUME;
            break;
        case XM_FILE_EFFECT_GLOBAL_VOLUME_SLIDE:
            if (param) song->global_volume_slide_memory = param;
            break;
        case XM_FILE_EFFECT_SET_ENVELOPE_POSITION:
            envelope_set_position(channel, row->instrument, param);
            break;
        case XM_FILE_EFFECT_PANNING_SLIDE:
            if (param) {
                channel->panning_slide_memory = param;
                channel->update_flags |= UPDATE_PANNING;
            }
            break;
        case XM_FILE_EFFECT_MULTI_RETRIG:
            if (param) {
                channel->retrig_volume_mode = x;
                channel->retrig_interval = y;
            }
            break;
        case XM_FILE_EFFECT_TREMOR:
            if (param) {
                channel->tremor_on = static_cast<uint8_t>(x + 1);
                channel->tremor_off = static_cast<uint8_t>(y + 1);
            }
            tremor(channel);
            break;
        case XM_FILE_EFFECT_EXTRA_FINE_PORTA:
            if (x == 1) {
                if (y) channel->extra_fine_porta_up_memory = y;
                channel->period = wrap_add(channel->period, -channel->extra_fine_porta_up_memory);
            } else if (x == 2) {
                if (y) channel->extra_fine_porta_down_memory = y;
                channel->period = wrap_add(channel->period, channel->extra_fine_porta_down_memory);
            }
            break;
        default:  // arpeggio and key-off act elsewhere; the rest do nothing here
            break;
    }
}

}  // namespace

// One channel's row tick, step by step.
void row_channel(RowContext* context, Channel* channel, const Cell* cell) {
    Song* song = context->song;
    ChannelRow row;
    row.cell = cell;
    // Notes above 96 other than key-off come only from damaged files; they
    // are no note at all, so the sample map is never read past its 96 entries.
    row.note = cell->note > 96 && cell->note != NOTE_KEY_OFF ? 0 : cell->note;

    // 1. Latch note and instrument, except on a tone-portamento row, where
    //    both keep the previous note's values.
    row.tone_porta =
        cell->effect == XM_FILE_EFFECT_TONE_PORTA || cell->effect == XM_FILE_EFFECT_TONE_PORTA_VOLUME_SLIDE;
    if (!row.tone_porta) {
        if (cell->instrument) channel->instrument = static_cast<uint8_t>(cell->instrument - 1);
        if (plays_note(row.note)) channel->note = static_cast<uint8_t>(row.note - 1);
    }

    // 2. Instrument and sample from the latched values.
    row.instrument = channel_instrument(song, channel);
    row.sample = channel_sample(row.instrument, channel);

    // 3. Remember what a note delay gives back.
    row.period = channel->period;
    row.volume = channel->volume;
    row.panning = channel->panning;

    // 4. The last tremolo offset of the previous row stays in the volume.
    if (channel->last_effect == XM_FILE_EFFECT_TREMOLO && cell->effect != XM_FILE_EFFECT_TREMOLO)
        channel->volume += channel->volume_delta;

    // 5. A fresh tick.
    channel->volume_delta = 0;
    channel->update_flags = 0;
    channel->last_effect = cell->effect;

    // 6. The note's period. A tone-portamento row computes it too, as the
    //    target, with the previous note's sample.
    if (plays_note(row.note)) {
        channel->real_note = static_cast<uint8_t>(row.note - 1 + row.sample->relative_note);
        channel->note_period = song_note_period(song, channel->real_note, row.sample->finetune);
        if (!row.tone_porta) channel->period = channel->note_period;
        channel->update_flags |= UPDATE_TRIGGER;
    }

    // 7. Every row recomputes frequency and volume.
    channel->period_delta = 0;
    channel->update_flags |= UPDATE_FREQUENCY | UPDATE_VOLUME;

    // 8. An instrument number resets volume, panning, envelopes, fadeout and
    //    key-off, on tone-portamento rows too.
    if (cell->instrument) channel_reset(channel, row.sample);

    // 9. Volume column.
    if (cell->volume) volume_column(channel, cell->volume);

    // 10. Key-off, by note or by Kxx (always on the row tick, whatever xx).
    if (cell->note == NOTE_KEY_OFF || cell->effect == XM_FILE_EFFECT_KEY_OFF) channel->key_off = 1;

    // 11. Volume envelope; without one, a key-off silences the note at once.
    if (row.instrument->volume.flags & ENVELOPE_ON)
        envelope_tick(channel, &row.instrument->volume, &channel->volume_envelope, UPDATE_VOLUME);
    else if (channel->key_off) channel->volume_envelope.value = 0;

    // 12. Panning envelope.
    envelope_tick(channel, &row.instrument->panning, &channel->panning_envelope, UPDATE_PANNING);

    // 13. Fadeout after key-off.
    fadeout_step(channel, row.instrument);

    // 14. The effect's row-tick action.
    row_effect(context, channel, &row);

    // 15. Auto-vibrato, then hand the channel to its voice.
    auto_vibrato(channel, row.instrument);
    voice_update(channel, row.sample, song);
}
