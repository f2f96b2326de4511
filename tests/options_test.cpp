// The programs' command lines: the option parser read in-process, then every
// program run with the same mistakes, which must get the same message in the
// same form and exit status 2, and every program's help, which must have one
// shape. The Linux player reads its own command line (it may not use the
// tools' code) and is held to the same messages and shape here.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/test_support.h"
#include "tests/tool_test_support.h"
#include "tools/lib/options.h"

namespace {

// Each id ties one row of test_options to what options_next returns. parse() compares the returned
// id with OPTIONS_END and OPTIONS_WRONG and with nothing else, so an id equal to either would cut
// the reading short.
enum { OUTPUT = 1, SECONDS, PLAIN, PLAYER, VERBOSE, SONG_LINE, SONG_LINE_FROM_TITLE, LIST, REPORT, HELP };

// The names collide on purpose: "--pla" fits both --plain and --player, "--s" fits three names,
// and --song-line is itself a prefix of --song-line-from-title. LIST has no long name and is the
// one required option (its last field is true). The row order is also the order of the names in an
// ambiguity message and of the lines in the help, so moving or adding a row changes the expected
// strings below.
const OptionSpec test_options[] = {
    {OUTPUT, 'o', "output", OPTION_NONEMPTY_VALUE, "PATH", "where to write", false},
    {SECONDS, 0, "seconds", OPTION_VALUE, "S", "how long", false},
    {PLAIN, 0, "plain", OPTION_NO_VALUE, nullptr, "as it is", false},
    {PLAYER, 0, "player", OPTION_NONEMPTY_VALUE, "PATH", "which player", false},
    {VERBOSE, 'v', "verbose", OPTION_NO_VALUE, nullptr, "say more", false},
    {SONG_LINE, 0, "song-line", OPTION_VALUE, "TEXT", "a line", false},
    {SONG_LINE_FROM_TITLE, 0, "song-line-from-title", OPTION_NO_VALUE, nullptr, "the line from the title", false},
    {LIST, 'l', nullptr, OPTION_VALUE, "LIST", "a short option alone", true},
    {REPORT, 0, "report", OPTION_INLINE_VALUE, "FORM", "a value only after '='", false},
    {HELP, 'h', "help", OPTION_NO_VALUE, nullptr, "show this help", false},
};
// The names appear in the messages and the usage line. With the counts 2 and 1 in test_line, IN is
// required and OUT may be left out, which the help shows as "IN [OUT]"; a third operand is a
// mistake.
const char* const test_operands[] = {"IN", "OUT"};
const CommandLine test_line = {
    "tool", test_options, sizeof test_options / sizeof test_options[0], test_operands, 2, 1, nullptr, nullptr,
};

// What the parser made of a command line: the options in order ("output=x"),
// the operands after a bar, or the one message it gave.
std::string parse(std::vector<std::string> arguments) {
    // argv[0] holds the program's name, as it would in main, so the arguments under test begin at
    // index 1.
    arguments.insert(arguments.begin(), "tool");
    std::vector<char*> argv;
    // The pointers lead into the strings themselves, so the vector must not grow or change from
    // here on until the parser is done. The closing null pointer goes into argv only and is not
    // part of the count given to options_start.
    for (std::string& a : arguments) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    OptionParser parser;
    options_start(&parser, &test_line, static_cast<int>(arguments.size()), argv.data());
    FILE* messages = tmpfile();
    // Set after options_start, so that its set-up cannot replace the stream, and before the first
    // options_next, which may already have a mistake to report.
    parser.messages = messages;
    std::string read;
    bool right = true;
    // The id is fetched in the condition, so the third clause stays empty. The loop leaves at the
    // first OPTIONS_WRONG without asking for more, so at most one mistake is written to the
    // stream.
    for (int id; (id = options_next(&parser)) != OPTIONS_END;) {
        if (id == OPTIONS_WRONG) {
            right = false;
            break;
        }
        // The spelling is the option's full name even when it was abbreviated: "--playe=p" is read
        // back as "--player=p", while "-ox" stays "-o=x".
        read += parser.spelling;
        // A null value means none was given, and an empty one is still a value: "--report" reads
        // back as "--report", but "--report=" as "--report=".
        if (parser.value) read += "=" + std::string(parser.value);
        read += " ";
    }
    // A missing operand or required option can be known only once all arguments are read, so
    // options_finish comes last. After a mistake the short circuit skips it, as it could add a
    // second message.
    if (right && options_finish(&parser)) {
        read += "|";
        for (const char* operand : parser.operands) read += std::string(" ") + operand;
    } else {
        // What was read before the mistake is dropped: for "-l1 --output= a" the result is the
        // message alone, without "-l=1". The stream stands at its end after the writing and must
        // be rewound before it can be read.
        read.clear();
        rewind(messages);
        for (int c; (c = fgetc(messages)) != EOF;) read += static_cast<char>(c);
    }
    fclose(messages);
    return read;
}

// Since -l and one operand are required, rows that are to be read without a mistake carry "-l1"
// and "a" beside the form they test. Rows that fail while the options are being read can do
// without them.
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
        // A value only after '=': without one, the next argument is not taken.
        {{"-l1", "--report", "a"}, "-l=1 --report | a"},
        {{"-l1", "--rep=json", "a"}, "-l=1 --report=json | a"},
        {{"-l1", "--report=", "a"}, "-l=1 --report= | a"},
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
    // EXPECT lets the remaining rows run after one fails. The quotes around each argument keep an
    // empty one visible in the failure text.
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& a : c.arguments) shown += " '" + a + "'";
        EXPECT_EQ(parse(c.arguments), c.read) << shown;
    }
}

