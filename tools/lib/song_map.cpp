/*
 * Works out which orders, pattern rows, instruments and samples playback of an XM module can
 * reach, and uses that to write a smaller module and to show where the packed bytes go. song_reach
 * computes reachability on the loaded song, while read_texts walks the raw file for names and
 * stored frames that the loaded song lacks. song_trim joins the two into a new module.
 * song_trim_smallest and song_map_make trim with both instrument numberings, pack the results in
 * threads and keep the smaller; song_map_make also spreads the packing cost over the module's
 * regions. The table and JSON writers only print the finished map. A loaded song is released
 * before the next load.
 */
#include "song_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "format/xm_file.h"
#include "packing/packing.h"
#include "tools/lib/xm_writer.h"

namespace {

// Both readers are little-endian and check no bounds, so the caller must have tested the range.
uint32_t get16(const uint8_t* p) { return p[0] | p[1] << 8; }
// get16 returns an unsigned value, so shifting the upper half cannot overflow a signed int: bytes
// 01 02 03 04 give 0x04030201.
uint32_t get32(const uint8_t* p) { return get16(p) | get16(p + 2) << 16; }

// The length clamped to 1 to 256: a song of length 0 still plays its first order, and no order
// index can pass the 256 jump flags of a PatternWalk.
int32_t order_count(const Song* song) {
    return song->song_length < 1 ? 1 : song->song_length > 256 ? 256 : song->song_length;
}

// Zero is an empty note column, and values past the last note, such as a key-off, start nothing.
bool plays_note(uint8_t note) { return note >= 1 && note <= XM_FILE_LAST_NOTE; }

// Where one pattern can lead, gathered as its rows are walked from the rows
// it can be entered at; each row is walked once.
struct PatternWalk {
    // Sized to the pattern's row count before the first walk; for a reached pattern it becomes the
    // result in SongReach::rows.
    std::vector<uint8_t> walked;   // per row
    bool falls = false;            // a walk runs past its last row (or enters past it)
    bool breaks = false;           // a reachable row breaks (Dxy) to the next order
    // Indexed by order. A jump parameter is one byte, so 256 flags cover all of them.
    std::vector<uint8_t> jumps = std::vector<uint8_t>(256, 0);  // orders reachable rows jump to
    // An index into EntryRows::list. That list only grows at its end, so entries below this index
    // are finished and need no second look.
    size_t entries_walked = 0;     // how many of the song's entry rows have been walked from
};

// The rows at which a pattern can be entered, kept for the whole song and not per pattern: a break
// or loop found in one pattern is tried as an entry to all reached ones. That may count too many
// rows as reached, which only keeps more than needed.
struct EntryRows {
    std::vector<int32_t> list = {0};
    std::vector<uint8_t> known = std::vector<uint8_t>(65536, 0);
    // Rows already known are dropped, so the list stays finite and the search in song_reach comes
    // to an end.
    void add(int32_t row) {
        if (row < 0 || row >= 65536 || known[static_cast<size_t>(row)]) return;
        known[static_cast<size_t>(row)] = 1;
        list.push_back(row);
    }
};

// Follows one pattern downwards from `entry` and records in `walk` how it can be left. `number`
// must be below the song's pattern slots and `entry` must not be negative. Breaks and loop starts
// go into `entries`, which may grow while the caller is stepping through it.
void walk_pattern(const Song* song, int32_t number, int32_t entry, PatternWalk* walk, EntryRows* entries) {
    const Pattern& pattern = song->patterns[number];
    const int32_t channels = song->channel_count;
    if (entry >= pattern.rows) {  // played as an empty row, then the next order
        walk->falls = true;
        return;
    }
    for (int32_t row = entry;; row++) {
        // What follows a row does not depend on where the walk came from, so everything below here
        // is already recorded.
        if (walk->walked[static_cast<size_t>(row)]) return;  // walked on from here before
        walk->walked[static_cast<size_t>(row)] = 1;
        bool leaves = false;
        // All channels are read even after one of them leaves the row, because a jump in one and a
        // break in another both count. A pattern without cells is walked as empty rows to its end.
        for (int32_t c = 0; pattern.cells && c < channels; c++) {
            const Cell& cell = pattern.cells[static_cast<int64_t>(row) * channels + c];
            const uint8_t x = cell.param >> 4, y = cell.param & 0x0F;
            if (cell.effect == XM_FILE_EFFECT_POSITION_JUMP) {
                // A jump to an order past the song's end leads to order 0: with a length of 20,
                // parameter 25 sets jumps[0].
                walk->jumps[cell.param >= song->song_length ? 0 : cell.param] = 1;
                leaves = true;
            } else if (cell.effect == XM_FILE_EFFECT_PATTERN_BREAK) {
                // The two hex digits are read as decimal tens and ones: 0x32 enters at row 32,
                // while 0x64 gives 64, which is past 63 and becomes row 0.
                const int32_t target = 10 * x + y;
                entries->add(target > 63 ? 0 : target);
                walk->breaks = true;
                leaves = true;
            } else if (cell.effect == XM_FILE_EFFECT_EXTENDED && x == XM_FILE_EXTENDED_PATTERN_LOOP && y == 0) {
                entries->add(row);  // a loop in any pattern may come back here
            }
        }
        // The row below is not reached from here, and `falls` stays as it was; a later entry row
        // may still reach what lies below.
        if (leaves) return;
        if (row + 1 >= pattern.rows) {
            walk->falls = true;
            return;
        }
    }
}

}  // namespace

