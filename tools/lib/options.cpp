#include "tools/lib/options.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

void vmistake(const OptionParser& parser, const char* format, va_list arguments) {
    const char* program = parser.line->program;
    fprintf(parser.messages, "%s: ", program);
    vfprintf(parser.messages, format, arguments);
    fprintf(parser.messages, " (see %s --help)\n", program);
}

void mistake(const OptionParser& parser, const char* format, ...) __attribute__((format(printf, 2, 3)));
void mistake(const OptionParser& parser, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vmistake(parser, format, arguments);
    va_end(arguments);
}

// The option as the usage line and a missing-option message name it.
std::string short_spelling(const OptionSpec& option) {
    std::string text = option.letter ? std::string("-") + option.letter : std::string("--") + option.name;
    if (option.value == OPTION_INLINE_VALUE) text += std::string("[=") + option.value_name + "]";
    else if (option.value != OPTION_NO_VALUE) text += std::string(option.letter ? " " : "=") + option.value_name;
    return text;
}

// Hands out the option at `index` of the table, its value taken from `inline_value`
// (the rest of "--name=VALUE" or of a group of short options) or else from the
// next argument.
int take(OptionParser* parser, size_t index, const char* inline_value) {
    const OptionSpec& option = parser->line->options[index];
    parser->option = &option;
    parser->value = nullptr;
    if (option.value == OPTION_INLINE_VALUE) {
        parser->value = inline_value;
    } else if (option.value != OPTION_NO_VALUE) {
        if (inline_value) {
            parser->value = inline_value;
        } else if (parser->next < parser->argc) {
            parser->value = parser->argv[parser->next++];
        } else {
            mistake(*parser, "option '%s' needs a value", parser->spelling.c_str());
            return OPTIONS_WRONG;
        }
        if (option.value == OPTION_NONEMPTY_VALUE && !*parser->value) {
            mistake(*parser, "option '%s' needs a non-empty value", parser->spelling.c_str());
            return OPTIONS_WRONG;
        }
    }
    parser->seen[index] = true;
    return option.id;
}

int next_in_group(OptionParser* parser) {
    const char letter = *parser->group++;
    const CommandLine& line = *parser->line;
    for (size_t i = 0; i < line.option_count; i++) {
        if (line.options[i].letter != letter) continue;
        parser->spelling = std::string("-") + letter;
        const char* rest = parser->group;
        // In a group, a value only after '=' cannot be given: the rest of the
        // group are options of their own.
        const bool takes_rest = line.options[i].value != OPTION_NO_VALUE && line.options[i].value != OPTION_INLINE_VALUE;
        if (takes_rest) parser->group = nullptr;
        if (parser->group && !*parser->group) parser->group = nullptr;
        return take(parser, i, takes_rest && *rest ? rest : nullptr);
    }
    mistake(*parser, "unknown option '-%c'", letter);
    return OPTIONS_WRONG;
}

// "--name", "--name=VALUE", or a prefix of one name.
int long_option(OptionParser* parser, const char* text) {
    const char* equals = strchr(text, '=');
    const size_t length = equals ? static_cast<size_t>(equals - text) : strlen(text);
    const std::string written(text, length);
    if (length == 0) {  // "--=VALUE" names no option, not every one
        mistake(*parser, "unknown option '--%s'", text);
        return OPTIONS_WRONG;
    }
    const CommandLine& line = *parser->line;
    size_t found = line.option_count;
    size_t matches = 0;
    for (size_t i = 0; i < line.option_count; i++) {
        const char* name = line.options[i].name;
        if (!name || strncmp(name, text, length) != 0) continue;
        if (name[length] == 0) {  // the whole name wins over any abbreviation
            found = i;
            matches = 1;
            break;
        }
        if (matches++ == 0) found = i;
    }
    if (matches == 0) {
        mistake(*parser, "unknown option '--%s'", written.c_str());
        return OPTIONS_WRONG;
    }
    if (matches > 1) {
        std::string names;
        for (size_t i = 0; i < line.option_count; i++) {
            const char* name = line.options[i].name;
            if (!name || strncmp(name, text, length) != 0) continue;
            names += (names.empty() ? "--" : ", --") + std::string(name);
        }
        mistake(*parser, "option '--%s' is ambiguous: %s", written.c_str(), names.c_str());
        return OPTIONS_WRONG;
    }
    parser->spelling = std::string("--") + line.options[found].name;
    if (equals && line.options[found].value == OPTION_NO_VALUE) {
        mistake(*parser, "option '%s' takes no value", parser->spelling.c_str());
        return OPTIONS_WRONG;
    }
    return take(parser, found, equals ? equals + 1 : nullptr);
}

}  // namespace

