// Packing and unpacking: the decoders of the two codings (a raw LZMA stream
// and the context-mixing coder's, context_model.h), and the packed song, the
// form in which a song travels inside the executable, with its layout. The
// file layer serves a packed song unpacked through these; the tools pack
// with the encoder (context_encoder.h) and the layout below. Nothing here
// reads a file or includes more than the XM file values.
#pragma once

#include <cstdint>

// Raw LZMA streams (known unpacked size, no end marker), as the packed song
// and a packed program image carry them. Freestanding: no allocation, no
// globals, no library calls, so a start-up stub can run it before it has any
// imports. Fills out[0, out_size) from in[0, in_size); true only when the
// stream decodes to exactly out_size bytes, ends exactly at in_size and leaves
// the range coder's code at 0 (as an encoder's flush does). It never
// writes outside out[0, out_size) nor reads outside in[0, in_size), whatever
// the input; the caller caps out_size. `properties` is the usual properties
// byte, (pb * 5 + lp) * 9 + lc, with lc + lp at most 4. `work_area` holds the
// bit probabilities: unpack_lzma_work_bytes, 2-byte aligned, any contents.
constexpr uint32_t unpack_lzma_work_bytes = (1846 + (0x300 << 4)) * 2;
bool unpack_lzma(uint8_t* out, uint32_t out_size, const uint8_t* in, uint32_t in_size, uint32_t properties,
                 void* work_area);

// The context-mixing decoder's work area, which its caller sets aside: the
// coder's state, the weights, the stretch table and the model tables, sized
// by the data.
constexpr uint32_t context_max_models = 15;  // and the match model
// By the previous byte (3) or, for code, the part of the instruction (8),
// and by the bits of the byte so far.
constexpr uint32_t context_weight_sets = 8 * 256;

// Table bits for `size` bytes of data: 2^8 slots per byte, 2^12 to 2^22
// slots (8 MB). The match model's index has 4 bits less.
constexpr uint32_t context_max_table_bits = 22;
constexpr uint32_t context_table_bits(uint32_t size) {
    uint32_t bits = 12;
    while (bits < context_max_table_bits && (1u << (bits - 8)) < size) bits++;
    return bits;
}
constexpr uint32_t context_match_bits(uint32_t size) { return context_table_bits(size) - 4; }
// At most this many data bytes per stream byte: the coder's probabilities
// stop at 4095/4096, so every bit narrows its interval by at least that
// factor and costs at least log2(4096/4095) bits, which makes about 2,840
// bytes of data per stream byte. A caller that trusts no declared size
// refuses one beyond this before it sets anything aside for it.
constexpr uint32_t context_max_ratio = 4096;

// The work area: the coder's state, the weights, the stretch table, the
// table (2-byte slots).
constexpr uint32_t context_state_bytes = 576;
constexpr uint32_t context_work_bytes(uint32_t size) {
    return context_state_bytes + context_weight_sets * 16 * 4 + 4096 * 2 + (4u << context_match_bits(size)) +
           (2u << context_table_bits(size));
}
// The Windows player reserves this much (windows_sections.ld), whatever the
// size of its image.
static_assert(context_work_bytes(0xFFFFFFFF) == 9577024, "the largest work area");

// Context-mixing streams (context_model.h): the models, then the coded bytes
// of out_size bytes of data. Freestanding like unpack_lzma. True only when
// the stream is well formed and ends exactly at in_size; it never writes
// outside out[0, out_size) nor reads outside in[0, in_size), whatever the
// input; the caller caps out_size. `work_area`: context_work_bytes(out_size)
// bytes, aligned for a pointer, any contents.
bool unpack_context(uint8_t* out, uint32_t out_size, const uint8_t* in, uint32_t in_size, void* work_area);

