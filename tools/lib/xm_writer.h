// Builds XM modules in memory: header, patterns with packed cells, instruments
// with envelopes, and 8- or 16-bit delta-coded samples. The demo-song tool
// composes with it, and tests use it to build the smallest module that shows a
// behaviour. Every field that a damaged file could carry can be overridden, so
// hostile modules are built the same way.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "format/xm_file.h"

// A cell as the file stores it: the key-off note is XM_FILE_NOTE_KEY_OFF.
struct XmCell {
    uint8_t note = 0;
    uint8_t instrument = 0;
    uint8_t volume = 0;
    uint8_t effect = 0;
    uint8_t param = 0;
};

struct XmPattern {
    int32_t rows = 64;
    std::vector<XmCell> cells;  // rows x channels, row by row; missing cells are empty
    // Raw overrides: the packed-size field as written (-1: the real size, 0 when
    // every cell is empty), and whether the packed data is written at all.
    int64_t packed_size_override = -1;
    bool write_data = true;
};

struct XmEnvelope {
    std::vector<std::array<uint16_t, 2>> points;  // (tick, value)
    uint8_t flags = 0;  // XM_FILE_ENVELOPE_ON, _SUSTAIN, _LOOP
    uint8_t sustain_point = 0;
    uint8_t loop_start = 0;
    uint8_t loop_end = 0;
    int32_t point_count_override = -1;  // the count byte as written
};

struct XmSample {
    std::vector<int16_t> frames;  // 8-bit samples use the high byte (value >> 8)
    bool sixteen_bit = false;
    uint8_t loop_type = XM_FILE_SAMPLE_NO_LOOP;  // or _FORWARD_LOOP, _PING_PONG_LOOP
    uint32_t loop_start = 0;   // frames
    uint32_t loop_length = 0;  // frames
    uint8_t volume = 64;
    int8_t finetune = 0;
    uint8_t panning = 128;
    int8_t relative_note = 0;
    std::string name;
    // Raw overrides, in bytes as the header stores them (-1: derived).
    int64_t length_bytes_override = -1;
    int64_t loop_start_bytes_override = -1;
    int64_t loop_length_bytes_override = -1;
    int32_t type_override = -1;       // the type byte as written
    int64_t data_bytes_written = -1;  // how many data bytes to write (-1: all)
};

struct XmInstrument {
    std::string name;
    std::array<uint8_t, 96> sample_map{};  // slot per note
    XmEnvelope volume_envelope;
    XmEnvelope panning_envelope;
    uint8_t vibrato_type = 0;
    uint8_t vibrato_sweep = 0;
    uint8_t vibrato_depth = 0;
    uint8_t vibrato_rate = 0;
    uint16_t fadeout = 0;  // as the file stores it (the loader doubles it)
    std::vector<XmSample> samples;
    int64_t header_size_override = -1;    // instrument header size field
    int32_t sample_count_override = -1;   // number-of-samples field
    // Without samples, only the header's first 29 bytes (its size, name, type
    // and sample count), the short form trackers write for an empty one.
    bool short_header = false;
};

struct XmModule {
    std::string name = "fixture";
    std::string tracker = "xm_writer";  // the 20-byte name of the program that wrote the file
    int32_t channels = 4;
    uint16_t flags = XM_FILE_LINEAR_FREQUENCIES;
    int32_t speed = 6;
    int32_t bpm = 125;
    int32_t restart_position = 0;
    std::vector<uint8_t> orders = {0};
    std::vector<XmPattern> patterns;
    std::vector<XmInstrument> instruments;
    // Raw overrides of header fields (-1: derived from the content).
    int64_t header_size_override = -1;
    int32_t song_length_override = -1;
    int32_t channel_count_override = -1;
    int32_t pattern_count_override = -1;
    int32_t instrument_count_override = -1;
};

// An empty pattern of the given shape.
XmPattern xm_pattern(int32_t rows, int32_t channels);
// The cell of a row and channel, growing the cell array when needed.
XmCell& xm_cell(XmPattern& pattern, int32_t channels, int32_t row, int32_t channel);
// An instrument of one sample that every note plays.
XmInstrument xm_instrument(const XmSample& sample);

std::vector<uint8_t> xm_write(const XmModule& module);
