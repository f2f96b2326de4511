// Entries: the song (with any banner lines inside it) put into the prebuilt
// player; the size report; a damaged player refused; and the song
// step's tool at the size limit.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"
#include "tool_test_support.h"
#include "tools/lib/exe/file_io.h"
#include "tools/lib/exe/pe_file.h"
#include "tools/lib/exe/player_entry.h"
#include "tools/lib/exe/player_packer.h"

namespace {

TEST(EntrySize, ReportLine) {
    EXPECT_EQ(entry_size_line("xmplayer.exe", 12288, 2392, 7255),
              "xmplayer.exe: 12288 bytes (player 9896, song 2392 packed from 7255); 20480 bytes under the 32768-byte limit");
    EXPECT_EQ(entry_size_line("e.exe", 33280, 9620, 9620),
              "e.exe: 33280 bytes (player 23660, song 9620 packed from 9620); 512 bytes over the 32768-byte limit");
}

// An entry's resources: the song alone, whatever its banner lines, which
// travel inside the packed song; so the default entry is the build's own file.
TEST(Entry, CarriesTheSongAlone) {
    std::vector<uint8_t> player, plain_entry, entry;
    std::string error;
    ASSERT_TRUE(pe_write(packed_sample(), &player, &error)) << error;
    const std::vector<uint8_t> song = {'X', 1, 2, 3, 4};
    ASSERT_TRUE(player_with_resources(player, {song_resource(song)}, &plain_entry, &error)) << error;
    ASSERT_TRUE(entry_make(player, song, &entry, &error)) << error;
    EXPECT_EQ(entry, plain_entry);
    check_loader_rules(entry);
    EXPECT_TRUE(pe_checksum_holds(entry));
    std::vector<uint8_t> found;
    ASSERT_TRUE(executable_resource(entry, "XMFILE", &found));
    EXPECT_EQ(found, song);
    EXPECT_FALSE(executable_resource(entry, "BANNER", &found));
}

// The player carries a checksum; a copy whose bytes no longer match it is
// refused, as is a file cut short. A file that carries no checksum cannot be
// judged by it and is taken.
TEST(Entry, RefusesADamagedPlayer) {
    std::vector<uint8_t> player;
    std::string error;
    ASSERT_TRUE(pe_write(packed_sample(), &player, &error)) << error;
    const size_t checksum_at = 0x0C + 24 + 64;
    ASSERT_NE(get32(player, checksum_at), 0u);
    ASSERT_TRUE(pe_checksum_holds(player));
    struct Case {
        const char* name;
        size_t at;   // where the file is cut, or the 4 bytes there replaced
        bool cut;
        uint32_t value;
        const char* reason;  // empty: taken
    };
    const Case cases[] = {
        {"one byte of code changed", 0x400 + 0x90, false, 0x55555555, "checksum does not match"},
        {"one header field changed", 0x0C + 24 + 72, false, 0x300000, "checksum does not match"},
        {"its record's image start below its memory, no checksum", 0xC4 + offsetof(PackedStart, image_start), false,
         0x1000, "start-up record is damaged"},
        {"cut in its last section", 0x500, true, 0, "not a usable player"},
        {"cut in its headers", 0x80, true, 0, "not a usable player"},
        {"no checksum at all", checksum_at, false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.at + 4, player.size());
        std::vector<uint8_t> damaged = player;
        if (c.cut)
            damaged.resize(c.at);
        else
            put32(&damaged, c.at, c.value);
        if (strstr(c.name, "no checksum")) put32(&damaged, checksum_at, 0);
        ASSERT_NE(damaged, player);
        std::vector<uint8_t> entry;
        error.clear();
        const bool made = entry_make(damaged, {'X', 1}, &entry, &error);
        EXPECT_EQ(made, !*c.reason) << error;
        if (*c.reason) {
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

// The song step as the build runs it: past the limit it writes nothing and
// fails, unless allowed.
TEST(AddSong, RefusesAnExecutableOverTheLimitUnlessAllowed) {
    std::string folder, error;
    std::vector<uint8_t> player;
    ASSERT_NO_FATAL_FAILURE(make_folder_with_player("/tmp/exe_add_song_XXXXXX", &folder, &player));
    struct Case {
        size_t song_bytes;
        const char* option;
        int status;
    };
    const Case cases[] = {
        {1000, "", 0},
        {40000, "", 1},
        {40000, " --allow-over-limit", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.song_bytes) + c.option);
        const std::string song = folder + "/song.bin", out = folder + "/out.exe";
        ASSERT_TRUE(write_output_file(song, std::vector<uint8_t>(c.song_bytes, 7), &error));
        unlink(out.c_str());
        const std::string command = std::string(XM_BINARY_DIR) + "/exe_add_song " + folder + "/player.exe " + song +
                                    " -o " + out + c.option + " > " + folder + "/report.txt 2>&1";
        const int status = system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        std::vector<uint8_t> written, report;
        EXPECT_EQ(read_input_file(out, pe_max_file_size, &written, &error), c.status == 0);
        ASSERT_TRUE(read_input_file(folder + "/report.txt", 4096, &report, &error));
        const std::string text(report.begin(), report.end());
        EXPECT_NE(text.find(c.song_bytes > 32768 ? "bytes over the 32768-byte limit" : "bytes under the 32768-byte limit"),
                  std::string::npos)
            << text;
        if (c.status == 0) {
            PeFile file;
            std::vector<uint8_t> found;
            ASSERT_TRUE(pe_read(written, &file, &error)) << error;
            ASSERT_TRUE(pe_find_resource(file, pe_resource_name("XM"), pe_resource_name("XMFILE"), &found));
            EXPECT_EQ(found.size(), c.song_bytes);
        }
    }
    system(("rm -rf " + folder).c_str());
}

}  // namespace