// Finds what playback could touch, erring towards too much. Orders and entry rows are grown
// together until neither changes; the cells on reached rows then name instruments per channel, and
// the instruments' note maps name samples. Both sets only grow and are bounded, so the search
// ends.
void song_reach(const Song* song, SongReach* reach) {
    const int32_t orders = order_count(song);
    const int32_t slots = song->patterns ? song->pattern_slots : 0;
    // Only the number of channels looked at is clamped. Cells are still addressed with
    // song->channel_count as the row width, or every row after the first would be read from the
    // wrong place.
    const int32_t channels = song->channel_count < 1 ? 0 : song->channel_count > 32 ? 32 : song->channel_count;
    const int32_t instruments = song->instruments ? song->instrument_count : 0;
    reach->orders.assign(static_cast<size_t>(orders), 0);
    reach->patterns.assign(static_cast<size_t>(slots), 0);
    reach->rows.assign(static_cast<size_t>(slots), {});
    std::vector<PatternWalk> walks(static_cast<size_t>(slots));
    for (int32_t p = 0; p < slots; p++) {
        // A negative row count becomes an empty list, which walk_pattern never indexes since any
        // entry is then past the last row.
        const size_t rows = static_cast<size_t>(song->patterns[p].rows > 0 ? song->patterns[p].rows : 0);
        walks[static_cast<size_t>(p)].walked.assign(rows, 0);
    }

    EntryRows entries;
    // Playback starts at order 0, so the search does too; song_trim relies on the first order's
    // pattern being kept.
    reach->orders[0] = 1;
    // One pass is not enough. If order 0's pattern breaks to row 16, that row becomes an entry for
    // order 0's pattern as well, which may uncover a new jump; the check after the pass then asks
    // for another.
    for (bool changed = true; changed;) {
        changed = false;
        for (int32_t o = 0; o < orders; o++) {
            if (!reach->orders[static_cast<size_t>(o)]) continue;
            const int32_t number = song->order_table[o];
            // An order without a pattern plays as one empty row.
            bool falls = true, breaks = false;
            const uint8_t* jumps = nullptr;
            if (number < slots) {
                PatternWalk& walk = walks[static_cast<size_t>(number)];
                // The size is read again on each turn because walk_pattern may append entries. The
                // entry is passed by value, so the list may move in memory meanwhile.
                while (walk.entries_walked < entries.list.size())
                    walk_pattern(song, number, entries.list[walk.entries_walked++], &walk, &entries);
                falls = walk.falls;
                breaks = walk.breaks;
                jumps = walk.jumps.data();
            }
            // `target` must be below `orders`; the calls below make sure of that. Only a newly
            // reached order asks for another pass.
            auto reaches = [&](int32_t target) {
                if (!reach->orders[static_cast<size_t>(target)]) {
                    reach->orders[static_cast<size_t>(target)] = 1;
                    changed = true;
                }
            };
            // Past the last order, running off a pattern's end goes to the restart position, or to
            // 0 when that lies outside the song. A break goes to 0 instead: with 10 orders and
            // restart 4, order 9 falls to order 4 but breaks to order 0.
            if (falls) reaches(o + 1 < orders ? o + 1 : song->restart_position < orders ? song->restart_position : 0);
            if (breaks) reaches(o + 1 < orders ? o + 1 : 0);
            for (int32_t t = 0; jumps && t < orders; t++)
                if (jumps[t]) reaches(t);
        }
        // A walk may have found new entry rows for patterns walked before.
        for (int32_t o = 0; o < orders && !changed; o++) {
            const int32_t number = song->order_table[o];
            if (reach->orders[static_cast<size_t>(o)] && number < slots &&
                walks[static_cast<size_t>(number)].entries_walked < entries.list.size())
                changed = true;
        }
    }
    // Orders that name a number past the stored patterns play empty rows and mark nothing.
    for (int32_t o = 0; o < orders; o++)
        if (reach->orders[static_cast<size_t>(o)] && song->order_table[o] < slots)
            reach->patterns[song->order_table[o]] = 1;
    // Patterns not reached keep an empty row list, so `patterns` must be tested before `rows` is
    // indexed.
    for (int32_t p = 0; p < slots; p++)
        if (reach->patterns[static_cast<size_t>(p)]) reach->rows[static_cast<size_t>(p)] = walks[static_cast<size_t>(p)].walked;

    // What the reachable cells name, per channel.
    std::vector<std::array<uint8_t, 128>> in_channel(static_cast<size_t>(channels));
    for (auto& set : in_channel) set.fill(0);
    // Set for a channel with a sample offset on any reached row. It is matched below with the
    // instruments named in the same channel, wherever in the song they appear.
    std::vector<uint8_t> offsets(static_cast<size_t>(channels), 0);
    // Set when a cell may use an instrument that it does not itself bring in: a note without a
    // number, a note under a tone portamento, a sample offset or a set finetune. The first
    // instrument then counts as used in all channels.
    bool first_latched = false;
    for (int32_t p = 0; p < slots; p++) {
        const Pattern& pattern = song->patterns[p];
        if (!reach->patterns[static_cast<size_t>(p)] || !pattern.cells) continue;
        for (int32_t r = 0; r < pattern.rows; r++) {
            if (!reach->rows[static_cast<size_t>(p)][static_cast<size_t>(r)]) continue;
            for (int32_t c = 0; c < channels; c++) {
                const Cell& cell = pattern.cells[static_cast<int64_t>(r) * song->channel_count + c];
                // Instrument numbers in cells start at 1 and zero means none, so the flag for
                // instrument 1 is at index 0.
                if (cell.instrument) in_channel[static_cast<size_t>(c)][cell.instrument - 1] = 1;
                const bool tone_porta = cell.effect == XM_FILE_EFFECT_TONE_PORTA ||
                                        cell.effect == XM_FILE_EFFECT_TONE_PORTA_VOLUME_SLIDE;
                if (plays_note(cell.note) && (!cell.instrument || tone_porta)) first_latched = true;
                if (cell.effect == XM_FILE_EFFECT_SAMPLE_OFFSET) {
                    offsets[static_cast<size_t>(c)] = 1;
                    first_latched = true;
                }
                if (cell.effect == XM_FILE_EFFECT_EXTENDED && cell.param >> 4 == XM_FILE_EXTENDED_SET_FINETUNE)
                    first_latched = true;
            }
        }
    }
    // A song without instruments has no first one to keep.
    reach->first_instrument_latched = first_latched && instruments > 0;
    if (reach->first_instrument_latched)
        for (auto& set : in_channel) set[0] = 1;
    reach->instruments.assign(static_cast<size_t>(instruments), 0);
    reach->samples.assign(static_cast<size_t>(instruments), {});
    reach->tails.assign(static_cast<size_t>(instruments), {});
    for (int32_t c = 0; c < channels; c++)
        for (int32_t i = 0; i < instruments; i++)
            if (in_channel[static_cast<size_t>(c)][static_cast<size_t>(i)]) reach->instruments[static_cast<size_t>(i)] = 1;
    // A reached instrument plays all the samples its note map names, whichever notes the patterns
    // hold. Samples outside the map are never picked, and neither are map entries at or past the
    // sample count.
    for (int32_t i = 0; i < instruments; i++) {
        std::array<uint8_t, 16>& samples = reach->samples[static_cast<size_t>(i)];
        samples.fill(0);
        reach->tails[static_cast<size_t>(i)].fill(0);
        if (!reach->instruments[static_cast<size_t>(i)]) continue;
        const Instrument& instrument = song->instruments[i];
        for (uint8_t slot : instrument.sample_map)
            if (slot < instrument.sample_count) samples[slot] = 1;
        // Frames past a loop's end are heard only when a sample offset starts beyond it. The tails
        // are therefore kept for instruments that share a channel with an offset; sample_of cuts
        // the others.
        for (int32_t c = 0; c < channels; c++)
            if (offsets[static_cast<size_t>(c)] && in_channel[static_cast<size_t>(c)][static_cast<size_t>(i)])
                reach->tails[static_cast<size_t>(i)] = samples;
    }
}

