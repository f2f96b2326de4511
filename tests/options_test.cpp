// The programs' command lines: the option parser read in-process.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/lib/options.h"

namespace {

enum { OUTPUT = 1, SECONDS, PLAIN, PLAYER, VERBOSE, SONG_LINE, SONG_LINE_FROM_TITLE, LIST, HELP };

const OptionSpec test_options[] = {
    {OUTPUT, 'o', "output", OPTION_NONEMPTY_VALUE, "PATH", "where to write", false},
    {SECONDS, 0, "seconds", OPTION_VALUE, "S", "how long", false},
    {PLAIN, 0, "plain", OPTION_NO_VALUE, nullptr, "as it is", false},
    {PLAYER, 0, "player", OPTION_NONEMPTY_VALUE, "PATH", "which player", false},
    {VERBOSE, 'v', "verbose", OPTION_NO_VALUE, nullptr, "say more", false},
    {SONG_LINE, 0, "song-line", OPTION_VALUE, "TEXT", "a line", false},
    {SONG_LINE_FROM_TITLE, 0, "song-line-from-title", OPTION_NO_VALUE, nullptr, "the line from the title", false},
    {LIST, 'l', nullptr, OPTION_VALUE, "LIST", "a short option alone", true},
    {HELP, 'h', "help", OPTION_NO_VALUE, nullptr, "show this help", false},
};
const char* const test_operands[] = {"IN", "OUT"};
const CommandLine test_line = {
    "tool", test_options, sizeof test_options / sizeof test_options[0], test_operands, 2, 1, nullptr, nullptr,
};

// What the parser made of a command line: the options in order ("output=x"),
// the operands after a bar, or the one message it gave.
std::string parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tool");
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    OptionParser parser;
    options_start(&parser, &test_line, static_cast<int>(arguments.size()), argv.data());
    FILE* messages = tmpfile();
    parser.messages = messages;
    std::string read;
    bool right = true;
    for (int id; (id = options_next(&parser)) != OPTIONS_END;) {
        if (id == OPTIONS_WRONG) {
            right = false;
            break;
        }
        read += parser.spelling;
        if (parser.value) read += "=" + std::string(parser.value);
        read += " ";
    }
    if (right && options_finish(&parser)) {
        read += "|";
        for (const char* operand : parser.operands) read += std::string(" ") + operand;
    } else {
        read.clear();
        rewind(messages);
        for (int c; (c = fgetc(messages)) != EOF;) read += static_cast<char>(c);
    }
    fclose(messages);
    return read;
}

TEST(Options, ReadsEveryFormOfAnOptionAndItsValue) {
    const struct {
        std::vector<std::string> arguments;
        std::string read;
    } cases[] = {
        // A value after '=', as the next argument, or the rest of a group.
        {{"-l1", "-o", "x", "a"}, "-l=1 -o=x | a"},
        {{"-l1", "-ox", "a"}, "-l=1 -o=x | a"},
        {{"-l1", "--output=x", "a"}, "-l=1 --output=x | a"},
        {{"-l1", "--output", "x", "a"}, "-l=1 --output=x | a"},
        {{"-l1", "--output=", "a"}, "tool: option '--output' needs a non-empty value (see tool --help)\n"},
        {{"-l1", "--seconds=", "a"}, "-l=1 --seconds= | a"},
        // A value is taken as it is, a leading '-' too.
        {{"-l", "-v", "a"}, "-l=-v | a"},
        {{"-l1", "--seconds", "--plain", "a"}, "-l=1 --seconds=--plain | a"},
        // Short options grouped, a value last.
        {{"-vvl", "2", "a"}, "-v -v -l=2 | a"},
        // Options and operands in any order; "--" ends the options; "-" is an operand.
        {{"a", "-v", "b", "-l1"}, "-v -l=1 | a b"},
        {{"-l1", "--", "-v", "-"}, "-l=1 | -v -"},
        // Abbreviations: a prefix of one name, or a whole name that others extend.
        {{"-l1", "--out", "x", "--pla", "a"},
         "tool: option '--pla' is ambiguous: --plain, --player (see tool --help)\n"},
        {{"-l1", "--plai", "--playe=p", "a"}, "-l=1 --plain --player=p | a"},
        {{"-l1", "--song-line", "x", "a"}, "-l=1 --song-line=x | a"},
        {{"-l1", "--song-line-f", "a"}, "-l=1 --song-line-from-title | a"},
        {{"-l1", "--s", "a"}, "tool: option '--s' is ambiguous: --seconds, --song-line, --song-line-from-title "
                               "(see tool --help)\n"},
        // Mistakes.
        {{"--bogus=1"}, "tool: unknown option '--bogus' (see tool --help)\n"},
        {{"--=1"}, "tool: unknown option '--=1' (see tool --help)\n"},
        {{"-vx"}, "tool: unknown option '-x' (see tool --help)\n"},
        {{"--plain=yes"}, "tool: option '--plain' takes no value (see tool --help)\n"},
        {{"a", "--seconds"}, "tool: option '--seconds' needs a value (see tool --help)\n"},
        {{"a", "-l"}, "tool: option '-l' needs a value (see tool --help)\n"},
        {{"-o", ""}, "tool: option '-o' needs a non-empty value (see tool --help)\n"},
        {{"-l1"}, "tool: missing operand IN (see tool --help)\n"},
        {{"a", "b", "c", "d", "-l1"}, "tool: unexpected operand 'c' (see tool --help)\n"},
        {{"a"}, "tool: missing option -l LIST (see tool --help)\n"},
        // The first mistake is the one told.
        {{"--bogus", "-x", "a", "b", "c"}, "tool: unknown option '--bogus' (see tool --help)\n"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& a : c.arguments) shown += " '" + a + "'";
        EXPECT_EQ(parse(c.arguments), c.read) << shown;
    }
}

TEST(Options, HelpListsTheOptionsAtOneColumn) {
    FILE* out = tmpfile();
    options_help(test_line, out);
    rewind(out);
    std::string text;
    for (int c; (c = fgetc(out)) != EOF;) text += static_cast<char>(c);
    fclose(out);
    EXPECT_EQ(text,
              "Usage: tool [options] -l LIST [--] IN [OUT]\n"
              "\n"
              "Options:\n"
              "  -o, --output=PATH       where to write\n"
              "      --seconds=S         how long\n"
              "      --plain             as it is\n"
              "      --player=PATH       which player\n"
              "  -v, --verbose           say more\n"
              "      --song-line=TEXT    a line\n"
              "      --song-line-from-title\n"
              "                          the line from the title\n"
              "  -l LIST                 a short option alone\n"
              "  -h, --help              show this help\n");
}

}  // namespace
