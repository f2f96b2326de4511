// Values as an XM file stores them: its fixed text and header sizes, the bits
// of its flag and type bytes, and the numbers a pattern cell holds. The loader
// reads them, the XM writer writes them, and the replayer acts on the effect
// numbers and volume-column bytes, which a cell keeps as read. Where the song
// records hold a value in a form of their own (a key-off note, a loop type),
// that name lives in song.h and the loader converts; a file value and a
// record value never share a name.
#pragma once

#include <cstdint>

// Module header. All numbers in the file are little-endian.
constexpr char XM_FILE_MAGIC[] = "Extended Module: ";  // the file's first 17 bytes (no terminator)
constexpr int32_t XM_FILE_MAGIC_LENGTH = 17;
constexpr int32_t XM_FILE_VERSION_OFFSET = 58;
// The layout read and written. Earlier versions order and shape their
// sections differently.
constexpr uint16_t XM_FILE_VERSION = 0x0104;
// The header size field sits at offset 60 and counts from there; trackers
// write 276, which ends the header right after the 256-byte order table.
constexpr int32_t XM_FILE_HEADER_SIZE_OFFSET = 60;
constexpr uint32_t XM_FILE_HEADER_SIZE = 276;
// The header's numbers before its order table, from the size field on: the
// least a header can be.
constexpr uint32_t XM_FILE_HEADER_FIELDS_SIZE = 20;
constexpr int32_t XM_FILE_CHANNEL_COUNT_OFFSET = 68;
constexpr int32_t XM_FILE_PATTERN_COUNT_OFFSET = 70;
constexpr int32_t XM_FILE_INSTRUMENT_COUNT_OFFSET = 72;
constexpr int32_t XM_FILE_ORDER_TABLE_SIZE = 256;
constexpr uint16_t XM_FILE_LINEAR_FREQUENCIES = 1;  // bit 0 of the module flags

// Patterns.
constexpr uint32_t XM_FILE_PATTERN_HEADER_SIZE = 9;
// In a pattern's header: its rows (16 bits) and the size of its packed cells
// (16 bits), which follow the header.
constexpr int32_t XM_FILE_PATTERN_ROWS_OFFSET = 5;
constexpr int32_t XM_FILE_PATTERN_DATA_SIZE_OFFSET = 7;
// The first byte of a packed cell: with bit 7 set, a mask naming the fields
// that follow, in this order; with bit 7 clear, the note itself, followed by
// the other four fields.
enum : uint8_t {
    XM_FILE_CELL_NOTE = 1,
    XM_FILE_CELL_INSTRUMENT = 2,
    XM_FILE_CELL_VOLUME = 4,
    XM_FILE_CELL_EFFECT = 8,
    XM_FILE_CELL_PARAM = 16,
    XM_FILE_CELL_MASK = 0x80,
};
constexpr uint8_t XM_FILE_LAST_NOTE = 96;      // notes 1..96, 1 the lowest
constexpr uint8_t XM_FILE_NOTE_KEY_OFF = 97;
constexpr uint8_t XM_FILE_LAST_INSTRUMENT = 128;  // instrument numbers 1..128

// Instruments and samples.
constexpr uint32_t XM_FILE_INSTRUMENT_HEADER_SIZE = 263;  // what trackers write; readers go by the size field
// What trackers write for an instrument without samples: the header up to
// its sample count.
constexpr uint32_t XM_FILE_INSTRUMENT_SHORT_HEADER_SIZE = 29;
constexpr uint32_t XM_FILE_SAMPLE_HEADER_SIZE = 40;
// An instrument header starts with its own size (32 bits) and holds its
// sample count (16 bits) at 27; a sample header starts with the sample's
// length in bytes (32 bits). The sample headers follow the instrument header,
// then the samples' data in the same order.
constexpr int32_t XM_FILE_INSTRUMENT_SIZE_OFFSET = 0;
constexpr int32_t XM_FILE_INSTRUMENT_SAMPLE_COUNT_OFFSET = 27;
constexpr int32_t XM_FILE_SAMPLE_LENGTH_OFFSET = 0;
constexpr int32_t XM_FILE_MAX_SAMPLES = 16;  // per instrument
constexpr int32_t XM_FILE_NOTE_MAP_SIZE = 96;
constexpr int32_t XM_FILE_ENVELOPE_POINTS = 12;  // stored per envelope, used or not
// The instrument header's settings behind the points of its two envelopes
// (the volume envelope's first, then the panning one's): offsets within
// those 16 bytes. The envelope fields come once per envelope: each point
// count (a byte), each sustain point, loop start and loop end (3 bytes), each
// type byte.
constexpr int32_t XM_FILE_ENVELOPE_POINT_COUNT = 0;
constexpr int32_t XM_FILE_ENVELOPE_SUSTAIN_POINT = 2;  // then loop start, loop end
constexpr int32_t XM_FILE_ENVELOPE_TYPE = 8;
constexpr int32_t XM_FILE_VIBRATO_TYPE = 10;  // then sweep, depth, rate
constexpr int32_t XM_FILE_FADEOUT = 14;       // 16 bits
constexpr int32_t XM_FILE_INSTRUMENT_SETTINGS_SIZE = 16;
// Envelope type byte.
enum : uint8_t {
    XM_FILE_ENVELOPE_ON = 1,
    XM_FILE_ENVELOPE_SUSTAIN = 2,
    XM_FILE_ENVELOPE_LOOP = 4,
};
// Sample type byte: the loop in bits 0 and 1 (both set reads as ping-pong),
// the frame width in bit 4.
enum : uint8_t {
    XM_FILE_SAMPLE_NO_LOOP = 0,
    XM_FILE_SAMPLE_FORWARD_LOOP = 1,
    XM_FILE_SAMPLE_PING_PONG_LOOP = 2,
    XM_FILE_SAMPLE_16_BIT = 16,
};

