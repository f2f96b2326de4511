// Fuzz target: one input is one module file. It is loaded through the file
// layer exactly as the player loads its embedded song, and whatever loads is
// rendered for two seconds (100 blocks) and released. A crash, an out-of-range
// read or write, undefined behaviour, a leak, a hang or a runaway allocation
// anywhere on that path is a finding; so is a loaded song that breaks one of
// the limits the loader promises the replayer and the mixer.
#include <cstddef>
#include <cstdint>

#include "render/render.h"
#include "song/song.h"
#include "source/source.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

void check_limits(const Song* song, size_t file_size) {
    require(song->channel_count >= 1 && song->channel_count <= 32);
    require(song->song_length >= 1 && song->song_length <= 256);
    require(song->restart_position >= 0 && song->restart_position < song->song_length);
    require(song->patterns != nullptr);
    for (int32_t i = 0; i < song->song_length; i++) require(song->order_table[i] < song->pattern_slots);
    int64_t cells = 0;
    for (int32_t p = 0; p < song->pattern_slots; p++) {
        const Pattern& pattern = song->patterns[p];
        int64_t count = static_cast<int64_t>(pattern.rows) * song->channel_count;
        require(pattern.rows >= 0 && (pattern.cells != nullptr) == (count > 0));
        cells += count;
    }
    require(cells <= max_song_cells);
    require(song->instrument_count >= 0 && song->instrument_count <= 128);
    uint64_t frames = 0;
    for (int32_t i = 0; i < song->instrument_count; i++) {
        const Instrument& instrument = song->instruments[i];
        require(instrument.sample_count >= 0 && instrument.sample_count <= 16);
        require(instrument.volume_point_count <= 12 && instrument.panning_point_count <= 12);
        for (int32_t j = 0; j < 16; j++) {
            const Sample* sample = instrument.samples[j];
            require(sample != nullptr);
            if (j >= instrument.sample_count) continue;
            require((sample->data != nullptr) == (sample->length > 0));
            require(static_cast<uint64_t>(sample->loop_start) + sample->loop_length <= sample->length);
            require((sample->loop_length > 0) == (sample->length > 0));
            frames += sample->length;
        }
    }
    // Every frame needs at least one byte of the file.
    require(frames <= file_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    file_use_memory_source(data, static_cast<int32_t>(size));
    Song* song = song_load("fuzz");
    if (!song) return 0;
    check_limits(song, size);
    if (render_start(song, RING_PLAYER)) {
        for (int32_t block = 0; block < 100; block++) render_block();
        render_release();
    }
    song_free(song);
    return 0;
}