void options_start(OptionParser* parser, const CommandLine* line, int argc, char** argv) {
    parser->line = line;
    parser->argc = argc > 0 && argv ? argc : 0;
    parser->argv = argv;
    parser->next = 1;
    parser->group = nullptr;
    parser->operands_only = false;
    parser->operands.clear();
    parser->seen.assign(line->option_count, false);
    parser->option = nullptr;
    parser->spelling.clear();
    parser->value = nullptr;
    parser->messages = stderr;
}

int options_next(OptionParser* parser) {
    if (parser->group) return next_in_group(parser);
    while (parser->next < parser->argc) {
        const char* argument = parser->argv[parser->next++];
        if (!argument) break;
        if (parser->operands_only || argument[0] != '-' || argument[1] == 0) {
            parser->operands.push_back(argument);
            continue;
        }
        if (argument[1] != '-') {
            parser->group = argument + 1;
            return next_in_group(parser);
        }
        if (argument[2] == 0) {
            parser->operands_only = true;
            continue;
        }
        return long_option(parser, argument + 2);
    }
    return OPTIONS_END;
}

bool options_finish(OptionParser* parser) {
    const CommandLine& line = *parser->line;
    const size_t given = parser->operands.size();
    if (given < line.operands_required) {
        mistake(*parser, "missing operand %s", line.operands[given]);
        return false;
    }
    if (given > line.operand_count) {
        mistake(*parser, "unexpected operand '%s'", parser->operands[line.operand_count]);
        return false;
    }
    for (size_t i = 0; i < line.option_count; i++) {
        if (line.options[i].required && !parser->seen[i]) {
            mistake(*parser, "missing option %s", short_spelling(line.options[i]).c_str());
            return false;
        }
    }
    return true;
}

bool option_whole_number(OptionParser* parser, long lowest, long highest, long* number) {
    const char* text = parser->value ? parser->value : "";
    char* end = nullptr;
    errno = 0;
    const long n = strtol(text, &end, 10);
    if (errno || end == text || *end || n < lowest || n > highest) {
        mistake(*parser, "option '%s' needs a whole number from %ld to %ld, not '%s'", parser->spelling.c_str(),
                lowest, highest, text);
        return false;
    }
    *number = n;
    return true;
}

bool option_number(OptionParser* parser, double lowest, double highest, double* number) {
    const char* text = parser->value ? parser->value : "";
    char* end = nullptr;
    errno = 0;
    const double n = strtod(text, &end);
    // Written so that NaN fails both comparisons.
    if (errno || end == text || *end || !(n >= lowest) || !(n <= highest)) {
        mistake(*parser, "option '%s' needs a number from %.15g to %.15g, not '%s'", parser->spelling.c_str(),
                lowest, highest, text);
        return false;
    }
    *number = n;
    return true;
}

void options_conflict(const OptionParser& parser, const char* first, const char* second) {
    mistake(parser, "options '%s' and '%s' exclude each other", first, second);
}

void options_mistake(const OptionParser& parser, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vmistake(parser, format, arguments);
    va_end(arguments);
}

void options_help(const CommandLine& line, FILE* out) {
    std::string usage = std::string("Usage: ") + line.program + " [options]";
    for (size_t i = 0; i < line.option_count; i++)
        if (line.options[i].required) usage += " " + short_spelling(line.options[i]);
    if (line.operand_count) usage += " [--]";
    for (size_t i = 0; i < line.operand_count; i++)
        usage += i < line.operands_required ? std::string(" ") + line.operands[i]
                                            : std::string(" [") + line.operands[i] + "]";
    fprintf(out, "%s\n", usage.c_str());
    if (line.about) fputs(line.about, out);
    fputs("\nOptions:\n", out);
    for (size_t i = 0; i < line.option_count; i++) {
        const OptionSpec& option = line.options[i];
        if (!option.help) continue;
        std::string left = "  ";
        left += option.letter ? std::string("-") + option.letter + (option.name ? ", " : "") : std::string("    ");
        if (option.name) left += std::string("--") + option.name;
        if (option.value == OPTION_INLINE_VALUE) left += std::string("[=") + option.value_name + "]";
        else if (option.value != OPTION_NO_VALUE) left += std::string(option.name ? "=" : " ") + option.value_name;
        // At least two blanks between the spelling and its description.
        if (left.size() + 2 > options_help_column) left += "\n" + std::string(options_help_column, ' ');
        else left.resize(options_help_column, ' ');
        std::string text = left;
        for (const char* c = option.help; *c; c++) {
            text += *c;
            if (*c == '\n') text += std::string(options_help_column, ' ');
        }
        fprintf(out, "%s\n", text.c_str());
    }
    if (line.details) {
        fputs("\n", out);
        fputs(line.details, out);
    }
}
