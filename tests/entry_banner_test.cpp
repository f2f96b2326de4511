// The banner lines of an entry: what a user may give, and the song line made
// from a module's title.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/lib/exe/entry_banner.h"
#include "tools/lib/xm_writer.h"

namespace {

TEST(BannerLine, TakesPrintableAsciiUpToTheRulesWidth) {
    struct Case {
        std::string line;
        const char* reason;  // empty: taken
    };
    const Case cases[] = {
        {"", ""},
        {" ~ !\"#$%&'()*+,-./0123456789:;<=>?@AZaz[\\]^_`{|}", ""},
        {std::string(73, 'x'), ""},
        {std::string(74, 'x'), "74 characters; a banner line holds at most 73"},
        {"tab\there", "character 4 is byte 0x09 (a tab)"},
        {"two\nlines", "character 4 is byte 0x0A (a line feed)"},
        {"back\rover", "character 5 is byte 0x0D (a carriage return)"},
        {"\x1b[31mred", "character 1 is byte 0x1B (an escape)"},
        {"del\x7f", "character 4 is byte 0x7F (a control character)"},
        {std::string("nul") + '\0', "character 4 is byte 0x00 (a control character)"},
        {"caf\xc3\xa9", "character 4 is byte 0xC3 (not ASCII)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string reason;
        EXPECT_EQ(banner_line_check(c.line, &reason), !*c.reason);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        // The player keeps the same rules: a line the tool takes, in any of
        // the three places, makes lines it shows; one it refuses would not.
        for (std::string BannerLines::*place : {&BannerLines::song, &BannerLines::party, &BannerLines::compo}) {
            BannerLines lines = banner_defaults();
            lines.*place = c.line;
            const std::string text = banner_is_default(lines) ? "x\ny\nz\n" : banner_text(lines);
            EXPECT_EQ(banner_lines_showable(reinterpret_cast<const uint8_t*>(text.data()),
                                            static_cast<uint32_t>(text.size())),
                      !*c.reason);
        }
    }
}

// Builds the smallest module these tests need, one pattern of 64 rows and no instruments added,
// and returns it as file bytes.
std::vector<uint8_t> module_with_title(const std::string& title_bytes) {
    XmModule module;
    module.name = title_bytes;
    module.patterns.push_back(xm_pattern(64, module.channels));
    return xm_write(module);
}

TEST(BannerLine, SongLineFromTheModulesTitle) {
    struct Case {
        std::string title;  // the header's 20 bytes (the writer pads with zeros)
        const char* line;   // empty: refused
        const char* reason;
    };
    // Blanks are trimmed at both ends but kept inside, and a zero byte ends the title, so the
    // control bytes after "kept" cause no refusal.
    const Case cases[] = {
        {"Cobalt Avenue", "Playing song -Cobalt Avenue- ", ""},
        {"  padded   blanks   ", "Playing song -padded   blanks- ", ""},
        {"exactly twenty bytes", "Playing song -exactly twenty bytes- ", ""},
        {std::string("kept") + '\0' + "\x01\x02 not shown at all", "Playing song -kept- ", ""},
        {"", "", "the module has no title"},
        {"                    ", "", "the module has no title"},
        {"Caf\xe9", "", "the module's title holds byte 0xE9 (not ASCII) at character 4"},
        {"tab\tin it", "", "byte 0x09 (a tab) at character 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Filled beforehand to show that a refusal leaves the caller's line untouched.
        std::string line = "unchanged", reason;
        EXPECT_EQ(banner_song_line_from_title(module_with_title(c.title), &line, &reason), *c.line != 0);
        EXPECT_EQ(line, *c.line ? c.line : "unchanged");
        // For a title that is taken the expected reason is empty, which find matches at 0, so this
        // constrains refusals only.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    // A file too short to hold the whole name is refused, never read past.
    std::vector<uint8_t> cut = module_with_title("Cobalt Avenue");
    // The title field of an XM header covers bytes 17 to 36. Cut to 30 bytes, the file still holds
    // all 13 letters of the title but not its padding, and must be refused all the same.
    cut.resize(30);
    std::string line, reason;
    EXPECT_FALSE(banner_song_line_from_title(cut, &line, &reason));
}

TEST(BannerLine, DefaultsAreTheProgramsOwnLines) {
    const BannerLines lines = banner_defaults();
    EXPECT_EQ(lines.song, "Playing song -Velmora by Drosk/Kvantel- ");
    EXPECT_EQ(lines.party, "composed for demoparty Quarvelle ");
    EXPECT_EQ(lines.compo, "32Kb-exe music compo");
    EXPECT_TRUE(banner_is_default(lines));
    BannerLines changed = lines;
    // One added blank is enough to count as changed.
    changed.compo += " ";
    EXPECT_FALSE(banner_is_default(changed));
}

// The text a packed song carries: each line ended by a line feed, nothing
// else; none at all for the program's own lines, so that nothing is added.
TEST(BannerLine, TextIsTheLinesEachEndedOrNoneForTheDefaults) {
    EXPECT_EQ(banner_text(banner_defaults()), "");
    BannerLines lines = banner_defaults();
    lines.party = "made at home";
    lines.compo = "";
    EXPECT_EQ(banner_text(lines), "Playing song -Velmora by Drosk/Kvantel- \nmade at home\n\n");
    const BannerLines longest = {std::string(73, 'a'), std::string(73, '~'), std::string(73, ' ')};
    const std::string text = banner_text(longest);
    EXPECT_EQ(text.size(), banner_max_bytes);
    EXPECT_TRUE(banner_lines_showable(reinterpret_cast<const uint8_t*>(text.data()), banner_max_bytes));
}

}  // namespace