namespace {

// ---- What the loaded song does not keep, read from the file --------------

// A sample as the file stores it, found by walking the file as the loader
// does; `known` is false where the walk and the loaded song disagree (a
// damaged file), and then nothing else here is used.
struct FileSample {
    // Stays false until the stored frames have been compared with the loaded ones, so a sample the
    // walk never got to is not used either.
    bool known = false;
    bool sixteen_bit = false;
    // The raw field from the file, with its zeros and blanks; shown() and song_map_json cut it for
    // display.
    std::string name;
    std::vector<int16_t> frames;  // as stored, before the loader's guard frame
};
// One entry for each loaded instrument. When the walk stops early, the later ones keep an empty
// name and no samples, so the sample list can be shorter than the loaded sample count.
struct FileInstrument {
    bool known = false;
    std::string name;
    std::vector<FileSample> samples;
};
// `instruments` is sized to the loaded song before the file is walked, so a loaded instrument's
// index is valid here even for a damaged file.
struct FileTexts {
    std::string title, tracker;
    std::vector<FileInstrument> instruments;
};

// Returns the full width, including zero bytes, or an empty string when the field does not fit.
// `at` is compared first so that size - at cannot wrap.
std::string text_at(const uint8_t* module, size_t size, size_t at, size_t width) {
    if (at > size || width > size - at) return std::string();
    return std::string(reinterpret_cast<const char*>(module + at), width);
}

// Frames decoded from stored differences, as the loader widens them.
std::vector<int16_t> decode_frames(const uint8_t* data, uint32_t bytes, bool sixteen_bit) {
    std::vector<int16_t> frames;
    // The sum wraps at 16 bits by design, as the stored differences do: 16-bit values 5 and 0xFFFE
    // decode to 5 and 3.
    uint16_t sum = 0;
    if (sixteen_bit) {
        // An odd last byte is dropped: 5 bytes give two frames.
        for (uint32_t k = 0; k + 1 < bytes; k += 2) {
            sum = static_cast<uint16_t>(sum + get16(data + k));
            frames.push_back(static_cast<int16_t>(sum));
        }
    } else {
        for (uint32_t k = 0; k < bytes; k++) {
            // An 8-bit difference moves the high byte alone: 0x40 then 0xF0 gives 0x4000, then
            // 0x3000.
            sum = static_cast<uint16_t>(sum + (data[k] << 8));
            frames.push_back(static_cast<int16_t>(sum));
        }
    }
    return frames;
}

// The guard frame the loader writes over a looping sample's frame at its
// loop's end; every other frame is as stored.
bool matches_loaded(const Sample& sample, const std::vector<int16_t>& frames) {
    // The stored data may be longer than what was loaded, but never shorter; this is also what
    // lets sample_of copy up to the loaded length from the stored frames.
    if (frames.size() < sample.length) return false;
    // A sample without a loop has no guard, and UINT32_MAX is an index the loop below cannot
    // reach. When the loop ends at the sample's end, the guard lies past the compared frames and
    // nothing is skipped.
    const uint32_t guard = sample.loop_mode == LOOP_NONE ? UINT32_MAX : sample.loop_start + sample.loop_length;
    for (uint32_t k = 0; k < sample.length; k++)
        if (k != guard && frames[k] != sample.data[k]) return false;
    return true;
}

// Walks the module's bytes with one position, `at`, through header, patterns and instruments. At
// the first thing that does not fit the file or the loaded song it returns and leaves the rest at
// its defaults; what was read before stays. The song must come from the same bytes.
void read_texts(const uint8_t* module, size_t size, const Song* song, FileTexts* texts) {
    texts->title = text_at(module, size, 17, 20);
    texts->tracker = text_at(module, size, 38, 20);
    const int32_t instruments = song->instruments ? song->instrument_count : 0;
    texts->instruments.assign(static_cast<size_t>(instruments), {});
    // The header fields below are read without checks of their own, so a file too short for them
    // stops here. The two texts above check their own range.
    if (size < 80 || size > 0x7FFFFFFF) return;
    // The stored header size counts from its own field: 276 at offset 60 puts the first pattern at
    // 336. The 64-bit position keeps a huge stored size from wrapping round.
    uint64_t at = XM_FILE_HEADER_SIZE_OFFSET + uint64_t{get32(module + XM_FILE_HEADER_SIZE_OFFSET)};
    const uint32_t patterns = get16(module + XM_FILE_PATTERN_COUNT_OFFSET);
    const int32_t channels = song->channel_count;
    // Patterns: a 9-byte header, then every cell decoded wherever it ends.
    for (uint32_t p = 0; p < patterns; p++) {
        if (at + XM_FILE_PATTERN_HEADER_SIZE > size) return;
        const uint32_t rows = get16(module + at + XM_FILE_PATTERN_ROWS_OFFSET);
        const uint32_t packed = get16(module + at + XM_FILE_PATTERN_DATA_SIZE_OFFSET);
        at += XM_FILE_PATTERN_HEADER_SIZE;
        // A pattern with no packed data is all empty, whatever its row count, and takes no bytes
        // after its header.
        if (!packed) continue;
        for (uint32_t r = 0; r < rows && at < size; r++)
            for (int32_t c = 0; c < channels; c++) {
                if (at >= size) break;
                const uint8_t b = module[at];
                // With the mask bit set, the low five bits tell which fields follow, so low bits
                // 00011 make a cell of 3 bytes. Without it, this byte is already the note of a
                // full 5-byte cell.
                at += b & XM_FILE_CELL_MASK ? 1 + __builtin_popcount(b & 0x1F) : 5;
                // Keeps the position inside the file, so that a cut last cell ends the pattern and
                // the checks that follow still work.
                if (at > size) at = size;
            }
    }
    for (int32_t i = 0; i < instruments; i++) {
        const Instrument& loaded = song->instruments[i];
        if (at + XM_FILE_INSTRUMENT_SAMPLE_COUNT_OFFSET + 2 > size) return;
        const uint64_t start = at;
        const uint32_t header_size = get32(module + start);
        const uint32_t count = get16(module + start + XM_FILE_INSTRUMENT_SAMPLE_COUNT_OFFSET);
        // A different sample count means the walk has lost its place. Going on would give names
        // and frames to the wrong instruments.
        if (count != static_cast<uint32_t>(loaded.sample_count)) return;
        FileInstrument& instrument = texts->instruments[static_cast<size_t>(i)];
        instrument.name = text_at(module, size, start + 4, 22);
        // The stored size decides where the sample headers begin, since instrument headers vary in
        // length. If it points past the file, the next range check stops the walk.
        at = start + header_size;
        if (count == 0) {
            instrument.known = true;
            continue;
        }
        if (at + uint64_t{XM_FILE_SAMPLE_HEADER_SIZE} * count > size) return;
        const uint64_t headers = at;
        // All of an instrument's sample headers come first and their data follows in the same
        // order, so `at` now moves over data while `headers` stays behind.
        at += uint64_t{XM_FILE_SAMPLE_HEADER_SIZE} * count;
        instrument.samples.resize(count);
        instrument.known = true;
        for (uint32_t k = 0; k < count; k++) {
            const uint8_t* header = module + headers + XM_FILE_SAMPLE_HEADER_SIZE * k;
            FileSample& sample = instrument.samples[k];
            sample.sixteen_bit = (header[14] & XM_FILE_SAMPLE_16_BIT) != 0;
            sample.name = text_at(module, size, headers + XM_FILE_SAMPLE_HEADER_SIZE * k + 18, 22);
            const uint32_t stored = get32(header);
            // Data cut off by the file's end is read as far as it goes: a stored length of 1000
            // with 600 bytes left reads 600. `at` is at most `size` here, so the subtraction
            // cannot wrap.
            const uint32_t bytes = static_cast<uint32_t>(std::min<uint64_t>(stored, size - at));
            sample.frames = decode_frames(module + at, bytes, sample.sixteen_bit);
            // The sample counts were found equal above, so k is a valid index into the loaded
            // samples too.
            sample.known = matches_loaded(*loaded.samples[k], sample.frames);
            if (!sample.known) instrument.known = false;
            at += bytes;
        }
    }
}

// ---- The trimmed module ------------------------------------------------

XmEnvelope envelope_of(const Envelope& envelope) {
    XmEnvelope out;
    // All twelve stored points, settled as loaded: a reload settles them to
    // the same values.
    for (int k = 0; k < XM_FILE_ENVELOPE_POINTS; k++) out.points.push_back({envelope.points[k].tick, envelope.points[k].value});
    // The list holds all stored points, used or not, so the number in use has to be given
    // separately.
    out.point_count_override = envelope.point_count;
    out.flags = envelope.flags;
    out.sustain_point = envelope.sustain_point;
    out.loop_start = envelope.loop_start;
    out.loop_end = envelope.loop_end;
    return out;
}

// Turns a loaded sample into one for the writer. `stored` may be null or not known, and the loaded
// frames then serve. *tail_frames is added to, not set, so one counter can run over many samples.
XmSample sample_of(const Sample& loaded, const FileSample* stored, bool keep_tail, bool keep_name,
                   uint64_t* tail_frames) {
    XmSample out;
    uint32_t length = loaded.length;
    // An empty sample with a loop mode is treated as unlooped, so no loop is written around
    // nothing.
    const bool loops = loaded.loop_mode != LOOP_NONE && length > 0;
    const uint32_t end = loaded.loop_start + loaded.loop_length;
    // Playback stays inside the loop once there. A sample of 1000 frames looping over 300 from
    // frame 200 ends at 500: 500 frames are kept and 500 are added to the count.
    if (loops && !keep_tail && end < length) {
        *tail_frames += length - end;
        length = end;
    }
    const bool known = stored && stored->known;
    // The stored frames where the walk found them: in the loaded ones the
    // guard has replaced the frame at the loop's end.
    const int16_t* frames = known ? stored->frames.data() : loaded.data;
    // The length is at most the loaded one, and matches_loaded has made sure that known stored
    // frames reach that far.
    if (length) out.frames.assign(frames, frames + length);
    // The loader widens 8-bit frames into the high byte: any sample whose low
    // bytes are all zero plays the same stored in 8 bits.
    bool low_bytes_zero = true;
    for (int16_t frame : out.frames) low_bytes_zero = low_bytes_zero && (frame & 0xFF) == 0;
    // A sample known to be stored in 16 bits stays so even if its low bytes are all zero; only
    // when the stored form is unknown do the frames alone decide.
    out.sixteen_bit = known ? stored->sixteen_bit || !low_bytes_zero : !low_bytes_zero;
    out.loop_type = !loops                             ? XM_FILE_SAMPLE_NO_LOOP
                    : loaded.loop_mode == LOOP_FORWARD ? XM_FILE_SAMPLE_FORWARD_LOOP
                                                       : XM_FILE_SAMPLE_PING_PONG_LOOP;
    out.loop_start = loops ? loaded.loop_start : 0;
    out.loop_length = loops ? loaded.loop_length : 0;
    out.volume = loaded.volume;
    out.finetune = loaded.finetune;
    out.panning = static_cast<uint8_t>(loaded.panning);
    out.relative_note = loaded.relative_note;
    if (known && keep_name) out.name = stored->name;
    return out;
}

}  // namespace

