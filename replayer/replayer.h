// The replayer: tick sequencing, channel state, row and tick effects,
// modulators, envelopes, and the hand-over of each channel to its mixer voice.
// Everything here runs on the rendering thread inside the tick handler: it
// allocates nothing, blocks on nothing and writes to no stream.
//
// What other layers use: the tick handler (song_tick, declared in song.h),
// the playback reset at play start, the tempo, and the channels' state. The
// steps of a tick and their helpers are the folder's own
// (replayer_internal.h).
#pragma once

#include <cstdint>

#include "../song/song.h"
#include "../format/xm_file.h"

struct Voice;

// Requests that row and tick processing make of voice_update.
enum : uint8_t {
    UPDATE_FREQUENCY = 1,
    UPDATE_VOLUME = 2,
    UPDATE_PANNING = 4,
    UPDATE_TRIGGER = 8,
    UPDATE_RESTART = 32,
};

// Where a channel's walk of one of its instrument's envelopes stands.
struct EnvelopeWalk {
    int32_t tick;         // position on the envelope's ticks
    int32_t point;        // the next point the walk arrives at
    int32_t value_fixed;  // 16.16
    int32_t value;        // 0..64
    int32_t step;         // 16.16 per tick
    uint8_t done;         // the last point is reached: the value holds
};

// Playback state of one pattern column.
struct Channel {
    uint8_t note;          // last latched note, 0-based; indexes sample_map
    uint8_t update_flags;  // UPDATE_* requests for this tick
    Voice* voice;          // voice i or its partner i + 32
    int32_t period;        // lower is higher pitch
    int32_t volume;        // the channel volume, 0..64 (Cxx can store up to 255)
    int32_t panning;       // 0..255 as a rule; volume-column slides do not clamp it
    int32_t volume_delta;  // this tick only: tremolo, tremor
    int32_t period_delta;  // this tick only: vibrato, arpeggio, auto-vibrato
    EnvelopeWalk volume_envelope;
    EnvelopeWalk panning_envelope;  // value 32 the centre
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
// Tempo to output frames per tick: sets bpm and samples_per_tick (the play
// start does it from default_bpm, effect Fxx from its parameter).
void set_bpm(Song* song, int32_t bpm);
