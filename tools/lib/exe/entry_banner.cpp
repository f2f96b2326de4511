#include "entry_banner.h"

#include <cstdio>

#include "frontend/banner.h"

namespace {

// Where the module header keeps the song's name: after the 17-byte magic text.
constexpr size_t title_offset = 17;
constexpr size_t title_bytes = 20;

bool printable(uint8_t byte) { return byte >= 0x20 && byte <= 0x7E; }

std::string byte_description(uint8_t byte) {
    char text[64];
    const char* name = byte == '\t'                   ? " (a tab)"
                       : byte == '\n'                 ? " (a line feed)"
                       : byte == '\r'                 ? " (a carriage return)"
                       : byte == 0x1B                 ? " (an escape)"
                       : byte < 0x20 || byte == 0x7F ? " (a control character)"
                                                     : " (not ASCII)";
    snprintf(text, sizeof text, "byte 0x%02X%s", byte, name);
    return text;
}

}  // namespace

BannerLines banner_defaults() {
    BannerLines lines;
    std::string* parts[3] = {&lines.song, &lines.party, &lines.compo};
    int part = 0;
    for (const char* c = default_banner_lines; *c; c++) {
        if (*c == '\n')
            part++;
        else
            parts[part]->push_back(*c);
    }
    return lines;
}

bool banner_is_default(const BannerLines& lines) {
    const BannerLines defaults = banner_defaults();
    return lines.song == defaults.song && lines.party == defaults.party && lines.compo == defaults.compo;
}

bool banner_line_check(const std::string& line, std::string* reason) {
    for (size_t i = 0; i < line.size(); i++) {
        const uint8_t byte = static_cast<uint8_t>(line[i]);
        if (!printable(byte)) {
            *reason = "character " + std::to_string(i + 1) + " is " + byte_description(byte) +
                      "; a banner line holds only printable ASCII, from space to '~'";
            return false;
        }
    }
    if (line.size() > banner_line_limit) {
        *reason = std::to_string(line.size()) + " characters; a banner line holds at most " +
                  std::to_string(banner_line_limit) + ", the width of the rule above it";
        return false;
    }
    return true;
}

bool banner_song_line_from_title(const std::vector<uint8_t>& module, std::string* line, std::string* reason) {
    if (module.size() < title_offset + title_bytes) {
        *reason = "the module is too short to have a title";
        return false;
    }
    size_t end = title_offset;
    while (end < title_offset + title_bytes && module[end] != 0) end++;
    size_t begin = title_offset;
    while (begin < end && module[begin] == ' ') begin++;
    while (end > begin && module[end - 1] == ' ') end--;
    if (begin == end) {
        *reason = "the module has no title";
        return false;
    }
    for (size_t i = begin; i < end; i++) {
        if (!printable(module[i])) {
            *reason = "the module's title holds " + byte_description(module[i]) + " at character " +
                      std::to_string(i - begin + 1) + ", which the banner cannot show";
            return false;
        }
    }
    *line = "Playing song -" + std::string(module.begin() + begin, module.begin() + end) + "- ";
    return true;
}

std::string banner_text(const BannerLines& lines) {
    if (banner_is_default(lines)) return "";
    return lines.song + "\n" + lines.party + "\n" + lines.compo + "\n";
}