// The song as the player's loader loads it, what playback can reach of it,
// and the texts of its file; null (with the reason) when the loader refuses it.
static Song* load_with_reach(const uint8_t* module, size_t size, SongReach* reach, FileTexts* texts, std::string* error) {
    // The caller owns the song and must hand it to song_release. The texts are read last because
    // the walk is checked against the loaded instruments.
    Song* song = song_load_bytes(module, size, error);
    if (!song) return nullptr;
    song_reach(song, reach);
    read_texts(module, size, song, texts);
    return song;
}

// Builds a new module from the reachable parts and serialises it. When the loader refuses the
// input, `trimmed` and `summary` are left as they were and `error` tells why. The summary counts
// what was dropped, emptied or redirected.
bool song_trim(const uint8_t* module, size_t size, const TrimSettings& settings, std::vector<uint8_t>* trimmed,
               TrimSummary* summary, std::string* error) {
    SongReach reach;
    FileTexts texts;
    Song* song = load_with_reach(module, size, &reach, &texts, error);
    if (!song) return false;
    *summary = TrimSummary{};

    XmModule out;
    // keep_title matters only when names are stripped; it saves the title alone.
    out.name = settings.strip_names && !settings.keep_title ? std::string() : texts.title;
    out.tracker = settings.strip_names ? std::string() : texts.tracker;
    summary->names = settings.strip_names;
    out.channels = song->channel_count;
    out.flags = song->flags;
    out.speed = static_cast<uint16_t>(song->default_speed);
    out.bpm = static_cast<uint16_t>(song->default_bpm);
    out.restart_position = song->restart_position;
    const int32_t orders = order_count(song);
    const int32_t slots = song->patterns ? song->pattern_slots : 0;

    // Patterns: those a reachable order plays, in their order; an order that
    // playback never reaches names the first order's pattern instead.
    std::vector<int32_t> pattern_number(static_cast<size_t>(slots), -1);
    // Kept patterns are renumbered without gaps: if 0, 2 and 5 are reached, they become 0, 1 and
    // 2. The others stay at -1, which must not get into the order list.
    int32_t patterns_kept = 0;
    for (int32_t p = 0; p < slots; p++)
        if (reach.patterns[static_cast<size_t>(p)]) pattern_number[static_cast<size_t>(p)] = patterns_kept++;
    const uint8_t first = song->order_table[0];
    out.orders.clear();
    for (int32_t o = 0; o < orders; o++) {
        uint8_t number = song->order_table[o];
        // An unreached order is redirected even if its pattern is kept for another order. One that
        // already names the first pattern is not counted as changed.
        if (!reach.orders[static_cast<size_t>(o)] && number != first) {
            number = first;
            summary->orders_redirected++;
        }
        // The look-up cannot give -1: a reached order's pattern is kept, and so is the first
        // order's.
        out.orders.push_back(number < slots ? static_cast<uint8_t>(pattern_number[number]) : number);
    }
    // A pattern past the stored ones that an order names plays 64 empty
    // rows; it is written as such, so its number is always below the count.
    for (int32_t p = 0; p < slots; p++) summary->patterns += !reach.patterns[static_cast<size_t>(p)];

    // Instruments: those that can play; their new numbers.
    const int32_t instruments = song->instruments ? song->instrument_count : 0;
    // New numbers, starting at 1 as in cells. If only instruments 2 and 4 of 4 are used, they
    // become 1 and 2 with instrument_slots 2, or stay 2 and 4 with instrument_slots 4 when numbers
    // are kept.
    std::vector<int32_t> instrument_number(static_cast<size_t>(instruments), 0);
    int32_t instrument_slots = 0;  // instruments written
    for (int32_t i = 0; i < instruments; i++) {
        if (reach.instruments[static_cast<size_t>(i)]) {
            instrument_number[static_cast<size_t>(i)] = settings.keep_numbers ? i + 1 : ++instrument_slots;
            if (settings.keep_numbers) instrument_slots = i + 1;
        } else {
            summary->instruments++;
            summary->samples += static_cast<uint32_t>(song->instruments[i].sample_count);
        }
    }
    // A number past the instruments plays none; it stays past them.
    const int32_t none = instrument_slots + 1;

    for (int32_t p = 0; p < slots; p++) {
        if (!reach.patterns[static_cast<size_t>(p)]) continue;
        const Pattern& pattern = song->patterns[p];
        // The rows past the last one reached go: that row leaves the
        // pattern (else the next would be reached), and no jump, break or
        // loop enters it past there (else a row there would be reached).
        const std::vector<uint8_t>& reached_rows = reach.rows[static_cast<size_t>(p)];
        // At least one row stays. In a pattern of 64 rows last reached at row 31, 32 rows are
        // written and 32 are counted as cut.
        int32_t rows = pattern.rows;
        while (rows > 1 && !reached_rows[static_cast<size_t>(rows - 1)]) rows--;
        summary->rows_cut += static_cast<uint64_t>(pattern.rows - rows);
        XmPattern written = xm_pattern(rows, song->channel_count);
        for (int32_t r = 0; pattern.cells && r < rows; r++) {
            // An unreached row above the last reached one cannot be removed, since later rows
            // would change their numbers and breaks would land elsewhere. It is written empty
            // instead.
            const bool reached = reach.rows[static_cast<size_t>(p)][static_cast<size_t>(r)] != 0;
            const Cell* cells = pattern.cells + static_cast<int64_t>(r) * song->channel_count;
            bool any = false;
            for (int32_t c = 0; c < song->channel_count; c++) {
                const Cell& cell = cells[c];
                if (cell.note || cell.instrument || cell.volume || cell.effect || cell.param) any = true;
                if (!reached) continue;
                XmCell& to = written.cells[static_cast<size_t>(r) * static_cast<size_t>(song->channel_count) +
                                           static_cast<size_t>(c)];
                // The loaded song has its own value for a key-off, which is turned back into the
                // file's.
                to.note = cell.note == NOTE_KEY_OFF ? XM_FILE_NOTE_KEY_OFF : cell.note;
                // A reached cell's instrument within the count was marked as used, so it has a new
                // number. One past the count must not come to mean a real instrument after
                // renumbering, hence `none`; with kept numbers it is already past the end.
                to.instrument = !cell.instrument                   ? 0
                                : cell.instrument <= instruments ? static_cast<uint8_t>(instrument_number[cell.instrument - 1u])
                                : settings.keep_numbers          ? cell.instrument
                                                                 : static_cast<uint8_t>(none);
                to.volume = cell.volume;
                to.effect = cell.effect;
                to.param = cell.param;
            }
            // Only rows that held something are counted, as emptying a blank row changes nothing.
            if (!reached && any) summary->rows++;
        }
        out.patterns.push_back(written);
    }

    for (int32_t i = 0; i < instruments; i++) {
        const Instrument& loaded = song->instruments[i];
        const FileInstrument& stored = texts.instruments[static_cast<size_t>(i)];
        const bool keep_names = !settings.strip_names;
        if (!reach.instruments[static_cast<size_t>(i)]) {
            // Keeping numbers, a gap needs a placeholder or the instruments after it would move
            // down. If 1 and 4 of 6 play, 2 and 3 become placeholders while 5 and 6 are simply not
            // written.
            if (settings.keep_numbers && i + 1 < instrument_slots) {
                XmInstrument placeholder;
                placeholder.short_header = true;
                out.instruments.push_back(placeholder);
            }
            continue;
        }
        XmInstrument written;
        written.short_header = true;  // when it has no samples
        if (keep_names) written.name = stored.name;
        // Samples: those the note map names; their new slots.
        const std::array<uint8_t, 16>& plays = reach.samples[static_cast<size_t>(i)];
        // Entries for samples that do not play stay 0 but are not looked up: each slot the note
        // map names below the sample count is marked as playing.
        std::array<int32_t, 16> slot_of{};
        int32_t compact = 0, last_playing = -1;
        // This pass must finish before any sample is written, because the next one needs
        // last_playing to know whether a gap still has a playing sample after it. Of slots 0 to 3
        // with 1 and 2 playing, kept numbers write an empty 0, then 1 and 2, and no 3.
        for (int32_t s = 0; s < loaded.sample_count; s++) {
            if (plays[static_cast<size_t>(s)]) {
                slot_of[static_cast<size_t>(s)] = settings.keep_numbers ? s : compact++;
                last_playing = s;
            } else {
                summary->samples++;
            }
        }
        for (int32_t s = 0; s < loaded.sample_count; s++) {
            if (!plays[static_cast<size_t>(s)]) {
                // Keeping numbers, a sample that goes leaves an empty one
                // in its slot, unless no playing sample follows.
                if (settings.keep_numbers && s < last_playing) written.samples.push_back(XmSample{});
                continue;
            }
            // The file walk may have stopped before this instrument, leaving fewer stored samples
            // than loaded ones. Null then tells sample_of to use the loaded frames.
            const FileSample* file_sample =
                static_cast<size_t>(s) < stored.samples.size() ? &stored.samples[static_cast<size_t>(s)] : nullptr;
            written.samples.push_back(sample_of(*loaded.samples[s], file_sample,
                                                reach.tails[static_cast<size_t>(i)][static_cast<size_t>(s)] != 0,
                                                keep_names, &summary->tail_frames));
        }
        for (int n = 0; n < XM_FILE_NOTE_MAP_SIZE; n++) {
            const uint8_t slot = loaded.sample_map[n];
            // A slot past the old sample count stays as it is; the new count is never larger, so
            // it still names no sample.
            written.sample_map[static_cast<size_t>(n)] =
                slot < loaded.sample_count ? static_cast<uint8_t>(slot_of[slot]) : slot;
        }
        written.volume_envelope = envelope_of(loaded.volume);
        written.panning_envelope = envelope_of(loaded.panning);
        written.vibrato_type = loaded.vibrato_type;
        written.vibrato_sweep = loaded.vibrato_sweep;
        written.vibrato_depth = loaded.vibrato_depth;
        written.vibrato_rate = loaded.vibrato_rate;
        // The file's field gets half the loaded value: 1000 loaded is written as 500.
        written.fadeout = static_cast<uint16_t>(loaded.fadeout / 2);
        out.instruments.push_back(written);
    }
    // The module being written holds its own copies of frames and cells, so the song can go before
    // xm_write runs.
    song_release(song);
    *trimmed = xm_write(out);
    return true;
}

