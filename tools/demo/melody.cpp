// The melody notation: note names with octaves, holds and releases, parsed
// step by step.
#include "melody.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// Exits the process, so the parser needs no error path after a call.
void melody_error(const char* what) {
    std::fprintf(stderr, "compose_demo: %s\n", what);
    std::exit(1);
}

namespace {

// Strips the leading slash and trailing tilde first, leaving letter, optional sharp and one octave
// digit.
Token parse_token(std::string s) {
    Token t;
    if (s == "--") return t;
    if (s == "==") {
        t.kind = Token::OFF;
        return t;
    }
    if (s[0] == '/') {
        t.slide = true;
        s = s.substr(1);
    }
    if (s.back() == '~') {
        t.vibrato = true;
        s.pop_back();
    }
    static const int32_t letters[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
    if (s.size() < 2 || s[0] < 'A' || s[0] > 'G') melody_error("bad note in a melody");
    // Semitones above C, so the octave starts at C, not A: G#5 is 7 + 1 + 12 * 5 = 68.
    int32_t n = letters[s[0] - 'A'];
    size_t i = 1;
    if (s[i] == '#') {
        n++;
        i++;
    }
    if (i + 1 != s.size() || s[i] < '0' || s[i] > '7') melody_error("bad octave in a melody");
    n += 12 * (s[i] - '0');
    t.kind = Token::NOTE;
    t.note = n;
    return t;
}

}  // namespace

std::vector<Token> parse_bar(const char* text) {
    std::vector<Token> tokens;
    std::string word;
    for (const char* p = text;; p++) {
        // The terminating zero also ends a word, so the last step is not lost; runs of spaces
        // yield no empty tokens.
        if (*p == ' ' || *p == 0) {
            if (!word.empty()) tokens.push_back(parse_token(word));
            word.clear();
            if (*p == 0) break;
        } else {
            word += *p;
        }
    }
    if (tokens.size() != 16) melody_error("a bar needs 16 steps");
    return tokens;
}
