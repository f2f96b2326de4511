// The tick sequencer: row ticks and in-between ticks, and the walk through
// the order table and the patterns.
#include "../mixer/mixer.h"
#include "replayer_internal.h"

// The order index to play. The loader keeps song_length and restart_position
// inside the song, but a position that lies outside it anyway is taken as
// order 0, so order_table is never indexed past its end.
static int32_t valid_order(const Song* song, int32_t order) {
    if (order < 0 || order >= song->song_length || order >= 256) return 0;
    return order;
}

int32_t song_pattern_rows(const Song* song, int32_t order) {
    if (order < 0 || order >= 256 || !song->patterns) return 0;
    int32_t number = song->order_table[order];
    if (number >= song->pattern_slots) return 0;
    return song->patterns[number].rows;
}

const Cell* song_row_cells(const Song* song) {
    int32_t order = song->order;
    if (order < 0 || order >= 256 || !song->patterns) return nullptr;
    int32_t number = song->order_table[order];
    if (number >= song->pattern_slots) return nullptr;
    const Pattern* pattern = &song->patterns[number];
    if (!pattern->cells || song->channel_count <= 0) return nullptr;
    if (song->row < 0 || song->row >= pattern->rows) return nullptr;
    return pattern->cells + static_cast<int64_t>(song->row) * song->channel_count;
}

void song_tick(Song* song) {
    const bool row_tick = song->tick == 0;
    if (row_tick) {
        // A jump decided on the previous row tick takes effect now, after
        // every tick of that row has played.
        if (song->next_order >= 0) song->order = song->next_order;
        if (song->next_row >= 0) song->row = song->next_row;
        song->order = valid_order(song, song->order);
        song->next_order = -1;
        song->next_row = -1;
    }

    // Each channel in column order, on the row tick and the ticks between.
    // An empty row (no cells, or a row past the pattern's end) touches no
    // channel; the voices play on.
    RowContext context = {song, false};
    if (const Cell* cells = song_row_cells(song)) {
        int32_t channels = song->channel_count < channel_table_size ? song->channel_count : channel_table_size;
        for (int32_t i = 0; i < channels; i++) {
            if (row_tick) row_channel(&context, &channel_table[i], &cells[i]);
            else tick_channel(song, &channel_table[i], &cells[i]);
        }
    }

    if (row_tick) {
        // Natural advance, skipped when a row effect (B, D, E6) chose the row.
        if (song->next_row == -1) {
            song->next_row = song->row + 1;
            if (song->next_row >= song_pattern_rows(song, song->order)) {
                song->next_order = song->order + 1;
                // The song never ends: after the last order it goes on at the
                // restart position.
                if (song->next_order >= song->song_length) song->next_order = song->restart_position;
                song->next_row = 0;
            }
        }
    }

    // The row ends by the speed and delay in force after its last tick; a
    // speed of 0 makes every tick a row tick.
    song->tick++;
    if (song->tick >= song->speed + song->pattern_delay_ticks) {
        song->tick = 0;
        song->pattern_delay_ticks = 0;
    }
}

void set_bpm(Song* song, int32_t bpm) {
    song->bpm = bpm;
    // A tempo of 0 or below has no meaning (only a damaged header gives one);
    // it plays at the format's default 125 BPM, so a tick always has frames.
    if (bpm <= 0) bpm = 125;
    // Double precision, left to right, with 0.4 and 0.001 as the float
    // constants they have always been: for 1..255 this equals
    // floor(mix_rate * 5 / (2 * bpm)), 882 frames at 125 BPM.
    const double tempo_scale = static_cast<double>(0.4f);
    const double per_millisecond = static_cast<double>(0.001f);
    double frames = 1000.0 / (bpm * tempo_scale) * mix_rate * per_millisecond;
    int32_t samples = static_cast<int32_t>(frames);
    // Absurd tempos (far beyond any header) still leave one frame per tick,
    // so the renderer can never spin without mixing.
    song->samples_per_tick = samples < 1 ? 1 : samples;
}