// The descriptions start at column 26. "--song-line=TEXT" ends at 22 and is padded with four
// spaces, but "--song-line-from-title" ends at 28, past the column, so its description moves to a
// line of its own. The usage line names only the required option, and brackets mark what may be
// left out: the operand OUT and the value of --report.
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
        "      --report[=FORM]     a value only after '='\n"
              "  -h, --help              show this help\n");
}

// xmplayer is built in the frontend subdirectory, the other programs directly in the build
// directory.
std::string program_path(const std::string& name) {
    return std::string(XM_BINARY_DIR) + (name == "xmplayer" ? "/frontend/" : "/") + name;
}

// Only the help test walks this list. The mistakes table names its programs row by row, so a new
// program has to be added in both places.
const char* const programs[] = {"xmplayer", "xmrender", "xmpack", "exe_add_song", "exe_pack", "pack_song"};

// One mistake in every program that can make it: the same words after the
// program's name, "(see PROGRAM --help)" after them, status 2, nothing else.
TEST(Options, EveryProgramTellsTheSameMistakeTheSameWay) {
    // The other arguments in a row supply what the program would otherwise miss, so that the
    // message can only be about the mistake under test. Where several things are wrong, the row
    // fixes which one is told: exe_add_song without arguments lacks two operands and -o, and names
    // the first operand.
    const struct {
        const char* program;
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {"xmplayer", {"--bogus"}, "unknown option '--bogus'"},
        {"xmrender", {"--bogus", "a.xm"}, "unknown option '--bogus'"},
        {"xmpack", {"--bogus", "a.xm"}, "unknown option '--bogus'"},
        {"exe_add_song", {"--bogus", "a", "b", "-o", "c"}, "unknown option '--bogus'"},
        {"exe_pack", {"--bogus", "a", "-o", "b"}, "unknown option '--bogus'"},
        {"pack_song", {"--bogus", "a", "b"}, "unknown option '--bogus'"},

        {"xmplayer", {"-x"}, "unknown option '-x'"},
        {"xmrender", {"-x", "a.xm"}, "unknown option '-x'"},
        {"xmpack", {"-x", "a.xm"}, "unknown option '-x'"},
        {"exe_add_song", {"-x", "a", "b", "-o", "c"}, "unknown option '-x'"},
        {"exe_pack", {"-x", "a", "-o", "b"}, "unknown option '-x'"},
        {"pack_song", {"-x", "a", "b"}, "unknown option '-x'"},

        {"xmplayer", {"--help=yes"}, "option '--help' takes no value"},
        {"xmrender", {"--help=yes"}, "option '--help' takes no value"},
        {"xmpack", {"--help=yes"}, "option '--help' takes no value"},
        {"exe_add_song", {"--help=yes"}, "option '--help' takes no value"},
        {"exe_pack", {"--help=yes"}, "option '--help' takes no value"},
        {"pack_song", {"--help=yes"}, "option '--help' takes no value"},

        {"xmrender", {"a.xm", "-o"}, "option '-o' needs a value"},
        {"xmpack", {"a.xm", "--output"}, "option '--output' needs a value"},
        {"exe_add_song", {"a", "b", "-o"}, "option '-o' needs a value"},
        {"exe_pack", {"a", "-o"}, "option '-o' needs a value"},
        {"pack_song", {"a", "b", "--seconds"}, "option '--seconds' needs a value"},

        {"xmrender", {"-o", "", "a.xm"}, "option '-o' needs a non-empty value"},
        {"xmpack", {"-o", "", "a.xm"}, "option '-o' needs a non-empty value"},
        {"exe_add_song", {"a", "b", "-o", ""}, "option '-o' needs a non-empty value"},
        {"exe_pack", {"a", "-o", ""}, "option '-o' needs a non-empty value"},

        {"xmrender", {"--loops", "two", "a.xm"}, "option '--loops' needs a whole number from 1 to 1000, not 'two'"},
        {"pack_song", {"--seconds", "ten", "a", "b"}, "option '--seconds' needs a whole number from 0 to 3600, not 'ten'"},
        {"xmrender", {"--seconds", "ten", "a.xm"}, "option '--seconds' needs a number from 0 to 1000000, not 'ten'"},

        {"xmrender", {"--loops", "2", "--seconds", "1", "a.xm"}, "options '--loops' and '--seconds' exclude each other"},
        {"xmpack", {"--song-line", "x", "--song-line-from-title", "a.xm"},
         "options '--song-line' and '--song-line-from-title' exclude each other"},

        {"xmpack", {"--p", "a.xm"}, "option '--p' is ambiguous: --party-line, --plain, --player"},

        {"xmrender", {}, "missing operand FILE.xm"},
        {"xmpack", {}, "missing operand SONG.xm"},
        {"exe_add_song", {}, "missing operand PLAYER.exe"},
        {"exe_add_song", {"a", "-o", "c"}, "missing operand SONG"},
        {"exe_pack", {"-o", "b"}, "missing operand IMAGE.exe"},
        {"pack_song", {}, "missing operand INPUT.xm"},
        {"pack_song", {"a"}, "missing operand OUTPUT"},

        {"exe_add_song", {"a", "b"}, "missing option -o OUT.exe"},
        {"exe_pack", {"a"}, "missing option -o PLAYER.exe"},

        {"xmplayer", {"a.xm", "b.xm", "c.xm"}, "unexpected operand 'b.xm'"},
        {"xmrender", {"a.xm", "b.xm"}, "unexpected operand 'b.xm'"},
        {"xmpack", {"a.xm", "b.xm"}, "unexpected operand 'b.xm'"},
        {"exe_add_song", {"a", "b", "c", "-o", "d"}, "unexpected operand 'c'"},
        {"exe_pack", {"a", "b", "-o", "c"}, "unexpected operand 'b'"},
        {"pack_song", {"a", "b", "c"}, "unexpected operand 'c'"},
    };
    const std::string out = scratch_dir() + "/options_stdout.txt";
    for (const auto& c : cases) {
        std::vector<std::string> argv = {program_path(c.program)};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::string shown = c.program;
        for (const std::string& a : c.arguments) shown += " '" + a + "'";
        RunSettings settings;
        settings.out_path = out;
        const ProgramRun r = run_program(argv, settings);
        // The program's error output is added to the failure text, since a wrong status alone
        // would not tell what happened.
        EXPECT_EQ(r.status, 2) << shown << ": " << r.err;
        // The whole error output is compared, so a second message or a stray line fails the row
        // too.
        EXPECT_EQ(r.err, std::string(c.program) + ": " + c.message + " (see " + c.program + " --help)\n") << shown;
        EXPECT_EQ(read_file(out).size(), 0u) << shown;
    }
}

