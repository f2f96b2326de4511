// The in-memory form of one loaded module and of its playback position.
// Every record is allocated zero-filled, so a field that no step sets is 0.
#pragma once

#include <cstdint>

struct ModuleFile;

// One unpacked pattern cell, as stored in the file but for the key-off note.
struct Cell {
    uint8_t note;        // 0 none, 1..96 a note (1 lowest), NOTE_KEY_OFF; anything else as read
    uint8_t instrument;  // 0 none, 1..128
    uint8_t volume;      // volume-column byte as read
    uint8_t effect;      // XM_FILE_EFFECT_* (0-9, then A=10 .. Z=35) as read
    uint8_t param;       // effect parameter as read
};

// A cell's key-off note (the file stores it as XM_FILE_NOTE_KEY_OFF, 97).
enum : uint8_t { NOTE_KEY_OFF = 255 };

struct Pattern {
    int32_t rows;  // 0..65535 as stored; 64 for a pattern the order table needs and the file lacks
    Cell* cells;   // rows x channel_count cells, row by row
};

struct EnvelopePoint {
    uint16_t tick;   // ticks from the start of the envelope
    uint16_t value;  // 0..64
};

// An instrument's envelope flags: the file's type byte as read (the same bits
// as XM_FILE_ENVELOPE_*), with features the envelope cannot carry cleared.
enum : uint8_t {
    ENVELOPE_ON = 1,
    ENVELOPE_SUSTAIN = 2,
    ENVELOPE_LOOP = 4,
};

// A sample's loop_mode; the file's type byte numbers loops otherwise
// (XM_FILE_SAMPLE_*).
enum : uint8_t {
    LOOP_NONE = 1,
    LOOP_FORWARD = 2,
    LOOP_PING_PONG = 4,
};

struct Sample {
    // length + 8 frames: the sample's frames, then 8 zero frames; one zero frame
    // also stands before frame 0 (data[-1]), for a ping-pong reflection that
    // leaves the position a hair below 0. Index loop_start + loop_length holds the
    // interpolation guard of a looping sample. Null when length is 0.
    int16_t* data;
    uint32_t length;       // frames
    uint32_t loop_start;   // frames; 0 without a loop
    uint32_t loop_length;  // frames; never 0 unless length is 0; length without a loop
    uint8_t volume;        // 0..64
    int8_t finetune;       // -128..127; the one field playback writes (E5y)
    int32_t panning;       // 0..255, 128 the centre
    uint8_t bits;          // 16 for every loaded sample
    uint8_t loop_mode;     // LOOP_NONE, LOOP_FORWARD or LOOP_PING_PONG
    int8_t relative_note;  // semitones added to the played note
};

// One of an instrument's two envelopes: a polyline over ticks, walked one
// tick at a time from the note start.
struct Envelope {
    EnvelopePoint points[20];  // the loader fills at most the first 12
    uint8_t point_count;       // at most 12
    uint8_t sustain_point;
    uint8_t loop_start;
    uint8_t loop_end;
    uint8_t flags;  // ENVELOPE_ON, _SUSTAIN, _LOOP; 0 below 2 points
};

struct Instrument {
    int32_t sample_count;    // real samples, 0..16
    Sample* samples[16];     // slots from sample_count on point at empty_sample
    uint8_t sample_map[96];  // slot per note 0..95, as read; 16 or more plays nothing
    Envelope volume;         // values 0..64
    Envelope panning;        // values 0..64, 32 the centre
    uint8_t vibrato_type;    // auto-vibrato waveform, as read
    uint8_t vibrato_sweep;
    uint8_t vibrato_depth;
    uint8_t vibrato_rate;
    uint16_t fadeout;  // twice the file's value, kept to 16 bits; per tick after key-off
};

struct Song;
typedef void (*TickHandler)(Song* song);
// The replayer's tick handler, which the loader installs in every song: one
// tick of playback (a row tick or an in-between tick).
void song_tick(Song* song);

// Song flags: the module header's flags as read.
enum : uint16_t { SONG_LINEAR_FREQUENCIES = 1 };

struct Song {
    // The module as loaded.
    Pattern* patterns;        // pattern_slots patterns, by pattern number
    Instrument* instruments;  // instrument_count; cell instrument n is element n - 1
    int32_t samples_to_tick;  // output frames still to mix before the next tick
    int32_t samples_per_tick;
    int16_t song_length;       // order entries in use, 1..256 after a load
    int16_t restart_position;  // order index after the last entry; below song_length
    int16_t channel_count;     // pattern columns, 1..32 after a load
    int32_t used_pattern_count;
    int32_t pattern_slots;
    int16_t instrument_count;
    uint16_t flags;  // SONG_LINEAR_FREQUENCIES, else Amiga periods
    int16_t default_speed;
    int16_t default_bpm;
    uint8_t order_table[256];
    uint8_t default_global_volume;  // always 64

    // Playback state.
    int32_t global_volume;  // 0..64
    uint8_t global_volume_slide_memory;
    int32_t tick;
    int32_t speed;
    int32_t bpm;
    int32_t row;
    int32_t order;
    int32_t pattern_delay_ticks;
    int32_t next_row;    // -1 for none
    int32_t next_order;  // -1 for none
    int32_t time_ms;     // elapsed milliseconds, read as unsigned
    TickHandler tick_handler;
};

// Shared zero-filled stand-ins for a missing instrument or sample. Never freed.
extern Instrument empty_instrument;
extern Sample empty_sample;

// Loads a module through the registered file callbacks. Null on failure.
Song* song_load(const char* name);
// Why the last song_load returned null, in a few words with the place, e.g.
// "instrument 1 has 23 samples (at most 16)"; "" after a successful load.
// Places are numbered as the musician sees them: instruments and samples from
// 1, as trackers show them; patterns from 0, as XM numbers them. The text
// carries no file name (the caller knows it). A build without the texts (the
// Windows player, whose one message is fixed) always gives "".
const char* song_load_error();
bool song_parse_xm(Song* song, ModuleFile* file);

// Checks a song against every limit the loader guarantees (the contract at the
// top of xm_loader.cpp), given the size of the file it came from. Null when
// all hold, else which limit is broken and where. A song that song_load
// returned always passes; tests and the fuzz target hold the loader to it.
const char* song_check_limits(const Song* song, int64_t file_size);

// Releases the song, partly built or whole: the counts alone say what
// exists. False for a null song. A song that may be playing goes through
// song_free (output.h) instead, which stops playback first; a program
// without the player (the offline renderer, the tools) releases its render
// (render_release) and then the song.
bool song_release(Song* song);

// Releases a sample's frames (which start one frame into their allocation).
void sample_data_free(int16_t* data);

// The most pattern cells a load may unpack: 256 patterns of 256 rows in 32
// channels, more than any song made by a tracker holds. A file that declares
// more is refused, so a few bytes can never demand gigabytes.
constexpr int64_t max_song_cells = 256 * 256 * 32;
