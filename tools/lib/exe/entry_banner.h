// The banner lines an entry shows after the rule: the song line, the party
// line and the competition line. A user's line is shown exactly as given,
// nothing added or taken away (the program's own song and party lines end in
// a blank; a user's line ends where the user ends it). A line may be empty.
// Each holds only printable ASCII, space to '~', and at most
// banner_line_limit characters: no wider than the rule above it, so that the
// banner fits an 80-column console without wrapping. The player keeps the
// same rules (packing/packing.h) and shows no lines that break them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packing/packing.h"

struct BannerLines {
    std::string song;
    std::string party;
    std::string compo;
};

// The program's own lines.
BannerLines banner_defaults();
bool banner_is_default(const BannerLines& lines);

// False, with the reason, for a line that breaks the rules above.
bool banner_line_check(const std::string& line, std::string* reason);

// The song line from the module's own title, in the form of the program's own
// line: "Playing song -TITLE- ". The title is the module header's 20-byte
// name, up to its first zero byte, with blanks at either end trimmed. A title
// that is empty, or that holds a byte outside printable ASCII, is refused with
// the reason (the song line can then be given as text).
bool banner_song_line_from_title(const std::vector<uint8_t>& module, std::string* line, std::string* reason);

// The lines as an entry's packed song carries them (song_pack): the text as
// the player writes it, each line ended by a line feed; empty for the
// program's own lines, which an entry does not carry, so that an entry with
// the default banner is the very file the build makes.
std::string banner_text(const BannerLines& lines);