namespace {

// Both trims, one after the other (the loader serves one song at a time).
bool trims_made(const uint8_t* module, size_t size, const TrimSettings& settings, TrimChoice (&both)[2],
                std::string* error) {
    // Index 0 is the renumbered trim and index 1 the one that keeps numbers; packed_side_by_side
    // and smaller_trim depend on this order. The first refusal ends the loop.
    for (int k = 0; k < 2; k++) {
        both[k].settings = settings;
        both[k].settings.keep_numbers = k == 1;
        if (!song_trim(module, size, both[k].settings, &both[k].module, &both[k].summary, error)) return false;
    }
    return true;
}

// The sizes are compared first, so std::equal never reads past the module's end.
bool is_module(const std::vector<uint8_t>& trimmed, const uint8_t* module, size_t size) {
    return trimmed.size() == size && std::equal(trimmed.begin(), trimmed.end(), module);
}

// The songs a report or a trim needs, packed side by side, each only once:
// the module itself when `untrimmed` asks for it, and each trim (when
// `trimmed`), except that a trim which is the module takes the module's pack
// and a second numbering that came out as the first takes the first's.
// Packing is by far the slowest step of both.
bool packed_side_by_side(const uint8_t* module, size_t size, TrimChoice (&both)[2], bool trimmed,
                         PackedSong* untrimmed, bool search_models, std::string* error) {
    const bool same = trimmed && both[1].module == both[0].module;
    // True for a trim that needs a pack of its own; the others get a copy once the threads are
    // done.
    bool pack[2];
    for (int k = 0; k < 2; k++)
        pack[k] = trimmed && !(untrimmed && is_module(both[k].module, module, size)) && !(k == 1 && same);
    // A song that is not packed counts as a success. Each thread writes only its own flag, error
    // text and pack, so no lock is needed before the join.
    bool packed[3] = {true, true, true};
    std::string errors[3];
    std::thread threads[2];
    for (int k = 0; k < 2; k++)
        if (pack[k])
            threads[k] = std::thread([&, k] {
                packed[k] = song_pack(both[k].module.data(), both[k].module.size(), &both[k].packed, &errors[k]);
            });
    // The module itself is packed on the calling thread while the trims run beside it. It has the
    // model search at once, since its size is reported and not merely compared.
    if (untrimmed) packed[2] = song_pack(module, size, untrimmed, &errors[2], {}, search_models);
    // The threads use locals of this function by reference, so they are joined before any return.
    // A slot that was never started is not joinable.
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
    // A failure of the module itself is reported ahead of one in a trim.
    for (int k : {2, 0, 1})
        if (!packed[k]) {
            *error = errors[k];
            return false;
        }
    // Index 0 is filled first, because the second trim may copy a pack that the first has just
    // taken from the module. A trim that is neither packed nor the same as the other equals the
    // module, so `untrimmed` is not null here.
    for (int k = 0; k < 2; k++)
        if (trimmed && !pack[k]) both[k].packed = k == 1 && same ? both[0].packed : *untrimmed;
    // The trims are compared packed without the search of the models, which
    // takes seconds for a large song and seldom changes which is smaller;
    // the smaller one (as smaller_trim chooses) is then packed with it, which
    // only makes it smaller still.
    if (trimmed && search_models) {
        const int k = both[1].packed.resource.size() < both[0].packed.resource.size() ? 1 : 0;
        // If the chosen trim took the module's pack, that one was already made with the search and
        // need not be packed again.
        if (pack[k] && !song_pack(both[k].module.data(), both[k].module.size(), &both[k].packed, error, {}, true))
            return false;
        // Two equal trims share one pack, so the second gets the new one too and their sizes still
        // tie.
        if (same) both[1].packed = both[0].packed;
    }
    return true;
}

// The smaller packed song of the two; the renumbered one on a tie.
void smaller_trim(TrimChoice (&both)[2], TrimChoice* choice) {
    // The strict comparison is what settles a tie for index 0. The winner is moved out, so its
    // entry in `both` must not be read afterwards.
    const int k = both[1].packed.resource.size() < both[0].packed.resource.size() ? 1 : 0;
    *choice = std::move(both[k]);
}

}  // namespace

