// The packer of the embedded song (host side): checks that the player can play
// a module, and turns it into the packed resource that the player unpacks
// (packing/packing.h), packed with the context-mixing coder in the layout and
// the sample codings that give the fewest bytes with it. Also packs any block of bytes into a raw LZMA stream
// that unpack_lzma reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A raw LZMA stream (no header, no end marker) and its properties byte.
struct LzmaStream {
    uint8_t properties;
    std::vector<uint8_t> bytes;
};

// The encoder settings tried for the smallest stream.
struct LzmaSettings {
    uint32_t lc, lp, pb;  // lc + lp at most 4
    uint32_t nice_length;
    uint32_t depth;  // match finder depth; 0 lets the encoder choose
};

// One stream with the given settings; false when liblzma refuses them.
bool lzma_pack(const uint8_t* data, size_t size, const LzmaSettings& settings, LzmaStream* stream);
// The smallest stream over a search of the settings.
bool lzma_pack_smallest(const uint8_t* data, size_t size, LzmaStream* stream);

// What the packer chose, for reports and benchmarks.
struct PackedSong {
    std::vector<uint8_t> resource;  // the header, then the stream
    uint8_t transform;              // PACKED_PLAIN, PACKED_COLUMNS or PACKED_COLUMN_FIELDS
    uint32_t banner_bytes;          // the banner lines' text and length byte ending the payload, 0 without
    uint8_t coding;                 // packed_song_context_coding
    uint32_t payload_size;
    uint32_t samples;        // in the module
    uint32_t recoded_samples;  // stored in another coding than their own
    std::vector<uint8_t> payload;  // what the stream holds: the module or its layout, then any banner lines
    std::vector<uint8_t> masks;    // the context models it was packed with
    bool song_mode;                // with the sound models (context_pack_song)
};

// Where a packed song's bytes go: a region of the payload and what its bytes
// cost in the stream.
enum SongRegionKind : uint8_t {
    REGION_HEADER,      // the module header with the order table
    REGION_PATTERN,     // a pattern's header and cells
    REGION_INSTRUMENT,  // an instrument's header with its sample headers
    REGION_SAMPLE,      // a sample's data
    REGION_CODINGS,     // the sample codings after a layout
    REGION_REST,        // bytes past the last sample, which the loader ignores
    REGION_BANNER,      // the banner lines and their length, after all of the song
};
struct SongRegion {
    SongRegionKind kind;
    uint32_t index;  // of the pattern, instrument or sample, from 0
    uint32_t offset, length;
    double bits;  // what its bytes cost packed
    // A sample's: 16-bit frames, the loop (the type byte's bits 0 and 1) and
    // its coding in the layout.
    bool sixteen_bit;
    uint8_t loop;
    uint8_t coding;
};
// The regions of a packed song's payload, in order, with what each cost in
// its stream (packed again with the song's models, recording the costs).
// False when the module's structure cannot be walked: then one region, the
// whole payload, is given. byte_bits, when given, gets each payload byte's
// cost.
bool song_pack_costs(const PackedSong& packed, std::vector<SongRegion>* regions,
                     std::vector<double>* byte_bits = nullptr);

// What the player will do with a module: load it with the player's loader and
// render its first `seconds`. False, with the reason, when the loader refuses
// it (or memory runs out).
bool song_check_playable(const uint8_t* module, size_t size, int seconds, std::string* reason);

// A module loaded from memory by the player's loader, for the tools that
// look into it; null with "Error loading song (reason)".
struct Song;
Song* song_load_bytes(const uint8_t* module, size_t size, std::string* error);

// Packs a module, with the banner lines `banner` (the text as the player
// writes it, which must keep the banner's rules of packing/packing.h; empty:
// none, and nothing is added) at the payload's end. The result always unpacks
// to the module, byte for byte, and to those lines (the packer checks it with
// the player's own unpacker). False, with the reason, for a module above
// packed_song_max_payload bytes with its lines, or lines that break the rules.
// The packer keeps the best of its fixed sets of models and each sample's
// coding as judged on its own. With `search_models` it then searches each
// song's own models and judges the codings in the whole payload: some tens of
// bytes smaller, and five to ten times slower (seconds for a large song), so
// it is what a musician asks for at the limit (xmpack --thorough), never the
// default that the build and xmpack share.
bool song_pack(const uint8_t* module, size_t size, PackedSong* packed, std::string* error,
               const std::string& banner = {}, bool search_models = false);
