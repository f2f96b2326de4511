// The console player: loads the song built into the program, plays it, and
// keeps one status line up to date with the position of the music being heard
// until Esc is pressed.

// stdio.h comes first: on Windows, once a C++ library header has been seen,
// printf becomes mingw's own C99 printf, several kilobytes larger than the one
// in msvcrt.dll.
#include <stdio.h>

#include "../output/output.h"
#include "../packing/packing.h"
#include "../platform/platform.h"
#include "../song/song.h"
#include "../source/source.h"
#include "banner.h"
#if !defined(_WIN32)
#include "arguments_linux.h"
#endif

static const uint8_t escape_key = 27;
// The status line, rewritten in place: it ends in a carriage return, not a
// line feed. A literal rather than an array: the Windows player packs a few
// bytes smaller.
#define STATUS_FORMAT "ord %2d row %2d seconds %5.02f %s      \r"

#if defined(_WIN32)
int main() {
#else
int main(int argc, char** argv) {
#endif
    console_setup();
    file_set_callbacks(resource_open, resource_close, resource_read, resource_seek, resource_tell);
#if !defined(_WIN32)
    // A module file named on the command line takes the built-in song's place;
    // --help, --version and wrong arguments end the program here.
    const int finished = player_arguments(argc, argv);
    if (finished >= 0) return finished;
#endif
    Song* song = song_load("XMFILE");
    if (!song) {
        printf("Error loading song\n");
#if !defined(_WIN32)
        player_explain_load_failure();
#endif
        return 1;
    }
    // Without a device there is nothing to show: a status line frozen at 0
    // would only hide the failure.
    if (!song_play(song)) {
        printf("Error starting playback\n");
#if !defined(_WIN32)
        player_explain_play_failure();
#endif
        song_free(song);
        return 2;
    }

    // The texts are the program's own; none of them comes from the module.
    // An entry's packed song may carry the three lines after the rule in
    // place of the default ones, shown only when they keep the banner's
    // rules; a plain song or a module file carries none.
    const char* lines = default_banner_lines;
    int32_t lines_size = sizeof default_banner_lines - 1;
    if (banner_lines_showable(reinterpret_cast<const uint8_t*>(packed_song_banner.text),
                              static_cast<uint32_t>(packed_song_banner.size))) {
        lines = packed_song_banner.text;
        lines_size = packed_song_banner.size;
    }
    // One call for the banner (smaller code in the Windows player).
    printf("Press any key to quit\n"
           "=========================================================================\n"
           "%.*s",
           static_cast<int>(lines_size), lines);

    // Only Esc ends the loop; any other key just replaces the last one read.
    // The test comes after the status write, so one line is always written.
    // The loop does not pause: on a terminal or a console the line is
    // rewritten as fast as it takes it. A file or a pipe keeps every write,
    // so there the line is written only when what it shows has changed (once
    // a block, about fifty times a second); the first pass always writes.
    // Every block adds its 20 ms to the time, so a new time is a new block
    // and a new line; the same time is the same line.
    const bool rewrite_always = console_is_terminal();
    uint32_t shown_time = ~0u;
    uint8_t key = 0;
    for (;;) {
        if (console_key_waiting()) {
            int32_t code = console_read_key();
            if (code >= 0) key = static_cast<uint8_t>(code);
        }
        int32_t order = song_get_order(song);
        int32_t row = song_get_row(song);
        uint32_t time_ms = song_get_time(song);
        if (rewrite_always || time_ms != shown_time) {
            shown_time = time_ms;
            // 0.001 as a float, applied in double precision.
            double seconds = static_cast<double>(time_ms) * static_cast<double>(0.001f);
            const char* tick = row % 8 == 0 ? "TICK" : "    ";
#if defined(_WIN32)
            printf(STATUS_FORMAT, order, row, seconds, tick);
#else
            // On a terminal narrower than the line only what fits is written.
            char line[80];
            int length = snprintf(line, sizeof line, STATUS_FORMAT, order, row, seconds, tick);
            if (length > 0 && length < static_cast<int>(sizeof line)) console_write_status(line, length);
#endif
        }
        if (key == escape_key) break;
    }

    song_free(song);
    return 0;
}
