/*
 * Turns an XmModule into the bytes of an XM file in one forward pass: header and order table, then
 * the patterns, then the instruments, each with its sample headers and sample data. Bytes only
 * appends, low byte first, so whatever needs its size written ahead of it, such as packed cells,
 * is built in a buffer of its own and appended afterwards. Size and count fields follow the
 * content unless their override is zero or more, so a field may disagree with the data behind it.
 * Callers fill the module first, with xm_pattern, xm_cell and xm_instrument as helpers, and
 * xm_write leaves it unchanged.
 */
#include "xm_writer.h"

namespace {

struct Bytes {
    std::vector<uint8_t> data;
    void u8(uint32_t v) { data.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) {
        u8(v);
        u8(v >> 8);
    }
    // Takes 64 bits so that sizes and overrides can be passed unconverted, but stores the low 32:
    // 0x12345678 goes out as 78 56 34 12.
    void u32(uint64_t v) {
        u16(static_cast<uint32_t>(v));
        u16(static_cast<uint32_t>(v >> 16));
    }
    // Writes exactly width bytes: a longer string is cut, a shorter one filled with zeros. A
    // string that fills the field gets no terminator.
    void text(const std::string& s, size_t width) {
        for (size_t i = 0; i < width; i++) u8(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
    }
    void append(const std::vector<uint8_t>& other) { data.insert(data.end(), other.begin(), other.end()); }
};

// Cells are packed as trackers do: a mask byte naming the fields present,
// unless all five are present, when the plain five bytes are shorter.
void pack_cell(Bytes& out, const XmCell& c) {
    // A zero field counts as absent. A cell with just a note and a volume takes three bytes: mask,
    // note, volume. An empty cell is the mask byte alone.
    uint8_t mask = XM_FILE_CELL_MASK;
    if (c.note) mask |= XM_FILE_CELL_NOTE;
    if (c.instrument) mask |= XM_FILE_CELL_INSTRUMENT;
    if (c.volume) mask |= XM_FILE_CELL_VOLUME;
    if (c.effect) mask |= XM_FILE_CELL_EFFECT;
    if (c.param) mask |= XM_FILE_CELL_PARAM;
    const uint8_t all = XM_FILE_CELL_MASK | XM_FILE_CELL_NOTE | XM_FILE_CELL_INSTRUMENT | XM_FILE_CELL_VOLUME |
                        XM_FILE_CELL_EFFECT | XM_FILE_CELL_PARAM;
    // A plain note byte must not look like a mask.
    if (mask == all && !(c.note & XM_FILE_CELL_MASK)) {
        out.u8(c.note);
        out.u8(c.instrument);
        out.u8(c.volume);
        out.u8(c.effect);
        out.u8(c.param);
        return;
    }
    out.u8(mask);
    if (mask & XM_FILE_CELL_NOTE) out.u8(c.note);
    if (mask & XM_FILE_CELL_INSTRUMENT) out.u8(c.instrument);
    if (mask & XM_FILE_CELL_VOLUME) out.u8(c.volume);
    if (mask & XM_FILE_CELL_EFFECT) out.u8(c.effect);
    if (mask & XM_FILE_CELL_PARAM) out.u8(c.param);
}

void write_pattern(Bytes& out, const XmPattern& pattern, int32_t channels) {
    Bytes packed;
    bool any = false;
    int64_t cell_count = static_cast<int64_t>(pattern.rows) * channels;
    for (int64_t i = 0; i < cell_count; i++) {
        // Cells past the end of the array are packed as empty ones, so the data covers rows x
        // channels however short the array is. Cells beyond that count are left out.
        XmCell c = i < static_cast<int64_t>(pattern.cells.size()) ? pattern.cells[i] : XmCell{};
        if (c.note || c.instrument || c.volume || c.effect || c.param) any = true;
        pack_cell(packed, c);
    }
    // An empty pattern is stored as size 0 with no data. Otherwise 64 rows of 4 channels would
    // cost 256 bytes of bare masks.
    if (!any) packed.data.clear();
    out.u32(XM_FILE_PATTERN_HEADER_SIZE);
    out.u8(0);  // packing type
    out.u16(static_cast<uint32_t>(pattern.rows));
    int64_t size = pattern.packed_size_override >= 0 ? pattern.packed_size_override
                                                     : static_cast<int64_t>(packed.data.size());
    out.u16(static_cast<uint32_t>(size));
    if (pattern.write_data) out.append(packed.data);
}

void write_envelope_points(Bytes& out, const XmEnvelope& envelope) {
    // The table has a fixed size in the file, so unused points are written as zeros, four bytes
    // each, and points past the table are dropped.
    for (size_t i = 0; i < XM_FILE_ENVELOPE_POINTS; i++) {
        if (i < envelope.points.size()) {
            out.u16(envelope.points[i][0]);
            out.u16(envelope.points[i][1]);
        } else {
            out.u32(0);
        }
    }
}

uint8_t point_count(const XmEnvelope& envelope) {
    return static_cast<uint8_t>(envelope.point_count_override >= 0 ? envelope.point_count_override
                                                                   : static_cast<int32_t>(envelope.points.size()));
}

// Sample data as stored: each frame the difference from the one before.
std::vector<uint8_t> sample_data(const XmSample& sample) {
    Bytes out;
    int32_t previous = 0;
    for (int16_t frame : sample.frames) {
        if (sample.sixteen_bit) {
            out.u16(static_cast<uint16_t>(frame - previous));
            previous = frame;
        } else {
            // Reduced to 8 bits before the difference is taken, so the lost low bits do not add up
            // from frame to frame: 0x1234, 0x2500 become 0x12, 0x25 and are stored as 0x12, 0x13.
            int32_t value = frame >> 8;
            out.u8(static_cast<uint8_t>(value - previous));
            previous = value;
        }
    }
    return out.data;
}

void write_instrument(Bytes& out, const XmInstrument& instrument) {
    // The short form has no room for sample headers, so the flag counts only when there are no
    // samples.
    const bool short_form = instrument.short_header && instrument.samples.empty();
    const size_t header_size = short_form ? XM_FILE_INSTRUMENT_SHORT_HEADER_SIZE : XM_FILE_INSTRUMENT_HEADER_SIZE;
    Bytes header;
    // The override changes the field alone; the header is still padded to header_size below.
    int64_t size = instrument.header_size_override >= 0 ? instrument.header_size_override
                                                        : static_cast<int64_t>(header_size);
    header.u32(static_cast<uint64_t>(size));
    header.text(instrument.name, 22);
    header.u8(0);
    int32_t count = instrument.sample_count_override >= 0 ? instrument.sample_count_override
                                                          : static_cast<int32_t>(instrument.samples.size());
    header.u16(static_cast<uint32_t>(count));
    if (short_form) {
        out.append(header.data);
        return;
    }
    header.u32(XM_FILE_SAMPLE_HEADER_SIZE);
    for (uint8_t slot : instrument.sample_map) header.u8(slot);
    write_envelope_points(header, instrument.volume_envelope);
    write_envelope_points(header, instrument.panning_envelope);
    // The order from here on is the file's layout, which alternates between the two envelopes:
    // both counts, the volume positions, the panning positions, then both flags.
    header.u8(point_count(instrument.volume_envelope));
    header.u8(point_count(instrument.panning_envelope));
    header.u8(instrument.volume_envelope.sustain_point);
    header.u8(instrument.volume_envelope.loop_start);
    header.u8(instrument.volume_envelope.loop_end);
    header.u8(instrument.panning_envelope.sustain_point);
    header.u8(instrument.panning_envelope.loop_start);
    header.u8(instrument.panning_envelope.loop_end);
    header.u8(instrument.volume_envelope.flags);
    header.u8(instrument.panning_envelope.flags);
    header.u8(instrument.vibrato_type);
    header.u8(instrument.vibrato_sweep);
    header.u8(instrument.vibrato_depth);
    header.u8(instrument.vibrato_rate);
    header.u16(instrument.fadeout);
    while (header.data.size() < header_size) header.u8(0);
    out.append(header.data);

    // The headers of all samples come before the data of the first, so the data is kept here until
    // the loop is done.
    std::vector<std::vector<uint8_t>> data;
    for (const XmSample& sample : instrument.samples) {
        std::vector<uint8_t> bytes = sample_data(sample);
        uint32_t frame_bytes = sample.sixteen_bit ? 2 : 1;
        // The file counts bytes where XmSample counts frames: a 16-bit loop start of 100 is
        // written as 200. An override is in bytes already and is not scaled.
        auto field = [&](int64_t override_value, uint64_t frames) {
            return override_value >= 0 ? static_cast<uint64_t>(override_value) : frames * frame_bytes;
        };
        out.u32(field(sample.length_bytes_override, sample.frames.size()));
        out.u32(field(sample.loop_start_bytes_override, sample.loop_start));
        out.u32(field(sample.loop_length_bytes_override, sample.loop_length));
        out.u8(sample.volume);
        out.u8(static_cast<uint8_t>(sample.finetune));
        uint32_t type = sample.loop_type;
        if (sample.sixteen_bit) type |= XM_FILE_SAMPLE_16_BIT;
        out.u8(sample.type_override >= 0 ? static_cast<uint32_t>(sample.type_override) : type);
        out.u8(sample.panning);
        out.u8(static_cast<uint8_t>(sample.relative_note));
        out.u8(0);
        out.text(sample.name, 22);
        // Shortens the data but not the length field above, which makes a sample that ends too
        // early. A value beyond the data changes nothing.
        if (sample.data_bytes_written >= 0 && static_cast<size_t>(sample.data_bytes_written) < bytes.size())
            bytes.resize(static_cast<size_t>(sample.data_bytes_written));
        data.push_back(bytes);
    }
    for (const std::vector<uint8_t>& bytes : data) out.append(bytes);
}

}  // namespace

// Neither argument may be negative, as the casts would turn it into a huge size.
XmPattern xm_pattern(int32_t rows, int32_t channels) {
    XmPattern pattern;
    pattern.rows = rows;
    pattern.cells.resize(static_cast<size_t>(rows) * static_cast<size_t>(channels));
    return pattern;
}

// With 4 channels, row 2 and channel 1 give index 9. Pass the channel count the module is written
// with, or cells land in other places. Growing the array invalidates references returned earlier.
XmCell& xm_cell(XmPattern& pattern, int32_t channels, int32_t row, int32_t channel) {
    size_t index = static_cast<size_t>(row) * static_cast<size_t>(channels) + static_cast<size_t>(channel);
    if (index >= pattern.cells.size()) pattern.cells.resize(index + 1);
    return pattern.cells[index];
}

// The sample map stays all zeros, which points each note at slot 0, the sample added here.
XmInstrument xm_instrument(const XmSample& sample) {
    XmInstrument instrument;
    instrument.samples.push_back(sample);
    return instrument;
}

std::vector<uint8_t> xm_write(const XmModule& module) {
    Bytes out;
    out.text(XM_FILE_MAGIC, XM_FILE_MAGIC_LENGTH);
    out.text(module.name, 20);
    out.u8(0x1A);  // the marker byte trackers write
    out.text(module.tracker, 20);
    out.u16(XM_FILE_VERSION);
    int64_t header_size = module.header_size_override >= 0 ? module.header_size_override : XM_FILE_HEADER_SIZE;
    out.u32(static_cast<uint64_t>(header_size));
    int32_t song_length = module.song_length_override >= 0 ? module.song_length_override
                                                           : static_cast<int32_t>(module.orders.size());
    out.u16(static_cast<uint32_t>(song_length));
    out.u16(static_cast<uint32_t>(module.restart_position));
    int32_t channels = module.channel_count_override >= 0 ? module.channel_count_override : module.channels;
    out.u16(static_cast<uint32_t>(channels));
    int32_t pattern_count = module.pattern_count_override >= 0 ? module.pattern_count_override
                                                               : static_cast<int32_t>(module.patterns.size());
    out.u16(static_cast<uint32_t>(pattern_count));
    int32_t instrument_count = module.instrument_count_override >= 0
                                   ? module.instrument_count_override
                                   : static_cast<int32_t>(module.instruments.size());
    out.u16(static_cast<uint32_t>(instrument_count));
    out.u16(module.flags);
    out.u16(static_cast<uint32_t>(module.speed));
    out.u16(static_cast<uint32_t>(module.bpm));
    for (size_t i = 0; i < XM_FILE_ORDER_TABLE_SIZE; i++) out.u8(i < module.orders.size() ? module.orders[i] : 0);
    // A header size other than the usual one moves where the patterns start.
    while (static_cast<int64_t>(out.data.size()) < XM_FILE_HEADER_SIZE_OFFSET + header_size && header_size <= 4096)
        out.u8(0);
    // The padding above is skipped for sizes over 4096, so a huge override changes the field
    // without filling memory. Patterns are laid out by module.channels, not by
    // channel_count_override, which touches only the header field.
    for (const XmPattern& pattern : module.patterns) write_pattern(out, pattern, module.channels);
    for (const XmInstrument& instrument : module.instruments) write_instrument(out, instrument);
    return out.data;
}