// Passes no untrimmed song, so a trim that comes out equal to the module is still packed by
// itself. `choice` is set only on success, and it carries the settings that won.
bool song_trim_smallest(const uint8_t* module, size_t size, const TrimSettings& settings, TrimChoice* choice,
                        std::string* error) {
    TrimChoice both[2];
    if (!trims_made(module, size, settings, both, error) ||
        !packed_side_by_side(module, size, both, true, nullptr, settings.search_models, error))
        return false;
    smaller_trim(both, choice);
    return true;
}

namespace {

// A name as a table shows it: up to its first zero byte, blanks at its end
// trimmed, any byte outside printable ASCII as '?'.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (!c) break;
        // Works whether char is signed or not: a byte above 127 is either negative, and so below
        // the blank, or above '~'.
        out += c >= ' ' && c <= '~' ? c : '?';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

const char* loop_name(uint8_t loop) {
    return loop == LOOP_FORWARD ? "forward loop" : loop == LOOP_PING_PONG ? "ping-pong loop" : "no loop";
}

// These words are the "kind" values in the JSON, so changing one changes what its readers see.
const char* kind_name(SongPartKind kind) {
    switch (kind) {
        case PART_HEADER: return "header";
        case PART_PATTERN: return "pattern";
        case PART_INSTRUMENT: return "instrument";
        case PART_SAMPLE: return "sample";
        case PART_NAMES: return "names";
        case PART_CODINGS: return "codings";
        case PART_UNREAD: return "unread";
        case PART_CONTAINER: return "container";
    }
    return "?";
}

// The table and the JSON both use this label. Names pass through shown() first, so the label is
// plain ASCII.
std::string part_label(const SongPart& part) {
    char text[160];
    const std::string name = shown(part.text);
    // The blank in front belongs to the quoted name, so a part without a name leaves no gap.
    const std::string quoted = name.empty() ? std::string() : " \"" + name + "\"";
    switch (part.kind) {
        case PART_HEADER: return "module header and order list";
        case PART_PATTERN: snprintf(text, sizeof text, "pattern %d", part.number); return text;
        case PART_INSTRUMENT:
            snprintf(text, sizeof text, "instrument %d%s (header, envelopes, sample headers)", part.number,
                     quoted.c_str());
            return text;
        case PART_SAMPLE:
            snprintf(text, sizeof text, "sample %d.%d%s: %u frames, %u-bit, %s", part.instrument, part.number,
                     quoted.c_str(), part.frames, part.bits, loop_name(part.loop));
            return text;
        case PART_NAMES: return "names and texts (title, tracker, instruments, samples)";
        case PART_CODINGS: return "the layout's sample codings";
        case PART_UNREAD: return "bytes past the last sample (never read)";
        case PART_CONTAINER: return "packed song's header, models and check";
    }
    return "?";
}

}  // namespace

