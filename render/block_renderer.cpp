// The block renderer: the one place where musical time (ticks) and audio time
// (frames) meet. It cuts a block into runs at tick boundaries, calls the tick
// handler at the start of every tick, lets the voice mixer write each run over
// the float buffer, and converts the block to 16-bit samples. It sits above
// the replayer, whose tick it runs, and the mixer, whose voices it mixes.

#include "render.h"

void mix_block(Song* song, float* mix, int16_t* pcm, int32_t frame_count) {
    // The partial tick lives in samples_to_tick from one block to the next;
    // 0 means the next frame starts a tick.
    int32_t counter = song->samples_to_tick;
    int32_t done = 0;
    while (done < frame_count) {
        if (counter <= 0) {
            // The tick's length is read after the handler ran, so a tempo it
            // sets already governs the tick that is just beginning.
            if (song->tick_handler) song->tick_handler(song);
            counter = song->samples_per_tick;
            // A tick always has a frame, so the loop always advances.
            if (counter < 1) counter = 1;
        }
        int32_t run = frame_count - done;
        if (counter < run) run = counter;
        // Each run written over the buffer, which needs no clearing first.
        mix_voices_over(mix + 2 * done, run);
        done += run;
        counter -= run;
    }

    // Whatever the tick handler wrote there is overwritten: the counter is
    // the only carrier of the partial tick.
    song->samples_to_tick = counter;
    clip_to_pcm16(pcm, mix, frame_count);
}
