// The musician's map of a song: what each part of it costs in the packed
// entry, which parts playback can ever reach, and a trimmed copy of the
// module without the parts it cannot.
//
// What playback can reach is decided from the song's own structure, never
// from a render: the order list, every position jump (Bxx), pattern break
// (Dxx with its row), pattern loop (E6x) and what each cell names. Where the
// structure leaves a doubt the part is kept. The walk follows the replayer's
// rules (replayer/sequencer.cpp, replayer/row_update.cpp):
//   - playback starts at order 0, row 0; after a pattern's last row it goes
//     on at the next order, after the last order at the restart position;
//   - Bxx goes to row 0 of order xx (0 past the song's end), Dxy to row
//     10x + y (0 above 63) of the next order (0 after the last), and a loop
//     (E6y) back to the row its channel's E60 marked, in any pattern; so the
//     rows a pattern can be entered at are row 0, every break's row and
//     every marked loop row, in every pattern alike;
//   - a row with a jump or a break leaves its pattern; every other row goes
//     on to the next one (a loop's last pass too);
//   - a channel plays the instrument it latched last: every instrument number
//     in a reachable cell counts, and instrument 1 (latched before any is
//     named) counts when a reachable cell plays a note without a number, or
//     with a tone portamento (which latches none), or sets a sample offset
//     or a finetune (both act on the latched instrument's sample);
//   - of an instrument that counts, every sample its note map names counts;
//   - the rows past the last one reached in a pattern are never entered,
//     and the row before them leaves the pattern: they go;
//   - the frames past a loop's end are never played (a note starts at its
//     sample offset only below the loop's end); they are still kept for
//     every sample of an instrument that can play in a channel holding a
//     sample offset (9xx), out of caution.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "song/song.h"
#include "tools/lib/song_packer.h"

// What playback can reach, per part of a loaded song.
struct SongReach {
    std::vector<uint8_t> orders;                 // song_length entries: 1 when reachable
    std::vector<uint8_t> patterns;               // per pattern slot: 1 when a reachable order plays it
    std::vector<std::vector<uint8_t>> rows;      // per pattern slot, per row: 1 when reachable
    std::vector<uint8_t> instruments;            // per instrument: 1 when a reachable cell can play it
    bool first_instrument_latched;               // instrument 1 counts without being named
    std::vector<std::array<uint8_t, 16>> samples;  // per instrument, per slot: 1 when it can play
    std::vector<std::array<uint8_t, 16>> tails;    // 1 when its frames past the loop's end are kept
};

void song_reach(const Song* song, SongReach* reach);

// ---- The trim ----------------------------------------------------------

struct TrimSettings {
    bool strip_names = false;  // the instrument and sample names, the title and the tracker's name go
    bool keep_title = false;   // ... but the title stays (a banner is made from it)
    // Instruments and samples keep their numbers: one that goes leaves an
    // empty one in its place (unless it was the last). Otherwise the ones
    // left are numbered again from 1.
    bool keep_numbers = false;
};

// What a trim took away.
struct TrimSummary {
    uint32_t instruments = 0;  // instruments that went (or were emptied, keeping numbers)
    uint32_t samples = 0;      // samples that went, with their instruments' too
    uint32_t patterns = 0;     // patterns that went
    uint32_t orders_redirected = 0;  // unreachable orders now naming the first order's pattern
    uint64_t rows = 0;         // rows of kept patterns whose cells were cleared
    uint64_t rows_cut = 0;     // rows past the last one reached, which went
    uint64_t tail_frames = 0;  // frames past loops' ends that went
    bool names = false;        // names and texts went
};

// The module without what playback can never reach, written in the layout
// trackers write (module header 276 bytes, instrument headers 263 bytes,
// or 29 for one without samples, sample headers 40 bytes). False, with the
// loader's reason, when the module does not load.
bool song_trim(const uint8_t* module, size_t size, const TrimSettings& settings, std::vector<uint8_t>* trimmed,
               TrimSummary* summary, std::string* error);

// The trim both ways (instruments and samples numbered again, and keeping
// their numbers), each packed, and the one whose packed song is smaller.
struct TrimChoice {
    TrimSettings settings;
    std::vector<uint8_t> module;
    TrimSummary summary;
    PackedSong packed;
};
bool song_trim_smallest(const uint8_t* module, size_t size, const TrimSettings& settings, TrimChoice* choice,
                        std::string* error);

// ---- The map of costs ----------------------------------------------------

enum SongPartKind : uint8_t {
    PART_HEADER,      // the module header with the order list
    PART_PATTERN,
    PART_INSTRUMENT,  // an instrument's header with its envelopes and its samples' headers
    PART_SAMPLE,      // a sample's data
    PART_NAMES,       // the title, the tracker's name, every instrument's and sample's name
    PART_CODINGS,     // the packed layout's sample codings
    PART_UNREAD,      // bytes the loader never reads (past the last sample)
    PART_CONTAINER,   // the packed song's own header, model list and check
};

struct SongPart {
    SongPartKind kind;
    int32_t number;      // pattern from 0; instrument and sample from 1 (as trackers show them)
    int32_t instrument;  // a sample's instrument, from 1
    std::string text;    // the part's name in the module, if any
    uint32_t plain_bytes;
    double packed_bytes;
    bool played;
    double trim_saves;  // about what the trim takes of it, packed (0: nothing)
    std::string note;   // what the trim would do, for the table
    // A sample's: frames, width and loop (LOOP_NONE, LOOP_FORWARD, LOOP_PING_PONG).
    uint32_t frames;
    uint8_t bits;
    uint8_t loop;
};

struct SongMap {
    size_t plain_song_bytes;
    size_t packed_song_bytes;  // the packed song resource, its header included
    std::vector<SongPart> parts;  // by packed bytes, most first
    // The song that the trim makes, packed (0 when it was not made).
    size_t trimmed_packed_bytes;
    size_t trimmed_plain_bytes;
};

// The map of a module, and its packed song as song_pack makes it. False,
// with the reason, when the module does not load or pack.
bool song_map_make(const uint8_t* module, size_t size, PackedSong* packed, SongMap* map, std::string* error);
// The table a musician reads, and the same as one JSON object.
std::string song_map_table(const SongMap& map);
std::string song_map_json(const SongMap& map);