// Packs the module and its trims, then charges each payload byte's cost to the part it belongs to
// and notes what a trim could save there. On success packed_song holds the module's own pack. The
// savings per part are estimates, while the trimmed totals come from a trim that was really
// packed.
bool song_map_make(const uint8_t* module, size_t size, bool search_models, PackedSong* packed_song, SongMap* map,
                   std::string* error) {
    // The song as an entry packs it, and what --trim would make of it, packed
    // side by side. A module the trim refuses still gets its map.
    TrimChoice trims[2];
    std::string trim_error;
    const bool trimmed = trims_made(module, size, TrimSettings{}, trims, &trim_error);
    if (!packed_side_by_side(module, size, trims, trimmed, packed_song, search_models, error)) return false;
    const PackedSong& packed = *packed_song;

    SongReach reach;
    FileTexts texts;
    Song* song = load_with_reach(module, size, &reach, &texts, error);
    if (!song) return false;
    const int32_t instruments = song->instruments ? song->instrument_count : 0;
    const int32_t slots = song->patterns ? song->pattern_slots : 0;

    std::vector<SongRegion> regions;
    std::vector<double> bits;
    const bool walked = song_pack_costs(packed, &regions, &bits);
    // Bytes without a known cost count as zero, so bits[k] is valid for the whole payload.
    bits.resize(packed.payload.size(), 0);
    // The names' bytes, wherever they are, make one part of their own.
    std::vector<uint8_t> is_name(packed.payload.size(), 0);
    // The range is clipped to the payload, so a header that claims too much marks nothing outside
    // it.
    auto mark = [&](uint64_t at, uint64_t length) {
        for (uint64_t k = at; k < at + length && k < is_name.size(); k++) is_name[k] = 1;
    };
    if (walked) {
        mark(17, 41);  // the title, the marker byte and the tracker's name
        for (size_t r = 0; r < regions.size(); r++) {
            if (regions[r].kind != REGION_INSTRUMENT) continue;
            // The sample regions right after an instrument belong to it, and their number tells
            // how many sample headers end the instrument's region.
            uint32_t count = 0;
            while (r + 1 + count < regions.size() && regions[r + 1 + count].kind == REGION_SAMPLE) count++;
            mark(regions[r].offset + 4, 22);
            // Counted back from the region's end, so the instrument header's own length does not
            // matter. A region of 343 bytes at 1000 with two 40-byte headers has them from 1263,
            // and their names at 1281 and 1321.
            const uint64_t headers = regions[r].offset + regions[r].length - uint64_t{XM_FILE_SAMPLE_HEADER_SIZE} * count;
            for (uint32_t k = 0; k < count; k++) mark(headers + XM_FILE_SAMPLE_HEADER_SIZE * k + 18, 22);
        }
    }

    map->parts.clear();
    map->plain_song_bytes = size;
    map->packed_song_bytes = packed.resource.size();
    // Gathers name bytes from all regions during the loop and is added once at the end.
    SongPart names{PART_NAMES, 0, 0, "", 0, 0, false, 0, "", 0, 0, 0};
    // A sample region is placed by what came before it: the last instrument region sets
    // `instrument` and restarts `slot`. The regions must therefore be taken in their given order,
    // and the sorting has to wait.
    int32_t instrument = -1, slot = 0;
    for (const SongRegion& region : regions) {
        SongPart part{PART_HEADER, 0, 0, "", 0, 0, true, 0, "", 0, 0, 0};
        double cost = 0;
        for (uint32_t k = region.offset; k < region.offset + region.length; k++) {
            // Each byte goes either to the names or to its own part, never to both, so the parts
            // can be added up. Costs are in bits and are shown in bytes.
            if (is_name[k]) {
                names.plain_bytes++;
                names.packed_bytes += bits[k] / 8;
            } else {
                part.plain_bytes++;
                cost += bits[k] / 8;
            }
        }
        part.packed_bytes = cost;
        char note[160] = "";
        switch (region.kind) {
            case REGION_HEADER: part.kind = PART_HEADER; break;
            // The entry's own banner lines, which travel after the song.
            case REGION_BANNER: part.kind = PART_NAMES; break;
            case REGION_PATTERN: {
                part.kind = PART_PATTERN;
                part.number = static_cast<int32_t>(region.index);
                const int32_t p = part.number;
                part.played = p < slots && reach.patterns[static_cast<size_t>(p)];
                if (!part.played) {
                    part.trim_saves = cost;
                    snprintf(note, sizeof note, "no order plays it");
                } else {
                    const std::vector<uint8_t>& rows = reach.rows[static_cast<size_t>(p)];
                    const size_t reached = static_cast<size_t>(std::count(rows.begin(), rows.end(), 1));
                    if (reached < rows.size()) {
                        // Shares the cost evenly over the rows: a pattern costing 400 bytes with
                        // 48 of 64 rows reached is said to save 100. Unreached rows in the middle
                        // count too, as the trim empties them.
                        part.trim_saves = cost * static_cast<double>(rows.size() - reached) / static_cast<double>(rows.size());
                        snprintf(note, sizeof note, "%zu of %zu rows never reached", rows.size() - reached, rows.size());
                    }
                }
                break;
            }
            case REGION_INSTRUMENT: {
                part.kind = PART_INSTRUMENT;
                instrument = static_cast<int32_t>(region.index);
                slot = 0;
                part.number = instrument + 1;
                if (instrument < instruments) part.text = texts.instruments[static_cast<size_t>(instrument)].name;
                // The range is tested first, since the module may hold an instrument region that
                // the loaded song has no entry for.
                part.played = instrument < instruments && reach.instruments[static_cast<size_t>(instrument)];
                if (!part.played) {
                    part.trim_saves = cost;
                    snprintf(note, sizeof note, "no reachable note plays it");
                }
                break;
            }
            case REGION_SAMPLE: {
                part.kind = PART_SAMPLE;
                part.instrument = instrument + 1;
                part.number = ++slot;
                part.bits = region.sixteen_bit ? 16 : 8;
                // From the stored bytes for now; a sample that plays gets the loaded length and
                // loop further down.
                part.frames = region.length / (region.sixteen_bit ? 2 : 1);
                part.loop = region.loop == 0 ? LOOP_NONE : region.loop == 1 ? LOOP_FORWARD : LOOP_PING_PONG;
                // Guards the look-ups below: without a loaded sample the part counts as not played
                // and has no name.
                const bool loaded = instrument >= 0 && instrument < instruments &&
                                    slot <= song->instruments[instrument].sample_count;
                part.played = loaded && reach.samples[static_cast<size_t>(instrument)][static_cast<size_t>(slot - 1)];
                if (loaded) {
                    const FileInstrument& stored = texts.instruments[static_cast<size_t>(instrument)];
                    if (static_cast<size_t>(slot) <= stored.samples.size())
                        part.text = stored.samples[static_cast<size_t>(slot - 1)].name;
                }
                if (!part.played) {
                    part.trim_saves = cost;
                    snprintf(note, sizeof note, "no reachable note plays it");
                } else {
                    const Sample& sample = *song->instruments[instrument].samples[slot - 1];
                    const uint32_t end = sample.loop_start + sample.loop_length;
                    part.frames = sample.length;
                    part.loop = sample.loop_mode;
                    if (sample.loop_mode != LOOP_NONE && end < sample.length &&
                        !reach.tails[static_cast<size_t>(instrument)][static_cast<size_t>(slot - 1)]) {
                        // `cost` is a double and comes first, so no integer division loses the
                        // fraction. A cost of 800 for 1000 frames with the loop ending at 750
                        // gives 200.
                        part.trim_saves = cost * (sample.length - end) / sample.length;
                        snprintf(note, sizeof note, "%u frames past the loop's end", sample.length - end);
                    }
                }
                break;
            }
            case REGION_CODINGS: part.kind = PART_CODINGS; break;
            case REGION_REST:
                part.kind = PART_UNREAD;
                part.played = false;
                part.trim_saves = cost;
                snprintf(note, sizeof note, "the loader never reads them");
                break;
        }
        part.note = walked ? note : "the module's structure cannot be walked: this is the whole song";
        map->parts.push_back(part);
    }
    if (names.plain_bytes) {
        names.note = "they go with --strip-names";
        map->parts.push_back(names);
    }
    // The coder's own bytes: the packed song's header, the models it names
    // and the check at the stream's end.
    SongPart container{PART_CONTAINER, 0, 0, "", 0, 0, true, 0, "", 0, 0, 0};
    // plain_bytes stays 0, because these bytes stand for nothing in the module.
    container.packed_bytes = static_cast<double>(packed_song_header_bytes + packed.masks.size() + 5);
    map->parts.push_back(container);
    song_release(song);
    // The largest parts come first, and parts of equal cost stay in the order they were added.
    std::stable_sort(map->parts.begin(), map->parts.end(),
                     [](const SongPart& a, const SongPart& b) { return a.packed_bytes > b.packed_bytes; });

    // Zero means that there is no trim; both printers then leave the trimmed sizes out.
    map->trimmed_packed_bytes = map->trimmed_plain_bytes = 0;
    if (trimmed) {
        TrimChoice trim;
        smaller_trim(trims, &trim);
        map->trimmed_packed_bytes = trim.packed.resource.size();
        map->trimmed_plain_bytes = trim.module.size();
    }
    error->clear();
    return true;
}

