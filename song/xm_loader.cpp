// The XM loader: reads a module front to back through the file layer into the
// song records, widening samples to 16 bits with an interpolation guard frame.
//
// A module is outside input. Beyond the format's own checks (the magic text,
// format version 1.04 or later, at most 16 samples per instrument) the loader
// establishes what the replayer and mixer rely on, so that they need no checks
// of their own:
//   - 1..32 channels, else refused (the channel and voice tables hold 32);
//   - song length 1..256 (0 or less refused, more clamped to the order table);
//   - a restart position inside the song, else 0;
//   - at most 128 instruments (a cell cannot name more);
//   - at most 12 envelope points, values 0..64, ticks that never fall, and
//     sustain and loop points inside the envelope (else that feature is off);
//   - sample data no longer than the bytes the file still holds, all samples
//     together no more than the file's size, and a loop inside the sample (a
//     loop starting past the end is dropped, one running past it is shortened);
//   - no more than max_song_cells pattern cells, else refused.
// song_check_limits (song_limits.cpp) checks a loaded song against this list.
// Reads past the end of a truncated file deliver nothing; every destination is
// zeroed first, so what a truncated file leaves is zeros. Every refusal leaves
// its reason for song_load_error.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "../source/source.h"
#include "load_error.h"
#include "song.h"
#include "../format/xm_file.h"

