// Reading and writing Windows executables: the rules written files keep, the
// compact layout, damaged files refused, and resources found as the system
// finds them.
#include <gtest/gtest.h>

#include "tool_test_support.h"
#include "tools/lib/exe/file_io.h"
#include "tools/lib/exe/pe_file.h"
#include "tools/lib/exe/player_entry.h"
#include "tools/lib/exe/player_packer.h"

namespace {

TEST(PeFile, WrittenFilesKeepTheLoaderRules) {
    PeFile packed = packed_sample();
    std::string error;
    const uint32_t room_end = packed_player_room_end(packed, &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(pe_set_resources(&packed, {song_resource({1, 2, 3})}, &error, room_end)) << error;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(pe_write(packed, &bytes, &error)) << error;
    check_loader_rules(bytes);
    // The compact layout: the PE header inside the MZ header, no padding
    // after the headers, three data directories, the file ending at its
    // last section's 4-aligned end.
    EXPECT_EQ(get32(bytes, 0x3C), 0x0Cu);
    EXPECT_EQ(get32(bytes, 0x24 + 60), 0xC4u);
    EXPECT_EQ(get32(bytes, 0x24 + 92), 3u);
    EXPECT_EQ(bytes.size(), (0xC4 + packed.sections.back().data.size() + 3) / 4 * 4);

    // And the player the Windows build made.
    const std::string built = std::string(XM_SOURCE_DIR) + "/build/mingw/frontend/xmplayer.exe";
    if (!read_input_file(built, pe_max_file_size, &bytes, &error))
        GTEST_SKIP() << "no Windows build beside this one (make windows): " << error;
    SCOPED_TRACE(built);
    check_loader_rules(bytes);
}

// The compact layout as the writer makes it: read back and written again it
// is the same file; what the loader would not take is not written.
TEST(PeFile, CompactLayoutRoundTripsAndIsWrittenOnlyWhenValid) {
    const PeFile packed = packed_sample();
    std::vector<uint8_t> bytes, again;
    std::string error;
    ASSERT_TRUE(pe_write(packed, &bytes, &error)) << error;
    PeFile read;
    ASSERT_TRUE(pe_read(bytes, &read, &error)) << error;
    EXPECT_EQ(read.compact_alignment, packed_player_alignment);
    EXPECT_EQ(read.directory_count, packed_player_directories);
    ASSERT_TRUE(pe_write(read, &again, &error)) << error;
    EXPECT_EQ(again, bytes);

    struct Case {
        const char* name;
        void (*spoil)(PeFile* file);
    };
    const Case cases[] = {
        {"alignment 2", [](PeFile* file) { file->compact_alignment = 2; }},
        {"alignment not a power of two", [](PeFile* file) { file->compact_alignment = 12; }},
        {"alignment of a page", [](PeFile* file) { file->compact_alignment = 0x1000; }},
        {"a directory past the count", [](PeFile* file) { file->directories[pe_directory_tls] = {0xC4, 8}; }},
        {"more than 16 directories", [](PeFile* file) { file->directory_count = 17; }},
        {"section not right after the headers", [](PeFile* file) { file->sections[0].rva += 4; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeFile file = packed;
        c.spoil(&file);
        error.clear();
        EXPECT_FALSE(pe_write(file, &bytes, &error));
        EXPECT_FALSE(error.empty());
    }
}

// A valid file and one field spoilt at a time: each is refused with a reason.
TEST(PeFile, RefusesDamagedFiles) {
    PeFile packed = packed_sample();
    std::string error;
    std::vector<uint8_t> good;
    ASSERT_TRUE(pe_write(packed, &good, &error));
    const size_t pe = 0x0C, opt = pe + 24, table = opt + 96 + 8 * 3;
    struct Case {
        const char* name;
        size_t at;       // byte offset to overwrite, or the length to cut the file to
        uint32_t value;
        int width;       // bytes written; 0 cuts the file
    };
    const Case cases[] = {
        {"empty file", 0, 0, 0},
        {"MZ alone", 2, 0, 0},
        {"cut inside the PE header", pe + 10, 0, 0},
        {"cut inside the section table", table + 30, 0, 0},
        {"cut inside the last section's data", 0x300, 0, 0},
        {"ZM instead of MZ", 0, 0x4D5A, 2},
        {"PE header past the end", 0x3C, 0x7FFFFFF0, 4},
        {"PE header not 4-aligned", 0x3C, 0x41, 4},
        {"other machine", pe + 4, 0x8664, 2},
        {"no sections", pe + 6, 0, 2},
        {"200 sections", pe + 6, 200, 2},
        {"optional header claimed too short", pe + 20, 0x50, 2},
        {"PE32+ optional header", opt, 0x20B, 2},
        {"17 data directories", opt + 92, 17, 4},
        {"file alignment not a power of two", opt + 36, 0x300, 4},
        {"headers size beyond the file", opt + 60, 0x7FFFFFFF, 4},
        {"section data past the end", table + 20, 0x7FFFFE00, 4},
        {"section size past the end", table + 16, 0x7FFFFE00, 4},
        {"section overlapping the headers", table + 12, 0x40, 4},
        {"section at an unaligned address", table + 12, 0x1235, 4},
        {"section's file offset not its address", table + 20, 0xC8, 4},
        {"file alignment below a page, unlike the section alignment", opt + 32, 0x800, 4},
        {"directory count beyond the optional header", opt + 92, 4, 4},
        {"import directory past the image", opt + 96 + 8, 0x7FFFF000, 4},
        {"entry point past the image", opt + 16, 0x7FFFF000, 4},
        {"huge section", table + 8, 0xFFFFFFF0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        if (c.width == 0) bytes.resize(c.at);
        for (int i = 0; i < c.width; i++) bytes[c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
        PeFile file;
        EXPECT_FALSE(pe_read(bytes, &file, &error));
        EXPECT_FALSE(error.empty());
        // The checksum is read from any bytes without reading past them (the
        // address sanitizer watches); a field the file cannot hold never holds.
        const bool holds = pe_checksum_holds(bytes);
        if (bytes.size() < 0x40 || c.value == 0x7FFFFFF0) {
            EXPECT_FALSE(holds);
        }
    }
}

TEST(Resources, FoundAsTheSystemFindsThemAndReplacedInPlace) {
    PeFile packed = packed_sample();
    std::string error;
    std::vector<uint8_t> player;
    ASSERT_TRUE(pe_write(packed, &player, &error));

    std::vector<uint8_t> song(1001);
    for (size_t i = 0; i < song.size(); i++) song[i] = static_cast<uint8_t>(i * 7);
    PeResource banner;
    banner.type = pe_resource_name("XM");
    banner.name = pe_resource_name("banner");  // stored as BANNER
    banner.data = {'h', 'i'};
    PeResource numbered;
    numbered.type.is_number = true;
    numbered.type.number = 10;
    numbered.name.is_number = true;
    numbered.name.number = 1;
    numbered.data = {1, 2, 3};
    std::vector<uint8_t> entry;
    ASSERT_TRUE(player_with_resources(player, {numbered, song_resource(song), banner}, &entry, &error)) << error;
    PeFile file;
    ASSERT_TRUE(pe_read(entry, &file, &error)) << error;
    std::vector<uint8_t> found;
    ASSERT_TRUE(pe_find_resource(file, pe_resource_name("XM"), pe_resource_name("XMFILE"), &found));
    EXPECT_EQ(found, song);
    ASSERT_TRUE(pe_find_resource(file, pe_resource_name("XM"), pe_resource_name("BANNER"), &found));
    EXPECT_EQ(found, banner.data);
    ASSERT_TRUE(pe_find_resource(file, numbered.type, numbered.name, &found));
    EXPECT_EQ(found, numbered.data);
    EXPECT_FALSE(pe_find_resource(file, pe_resource_name("XM"), pe_resource_name("XMFIL"), &found));
    EXPECT_EQ(file.directories[pe_directory_resource].rva % 4, 0u);
    // The start-up code and the packed image stay as they were: the song only
    // adds, in the room below the program image, whose memory stays reserved.
    const size_t player_bytes = 0xC4 + packed.sections.back().data.size();
    EXPECT_EQ(std::vector<uint8_t>(entry.begin() + 0xC4, entry.begin() + player_bytes),
              std::vector<uint8_t>(player.begin() + 0xC4, player.begin() + player_bytes));
    EXPECT_EQ(file.sections.back().virtual_size, packed.sections.back().virtual_size);

    // Replacing: the new song takes the old one's place, the file does not keep both.
    std::vector<uint8_t> second;
    ASSERT_TRUE(player_with_resources(entry, {song_resource({9, 9, 9})}, &second, &error)) << error;
    ASSERT_TRUE(pe_read(second, &file, &error));
    ASSERT_TRUE(pe_find_resource(file, pe_resource_name("XM"), pe_resource_name("XMFILE"), &found));
    EXPECT_EQ(found, std::vector<uint8_t>({9, 9, 9}));
    EXPECT_FALSE(pe_find_resource(file, pe_resource_name("XM"), pe_resource_name("BANNER"), &found));
    std::vector<uint8_t> again;
    ASSERT_TRUE(player_with_resources(player, {song_resource({9, 9, 9})}, &again, &error));
    EXPECT_EQ(second, again);

    // Refused: a duplicate, a lower-case or control character in a name.
    PeResource lower = song_resource({1});
    lower.name.name = "xmfile";
    PeResource control = song_resource({1});
    control.name.name = "XM\nFILE";
    for (const std::vector<PeResource>& bad :
         {std::vector<PeResource>{song_resource({1}), song_resource({2})}, {lower}, {control}}) {
        EXPECT_FALSE(player_with_resources(player, bad, &entry, &error));
        EXPECT_FALSE(error.empty());
    }
    // A last section with a large zero-filled tail would turn into file bytes.
    PeFile tail = packed;
    tail.sections.back().virtual_size += 1 << 20;
    EXPECT_FALSE(pe_set_resources(&tail, {song_resource(song)}, &error));
    // A song that would reach the memory the start-up code unpacks into is
    // refused; one that ends just below it is taken.
    std::string room_error;
    const uint32_t room_end = packed_player_room_end(packed, &room_error);
    ASSERT_TRUE(room_error.empty()) << room_error;
    const size_t room = room_end - (0xC4 + (packed.sections.back().data.size() + 3) / 4 * 4);
    const size_t fits = room - 0x70;  // the directory's tables for one resource, 8-aligned
    ASSERT_TRUE(player_with_resources(player, {song_resource(std::vector<uint8_t>(fits, 1))}, &entry, &error))
        << error;
    ASSERT_TRUE(pe_read(entry, &file, &error));
    EXPECT_EQ(file.sections.back().rva + file.sections.back().data.size(), room_end);
    EXPECT_FALSE(player_with_resources(player, {song_resource(std::vector<uint8_t>(fits + 1, 1))}, &entry, &error));
    EXPECT_NE(error.find("room"), std::string::npos) << error;
}

TEST(Resources, DamagedDirectoriesFindNothing) {
    // In the usual layout, where the last section ends with the resources.
    PeFile packed;
    std::string error;
    ASSERT_TRUE(unpacked_player(sample_image(), &packed, &error)) << error;
    ASSERT_TRUE(pe_set_resources(&packed, {song_resource({1, 2, 3, 4})}, &error)) << error;
    PeSection& last = packed.sections.back();
    const size_t root = packed.directories[pe_directory_resource].rva - last.rva;
    struct Case {
        const char* name;
        size_t at;  // from the directory's start
        uint32_t value;
    };
    const Case cases[] = {
        {"entry count beyond the section", 12, 0xFFFFFFFF},
        {"type table outside", 20, 0x8FFFFFF0},
        {"type leads straight to data", 20, 0x00000018},
        {"name string outside", 16, 0xFFFFFFF0},
        {"data beyond the image", 0x48 + 16 * 0 + 0x00, 0x7FFFFFF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeFile file = packed;
        std::vector<uint8_t>& d = file.sections.back().data;
        put32(&d, root + c.at, c.value);
        std::vector<uint8_t> found;
        EXPECT_FALSE(pe_find_resource(file, pe_resource_name("XM"), pe_resource_name("XMFILE"), &found));
    }
}

}  // namespace
