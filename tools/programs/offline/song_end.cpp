// Where a song ends. Playback never stops by itself: after the last order it
// goes on at the restart position, and a jump can send it back anywhere. A
// pass through the song ends where playback would go on at an (order, row)
// that it has already played in this pass. Rows that a pattern loop (E6y)
// repeats are not a return: the loop plays them again on purpose.
//
// One bit per (order, row) slot holds what the pass has played. The slots are
// laid out once from the song's own sizes: each order gets one slot per row of
// its pattern, and one more for every row past the pattern's end (a break
// into a shorter pattern lands there; such a row plays as an empty row and
// then moves on to the next order, whichever row it was). So the memory is at
// most 256 x 65536 bits, and never grows while the song plays.
#include <cstdlib>
#include <cstring>

#include "render/render.h"
#include "replayer/replayer.h"
#include "offline.h"

SongEnd song_end;

// Rows of the pattern that an order plays; 0 for an order without one.
static int32_t rows_of_order(const Song* song, int32_t order) {
    const int32_t number = song->order_table[order];
    if (!song->patterns || number >= song->pattern_slots) return 0;
    return song->patterns[number].rows;
}

static uint32_t slot_of(int32_t order, int32_t row) {
    const uint32_t first = song_end.first_slot[order];
    const uint32_t past_end = song_end.first_slot[order + 1] - 1;
    const uint32_t slot = first + static_cast<uint32_t>(row);
    return slot < past_end ? slot : past_end;
}

static bool slot_played(uint32_t slot) { return (song_end.played[slot / 64] >> (slot % 64)) & 1; }
static void mark_slot(uint32_t slot) { song_end.played[slot / 64] |= uint64_t(1) << (slot % 64); }
static void clear_slot(uint32_t slot) { song_end.played[slot / 64] &= ~(uint64_t(1) << (slot % 64)); }

bool song_end_start(const Song* song, uint32_t passes, uint64_t cap_frames) {
    song_end_release();
    song_end.order_count = song->song_length < 1 ? 1 : song->song_length > 256 ? 256 : song->song_length;
    uint32_t slots = 0;
    for (int32_t order = 0; order < song_end.order_count; order++) {
        song_end.first_slot[order] = slots;
        const int32_t rows = rows_of_order(song, order);
        slots += static_cast<uint32_t>(rows > 0 ? rows : 0) + 1;
    }
    song_end.first_slot[song_end.order_count] = slots;
    song_end.slot_words = (slots + 63) / 64;
    song_end.played = static_cast<uint64_t*>(calloc(song_end.slot_words, sizeof(uint64_t)));
    if (!song_end.played) return false;
    song_end.passes_wanted = passes < 1 ? 1 : passes;
    song_end.cap_frames = cap_frames;
    song_end.stop_frame = cap_frames;
    return true;
}

void song_end_release() {
    free(song_end.played);
    song_end = SongEnd{};
}

void song_end_block_starts(const Song* song, uint64_t first_frame) {
    // The renderer calls the tick handler once the frames still due for the
    // current tick have been mixed.
    song_end.next_tick_frame = first_frame + static_cast<uint64_t>(song->samples_to_tick);
}

void song_end_tick(Song* song) {
    const uint64_t frame = song_end.next_tick_frame;
    const bool row_tick = song->tick == 0;
    song_tick(song);
    // The renderer loads the next tick's length right after this call.
    song_end.next_tick_frame = frame + static_cast<uint64_t>(song->samples_per_tick < 1 ? 1 : song->samples_per_tick);
    if (!row_tick || song_end.ended || !song_end.played) return;
    // The sequencer keeps its order inside the song; the slots cover exactly that.
    if (song->order < 0 || song->order >= song_end.order_count || song->row < 0) return;

    const uint32_t slot = slot_of(song->order, song->row);
    if (slot_played(slot) && frame <= song_end.stop_frame) {
        // Back at a row this pass has played: the pass ends where that row
        // begins, and the next pass starts with it. (A return after the
        // cap has passed counts for nothing: the render stops at the cap.)
        song_end.passes_done++;
        if (song_end.passes_done >= song_end.passes_wanted) {
            song_end.ended = true;
            song_end.stop_frame = frame;
            return;
        }
        song_end.pass_start_frame = frame;
        song_end.stop_frame = frame + song_end.cap_frames;
        memset(song_end.played, 0, song_end.slot_words * sizeof(uint64_t));
    }
    mark_slot(slot);

    // A pattern loop sends the song back within its order without naming an
    // order: the rows it will repeat are not a return of the song.
    if (song->next_order == -1 && song->next_row >= 0 && song->next_row <= song->row) {
        const uint32_t last = slot;
        for (uint32_t s = slot_of(song->order, song->next_row); s <= last; s++) clear_slot(s);
    }
}

bool song_end_measure(Song* song, uint32_t passes, uint64_t cap_frames, uint64_t frame_limit,
                      void (*progress)(uint64_t frames), SongLength* length) {
    *length = SongLength{0, false, false, 1};
    // The same start as a render, so the ticks come exactly as they will there.
    if (!render_start(song, RING_ONE_BLOCK)) return false;
    if (!song_end_start(song, passes, cap_frames)) {
        render_release();
        return false;
    }
    song_end_block_starts(song, 0);
    // Where the rows go depends on the ticks alone (jumps, breaks, loops,
    // delays and tempo), never on what the mixer makes of the voices: the
    // ticks are run, the mixing is not.
    for (uint32_t ticks = 1; !song_end.ended && song_end.next_tick_frame <= song_end.stop_frame; ticks++) {
        // Every tick still to come lies at or after this frame, and so does
        // the render's end: past the limit, the answer is known.
        if (song_end.next_tick_frame > frame_limit) {
            length->beyond_limit = true;
            break;
        }
        song_end_tick(song);
        if (progress && ticks % 65536 == 0) progress(song_end.next_tick_frame);
    }
    length->frames = length->beyond_limit ? song_end.next_tick_frame : song_end.stop_frame;
    // A cap that falls between the last tick and the limit's frame.
    if (length->frames > frame_limit) length->beyond_limit = true;
    length->ended = song_end.ended;
    length->pass = song_end.passes_done + (song_end.ended ? 0 : 1);
    song_end_release();
    render_release();
    return true;
}

bool song_end_measure(Song* song, uint32_t passes, uint64_t cap_frames, uint64_t* frames, bool* ended) {
    SongLength length;
    const bool measured = song_end_measure(song, passes, cap_frames, UINT64_MAX, nullptr, &length);
    *frames = length.frames;
    *ended = length.ended;
    return measured;
}
