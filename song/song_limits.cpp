// The limits a loaded song keeps, whatever file it came from, as one check:
// the executable form of the contract at the top of xm_loader.cpp. Playback
// indexes every table without checks of its own because these hold.
#include <cstdarg>
#include <cstdio>

#include "song.h"
#include "../format/xm_file.h"

namespace {

// Walks a loaded song from its header numbers through order table, patterns and instruments, and
// stops at the first limit that does not hold. The answer is the reason as text, or null when
// every limit holds; the song itself is only read. Reasons with numbers in them are formatted into
// this one shared buffer, so such a text lasts only until the next one is written. Frame counts
// add up across the instruments and are held against the file size last.
char broken_limit[160];

// The attribute lets the compiler check the arguments against the format text. A reason longer
// than 159 characters is cut, still terminated.
__attribute__((format(printf, 1, 2))) const char* broken(const char* format, ...) {
    va_list values;
    va_start(values, format);
    vsnprintf(broken_limit, sizeof broken_limit, format, values);
    va_end(values);
    return broken_limit;
}

// An envelope's point count, flags and points as the walk needs them.
const char* check_envelope(const Envelope& envelope) {
    const uint8_t count = envelope.point_count;
    if (count > XM_FILE_ENVELOPE_POINTS) return "more than 12 points";
    if (count < 2 && envelope.flags != 0) return "on with fewer than 2 points";
    // The stored point matters only while its flag is set, since settle_envelope clears the flag
    // but leaves the number. With 5 points, 0 to 4 pass.
    if ((envelope.flags & ENVELOPE_SUSTAIN) && envelope.sustain_point >= count)
        return "sustain point outside the envelope";
    if ((envelope.flags & ENVELOPE_LOOP) && (envelope.loop_start >= count || envelope.loop_end >= count))
        return "loop point outside the envelope";
    // All 12 slots are checked, also those past the point count, because settle_envelope settles
    // them all. Equal ticks pass: stored ticks 0, 10, 4 were loaded as 0, 10, 10.
    for (int32_t k = 0; k < XM_FILE_ENVELOPE_POINTS; k++) {
        if (envelope.points[k].value > 64) return "a value above 64";
        if (k > 0 && envelope.points[k].tick < envelope.points[k - 1].tick) return "ticks that fall";
    }
    return nullptr;
}

const char* check_instrument(const Instrument& instrument, int32_t number, uint64_t* sample_frames) {
    if (instrument.sample_count < 0 || instrument.sample_count > XM_FILE_MAX_SAMPLES)
        return broken("instrument %d has %d samples", number, instrument.sample_count);
    // check_envelope returns only literals, so the text passed here never lies in the buffer being
    // written.
    if (const char* envelope = check_envelope(instrument.volume))
        return broken("instrument %d: volume envelope: %s", number, envelope);
    if (const char* envelope = check_envelope(instrument.panning))
        return broken("instrument %d: panning envelope: %s", number, envelope);
    for (int32_t j = 0; j < XM_FILE_MAX_SAMPLES; j++) {
        const Sample* sample = instrument.samples[j];
        if (!sample) return broken("instrument %d: slot %d is null", number, j + 1);
        // Compared by address: unused slots must share the one static empty_sample, which
        // song_release must not free.
        if (j >= instrument.sample_count) {
            if (sample != &empty_sample) return broken("instrument %d: slot %d is not the empty sample", number, j + 1);
            continue;
        }
        if ((sample->data != nullptr) != (sample->length > 0))
            return broken("instrument %d sample %d: frames without data, or data without frames", number, j + 1);
        // A sample without a loop carries its whole length as loop length, so zero is right only
        // for an empty sample.
        if ((sample->loop_length > 0) != (sample->length > 0))
            return broken("instrument %d sample %d: loop length %u for %u frames", number, j + 1,
                          sample->loop_length, sample->length);
        // Added in 64 bits: in 32 bits, a start of 4294967295 plus a length of 2 would wrap to 1
        // and pass.
        if (static_cast<uint64_t>(sample->loop_start) + sample->loop_length > sample->length)
            return broken("instrument %d sample %d: the loop runs past the end", number, j + 1);
        if (sample->loop_mode != LOOP_NONE && sample->loop_mode != LOOP_FORWARD && sample->loop_mode != LOOP_PING_PONG)
            return broken("instrument %d sample %d: loop mode %u", number, j + 1, sample->loop_mode);
        // Samples stored with 8 bits are widened on loading, so 16 is expected for them too.
        if (sample->bits != 16) return broken("instrument %d sample %d: %u-bit frames", number, j + 1, sample->bits);
        *sample_frames += sample->length;
    }
    return nullptr;
}

}  // namespace

const char* song_check_limits(const Song* song, int64_t file_size) {
    if (song->channel_count < 1 || song->channel_count > 32)
        return broken("%d channels (1 to 32)", song->channel_count);
    if (song->song_length < 1 || song->song_length > XM_FILE_ORDER_TABLE_SIZE)
        return broken("song length %d (1 to 256)", song->song_length);
    if (song->restart_position < 0 || song->restart_position >= song->song_length)
        return broken("restart position %d outside the song", song->restart_position);
    if (!song->tick_handler) return "no tick handler";
    if (!song->patterns) return "no patterns";
    for (int32_t i = 0; i < song->song_length; i++)
        if (song->order_table[i] >= song->pattern_slots)
            return broken("order %d names pattern %d of %d", i, song->order_table[i], song->pattern_slots);

    int64_t cells = 0;
    for (int32_t p = 0; p < song->pattern_slots; p++) {
        const Pattern& pattern = song->patterns[p];
        if (pattern.rows < 0 || pattern.rows > 65535) return broken("pattern %d has %d rows", p, pattern.rows);
        // At most 65535 x 32 = 2097120 cells for one pattern; the 64-bit type leaves room for the
        // sum over all patterns.
        int64_t count = static_cast<int64_t>(pattern.rows) * song->channel_count;
        if ((pattern.cells != nullptr) != (count > 0))
            return broken("pattern %d: cells without rows, or rows without cells", p);
        cells += count;
    }
    if (cells > max_song_cells) return broken("%lld pattern cells", static_cast<long long>(cells));

    if (song->instrument_count < 0 || song->instrument_count > XM_FILE_LAST_INSTRUMENT)
        return broken("%d instruments", song->instrument_count);
    if ((song->instruments != nullptr) != (song->instrument_count > 0))
        return "instruments without a count, or a count without instruments";
    // Every frame needs at least one byte of the file, so what a load holds
    // stays a small multiple of what it read.
    uint64_t sample_frames = 0;
    for (int32_t i = 0; i < song->instrument_count; i++)
        if (const char* reason = check_instrument(song->instruments[i], i + 1, &sample_frames)) return reason;
    // The sign is tested first, as a negative size cast to unsigned would become a huge allowance.
    if (file_size < 0 || sample_frames > static_cast<uint64_t>(file_size))
        return broken("%llu sample frames from a file of %lld bytes", static_cast<unsigned long long>(sample_frames),
                      static_cast<long long>(file_size));
    return nullptr;
}
