// The replayer's own: the steps of a tick and the helpers its files share.
// Only the replayer and its unit tests include this header.
#pragma once

#include <cstdint>

#include "replayer.h"

// Zeroes every channel and links channel i to voice i.
void channel_table_reset();

// Channel helpers.
int32_t note_to_period(int32_t note, int32_t finetune);
void channel_reset(Channel* channel, const Sample* sample);
void volume_column(Channel* channel, uint8_t volume_byte);

// Row and tick processing, one channel at a time: the sequencer walks the
// row's cells once for both. A row tick's channels share its RowContext.
struct RowContext {
    Song* song;
    bool position_jump;  // a Bxx earlier on this row: a later Dxy keeps its order
};
void row_channel(RowContext* context, Channel* channel, const Cell* cell);
void tick_channel(Song* song, Channel* channel, const Cell* cell);

// Modulators.
void tone_portamento(Channel* channel);
void vibrato(Channel* channel);
void vibrato_advance(Channel* channel);
void tremolo(Channel* channel);
void tremor(Channel* channel);
void arpeggio(Channel* channel, uint8_t param, const Song* song, const Sample* sample);
void auto_vibrato(Channel* channel, const Instrument* instrument);

// Envelopes and fadeout. One tick of the walk of one of the instrument's
// envelopes (`walk` is the channel's state of that envelope), only while the
// envelope is on and not finished; a tick that walks requests update_bit.
void envelope_tick(Channel* channel, const Envelope* envelope, EnvelopeWalk* walk, uint8_t update_bit);
// Lxx: the volume envelope's walk moved to a tick.
void envelope_set_position(Channel* channel, const Instrument* instrument, uint8_t position);
void fadeout_step(Channel* channel, const Instrument* instrument);

// Voice update: the last step of every channel on every tick.
void voice_update(Channel* channel, Sample* sample, const Song* song);
#if defined(XM_SPEED_SHORTCUTS)
// Forgets the resampling steps that the voice update of the 64-bit builds
// remembers per channel; the playback reset calls it as it clears the
// channels. The 32-bit build has no such memory.
void step_cache_reset();
#endif

// Helpers that the replayer's files share.

// The cells of the row (order, row), one per column, or null when there is
// nothing to play there: an order outside the song, a pattern without cells,
// or a row at or past the pattern's end (a break or loop target into a shorter
// pattern). Such a row plays as an empty row: no channel is processed.
const Cell* song_row_cells(const Song* song);
// Row count of the pattern at an order index; 0 when there is none.
int32_t song_pattern_rows(const Song* song, int32_t order);
// The channel's latched instrument, or the empty instrument when the number is
// not below instrument_count.
const Instrument* channel_instrument(const Song* song, const Channel* channel);
// The sample the instrument maps the channel's latched note to, or the empty
// sample (slot 16 or more, an empty slot, the empty instrument).
Sample* channel_sample(const Instrument* instrument, const Channel* channel);
// The period of a 0-based note in the song's frequency mode.
int32_t song_note_period(const Song* song, int32_t note, int32_t finetune);

// Two's-complement addition without signed overflow: the unbounded slides
// (2xx, E2y, the volume-column panning slides) wrap instead of invoking
// undefined behaviour after days of play.
inline int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
