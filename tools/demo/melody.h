// The melody notation: a bar is 16 steps of 16th notes written as text.
#pragma once

#include <cstdint>
#include <vector>

// One melody step: "A4" or "C#5" (0-based note) with a trailing "~" for
// vibrato while held and a leading "/" for a glide into it; "--" holds,
// "==" releases.
struct Token {
    enum Kind { NOTE, HOLD, OFF } kind = HOLD;
    int32_t note = 0;
    bool vibrato = false;
    bool slide = false;
};

// The 16 steps of one bar, separated by blanks. A mistake in the notation
// ends the program with a message: the melodies are the program's own.
std::vector<Token> parse_bar(const char* text);
// Ends the program for a melody that cannot be written as asked.
[[noreturn]] void melody_error(const char* what);
