// The programs' command lines: one table of options per program, read by one
// parser, so that a mistake gets the same message in every program and
// --help has the same shape everywhere.
//
// Every mistake is one line on standard error,
//   PROGRAM: WHAT WENT WRONG (see PROGRAM --help)
// and the program then ends with status 2. The wordings:
//   unknown option '--bogus'              (or '-x')
//   option '--p' is ambiguous: --party-line, --plain, --player
//   option '--seconds' needs a value
//   option '-o' needs a non-empty value
//   option '--help' takes no value
//   option '--loops' needs a whole number from 1 to 1000, not '2x'
//   option '--seconds' needs a number from 0 to 1000000, not 'ten'
//   options '--loops' and '--seconds' exclude each other
//   missing operand SONG.xm
//   missing option -o OUT.exe
//   unexpected operand 'b.xm'
//
// What is read: options and operands in any order; "--" ends the options;
// "-" is an operand. A long option may be abbreviated to any prefix that no
// other long option shares; its value follows after '=' or as the next
// argument. Short options may be grouped ("-ho"); a short option's value is
// the rest of its group or the next argument. A value is taken as it is,
// even when it starts with '-'.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

enum OptionValue {
    OPTION_NO_VALUE,
    OPTION_VALUE,           // any value, the empty one included
    OPTION_NONEMPTY_VALUE,  // a path or a name: the empty value is refused
    // A value only after '=' ("--report=json"); without one the value is
    // nullptr and the next argument stays an argument of its own.
    OPTION_INLINE_VALUE,
};

struct OptionSpec {
    int id;                  // what options_next returns for it; above 0
    char letter;             // its short form, 0 for none
    const char* name;        // its long form without "--", nullptr for none
    OptionValue value;
    const char* value_name;  // the value as help shows it ("PATH", "N")
    const char* help;        // lines separated by '\n'; nullptr: not listed
    bool required;           // missing it is a mistake (named in the usage line)
};

struct CommandLine {
    const char* program;
    const OptionSpec* options;
    size_t option_count;
    const char* const* operands;  // the operands' names, in order
    size_t operand_count;         // how many there may be
    size_t operands_required;     // the first this many must be given
    const char* about;            // help's text after the usage line (may be nullptr)
    const char* details;          // help's text after the options (may be nullptr)
};

// Where help's option descriptions start; a longer option spelling puts its
// description on the next line.
constexpr size_t options_help_column = 26;

// options_next's results besides an option's id.
constexpr int OPTIONS_END = 0;     // every argument is read
constexpr int OPTIONS_WRONG = -1;  // a mistake, already reported

struct OptionParser {
    const CommandLine* line;
    int argc;
    char** argv;
    int next;               // the argument read next
    const char* group;      // the rest of a group of short options
    bool operands_only;     // after "--"
    std::vector<const char*> operands;
    std::vector<bool> seen;  // by the option's place in the table
    // The option options_next returned last: how messages name it ("-o" or
    // "--output") and its value (nullptr for an option without one).
    const OptionSpec* option;
    std::string spelling;
    const char* value;
    FILE* messages;  // standard error (a test may catch them elsewhere)
};

void options_start(OptionParser* parser, const CommandLine* line, int argc, char** argv);

// The next option's id, OPTIONS_END or OPTIONS_WRONG; operands are gathered
// in parser->operands on the way.
int options_next(OptionParser* parser);

// After OPTIONS_END: whether the operands and the required options are all
// there (a mistake is reported).
bool options_finish(OptionParser* parser);

// The current option's value as a number from lowest to highest (a mistake
// is reported). A whole number is decimal; a number is what strtod reads.
bool option_whole_number(OptionParser* parser, long lowest, long highest, long* number);
bool option_number(OptionParser* parser, double lowest, double highest, double* number);

// Two options that cannot be given together, as the user knows them ("--loops").
void options_conflict(const OptionParser& parser, const char* first, const char* second);

// Any other mistake in the arguments, in the same form as the others.
void options_mistake(const OptionParser& parser, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The help: "Usage: PROGRAM [options] ...", the about text, the options one
// a line (descriptions at options_help_column), then the details.
void options_help(const CommandLine& line, FILE* out);