// One line for each part in the map's order, then the totals. Only the SongMap is read, so no song
// need be loaded.
std::string song_map_table(const SongMap& map) {
    std::string out;
    char line[400];
    snprintf(line, sizeof line, "%9s %8s  %s\n", "packed", "plain", "part (* never played)");
    out += line;
    double packed = 0, saves = 0;
    size_t plain = 0;
    for (const SongPart& part : map.parts) {
        // Savings are rounded to whole bytes. The names have no trim_saves of their own, so their
        // full packed cost is given as what stripping saves.
        std::string note = part.note;
        if (part.trim_saves > 0)
            note += (note.empty() ? "" : ": ") + std::string(part.kind == PART_NAMES ? "saves about " : "--trim saves about ") +
                    std::to_string(static_cast<long>(std::lround(part.trim_saves)));
        else if (part.kind == PART_NAMES)
            note += ": saves about " + std::to_string(static_cast<long>(std::lround(part.packed_bytes)));
        const std::string bracketed = note.empty() ? std::string() : "  [" + note + "]";
        snprintf(line, sizeof line, "%9.1f %8u %c%s%s\n", part.packed_bytes, part.plain_bytes,
                 part.played ? ' ' : '*', part_label(part).c_str(), bracketed.c_str());
        out += line;
        packed += part.packed_bytes;
        plain += part.plain_bytes;
        // Names are left out of this sum because the line it feeds speaks of --trim, which is not
        // what removes them.
        if (part.kind != PART_NAMES) saves += part.trim_saves;
    }
    snprintf(line, sizeof line, "%9.1f %8zu  total (the packed song is %zu bytes from %zu; the coder's last bytes make the rest)\n",
             packed, plain, map.packed_song_bytes, map.plain_song_bytes);
    out += line;
    if (map.trimmed_packed_bytes) {
        // Signed on purpose, since a trim can come out larger: 5000 packed against 5020 gives -20,
        // shown as 20 more.
        const long fewer = static_cast<long>(map.packed_song_bytes) - static_cast<long>(map.trimmed_packed_bytes);
        snprintf(line, sizeof line,
                 "never played: about %ld bytes packed; with --trim the song is %zu bytes packed from %zu (%ld %s)\n",
                 static_cast<long>(std::lround(saves)), map.trimmed_packed_bytes, map.trimmed_plain_bytes,
                 fewer < 0 ? -fewer : fewer, fewer < 0 ? "more: --trim keeps the song as it is" : "fewer");
        out += line;
    }
    return out;
}

namespace {

// Returns the text with its quotes. The result is pure ASCII, so bytes in names of any encoding
// cannot make the JSON invalid.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= ' ' && c <= '~') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);  // a byte outside ASCII as the Latin-1 character
            out += escaped;
        }
    }
    return out + "\"";
}

// Three fixed decimals, so 12.5 becomes 12.500 and no exponent appears.
std::string json_number(double value) {
    char text[40];
    snprintf(text, sizeof text, "%.3f", value);
    return text;
}

}  // namespace

// Writes the map as one JSON object with a line for each part. Sizes, played and trim_saves are
// there for all parts; the fields after them depend on the kind, so a reader must expect them to
// be absent.
std::string song_map_json(const SongMap& map) {
    std::string out = "{\"plain_song_bytes\": " + std::to_string(map.plain_song_bytes) +
                      ", \"packed_song_bytes\": " + std::to_string(map.packed_song_bytes);
    if (map.trimmed_packed_bytes)
        out += ", \"trimmed_plain_song_bytes\": " + std::to_string(map.trimmed_plain_bytes) +
               ", \"trimmed_packed_song_bytes\": " + std::to_string(map.trimmed_packed_bytes);
    out += ", \"parts\": [";
    for (size_t i = 0; i < map.parts.size(); i++) {
        const SongPart& part = map.parts[i];
        // The name is cut at its first zero byte but keeps blanks and odd bytes, unlike the label,
        // so a reader gets the name closer to the way it is stored.
        std::string text = part.text;
        const size_t zero = text.find('\0');
        if (zero != std::string::npos) text.resize(zero);
        out += i ? ",\n  " : "\n  ";
        out += "{\"kind\": \"" + std::string(kind_name(part.kind)) + "\", \"name\": " + json_string(part_label(part)) +
               ", \"plain_bytes\": " + std::to_string(part.plain_bytes) +
               ", \"packed_bytes\": " + json_number(part.packed_bytes) +
               ", \"played\": " + (part.played ? "true" : "false") +
               ", \"trim_saves\": " + json_number(part.trim_saves);
        if (part.kind == PART_PATTERN || part.kind == PART_INSTRUMENT || part.kind == PART_SAMPLE)
            out += ", \"number\": " + std::to_string(part.number);
        if (part.kind == PART_INSTRUMENT || part.kind == PART_SAMPLE) out += ", \"text\": " + json_string(text);
        if (part.kind == PART_SAMPLE)
            out += ", \"instrument\": " + std::to_string(part.instrument) + ", \"frames\": " +
                   std::to_string(part.frames) + ", \"bits\": " + std::to_string(part.bits) + ", \"loop\": \"" +
                   (part.loop == LOOP_FORWARD ? "forward" : part.loop == LOOP_PING_PONG ? "ping-pong" : "none") + "\"";
        if (!part.note.empty()) out += ", \"note\": " + json_string(part.note);
        out += "}";
    }
    return out + "\n]}\n";
}
