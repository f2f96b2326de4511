// The packed song: a few header bytes, then a raw LZMA stream of the module,
// optionally with its pattern cells and sample bytes rearranged so that they
// pack better. The player unpacks it once, the first time the embedded song is
// opened; the loader then reads the module exactly as if it had been embedded
// plain.
//
// The rearranged module ("layout") keeps every byte's count and every header in
// place: only the bytes inside a pattern's packed data and inside a sample's
// data move or change, so the walk below finds the same regions in the module
// and in its rearranged form, and one walk serves both directions. The packer
// runs it forward (the module to its layout), the player backward.
#include <cstdlib>

#include "source.h"

namespace {

uint32_t read_u16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t read_u32(const uint8_t* p) { return read_u16(p) | read_u16(p + 2) << 16; }

// Fields of a packed pattern cell: note, instrument, volume, effect, parameter.
// A first byte with bit 7 set is a mask of the fields that follow; any other
// first byte is the note itself, and all four other fields follow.
bool cell_has_field(uint32_t first, uint32_t field) { return first & 0x80 ? (first >> field) & 1 : field > 0; }

// One pattern's packed data (`size` bytes, which the cells must fill exactly)
// from row order (row by row, channel by channel) to column order (each
// channel's cells from the first row to the last) or back. With `fields` apart,
// a column is its cells' first bytes, then the bytes of each field in turn;
// without, its cells whole. A tracker's columns repeat themselves far more than
// its rows do.
template <bool forward>
bool reorder_cells(const uint8_t* in, uint8_t* out, uint32_t size, uint32_t rows, uint32_t channels, bool fields) {
    if (channels == 0 || channels > 32) return false;
    // Per column six streams: the first bytes (whole cells without `fields`),
    // then one per field. First their offsets in column order.
    uint32_t stream[32][6];
    uint32_t start = 0;
    if (forward) {
        uint32_t length[32][6] = {};
        uint32_t at = 0;
        for (uint32_t r = 0; r < rows; r++) {
            for (uint32_t c = 0; c < channels; c++) {
                if (at >= size) return false;
                const uint32_t first = in[at++];
                length[c][0]++;
                for (uint32_t f = 0; f < 5; f++) {
                    if (!cell_has_field(first, f)) continue;
                    length[c][fields ? f + 1 : 0]++;
                    at++;
                }
            }
        }
        if (at != size) return false;
        for (uint32_t c = 0; c < channels; c++) {
            for (uint32_t k = 0; k < 6; k++) {
                stream[c][k] = start;
                start += length[c][k];
            }
        }
    } else {
        for (uint32_t c = 0; c < channels; c++) {
            // The column's next first byte follows its first bytes so far, or
            // its whole cells so far.
            uint32_t length[6] = {0, 0, 0, 0, 0, 0};
            for (uint32_t r = 0; r < rows; r++) {
                const uint32_t at = start + length[0];
                if (at >= size) return false;
                const uint32_t first = in[at];
                length[0]++;
                for (uint32_t f = 0; f < 5; f++)
                    if (cell_has_field(first, f)) length[fields ? f + 1 : 0]++;
            }
            for (uint32_t k = 0; k < 6; k++) {
                stream[c][k] = start;
                start += length[k];
            }
            if (start > size) return false;
        }
        if (start != size) return false;
    }
    // Then every byte moves between its place in row order and its stream.
    uint32_t at = 0;
    for (uint32_t r = 0; r < rows; r++) {
        for (uint32_t c = 0; c < channels; c++) {
            uint32_t* streams = stream[c];
            const uint32_t first = forward ? in[at] : in[streams[0]];
            for (uint32_t f = 0; f < 6; f++) {
                // f = 0 is the first byte, then fields 0..4.
                if (f > 0 && !cell_has_field(first, f - 1)) continue;
                uint32_t& column = streams[fields ? f : 0];
                if (forward)
                    out[column] = in[at];
                else
                    out[at] = in[column];
                column++;
                at++;
            }
        }
    }
    return true;
}

// Sample bytes as stored (each the difference from the one before) to another
// coding or back: SAMPLE_VALUES are the running sums (the waveform itself),
// SAMPLE_SECOND_DIFFERENCES the differences once more. A smooth waveform packs
// best one way, a noisy or repeated one another.
template <bool forward>
void recode_sample(const uint8_t* in, uint8_t* out, uint32_t length, uint32_t coding) {
    const bool sum = (coding == SAMPLE_SECOND_DIFFERENCES) != forward;
    uint8_t last = 0;
    for (uint32_t i = 0; i < length; i++) {
        const uint8_t x = in[i];
        if (sum) {
            last = static_cast<uint8_t>(last + x);
            out[i] = last;
        } else {
            out[i] = static_cast<uint8_t>(x - last);
            last = x;
        }
    }
}

// The walk over the module's regions. Forward `in` is the module (`size`
// bytes) and `out` receives size + coding_count bytes: the layout, then the
// sample codings, last sample first. Backward `in` is that (`size` bytes), the
// codings are taken from its end, and `out` receives the module. Forward with
// a null `out` only reports the samples. Returns the number of samples
// (forward) or the module's size (backward); -1 when the layout does not fit.
template <bool forward>
int32_t walk_layout(const uint8_t* in, uint32_t size, uint8_t* out, uint32_t transform, const uint8_t* codings,
                    uint32_t coding_count, SampleBytes* samples, uint32_t sample_capacity) {
    if (size > packed_song_max_payload || size < 80) return -1;
    if (out) {
        for (uint32_t i = 0; i < size; i++) out[i] = in[i];
        if (forward)
            for (uint32_t k = 0; k < coding_count; k++) out[size + coding_count - 1 - k] = codings[k];
    }
    // The module header; the first pattern must start past the fields read
    // here, so that they lie outside every region that changes.
    const uint32_t header_size = read_u32(in + 60);
    if (header_size < 20 || header_size > size - 60) return -1;
    const uint32_t channels = read_u16(in + 68);
    const uint32_t patterns = read_u16(in + 70);
    const uint32_t instruments = read_u16(in + 72);
    uint32_t position = 60 + header_size;
    // Every region must lie before the module's end, which backward moves down
    // as the codings are taken from the end.
    uint32_t end = size;

    // Each pattern: a 9-byte header with its rows at 5 and its packed data size
    // at 7, then the packed data.
    for (uint32_t p = 0; p < patterns; p++) {
        if (size - position < 9) return -1;
        const uint32_t rows = read_u16(in + position + 5);
        const uint32_t packed = read_u16(in + position + 7);
        position += 9;
        if (size - position < packed) return -1;
        if (packed && out &&
            !reorder_cells<forward>(in + position, out + position, packed, rows, channels,
                                    transform == PACKED_COLUMN_FIELDS))
            return -1;
        position += packed;
    }

    // Each instrument: its header (size at 0, sample count at 27), the 40-byte
    // headers of its samples (byte length at 0), then their data in turn.
    uint32_t count = 0;
    for (uint32_t i = 0; i < instruments; i++) {
        if (size - position < 29) return -1;
        const uint32_t instrument_size = read_u32(in + position);
        const uint32_t sample_count = read_u16(in + position + 27);
        if (instrument_size > size - position) return -1;
        position += instrument_size;
        if (sample_count > (size - position) / 40) return -1;
        const uint32_t headers = position;
        position += 40 * sample_count;
        for (uint32_t j = 0; j < sample_count; j++) {
            const uint32_t length = read_u32(in + headers + 40 * j);
            if (length > size - position) return -1;
            uint32_t coding;
            if (forward) {
                coding = count < coding_count ? codings[count] : uint32_t{SAMPLE_DIFFERENCES};
                if (samples && count < sample_capacity) samples[count] = SampleBytes{position, length};
            } else {
                if (end <= position) return -1;
                coding = in[--end];
            }
            if (coding > SAMPLE_SECOND_DIFFERENCES) return -1;
            if (out && coding != SAMPLE_DIFFERENCES) recode_sample<forward>(in + position, out + position, length, coding);
            position += length;
            count++;
        }
    }
    if (position > end) return -1;
    if (forward) return count == coding_count || !out ? static_cast<int32_t>(count) : -1;
    return static_cast<int32_t>(end);
}

}  // namespace

