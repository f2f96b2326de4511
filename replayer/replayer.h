// The replayer: tick sequencing, channel state, row and tick effects,
// modulators, envelopes, and the hand-over of each channel to its mixer voice.
// Everything here runs on the rendering thread inside the tick handler: it
// allocates nothing, blocks on nothing and writes to no stream.
#pragma once

#include <cstdint>

#include "../song/song.h"

struct Voice;

// Requests that row and tick processing make of voice_update.
enum : uint8_t {
    UPDATE_FREQUENCY = 1,
    UPDATE_VOLUME = 2,
    UPDATE_PANNING = 4,
    UPDATE_TRIGGER = 8,
    UPDATE_RESTART = 32,
};

// XM effect types as stored in a cell.
enum : uint8_t {
    EFFECT_ARPEGGIO = 0,
    EFFECT_PORTA_UP = 1,
    EFFECT_PORTA_DOWN = 2,
    EFFECT_TONE_PORTA = 3,
    EFFECT_VIBRATO = 4,
    EFFECT_TONE_PORTA_VOLUME_SLIDE = 5,
    EFFECT_VIBRATO_VOLUME_SLIDE = 6,
    EFFECT_TREMOLO = 7,
    EFFECT_SET_PANNING = 8,
    EFFECT_SAMPLE_OFFSET = 9,
    EFFECT_VOLUME_SLIDE = 10,
    EFFECT_POSITION_JUMP = 11,
    EFFECT_SET_VOLUME = 12,
    EFFECT_PATTERN_BREAK = 13,
    EFFECT_EXTENDED = 14,
    EFFECT_SPEED_TEMPO = 15,
    EFFECT_SET_GLOBAL_VOLUME = 16,
    EFFECT_GLOBAL_VOLUME_SLIDE = 17,
    EFFECT_KEY_OFF = 20,
    EFFECT_SET_ENVELOPE_POSITION = 21,
    EFFECT_PANNING_SLIDE = 25,
    EFFECT_MULTI_RETRIG = 27,
    EFFECT_TREMOR = 29,
    EFFECT_EXTRA_FINE_PORTA = 33,
};

// Extended effects Exy, by x.
enum : uint8_t {
    EXTENDED_FINE_PORTA_UP = 0x1,
    EXTENDED_FINE_PORTA_DOWN = 0x2,
    EXTENDED_VIBRATO_WAVEFORM = 0x4,
    EXTENDED_SET_FINETUNE = 0x5,
    EXTENDED_PATTERN_LOOP = 0x6,
    EXTENDED_TREMOLO_WAVEFORM = 0x7,
    EXTENDED_SET_PANNING = 0x8,
    EXTENDED_RETRIGGER = 0x9,
    EXTENDED_FINE_VOLUME_UP = 0xA,
    EXTENDED_FINE_VOLUME_DOWN = 0xB,
    EXTENDED_NOTE_CUT = 0xC,
    EXTENDED_NOTE_DELAY = 0xD,
    EXTENDED_PATTERN_DELAY = 0xE,
};

enum : uint8_t { NOTE_KEY_OFF = 255 };