// The volume column of a cell: 0x10..0x50 set the volume 0..64; from 0x60 on
// the high nibble names a command and the low nibble is its value. 0x00
// (nothing), 0x01..0x0F and 0x51..0x5F do nothing.
constexpr uint8_t XM_FILE_VOLUME_SET_LOWEST = 0x10;   // volume 0
constexpr uint8_t XM_FILE_VOLUME_SET_HIGHEST = 0x50;  // volume 64
enum : uint8_t {
    XM_FILE_VOLUME_SLIDE_DOWN = 0x6,
    XM_FILE_VOLUME_SLIDE_UP = 0x7,
    XM_FILE_VOLUME_FINE_SLIDE_DOWN = 0x8,
    XM_FILE_VOLUME_FINE_SLIDE_UP = 0x9,
    XM_FILE_VOLUME_VIBRATO_SPEED = 0xA,
    XM_FILE_VOLUME_VIBRATO = 0xB,  // sets the depth and vibrates
    XM_FILE_VOLUME_SET_PANNING = 0xC,
    XM_FILE_VOLUME_PANNING_SLIDE_LEFT = 0xD,
    XM_FILE_VOLUME_PANNING_SLIDE_RIGHT = 0xE,
    XM_FILE_VOLUME_TONE_PORTA = 0xF,
};
// A volume-column byte of one of those commands with its value x, which must
// be 0..15 (it is not masked: the callers' values are nibbles already).
constexpr uint8_t xm_file_volume_command(uint8_t command, uint8_t x) { return static_cast<uint8_t>(command << 4 | x); }

// Effect types as a cell stores them: 0..9, then A = 10 .. Z = 35. Numbers
// without a name here do nothing.
enum : uint8_t {
    XM_FILE_EFFECT_ARPEGGIO = 0,
    XM_FILE_EFFECT_PORTA_UP = 1,
    XM_FILE_EFFECT_PORTA_DOWN = 2,
    XM_FILE_EFFECT_TONE_PORTA = 3,
    XM_FILE_EFFECT_VIBRATO = 4,
    XM_FILE_EFFECT_TONE_PORTA_VOLUME_SLIDE = 5,
    XM_FILE_EFFECT_VIBRATO_VOLUME_SLIDE = 6,
    XM_FILE_EFFECT_TREMOLO = 7,
    XM_FILE_EFFECT_SET_PANNING = 8,
    XM_FILE_EFFECT_SAMPLE_OFFSET = 9,
    XM_FILE_EFFECT_VOLUME_SLIDE = 10,
    XM_FILE_EFFECT_POSITION_JUMP = 11,
    XM_FILE_EFFECT_SET_VOLUME = 12,
    XM_FILE_EFFECT_PATTERN_BREAK = 13,
    XM_FILE_EFFECT_EXTENDED = 14,
    XM_FILE_EFFECT_SPEED_TEMPO = 15,
    XM_FILE_EFFECT_SET_GLOBAL_VOLUME = 16,
    XM_FILE_EFFECT_GLOBAL_VOLUME_SLIDE = 17,
    XM_FILE_EFFECT_KEY_OFF = 20,
    XM_FILE_EFFECT_SET_ENVELOPE_POSITION = 21,
    XM_FILE_EFFECT_PANNING_SLIDE = 25,
    XM_FILE_EFFECT_MULTI_RETRIG = 27,
    XM_FILE_EFFECT_TREMOR = 29,
    XM_FILE_EFFECT_EXTRA_FINE_PORTA = 33,
};

// Extended effects Exy, by x (the parameter's high nibble).
enum : uint8_t {
    XM_FILE_EXTENDED_FINE_PORTA_UP = 0x1,
    XM_FILE_EXTENDED_FINE_PORTA_DOWN = 0x2,
    XM_FILE_EXTENDED_VIBRATO_WAVEFORM = 0x4,
    XM_FILE_EXTENDED_SET_FINETUNE = 0x5,
    XM_FILE_EXTENDED_PATTERN_LOOP = 0x6,
    XM_FILE_EXTENDED_TREMOLO_WAVEFORM = 0x7,
    XM_FILE_EXTENDED_SET_PANNING = 0x8,
    XM_FILE_EXTENDED_RETRIGGER = 0x9,
    XM_FILE_EXTENDED_FINE_VOLUME_UP = 0xA,
    XM_FILE_EXTENDED_FINE_VOLUME_DOWN = 0xB,
    XM_FILE_EXTENDED_NOTE_CUT = 0xC,
    XM_FILE_EXTENDED_NOTE_DELAY = 0xD,
    XM_FILE_EXTENDED_PATTERN_DELAY = 0xE,
};
