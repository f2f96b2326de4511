// The packed song: a few header bytes, then a stream of the module (context
// mixing, or raw LZMA),
// optionally with its pattern cells and sample bytes rearranged so that they
// pack better, and optionally followed by an entry's banner lines. The player
// unpacks it once, the first time the embedded song is opened; the loader then
// reads the module exactly as if it had been embedded plain.
//
// The rearranged module ("layout") keeps the module's size and every header in
// place: only the bytes inside a pattern's packed data and inside a sample's
// data move or change, so the walk below finds the same regions in the module
// and in its rearranged form, and one walk serves both directions. The packer
// runs it forward (the module to its layout), the player backward.
#include <cstdlib>

#include "packing.h"

#include "../format/xm_file.h"

SpareArea packed_song_spare_area;
PackedBanner packed_song_banner;

namespace {

uint32_t read_u16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t read_u32(const uint8_t* p) { return read_u16(p) | read_u16(p + 2) << 16; }

// The bytes of a packed pattern cell, as a mask: bit 0 its first byte, bits 1
// to 5 its note, instrument, volume, effect and parameter. A first byte with
// bit 7 set is a mask of the fields that follow; any other first byte is the
// note itself, and the four other fields follow.
uint32_t cell_bytes(uint32_t first) { return (first & 0x80 ? first << 1 : 0x1E << 1) | 1; }

// One pattern's packed data (`size` bytes, which the cells must fill exactly)
// from row order (row by row, channel by channel) to column order (each
// channel's cells from the first row to the last) or back. With `fields` apart,
// a column is its cells' first bytes, then the bytes of each field in turn;
// without, its cells whole. A tracker's columns repeat themselves far more than
// its rows do. The table of stream offsets (32 columns) is the caller's, and
// the walk is not inlined: with small frames the player's code reaches its
// variables with short offsets, about 80 bytes less. This one may be inlined
// into the walk: the packed player is 14 bytes smaller so.
template <bool forward>
bool reorder_cells(const uint8_t* in, uint8_t* out, uint32_t size, uint32_t rows, uint32_t channels, bool fields,
                   uint32_t (*stream)[6]) {
    if (channels == 0 || channels > 32) return false;
    // Per column six streams, one per bit of cell_bytes (all in the first
    // without `fields`). First their offsets in column order, in the caller's
    // table of 32 columns.
    const uint32_t stream_mask = fields ? 7 : 0;
    uint32_t start = 0;
    if (forward) {
        uint32_t length[32][6] = {};
        uint32_t at = 0;
        for (uint32_t r = 0; r < rows; r++) {
            for (uint32_t c = 0; c < channels; c++) {
                if (at >= size) return false;
                const uint32_t bytes = cell_bytes(in[at]);
                for (uint32_t k = 0; k < 6; k++) {
                    if (!(bytes >> k & 1)) continue;
                    length[c][k & stream_mask]++;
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
        for (uint32_t* streams = stream[0]; streams < stream[channels]; streams += 6) {
            // The column's next first byte follows its first bytes so far, or
            // its whole cells so far.
            uint32_t length[6] = {0, 0, 0, 0, 0, 0};
            for (uint32_t r = 0; r < rows; r++) {
                if (start + length[0] >= size) return false;
                const uint32_t bytes = cell_bytes(in[start + length[0]]);
                for (uint32_t k = 0; k < 6; k++) length[k & stream_mask] += bytes >> k & 1;
            }
            for (uint32_t k = 0; k < 6; k++) {
                streams[k] = start;
                start += length[k];
            }
        }
        if (start != size) return false;
    }
    // Then every byte moves between its place in row order and its stream.
    uint32_t at = 0;
    for (uint32_t r = 0; r < rows; r++) {
        for (uint32_t* streams = stream[0]; streams < stream[channels]; streams += 6) {
            const uint32_t bytes = cell_bytes(in[forward ? at : streams[0]]);
            for (uint32_t k = 0; k < 6; k++) {
                if (!(bytes >> k & 1)) continue;
                uint32_t& column = streams[k & stream_mask];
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
// best one way, a noisy or repeated one another. It works byte by byte,
// whatever the sample's width; the packer keeps a coding only where it packs
// smaller.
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
__attribute__((noinline)) int32_t walk_layout(const uint8_t* in, uint32_t size, uint8_t* out, uint32_t transform,
                                              const uint8_t* codings, uint32_t coding_count, SampleBytes* samples,
                                              uint32_t sample_capacity, uint32_t (*stream)[6]) {
    // Forward with a null `out` only looks; backward always writes.
    const bool write = !forward || out;
    if ((forward && size > packed_song_max_payload) ||
        size < XM_FILE_HEADER_SIZE_OFFSET + XM_FILE_HEADER_FIELDS_SIZE)
        return -1;
    if (write) {
        for (uint32_t i = 0; i < size; i++) out[i] = in[i];
        if (forward)
            for (uint32_t k = 0; k < coding_count; k++) out[size + coding_count - 1 - k] = codings[k];
    }
    // The module header; the first pattern must start past the fields read
    // here, so that they lie outside every region that changes.
    const uint32_t header_size = read_u32(in + XM_FILE_HEADER_SIZE_OFFSET);
    if (header_size < XM_FILE_HEADER_FIELDS_SIZE || header_size > size - XM_FILE_HEADER_SIZE_OFFSET) return -1;
    const uint32_t channels = read_u16(in + XM_FILE_CHANNEL_COUNT_OFFSET);
    uint32_t patterns = read_u16(in + XM_FILE_PATTERN_COUNT_OFFSET);
    uint32_t instruments = read_u16(in + XM_FILE_INSTRUMENT_COUNT_OFFSET);
    uint32_t position = XM_FILE_HEADER_SIZE_OFFSET + header_size;
    // Every region must lie before the module's end, which backward moves down
    // as the codings are taken from the end.
    uint32_t end = size;

    // Each pattern: its header, then the packed cells.
    for (; patterns; patterns--) {
        if (size - position < XM_FILE_PATTERN_HEADER_SIZE) return -1;
        const uint8_t* header = in + position;
        const uint32_t packed = read_u16(header + XM_FILE_PATTERN_DATA_SIZE_OFFSET);
        position += XM_FILE_PATTERN_HEADER_SIZE;
        if (size - position < packed) return -1;
        if (packed && write &&
            !reorder_cells<forward>(in + position, out + position, packed, read_u16(header + XM_FILE_PATTERN_ROWS_OFFSET), channels,
                                    transform == PACKED_COLUMN_FIELDS, stream))
            return -1;
        position += packed;
    }

    // Each instrument: its header, the headers of its samples, then their data
    // in turn.
    uint32_t count = 0;
    for (; instruments; instruments--) {
        if (size - position < XM_FILE_INSTRUMENT_SAMPLE_COUNT_OFFSET + 2) return -1;
        const uint32_t instrument_size = read_u32(in + position + XM_FILE_INSTRUMENT_SIZE_OFFSET);
        uint32_t sample_count = read_u16(in + position + XM_FILE_INSTRUMENT_SAMPLE_COUNT_OFFSET);
        if (instrument_size > size - position) return -1;
        position += instrument_size;
        const uint8_t* header = in + position;
        if (XM_FILE_SAMPLE_HEADER_SIZE * sample_count > size - position) return -1;
        position += XM_FILE_SAMPLE_HEADER_SIZE * sample_count;
        for (; sample_count; sample_count--, header += XM_FILE_SAMPLE_HEADER_SIZE) {
            const uint32_t length = read_u32(header + XM_FILE_SAMPLE_LENGTH_OFFSET);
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
            if (write && coding != SAMPLE_DIFFERENCES)
                recode_sample<forward>(in + position, out + position, length, coding);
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
    uint32_t stream[32][6];
    return walk_layout<true>(module, size, out, transform, codings, coding_count, samples, sample_capacity, stream);
}

int32_t song_layout_unpack(const uint8_t* layout, uint32_t size, uint8_t* module, uint32_t transform) {
    uint32_t stream[32][6];
    return walk_layout<false>(layout, size, module, transform, nullptr, 0, nullptr, 0, stream);
}

bool banner_lines_showable(const uint8_t* text, uint32_t size) {
    // One count for both: the lines ended so far from bit 8 up, the current
    // line's characters below (never past 73, so never into the lines).
    uint32_t count = 0;
    for (const uint8_t* end = text + size; text < end; text++) {
        if (*text == '\n')
            count = (count | 0xFF) + 1;
        else if (static_cast<uint32_t>(*text - ' ') > '~' - ' ' || (++count & 0xFF) > banner_line_limit)
            return false;
    }
    // Every line ended, the last one too.
    return count == banner_line_count << 8;
}

bool packed_song_is_packed(const uint8_t* resource, int32_t size) {
    return resource && size > 0 && resource[0] == packed_song_magic;
}

uint8_t* packed_song_unpack(const uint8_t* resource, int32_t size, int32_t* module_size) {
    *module_size = 0;
    if (!packed_song_is_packed(resource, size) || size < static_cast<int32_t>(packed_song_header_bytes) ||
        resource[2] > packed_song_largest_layout || !(packed_song_layouts >> resource[2] & 1))
        return nullptr;
    const uint32_t coding = resource[1];
    const uint32_t transform = resource[2] & ~uint32_t{PACKED_WITH_BANNER};
    const uint32_t payload_size = read_u32(resource + 2) >> 8;
    const uint32_t stream_size = static_cast<uint32_t>(size) - packed_song_header_bytes;
    // A payload the stream cannot hold is refused before the block for it
    // (twice its size and the decoder's tables) is allocated.
    if (coding == packed_song_context_coding && payload_size / context_max_ratio > stream_size) return nullptr;
#ifdef XM_SONG_CONTEXT_ONLY
    // This player carries one decoder, the one its own code was packed with.
    if (coding != packed_song_context_coding) return nullptr;
    const uint32_t work_bytes = context_work_bytes(payload_size);
#else
    const uint32_t work_bytes =
        coding == packed_song_context_coding ? context_work_bytes(payload_size) : unpack_lzma_work_bytes;
#endif
    // One block: the module, the payload when it is a layout, the decoder's
    // work area (at an 8-byte aligned offset, which both decoders take) unless
    // the spare area holds it. It lives as long as the program; the payload's
    // part is not worth a second allocation. calloc, as everywhere else in
    // the player: one allocator fewer to import, and the block is written
    // whole anyway.
    const uint32_t work_at = (2 * payload_size + 7) & ~7u;
    const bool spare = work_bytes <= packed_song_spare_area.bytes;
    uint8_t* module = static_cast<uint8_t*>(calloc(work_at + (spare ? 0 : work_bytes), 1));
    if (!module) return nullptr;
    void* const work = spare ? packed_song_spare_area.data : module + work_at;
    uint8_t* payload = transform == PACKED_PLAIN ? module : module + payload_size;
    const uint8_t* stream = resource + packed_song_header_bytes;
#ifdef XM_SONG_CONTEXT_ONLY
    bool unpacked = unpack_context(payload, payload_size, stream, stream_size, work);
#else
    bool unpacked = coding == packed_song_context_coding
                        ? unpack_context(payload, payload_size, stream, stream_size, work)
                        : unpack_lzma(payload, payload_size, stream, stream_size, coding, work);
#endif
    // The banner lines end the payload: the text, then its length. A length
    // past the payload's start is damage (an empty payload has not even the
    // length); lines that break the rules are the player's to leave unshown.
    uint32_t song_bytes = payload_size;
    uint32_t banner_bytes = 0;
    if (unpacked && resource[2] & PACKED_WITH_BANNER) {
        banner_bytes = song_bytes ? payload[--song_bytes] : 1;
        if (banner_bytes > song_bytes) unpacked = false;
        song_bytes -= banner_bytes;
    }
    int32_t restored = static_cast<int32_t>(song_bytes);
    if (!unpacked ||
        (transform != PACKED_PLAIN && (restored = song_layout_unpack(payload, song_bytes, module, transform)) < 0)) {
        free(module);
        return nullptr;
    }
    packed_song_banner = {reinterpret_cast<const char*>(payload + song_bytes), static_cast<int32_t>(banner_bytes)};
    *module_size = restored;
    return module;
}