// Playback state of one pattern column.
struct Channel {
    uint8_t note;          // last latched note, 0-based; indexes sample_map
    uint8_t update_flags;  // UPDATE_* requests for this tick
    Voice* voice;          // voice i or its partner i + 32
    int32_t period;        // lower is higher pitch
    int32_t volume;        // 0..64 (Cxx can store up to 255)
    int32_t panning;       // 0..255 as a rule; volume-column slides do not clamp it
    int32_t volume_delta;  // this tick only: tremolo, tremor
    int32_t period_delta;  // this tick only: vibrato, arpeggio, auto-vibrato
    int32_t volume_envelope_tick;
    int32_t volume_envelope_point;
    int32_t volume_envelope_value_fixed;  // 16.16
    int32_t volume_envelope_value;        // 0..64
    int32_t volume_envelope_step;         // 16.16 per tick
    uint8_t volume_envelope_done;
    int32_t panning_envelope_tick;
    int32_t panning_envelope_point;
    int32_t panning_envelope_value_fixed;
    int32_t panning_envelope_value;  // 0..64, 32 the centre
    int32_t panning_envelope_step;
    uint8_t panning_envelope_done;
    int32_t fadeout_volume;  // 65536 full .. 0 silent
    int32_t auto_vibrato_position;        // 0..255
    int32_t auto_vibrato_sweep_position;  // 0..the instrument's vibrato_sweep
    uint8_t key_off;
    uint8_t instrument;  // last latched instrument, 0-based
    uint8_t real_note;   // note + relative note, modulo 256
    int32_t note_period;
    uint8_t last_effect;
    int32_t sample_offset_memory;
    uint8_t porta_down_memory;
    uint8_t porta_up_memory;
    uint8_t extra_fine_porta_down_memory;
    uint8_t extra_fine_porta_up_memory;
    uint8_t volume_slide_memory;  // shared by Axy, 5xy and 6xy
    uint8_t panning_slide_memory;
    uint8_t retrig_volume_mode;
    uint8_t retrig_interval;
    int32_t porta_target;
    uint8_t porta_speed;
    int8_t vibrato_position;  // -32..31
    uint8_t vibrato_speed;
    uint8_t vibrato_depth;
    int8_t tremolo_position;  // -32..31
    uint8_t tremolo_speed;
    uint8_t tremolo_depth;
    uint8_t tremor_counter;
    uint8_t tremor_on;
    uint8_t tremor_off;
    int32_t loop_row;
    int32_t loop_count;
    uint8_t wave_control;  // low nibble vibrato waveform, high nibble tremolo waveform
    uint8_t fine_volume_slide_memory;  // shared by EAy and EBy
    uint8_t fine_porta_up_memory;
    uint8_t fine_porta_down_memory;
};

constexpr int32_t channel_table_size = 32;
extern Channel channel_table[channel_table_size];

// Play start: the song's playback fields to their start values (global
// volume, speed and tempo from the defaults, order 0, row 0, no pending jump,
// time 0), every channel zeroed and channel i linked to voice i, and the empty
// instrument and empty sample zeroed again. The voice table is the mixer's to
// reset.
void song_reset_playback(Song* song);
// Zeroes every channel and links channel i to voice i.
void channel_table_reset();

// Sequencer.
void song_tick(Song* song);
void set_bpm(Song* song, int32_t bpm);

// Channel helpers.
int32_t note_to_period(int32_t note, int32_t finetune);
void channel_reset(Channel* channel, const Sample* sample);
void volume_column(Channel* channel, uint8_t volume_byte);

// Row and tick processing.
void row_update(Song* song);
void tick_update(Song* song);

// Modulators.
void tone_portamento(Channel* channel);
void vibrato(Channel* channel);
void vibrato_advance(Channel* channel);
void tremolo(Channel* channel);
void tremor(Channel* channel);
void arpeggio(Channel* channel, uint8_t param, const Song* song, const Sample* sample);
void auto_vibrato(Channel* channel, const Instrument* instrument);

// Envelopes and fadeout. `envelope` names one of the instrument's two
// envelopes; `state` points at the channel's six fields of that envelope.
struct EnvelopeState {
    int32_t* tick;
    int32_t* point;
    int32_t* value_fixed;
    int32_t* value;
    int32_t* step;
    uint8_t* done;
};
struct EnvelopeShape {
    const EnvelopePoint* points;
    uint8_t point_count;
    uint8_t flags;
    uint8_t sustain_point;
    uint8_t loop_start;
    uint8_t loop_end;
};
void envelope_step(Channel* channel, const EnvelopeShape& envelope, const EnvelopeState& state,
                   uint8_t update_bit);
void envelope_set_position(Channel* channel, const Instrument* instrument, uint8_t position);
void fadeout_step(Channel* channel, const Instrument* instrument);

// Voice update: the last step of every channel on every tick.
void voice_update(Channel* channel, Sample* sample, const Song* song);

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
// The volume and the panning envelope walk of one tick, each only while its
// envelope is on and not finished.
void volume_envelope_tick(Channel* channel, const Instrument* instrument);
void panning_envelope_tick(Channel* channel, const Instrument* instrument);

// Two's-complement addition without signed overflow: the unbounded slides
// (2xx, E2y, the volume-column panning slides) wrap instead of invoking
// undefined behaviour after days of play.
inline int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