// The help of every program: a usage line, its own text, "Options:" and one
// option a line with every description at one column (a longer spelling has
// its description on the next line), help among them; on standard output,
// status 0.
TEST(Options, EveryProgramsHelpHasOneShape) {
    const std::string out = scratch_dir() + "/options_help.txt";
    for (const char* program : programs) {
        SCOPED_TRACE(program);
        RunSettings settings;
        settings.out_path = out;
        const ProgramRun r = run_program({program_path(program), "--help"}, settings);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The bytes are kept in memory because the -h run at the end of the loop writes to the
        // same path and is compared with them.
        const std::vector<uint8_t> bytes = read_file(out);
        const std::string text(bytes.begin(), bytes.end());
        const std::string usage = std::string("Usage: ") + program + " [options] ";
        EXPECT_EQ(text.compare(0, usage.size(), usage), 0) << text;
        // The match starts at the newline before "Options:", and the offsets below count from it.
        // ASSERT leaves the whole test here, because without the heading there is no list to cut
        // out.
        const size_t options = text.find("\nOptions:\n");
        ASSERT_NE(options, std::string::npos) << text;
        // A blank line ends the list; without one it runs to the end of the text. The heading with
        // its two newlines is 10 characters long. With the match at 40 and the blank line found at
        // 90, the list starts at 50 and is 41 long, which keeps its last newline; the loop below
        // would miss a line without one.
        const size_t end = text.find("\n\n", options + 1);
        const std::string list = text.substr(options + 10, end == std::string::npos ? std::string::npos
                                                                                    : end + 1 - (options + 10));
        // The column comes from the tools' header, so xmplayer, which has its own parser, is
        // measured against the same number.
        const size_t column = options_help_column;
        bool described = true;  // the line before holds its option's description
        bool help_listed = false;
        size_t start = 0;
        for (size_t newline; (newline = list.find('\n', start)) != std::string::npos; start = newline + 1) {
            const std::string line = list.substr(start, newline - start);
            SCOPED_TRACE(line);
            // Two spaces and a dash begin an option with a short form, six spaces and a dash one
            // with a long name alone. Other lines count as continuations.
            const bool spelling = line.compare(0, 3, "  -") == 0 || line.compare(0, 7, "      -") == 0;
            if (spelling) {
                EXPECT_TRUE(described) << "an option without a description before it";
                // The search starts at the first dash to pass over the indentation. Two spaces end
                // the spelling, while a single one belongs to it: in "  -l LIST" followed by
                // padding, the gap is found at 9, after LIST.
                const size_t gap = line.find("  ", line.find('-'));
                if (gap == std::string::npos) {
                    // The spelling fills the line, so the description is still owed. The continue
                    // skips the line at the end of the loop that would mark it as given.
                    described = false;
                    continue;
                }
                EXPECT_EQ(line.find_first_not_of(' ', gap), column);
                if (line.compare(0, 12, "  -h, --help") == 0) {
                    EXPECT_EQ(line.substr(column), "show this help");
                    help_listed = true;
                }
            } else {
                // A continuation (a list inside a description may indent further).
                EXPECT_GE(line.find_first_not_of(' '), column);
            }
            // Reached by an option with its description beside it and by a continuation line,
            // which settles what a long spelling before it left open.
            described = true;
        }
        // Inside the loop a missing description is noticed only at the next option, so the last
        // one is checked here.
        EXPECT_TRUE(described);
        EXPECT_TRUE(help_listed) << list;
        EXPECT_EQ(run_program({program_path(program), "-h"}, settings).status, 0);
        EXPECT_EQ(read_file(out), bytes) << "-h shows the same help";
    }
}

}  // namespace
