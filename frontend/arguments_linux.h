// Linux only: the player's command line. Without arguments the player plays
// the song built into it, exactly as the Windows player does; with a module
// file named, it plays that file instead, through the same file callbacks,
// loader and renderer, so a musician hears on Linux what the entry will play.
#pragma once

// Reads the command line after the file callbacks are registered. -1: go on
// and play (a named file then serves as the song); otherwise the program ends
// with that status (--help, --version, wrong arguments).
int player_arguments(int argc, char** argv);
// After "Error loading song": says on standard error why.
void player_explain_load_failure();
// After "Error starting playback": says on standard error why, when the
// audio device gave a reason.
void player_explain_play_failure();