namespace {

uint8_t read_u8(ModuleFile* file) {
    uint8_t b = 0;
    module_file_read(&b, 1, file);
    return b;
}

uint16_t read_u16(ModuleFile* file) {
    uint8_t b[2] = {0, 0};
    module_file_read(b, 2, file);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

uint32_t read_u32(ModuleFile* file) {
    uint8_t b[4] = {0, 0, 0, 0};
    module_file_read(b, 4, file);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

// Absolute seeks take their target in 32 bits, as the format's offsets wrap.
void seek_to(ModuleFile* file, uint32_t position) {
    module_file_seek(file, static_cast<int32_t>(position), 0);
}

int32_t bytes_left(ModuleFile* file, int32_t file_size) {
    int32_t position = module_file_tell(file);
    if (position < 0 || position >= file_size) return 0;
    return file_size - position;
}

// A call of its own inside the pattern loops (smaller 32-bit code).
__attribute__((noinline)) void read_cell(ModuleFile* file, Cell* cell) {
    uint8_t b = read_u8(file);
    if (b & XM_FILE_CELL_MASK) {
        // A mask byte: each set bit brings one field, in cell order.
        if (b & XM_FILE_CELL_NOTE) cell->note = read_u8(file);
        if (b & XM_FILE_CELL_INSTRUMENT) cell->instrument = read_u8(file);
        if (b & XM_FILE_CELL_VOLUME) cell->volume = read_u8(file);
        if (b & XM_FILE_CELL_EFFECT) cell->effect = read_u8(file);
        if (b & XM_FILE_CELL_PARAM) cell->param = read_u8(file);
    } else {
        cell->note = b;
        cell->instrument = read_u8(file);
        cell->volume = read_u8(file);
        cell->effect = read_u8(file);
        cell->param = read_u8(file);
    }
    if (cell->note == XM_FILE_NOTE_KEY_OFF) cell->note = NOTE_KEY_OFF;
    if (cell->instrument > XM_FILE_LAST_INSTRUMENT) cell->instrument = 0;
}

// Allocates the cells of pattern `number`, keeping the song's total within
// budget. Called from two loops, it stays one call: inlined into each, its
// 64-bit count costs the 32-bit code more than the calls do.
__attribute__((noinline)) bool allocate_cells(Pattern* pattern, int32_t number, int32_t rows, int32_t channels,
                                              int64_t* total_cells) {
    pattern->rows = rows;
    int64_t count = static_cast<int64_t>(rows) * channels;
    *total_cells += count;
    if (*total_cells > max_song_cells)
        return load_refused("pattern %d brings the patterns to %lld cells (at most %lld)", number,
                            static_cast<long long>(*total_cells), static_cast<long long>(max_song_cells));
    if (count == 0) return true;
    pattern->cells = static_cast<Cell*>(calloc(static_cast<size_t>(count), sizeof(Cell)));
    if (!pattern->cells) return load_refused("out of memory at pattern %d", number);
    return true;
}

// The points in one read: the record keeps the file's order and width
// (little-endian, checked with the header fields), and the instrument is
// zero-filled, so what a truncated file lacks stays 0 as reads of each value
// would leave it.
void read_envelope(ModuleFile* file, EnvelopePoint* points) {
    static_assert(sizeof(EnvelopePoint) == 4 && offsetof(EnvelopePoint, value) == 2,
                  "an envelope point is stored as the file stores it");
    module_file_read(points, XM_FILE_ENVELOPE_POINTS * sizeof(EnvelopePoint), file);
}

// An envelope's settings from the instrument header's settings bytes
// (`which`: 0 the volume envelope, 1 the panning one), kept walkable: values
// on the 0..64 scale (the walk multiplies them by 65536 in 32 bits), ticks
// that never fall (so the walk reaches every point), and sustain and loop
// points that exist. A call of its own for both envelopes (smaller 32-bit
// code).
__attribute__((noinline)) void settle_envelope(Envelope* envelope, const uint8_t* settings, int32_t which) {
    const uint8_t* points_of_note = settings + XM_FILE_ENVELOPE_SUSTAIN_POINT + 3 * which;
    envelope->sustain_point = points_of_note[0];
    envelope->loop_start = points_of_note[1];
    envelope->loop_end = points_of_note[2];
    uint8_t count = settings[XM_FILE_ENVELOPE_POINT_COUNT + which];
    uint8_t flags = settings[XM_FILE_ENVELOPE_TYPE + which];
    if (count > XM_FILE_ENVELOPE_POINTS) count = XM_FILE_ENVELOPE_POINTS;
    if (count < 2) flags = 0;
    EnvelopePoint* points = envelope->points;
    for (int k = 0; k < XM_FILE_ENVELOPE_POINTS; k++) {
        if (points[k].value > 64) points[k].value = 64;
        if (k > 0 && points[k].tick < points[k - 1].tick) points[k].tick = points[k - 1].tick;
    }
    if (envelope->sustain_point >= count) flags &= static_cast<uint8_t>(~ENVELOPE_SUSTAIN);
    if (envelope->loop_start >= count || envelope->loop_end >= count) flags &= static_cast<uint8_t>(~ENVELOPE_LOOP);
    envelope->point_count = count;
    envelope->flags = flags;
}

// A sample without a loop plays its whole length; a loop must lie inside the
// sample, because the guard frame is written at its end and the mixer reads
// up to it.
void sanitise_loop(Sample* sample) {
    if (sample->length == 0) {
        sample->loop_start = 0;
        sample->loop_length = 0;
        return;
    }
    if (sample->loop_mode == LOOP_NONE || sample->loop_start >= sample->length) {
        sample->loop_mode = LOOP_NONE;
        sample->loop_start = 0;
        sample->loop_length = sample->length;
        return;
    }
    if (sample->loop_length > sample->length - sample->loop_start)
        sample->loop_length = sample->length - sample->loop_start;
}

void read_sample_header(ModuleFile* file, Sample* sample, uint32_t* stored_bytes) {
    sample->length = read_u32(file);
    sample->loop_start = read_u32(file);
    sample->loop_length = read_u32(file);
    sample->volume = read_u8(file);
    sample->finetune = static_cast<int8_t>(read_u8(file));
    sample->loop_mode = LOOP_NONE;
    sample->bits = 8;
    uint8_t type = read_u8(file);
    if (type & XM_FILE_SAMPLE_FORWARD_LOOP) sample->loop_mode = LOOP_FORWARD;
    if (type & XM_FILE_SAMPLE_PING_PONG_LOOP) sample->loop_mode = LOOP_PING_PONG;
    if (type & XM_FILE_SAMPLE_16_BIT) sample->bits = 16;
    *stored_bytes = sample->length;
    if (sample->loop_mode == LOOP_NONE) {
        sample->loop_start = 0;
        sample->loop_length = sample->length;
    }
    if (sample->bits == 16) {
        sample->length /= 2;
        sample->loop_start /= 2;
        sample->loop_length /= 2;
    }
    if (sample->loop_length == 0) {
        sample->loop_start = 0;
        sample->loop_length = sample->length;
        sample->loop_mode = LOOP_NONE;
    }
    sample->panning = read_u8(file);
    sample->relative_note = static_cast<int8_t>(read_u8(file));
    module_file_seek(file, 23, 1);  // reserved byte and name
}

bool read_sample_data(ModuleFile* file, int32_t file_size, uint32_t* sample_budget, Sample* sample,
                      uint32_t stored_bytes, int32_t instrument_number, int32_t sample_number) {
    uint32_t frame_bytes = sample->bits / 8;
    // A 16-bit sample of odd stored length still holds all its bytes in the
    // file: read them all, so the next sample starts where it really does, and
    // drop the odd last byte.
    uint32_t bytes = sample->bits == 16 ? stored_bytes : sample->length;
    // A declared length beyond what the file holds is cut to what is there, so
    // no header can make the load allocate more than the file could fill. The
    // samples of a song together are held to the file's size as well: an
    // instrument header size that seeks backwards can make every instrument
    // read the same bytes again, but samples of a real file never overlap.
    // Bytes over that budget are skipped rather than kept, so the stream still
    // moves on as the header says.
    uint32_t in_file = static_cast<uint32_t>(bytes_left(file, file_size));
    if (bytes > in_file) bytes = in_file;
    uint32_t skipped = 0;
    if (bytes > *sample_budget) {
        skipped = bytes - *sample_budget;
        bytes = *sample_budget;
    }
    if (bytes / frame_bytes < sample->length) sample->length = bytes / frame_bytes;
    *sample_budget -= bytes;
    sanitise_loop(sample);
    sample->bits = 16;
    if (sample->length == 0) {
        module_file_seek(file, static_cast<int32_t>(bytes + skipped), 1);
        return true;
    }

    // One zero frame before the first (a ping-pong reflection at frame 0 can
    // interpolate from data[-1]), the frames, then 8 zero frames.
    int16_t* buffer = static_cast<int16_t*>(calloc(sample->length + 9, sizeof(int16_t)));
    if (!buffer) return load_refused("out of memory at sample %d of instrument %d", sample_number, instrument_number);
    int16_t* data = buffer + 1;
    sample->data = data;
    uint8_t* raw = reinterpret_cast<uint8_t*>(data);
    if (frame_bytes == 2) {
        module_file_read(raw, static_cast<int32_t>(bytes), file);
        // Little-endian frames, converted in place: each frame's two bytes are
        // read before they are overwritten.
        for (uint32_t k = 0; k < sample->length; k++)
            data[k] = static_cast<int16_t>(raw[2 * k] | raw[2 * k + 1] << 8);
        data[sample->length] = 0;  // the dropped odd byte, if any
    } else {
        // Zero-filled by calloc, which the loader calls anyway (smaller code
        // in the Windows player than an allocation and a fill).
        uint8_t* stored = static_cast<uint8_t*>(calloc(bytes, 1));
        if (!stored)
            return load_refused("out of memory at sample %d of instrument %d", sample_number, instrument_number);
        module_file_read(stored, static_cast<int32_t>(bytes), file);
        for (uint32_t k = 0; k < sample->length; k++) data[k] = static_cast<int16_t>(stored[k] << 8);
        free(stored);
    }
    module_file_seek(file, static_cast<int32_t>(skipped), 1);

    // Frames are stored as differences; after widening, 8-bit differences wrap
    // in the high byte exactly as they would in 8 bits.
    uint16_t sum = 0;
    for (uint32_t k = 0; k < sample->length; k++) {
        sum = static_cast<uint16_t>(sum + static_cast<uint16_t>(data[k]));
        data[k] = static_cast<int16_t>(sum);
    }

    // The guard frame joins the interpolation at the loop end to what plays next.
    uint32_t end = sample->loop_start + sample->loop_length;
    if (sample->loop_mode == LOOP_FORWARD) data[end] = data[sample->loop_start];
    if (sample->loop_mode == LOOP_PING_PONG) data[end] = data[end - 1];
    return true;
}

// Reads instrument `number` (counted from 1). A call of its own, so that its
// locals do not widen the stack frame of the whole load (smaller 32-bit code).
__attribute__((noinline)) bool read_instrument(ModuleFile* file, int32_t file_size, uint32_t* sample_budget,
                                               Instrument* instrument, int32_t number) {
    uint32_t start = static_cast<uint32_t>(module_file_tell(file));
    uint32_t header_size = read_u32(file);
    module_file_seek(file, 23, 1);  // name and type
    uint16_t count = read_u16(file);
    if (count > XM_FILE_MAX_SAMPLES)
        return load_refused("instrument %d has %u samples (at most %d)", number, count, XM_FILE_MAX_SAMPLES);
    instrument->sample_count = count;
    if (count == 0) {
        for (Sample*& slot : instrument->samples) slot = &empty_sample;
        seek_to(file, start + header_size);
        return true;
    }

    read_u32(file);  // sample header size: every sample header is XM_FILE_SAMPLE_HEADER_SIZE bytes
    module_file_read(instrument->sample_map, XM_FILE_NOTE_MAP_SIZE, file);
    read_envelope(file, instrument->volume.points);
    read_envelope(file, instrument->panning.points);
    // The settings from the point counts to the fadeout in one read (zeroed
    // first, so what a truncated file lacks stays 0, as reads of a byte
    // would leave it).
    uint8_t settings[XM_FILE_INSTRUMENT_SETTINGS_SIZE] = {};
    module_file_read(settings, XM_FILE_INSTRUMENT_SETTINGS_SIZE, file);
    settle_envelope(&instrument->volume, settings, 0);
    settle_envelope(&instrument->panning, settings, 1);
    // The vibrato's four bytes, which the record keeps in the file's order.
    static_assert(offsetof(Instrument, vibrato_rate) - offsetof(Instrument, vibrato_type) == 3,
                  "the instrument's vibrato fields follow the file's order");
    memcpy(&instrument->vibrato_type, settings + XM_FILE_VIBRATO_TYPE, 4);
    instrument->fadeout =
        static_cast<uint16_t>((settings[XM_FILE_FADEOUT] | settings[XM_FILE_FADEOUT + 1] << 8) * 2);
    seek_to(file, start + header_size);

    uint32_t stored_bytes[16] = {};
    for (int32_t j = 0; j < count; j++) {
        Sample* sample = static_cast<Sample*>(calloc(1, sizeof(Sample)));
        instrument->samples[j] = sample;
        if (!sample) return load_refused("out of memory at sample %d of instrument %d", j + 1, number);
        read_sample_header(file, sample, &stored_bytes[j]);
    }
    for (int32_t j = count; j < 16; j++) instrument->samples[j] = &empty_sample;
    for (int32_t j = 0; j < count; j++)
        if (!read_sample_data(file, file_size, sample_budget, instrument->samples[j], stored_bytes[j], number,
                              j + 1))
            return false;
    return true;
}

// The file's first bytes: the magic text, else the file is refused.
bool check_magic(ModuleFile* file) {
    module_file_seek(file, 0, 0);
    char text[XM_FILE_MAGIC_LENGTH] = {};
    if (module_file_read(text, XM_FILE_MAGIC_LENGTH, file) < XM_FILE_MAGIC_LENGTH ||
        memcmp(text, XM_FILE_MAGIC, XM_FILE_MAGIC_LENGTH) != 0)
        return load_refused("not an XM module (it does not begin with \"Extended Module: \")");
    return true;
}

uint16_t read_version(ModuleFile* file) {
    module_file_seek(file, XM_FILE_VERSION_OFFSET, 0);
    return read_u16(file);
}

// The header's numbers go straight into the record, which keeps them in the
// file's order and width: the song length, restart position and channel
// count; after the pattern count, the instrument count, flags, speed and
// tempo with the order table right behind them. The record is zero-filled,
// so what a truncated file lacks stays 0. Gives the stored pattern count,
// which the record does not keep, and leaves the file at the first pattern.
uint16_t read_header_fields(Song* song, ModuleFile* file) {
    module_file_seek(file, XM_FILE_HEADER_SIZE_OFFSET, 0);
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file's byte order");
    static_assert(offsetof(Song, channel_count) - offsetof(Song, song_length) == 4 &&
                      offsetof(Song, order_table) - offsetof(Song, instrument_count) == 8,
                  "the song's header fields follow the file's order");
    uint32_t header_size = read_u32(file);
    module_file_read(&song->song_length, 6, file);
    uint16_t stored_patterns = read_u16(file);
    module_file_read(&song->instrument_count, 8 + XM_FILE_ORDER_TABLE_SIZE, file);
    seek_to(file, XM_FILE_HEADER_SIZE_OFFSET + header_size);
    return stored_patterns;
}

// Whether the header can be played, else refused: a layout before 1.04
// (read as 1.04 it would play as silence or noise), a channel count outside
// 1..32, no orders.
bool header_playable(const Song* song, uint16_t version, int32_t file_size) {
    const bool old_layout = version < XM_FILE_VERSION;
    const bool bad_channels = song->channel_count < 1 || song->channel_count > 32;
    const bool no_orders = song->song_length < 1;
    // A file that stops before the header's fields end (offset 80) reads
    // zeros there; a refusal then names the truncation, not the zeros.
    if (load_error_texts && (old_layout || bad_channels || no_orders) && file_size < 80)
        return load_refused("the file ends inside the module header (at byte %d)", file_size);
    if (old_layout)
        return load_refused("format version %u.%02x is not supported (1.04 needed)",
                            static_cast<unsigned>(version >> 8), static_cast<unsigned>(version & 0xFF));
    if (bad_channels) return load_refused("the header declares %d channels (1 to 32)", song->channel_count);
    if (no_orders) return load_refused("the song length is %d (at least 1)", song->song_length);
    return true;
}

// The rest of the header brought inside the limits playback relies on.
void clamp_header(Song* song) {
    if (song->song_length > 256) song->song_length = 256;
    if (song->restart_position < 0 || song->restart_position >= song->song_length) song->restart_position = 0;
    if (song->instrument_count < 0) song->instrument_count = 0;
    if (song->instrument_count > XM_FILE_LAST_INSTRUMENT) song->instrument_count = XM_FILE_LAST_INSTRUMENT;
}

// One pattern slot for every stored pattern and for every pattern the order
// table names, stored or not.
bool allocate_patterns(Song* song, uint16_t stored_patterns) {
    song->used_pattern_count = 0;
    for (int32_t i = 0; i < song->song_length; i++)
        if (song->order_table[i] >= song->used_pattern_count) song->used_pattern_count = song->order_table[i] + 1;
    song->pattern_slots = stored_patterns > song->used_pattern_count ? stored_patterns : song->used_pattern_count;
    song->patterns = static_cast<Pattern*>(calloc(static_cast<size_t>(song->pattern_slots), sizeof(Pattern)));
    if (!song->patterns) return load_refused("out of memory for %d patterns", song->pattern_slots);
    return true;
}

bool read_patterns(Song* song, ModuleFile* file, int32_t file_size, uint16_t stored_patterns) {
    int64_t total_cells = 0;
    for (int32_t p = 0; p < stored_patterns; p++) {
        Pattern* pattern = &song->patterns[p];
        read_u32(file);  // header length: the header is taken to be 9 bytes
        read_u8(file);   // packing type
        uint16_t rows = read_u16(file);
        uint16_t packed_size = read_u16(file);
        if (!allocate_cells(pattern, p, rows, song->channel_count, &total_cells)) return false;
        // The packed size only says whether cells follow; decoding reads
        // exactly rows x channels cells wherever they end.
        // Once the file is exhausted every further cell would decode as empty,
        // which the zero-filled cells already are: a few header bytes that
        // declare 65535 rows cost no more than the bytes that are there.
        if (packed_size != 0)
            for (int32_t r = 0; r < rows && bytes_left(file, file_size) > 0; r++)
                for (int32_t k = 0; k < song->channel_count; k++)
                    read_cell(file, &pattern->cells[r * song->channel_count + k]);
    }
    // Patterns that the order table names and the file lacks play 64 empty rows.
    for (int32_t p = stored_patterns; p < song->used_pattern_count; p++)
        if (!allocate_cells(&song->patterns[p], p, 64, song->channel_count, &total_cells)) return false;
    return true;
}

bool read_instruments(Song* song, ModuleFile* file, int32_t file_size) {
    if (song->instrument_count == 0) return true;
    song->instruments =
        static_cast<Instrument*>(calloc(static_cast<size_t>(song->instrument_count), sizeof(Instrument)));
    if (!song->instruments) return load_refused("out of memory for %d instruments", song->instrument_count);
    uint32_t sample_budget = file_size > 0 ? static_cast<uint32_t>(file_size) : 0;
    for (int32_t i = 0; i < song->instrument_count; i++)
        if (!read_instrument(file, file_size, &sample_budget, &song->instruments[i], i + 1)) return false;
    return true;
}

}  // namespace

bool song_parse_xm(Song* song, ModuleFile* file) {
    module_file_seek(file, 0, 2);
    int32_t file_size = module_file_tell(file);
    if (!check_magic(file)) return false;
    uint16_t version = read_version(file);

    song->tick_handler = song_tick;
    song->default_global_volume = 64;

    uint16_t stored_patterns = read_header_fields(song, file);
    if (!header_playable(song, version, file_size)) return false;
    clamp_header(song);
    return allocate_patterns(song, stored_patterns) && read_patterns(song, file, file_size, stored_patterns) &&
           read_instruments(song, file, file_size);
}

Song* song_load(const char* name) {
    load_error_clear();
    Song* song = static_cast<Song*>(calloc(1, sizeof(Song)));
    if (!song) {
        load_refused("out of memory");
        return nullptr;
    }
    ModuleFile* file = module_file_open(name);
    if (!file) {
        load_refused("cannot be opened");
        free(song);
        return nullptr;
    }
    bool loaded = song_parse_xm(song, file);
    module_file_close(file);
    if (loaded) return song;
    song_release(song);
    return nullptr;
}