int32_t song_layout_pack(const uint8_t* module, uint32_t size, uint8_t* out, uint32_t transform,
                         const uint8_t* codings, uint32_t coding_count, SampleBytes* samples,
                         uint32_t sample_capacity) {
    return walk_layout<true>(module, size, out, transform, codings, coding_count, samples, sample_capacity);
}

int32_t song_layout_unpack(const uint8_t* layout, uint32_t size, uint8_t* module, uint32_t transform) {
    return walk_layout<false>(layout, size, module, transform, nullptr, 0, nullptr, 0);
}

bool packed_song_is_packed(const uint8_t* resource, int32_t size) {
    return resource && size > 0 && resource[0] == packed_song_magic;
}

uint8_t* packed_song_unpack(const uint8_t* resource, int32_t size, int32_t* module_size) {
    *module_size = 0;
    if (!packed_song_is_packed(resource, size) || size < static_cast<int32_t>(packed_song_header_bytes))
        return nullptr;
    const uint32_t properties = resource[1];
    const uint32_t transform = resource[2];
    const uint32_t payload_size = resource[3] | resource[4] << 8 | resource[5] << 16;
    if (transform > PACKED_COLUMN_FIELDS) return nullptr;
    // One byte more than needed: an empty song still gets a buffer.
    uint8_t* payload = static_cast<uint8_t*>(malloc(payload_size + 1));
    void* work = malloc(unpack_lzma_work_bytes);
    const bool unpacked = payload && work &&
                          unpack_lzma(payload, payload_size, resource + packed_song_header_bytes,
                                      static_cast<uint32_t>(size) - packed_song_header_bytes, properties, work);
    free(work);
    if (!unpacked || transform == PACKED_PLAIN) {
        if (!unpacked) {
            free(payload);
            return nullptr;
        }
        *module_size = static_cast<int32_t>(payload_size);
        return payload;
    }
    uint8_t* module = static_cast<uint8_t*>(malloc(payload_size + 1));
    const int32_t restored = module ? song_layout_unpack(payload, payload_size, module, transform) : -1;
    free(payload);
    if (restored < 0) {
        free(module);
        return nullptr;
    }
    *module_size = restored;
    return module;
}