// The embedded song may be packed: the byte packed_song_magic (no module starts
// with it), the coding (packed_song_context_coding, or the properties byte of a
// raw LZMA stream), the transform, the payload's size (3 bytes, little-endian,
// so at most packed_song_max_payload), then the stream of the payload. The payload is the module itself (PACKED_PLAIN) or its
// layout: the module with each pattern's cells in column order (as whole cells,
// or with their fields apart) and each sample's bytes in one of three codings,
// followed by one coding byte per sample, the last sample's first. With
// PACKED_WITH_BANNER in the transform byte the payload goes on with the banner
// lines an entry shows in place of the player's own, packed with the song by
// the same coder (far fewer bytes than the text beside it): the text as it is
// written, then its length in one byte.
constexpr uint8_t packed_song_magic = 'X';
constexpr uint32_t packed_song_header_bytes = 6;
// A context-mixing stream (unpack_context); no LZMA properties byte is this
// large. The Windows player reads only this coding.
constexpr uint8_t packed_song_context_coding = 0xFF;
constexpr uint32_t packed_song_max_payload = 0xFFFFFF;
// The three layouts differ from each other in two bits or more, so that one
// bit changed in the layout byte makes a value no packer writes, which is
// refused: a wrong layout would unpack to a module the loader may accept,
// garbled. (The payload's size is covered by the stream, which must decode
// to exactly that many bytes matching its check; the magic and the coding
// byte each admit one value.)
// The banner's flag is two bits, so that the six values stay two bits apart.
enum : uint8_t {
    PACKED_PLAIN = 0,
    PACKED_COLUMNS = 3,
    PACKED_COLUMN_FIELDS = 5,
    PACKED_WITH_BANNER = 0x18,
};
// The layouts as a set of bits, for the test of a layout byte.
constexpr uint32_t packed_song_layouts = 1u << PACKED_PLAIN | 1u << PACKED_COLUMNS | 1u << PACKED_COLUMN_FIELDS |
                                         1u << (PACKED_PLAIN | PACKED_WITH_BANNER) |
                                         1u << (PACKED_COLUMNS | PACKED_WITH_BANNER) |
                                         1u << (PACKED_COLUMN_FIELDS | PACKED_WITH_BANNER);
constexpr uint8_t packed_song_largest_layout = PACKED_COLUMN_FIELDS | PACKED_WITH_BANNER;
// The banner's rules: three lines, each ended by a line feed, each of at most
// this many characters (the width of the rule above them, so that the banner
// never wraps on an 80-column console), printable ASCII only, space to '~'.
// So the text, with its line feeds, always fits its length byte.
constexpr uint32_t banner_line_count = 3;
constexpr uint32_t banner_line_limit = 73;
constexpr uint32_t banner_max_bytes = banner_line_count * (banner_line_limit + 1);
static_assert(banner_max_bytes <= 0xFF, "a banner's length takes one byte");
// True when `text` keeps the banner's rules: the player shows only such
// lines (a hostile packer may write others into a stream that decodes well).
bool banner_lines_showable(const uint8_t* text, uint32_t size);
enum : uint8_t {
    SAMPLE_DIFFERENCES = 0,         // as the module stores them
    SAMPLE_VALUES = 1,              // their running sums
    SAMPLE_SECOND_DIFFERENCES = 2,  // their differences
};

bool packed_song_is_packed(const uint8_t* resource, int32_t size);
// Memory the program holds already and no longer needs, which unpacking a
// song takes for the decoder's work area instead of allocating one of its own
// beside it: the Windows player's start-up decoder leaves its area behind.
// Aligned for a pointer; none (0 bytes) unless a caller sets it.
struct SpareArea {
    void* data;
    uint32_t bytes;
};
extern SpareArea packed_song_spare_area;
// The module a packed resource holds, in a new malloc'd block of *module_size
// bytes; null when the resource is damaged (or not packed). A payload whose
// banner length claims more bytes than it has is damaged.
uint8_t* packed_song_unpack(const uint8_t* resource, int32_t size, int32_t* module_size);
// The banner lines of the song packed_song_unpack last gave back, as they
// are (the player shows them only when banner_lines_showable, else its own):
// inside the module's block, valid as long as the block is; 0 bytes for a
// song without lines. A refused song leaves it as it was.
struct PackedBanner {
    const char* text;
    int32_t size;
};
extern PackedBanner packed_song_banner;

// Where a sample's data lies in the module.
struct SampleBytes {
    uint32_t offset;
    uint32_t length;
};
// The module's layout for transform PACKED_COLUMNS or PACKED_COLUMN_FIELDS, with
// sample k in codings[k]: size + coding_count bytes into `out`. With a null
// `out` it only finds the samples. Either way the first sample_capacity samples
// go to `samples` (when given). Returns the module's sample count, or -1 when
// its layout does not allow the transform (or coding_count is not that count).
int32_t song_layout_pack(const uint8_t* module, uint32_t size, uint8_t* out, uint32_t transform,
                         const uint8_t* codings, uint32_t coding_count, SampleBytes* samples,
                         uint32_t sample_capacity);
// The module back from its layout (`size` bytes, codings included) into
// `module` (room for `size` bytes); its size, or -1 when the layout is damaged.
int32_t song_layout_unpack(const uint8_t* layout, uint32_t size, uint8_t* module, uint32_t transform);
