// The packer of the Windows player, checked by doing on the host what the
// start-up code does when the packed player starts; the runnable image-only
// player; and the packing tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <sys/wait.h>

#include "packing/code_filter.h"
#include "packing/packing.h"
#include "tool_test_support.h"
#include "tools/lib/exe/file_io.h"
#include "tools/lib/exe/pe_file.h"
#include "tools/lib/exe/player_entry.h"
#include "tools/lib/exe/player_packer.h"

namespace {

struct Unpacked {
    PackedStart record;
    std::vector<uint8_t> memory;  // from the image's first section on
    std::vector<std::pair<uint32_t, std::string>> imports;  // slot address, "DLL!function"
};

// What the start-up code does, on the host, for a player packed by `method`.
Unpacked start_up(const PeFile& packed, PackMethod method = pack_method_context) {
    Unpacked out;
    std::vector<uint8_t> bytes, descriptor;
    const PeDirectory& imports = packed.directories[pe_directory_import];
    EXPECT_TRUE(pe_read_image(packed, imports.rva, 40, &descriptor));
    std::string dll;
    EXPECT_TRUE(pe_read_text(packed, get32(descriptor, 12), 64, &dll));
    EXPECT_EQ(dll, "kernel32.dll");
    EXPECT_EQ(std::vector<uint8_t>(descriptor.begin() + 20, descriptor.end()), std::vector<uint8_t>(20, 0));
    EXPECT_TRUE(pe_read_image(packed, get32(descriptor, 16), sizeof(PackedStart), &bytes));
    memcpy(&out.record, bytes.data(), sizeof(PackedStart));
    const PackedStart& r = out.record;
    for (int i = 0; i < 2; i++) {
        // A name's entry at an even address, its hint 0, the name after it.
        const uint32_t entry = get32(bytes, 4 * i);
        EXPECT_EQ(entry % 2, 0u);
        std::vector<uint8_t> hint;
        EXPECT_TRUE(pe_read_image(packed, entry, 2, &hint));
        EXPECT_EQ(hint, std::vector<uint8_t>(2, 0));
        std::string name;
        EXPECT_TRUE(pe_read_text(packed, entry + 2, 64, &name));
        EXPECT_EQ(name, i ? "GetProcAddress" : "LoadLibraryA");
    }
    // The entries packed tight: the DLL's name, each hint taking the 0 that
    // ends the text before it where that lies at an even address.
    EXPECT_EQ(get32(bytes, 0), get32(descriptor, 12) + 12);
    EXPECT_EQ(get32(bytes, 4), get32(bytes, 0) + 14);
    EXPECT_EQ(r.import_end, 0u);
    std::vector<uint8_t> stream;
    EXPECT_TRUE(pe_read_image(packed, r.packed_data - packed.image_base, r.packed_size, &stream));
    EXPECT_NE(r.image_size, 0u);
    if (method == pack_method_context) {
        std::vector<uint64_t> work(context_work_bytes(r.image_size) / 8 + 1);
        out.memory.resize(r.image_size);
        EXPECT_TRUE(unpack_context(out.memory.data(), r.image_size, stream.data(), r.packed_size, work.data()));
        EXPECT_LT(r.packed_size, r.image_size);
    } else {
        out.memory = stream;
    }
    EXPECT_EQ(out.memory.size(), r.image_size);
    const uint32_t start = r.image_start;
    EXPECT_LE(r.code_size, out.memory.size());
    code_filter<false>(out.memory.data(), r.code_size);
    size_t at = r.imports - start;
    uint32_t slot = get32(out.memory, at);
    at += 4;
    while (out.memory[at]) {
        std::string dll_name(reinterpret_cast<const char*>(&out.memory[at]));
        at += dll_name.size() + 1;
        while (out.memory[at]) {
            std::string function(reinterpret_cast<const char*>(&out.memory[at]));
            out.imports.push_back({slot, dll_name + "!" + function});
            slot += 4;
            at += function.size() + 1;
        }
        at++;
        slot += 4;
    }
    out.memory.resize(r.imports - start);
    EXPECT_EQ(r.work_area % 16, 0u);
    EXPECT_GE(r.work_area, r.imports + (at + 1 - (r.imports - start)));
    EXPECT_LE(context_work_bytes(r.image_size), r.work_room);
    // The work area and the image in the player's memory, beyond its file bytes.
    const PeSection& memory = packed.sections.back();
    EXPECT_EQ(r.work_area + uint64_t{r.work_room}, packed.image_base + memory.rva + memory.virtual_size);
    EXPECT_LE(packed.image_base + memory.rva + memory.data.size(), r.image_start);
    return out;
}

// The image's memory after its start-up section as the system would have
// loaded it, the import section blank.
std::vector<uint8_t> loaded_memory(const PeFile& image, const PeSection* leave_out) {
    const uint32_t start = image.sections[1].rva;
    const PeSection& last = image.sections.back();
    std::vector<uint8_t> memory(last.rva + last.virtual_size - start, 0);
    for (size_t i = 1; i < image.sections.size(); i++) {
        const PeSection& section = image.sections[i];
        if (&section != leave_out) std::copy(section.data.begin(), section.data.end(), memory.begin() + (section.rva - start));
    }
    return memory;
}

// The import list names a DLL without the extension that LoadLibraryA adds
// back, and only where it would add it: a name with another dot keeps it.
TEST(PackPlayer, ImportListNamesDllsAsTheSystemFindsThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"KERNEL32.dll", "KERNEL32"}, {"msvcrt.DLL", "msvcrt"}, {"a.dll", "a"},         {"my.lib.dll", "my.lib.dll"},
        {"wave.drv", "wave.drv"},     {"winmm", "winmm"},       {".dll", ".dll"},       {"dll", "dll"},
    };
    for (const auto& c : cases) EXPECT_EQ(import_library_name(c.first), c.second) << c.first;
}

TEST(PackPlayer, StartUpRebuildsTheImageAndItsImports) {
    for (PackMethod method : {pack_method_stored, pack_method_context}) {
        SCOPED_TRACE(method == pack_method_context ? "context mixing" : "stored");
        const PeFile image = sample_image_read();
        PeFile packed;
        PackReport report;
        std::string error;
        ASSERT_TRUE(pack_player(image, method, &packed, &report, &error)) << error;
        packed = written_and_read(packed);

        // The player's memory starts at the start-up section, which follows
        // its headers; the system reserves the image's own addresses after
        // it, and no relocation is needed.
        EXPECT_EQ(packed.image_base, image.image_base + sample_start);
        EXPECT_TRUE(packed.characteristics & 1);
        ASSERT_EQ(packed.sections.size(), 1u);
        EXPECT_EQ(packed.sections.front().rva, pe_headers_size(packed));
        EXPECT_EQ(packed.sections.front().rva, 0xC4u);

        const Unpacked unpacked = start_up(packed, method);
        const std::vector<uint8_t> expected_memory = loaded_memory(image, &image.sections[4]);
        ASSERT_EQ(unpacked.memory.size(), expected_memory.size());
        EXPECT_EQ(unpacked.memory, expected_memory);
        const std::vector<std::pair<uint32_t, std::string>> expected = {
            {0x424060, "KERNEL32!Sleep"}, {0x424064, "KERNEL32!CreateThread"}, {0x42406C, "msvcrt!printf"}};
        EXPECT_EQ(unpacked.imports, expected);
        EXPECT_EQ(unpacked.record.image_start, 0x420000u);
        EXPECT_EQ(unpacked.record.image_start, 0x420000u);
        EXPECT_EQ(unpacked.record.code_size, 0x300u);

        // The start-up section as linked after the headers' room, the record
        // filled in; the entry point there, at the address it was linked for.
        const PeSection& start_up_section = packed.sections.back();
        const std::vector<uint8_t>& linked = image.sections.front().data;
        EXPECT_EQ(std::vector<uint8_t>(start_up_section.data.begin() + sizeof(PackedStart),
                                       start_up_section.data.begin() + (0x200 - 0xC4)),
                  std::vector<uint8_t>(linked.begin() + 0xC4 + sizeof(PackedStart), linked.end()));
        EXPECT_EQ(packed.image_base + packed.entry_point, image.image_base + image.entry_point);
    }
}

TEST(PackPlayer, RefusesWhatCannotBePacked) {
    struct Case {
        const char* name;
        void (*spoil)(PeFile* image);
    };
    const Case cases[] = {
        {"image with relocations", [](PeFile* image) { image->characteristics &= ~1; }},
        {"image with thread-local data", [](PeFile* image) { image->directories[pe_directory_tls] = {0x2000, 8}; }},
        {"image with resources", [](PeFile* image) { image->directories[pe_directory_resource] = {0x2000, 8}; }},
        {"image without imports", [](PeFile* image) { image->directories[pe_directory_import] = {}; }},
        {"import by ordinal", [](PeFile* image) { put32(&image->sections[4].data, 0x40, 0x80000010u); }},
        {"import name past its section", [](PeFile* image) { put32(&image->sections[4].data, 0x40, 0x241FF); }},
        {"address tables apart", [](PeFile* image) { put32(&image->sections[4].data, 36, sample_idata + 0x70); }},
        {"no start-up section", [](PeFile* image) { image->sections.front().name = ".text2"; }},
        {"start-up section too small for its record", [](PeFile* image) { image->sections.front().data.resize(8); }},
        {"entry point outside the start-up code", [](PeFile* image) { image->entry_point = sample_text; }},
        {"start-up section of a gigabyte", [](PeFile* image) { image->sections.front().virtual_size = 1u << 30; }},
        {"start-up section off a 64 KB boundary", [](PeFile* image) { image->sections.front().rva += 0x1000; }},
        {"no room for the headers", [](PeFile* image) { image->sections.front().data[0x20] = 1; }},
        {"record not zero", [](PeFile* image) { image->sections.front().data[0xC4 + 4] = 1; }},
        {"code not at the image's start", [](PeFile* image) { std::swap(image->sections[1].characteristics, image->sections[2].characteristics); }},
        {"no room below the image for the packed stream",
         [](PeFile* image) { image->sections.front().virtual_size = 0xFFF0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeFile image = sample_image_read();
        c.spoil(&image);
        PeFile packed;
        PackReport report;
        std::string error;
        EXPECT_FALSE(pack_player(image, pack_method_context, &packed, &report, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(PackPlayer, ImageOnlyPlayerRunsAsLinked) {
    PeFile player;
    std::string error;
    ASSERT_TRUE(unpacked_player(sample_image(), &player, &error)) << error;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(pe_write(player, &bytes, &error)) << error;
    check_loader_rules(bytes);
    // The memory before the start-up section a section of its own, the start-up
    // section reaching the next; all at the addresses linked.
    ASSERT_EQ(player.sections.size(), 6u);
    EXPECT_EQ(player.sections[0].rva, 0x1000u);
    EXPECT_TRUE(player.sections[0].data.empty());
    EXPECT_EQ(player.sections[1].rva, sample_start);
    EXPECT_EQ(player.sections[1].rva + player.sections[1].virtual_size, sample_text);
    // Its record stays zero: the start-up code then only enters the program.
    EXPECT_EQ(std::vector<uint8_t>(player.sections[1].data.begin() + 0xC4,
                                   player.sections[1].data.begin() + 0xC4 + sizeof(PackedStart)),
              std::vector<uint8_t>(sizeof(PackedStart), 0));
    EXPECT_EQ(player.entry_point, sample_start + 0x140);
}

// The packed player and its start-up program as the Windows build made them.
TEST(PackPlayer, TheBuiltPlayerUnpacksToItsImage) {
    const std::string folder = std::string(XM_SOURCE_DIR) + "/build/mingw/frontend/";
    std::vector<uint8_t> image_bytes;
    std::string error;
    if (!read_input_file(folder + "xmplayer_image.exe", pe_max_file_size, &image_bytes, &error))
        GTEST_SKIP() << "no Windows build beside this one (make windows): " << error;
    PeFile image, packed;
    ASSERT_TRUE(pe_read(image_bytes, &image, &error)) << error;
    PackReport report;
    ASSERT_TRUE(pack_player(image, pack_method_context, &packed, &report, &error)) << error;
    const Unpacked unpacked = start_up(written_and_read(packed));
    EXPECT_EQ(unpacked.memory, loaded_memory(image, pe_section_at(image, image.directories[pe_directory_import].rva)));
    // The imports the player needs, each at a slot of its DLL's address table.
    std::vector<std::string> names;
    for (const auto& slot : unpacked.imports) {
        EXPECT_EQ(slot.first % 4, 0u);
        names.push_back(slot.second.substr(slot.second.find('!') + 1));
    }
    for (const char* needed : {"FindResourceA", "CreateThread", "waveOutOpen", "printf", "_kbhit"})
        EXPECT_NE(std::find(names.begin(), names.end(), needed), names.end()) << needed;
}

// The sample packed as the build packs the player, through a file.
PeFile compact_sample() {
    PeFile packed;
    PackReport report;
    std::string error;
    EXPECT_TRUE(pack_player(sample_image_read(), pack_method_context, &packed, &report, &error)) << error;
    return written_and_read(packed);
}

std::vector<uint8_t> file_of(const PeFile& file) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(pe_write(file, &bytes, &error)) << error;
    return bytes;
}

// What each byte of the image cost packed (for bench/image_costs.py): one
// cost per byte of the unpacked stream, from the first section after the
// start-up one, adding up to the packed stream; the player is the same with
// them or without.
TEST(PackPlayer, ReportsWhatEachByteOfTheImageCost) {
    const PeFile image = sample_image_read();
    PeFile plain, with_costs;
    PackReport plain_report, report;
    std::vector<double> bits = {1.0, 2.0};  // replaced, not added to
    std::string error;
    ASSERT_TRUE(pack_player(image, pack_method_context, &plain, &plain_report, &error)) << error;
    ASSERT_TRUE(pack_player(image, pack_method_context, &with_costs, &report, &error, &bits)) << error;
    EXPECT_EQ(file_of(with_costs), file_of(plain));
    ASSERT_EQ(bits.size(), report.image_bytes);
    EXPECT_EQ(report.image_address, image.image_base + image.sections[1].rva);
    double total = 0;
    for (double b : bits) {
        EXPECT_GE(b, 0.0);
        total += b;
    }
    // The stream also holds its masks, its size and check, and the coder's end.
    EXPECT_LE(total / 8, report.packed_bytes);
    EXPECT_GE(total / 8, report.packed_bytes - 32.0);
}

// The compatible layout's headers are those a linker writes, and its memory
// from the start-up section on is the compact player's, at the same
// addresses: the start-up code finds the same record, unpacks the same image
// and binds the same imports.
TEST(CompatibleLayout, HeadersAsALinkerWritesThemAndTheCompactPlayersMemory) {
    const PeFile compact = compact_sample();
    PeFile converted;
    std::string error;
    ASSERT_TRUE(player_compatible_layout(compact, &converted, &error)) << error;
    const std::vector<uint8_t> bytes = file_of(converted);
    check_loader_rules(bytes);
    EXPECT_TRUE(pe_checksum_holds(bytes));
    const uint32_t pe = get32(bytes, 0x3C), optional = pe + 24;
    EXPECT_EQ(pe, 0x40u);
    EXPECT_EQ(get32(bytes, optional + 32), 0x1000u);  // section alignment
    EXPECT_EQ(get32(bytes, optional + 36), 0x200u);   // file alignment
    EXPECT_EQ(get32(bytes, optional + 60), 0x200u);   // headers
    EXPECT_EQ(get32(bytes, optional + 92), 16u);      // data directories
    EXPECT_NE(get32(bytes, optional + 64), 0u);       // checksum, as the compact player has one
    EXPECT_EQ(bytes.size() % 0x200, 0u);

    const PeFile player = written_and_read(converted);
    EXPECT_EQ(player.compact_alignment, 0u);
    EXPECT_EQ(player.image_base, sample_image().image_base);
    ASSERT_EQ(player.sections.size(), 2u);
    // Zero-filled memory between the headers' page and the start-up section,
    // which stands where it was linked and stays writable and executable.
    const PeSection &zero_filled = player.sections[0], &start = player.sections[1];
    EXPECT_EQ(zero_filled.rva, 0x1000u);
    EXPECT_TRUE(zero_filled.data.empty());
    EXPECT_EQ(zero_filled.characteristics, pe_scn_uninitialized_data | pe_scn_read | pe_scn_write);
    EXPECT_EQ(zero_filled.rva + zero_filled.virtual_size, sample_start);
    EXPECT_EQ(start.rva, sample_start);
    EXPECT_EQ(start.characteristics, compact.sections[0].characteristics);
    EXPECT_TRUE(start.characteristics & pe_scn_execute);
    EXPECT_TRUE(start.characteristics & pe_scn_write);
    EXPECT_EQ(player.image_base + start.rva + start.virtual_size,
              compact.image_base + compact.sections[0].rva + compact.sections[0].virtual_size);
    // The compact headers' room is zero, as linked.
    EXPECT_EQ(std::vector<uint8_t>(start.data.begin(), start.data.begin() + 0xC4), std::vector<uint8_t>(0xC4, 0));
    EXPECT_EQ(player.image_base + player.entry_point, compact.image_base + compact.entry_point);

    const Unpacked from_compact = start_up(compact), from_compatible = start_up(player);
    EXPECT_EQ(from_compatible.memory, from_compact.memory);
    EXPECT_EQ(from_compatible.imports, from_compact.imports);
    EXPECT_EQ(memcmp(&from_compatible.record.import_end, &from_compact.record.import_end,
                     sizeof(PackedStart) - offsetof(PackedStart, import_end)),
              0);
    // Laid out again, it stays as it is.
    PeFile again;
    ASSERT_TRUE(player_compatible_layout(player, &again, &error)) << error;
    EXPECT_EQ(file_of(again), file_of(player));
}

// A song goes into a compatible player as into the compact one, right after
// the packed stream, and stays below the image; the entry keeps the layout,
// and replacing its song gives the same file.
TEST(CompatibleLayout, ResourcesFollowThePackedStreamAndTheLayoutStays) {
    std::vector<uint8_t> player;
    std::string error;
    ASSERT_TRUE(player_in_compatible_layout(file_of(compact_sample()), &player, &error)) << error;
    std::vector<uint8_t> song(3000);
    for (size_t i = 0; i < song.size(); i++) song[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> entry;
    ASSERT_TRUE(player_with_resources(player, {song_resource(song)}, &entry, &error)) << error;
    check_loader_rules(entry);
    EXPECT_TRUE(pe_checksum_holds(entry));
    EXPECT_EQ(get32(entry, 0x3C), 0x40u);

    PeFile file;
    ASSERT_TRUE(pe_read(entry, &file, &error)) << error;
    ASSERT_EQ(file.sections.size(), 2u);
    std::vector<uint8_t> found;
    ASSERT_TRUE(pe_find_resource(file, pe_resource_name("XM"), pe_resource_name("XMFILE"), &found));
    EXPECT_EQ(found, song);
    std::vector<uint8_t> record_bytes;
    ASSERT_TRUE(pe_read_image(file, sample_start + 0xC4, sizeof(PackedStart), &record_bytes));
    PackedStart record;
    memcpy(&record, record_bytes.data(), sizeof(record));
    const uint32_t stream_end = record.packed_data + record.packed_size - file.image_base;
    EXPECT_EQ(file.directories[pe_directory_resource].rva, (stream_end + 3) / 4 * 4);
    EXPECT_EQ(packed_player_room_end(file, &error), record.image_start - file.image_base);
    EXPECT_TRUE(error.empty()) << error;
    const PeSection& start = file.sections.back();
    EXPECT_LE(file.image_base + start.rva + start.data.size(), record.image_start);
    // No more file bytes than the alignment asks for.
    EXPECT_EQ(entry.size(), 0x200 + (start.rva + start.data.size() - sample_start + 0x1FF) / 0x200 * 0x200);
    EXPECT_LT(start.data.size() - (file.directories[pe_directory_resource].rva - start.rva), 0x200 + song.size());

    std::vector<uint8_t> again;
    ASSERT_TRUE(player_with_resources(entry, {song_resource(song)}, &again, &error)) << error;
    EXPECT_EQ(again, entry);
}

TEST(CompatibleLayout, RefusesWhatItCannotMove) {
    struct Case {
        const char* name;
        void (*spoil)(PeFile* player);
    };
    const Case cases[] = {
        {"a player with resources",
         [](PeFile* player) {
             std::string error;
             const uint32_t room_end = packed_player_room_end(*player, &error);
             EXPECT_TRUE(pe_set_resources(player, {song_resource({1, 2, 3})}, &error, room_end)) << error;
         }},
        {"relocations", [](PeFile* player) { player->directories[pe_directory_base_relocation] = {0x200, 8}; }},
        {"an image base with no room below", [](PeFile* player) { player->image_base = 0x10000; }},
        {"a damaged record", [](PeFile* player) { put32(&player->sections[0].data, 16, 0); }},
        {"an import table outside the section",
         [](PeFile* player) { player->directories[pe_directory_import].rva = 0x7FFF0000; }},
        {"an import name without an address table",
         [](PeFile* player) {
             const uint32_t at = player->directories[pe_directory_import].rva - player->sections[0].rva;
             put32(&player->sections[0].data, at + 16, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeFile player = compact_sample(), converted;
        c.spoil(&player);
        std::string error;
        EXPECT_FALSE(player_compatible_layout(player, &converted, &error));
        EXPECT_FALSE(error.empty());
    }
    // A damaged file is refused before anything is laid out.
    std::vector<uint8_t> bytes = file_of(compact_sample()), out;
    bytes[bytes.size() / 2] ^= 1;
    std::string error;
    EXPECT_FALSE(player_in_compatible_layout(bytes, &out, &error));
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
}

// The build's player laid out compatibly by the build's step.
TEST(CompatibleLayout, ExePackWritesTheBuiltPlayerThatWay) {
    const std::string image = std::string(XM_SOURCE_DIR) + "/build/mingw/frontend/xmplayer_image.exe";
    std::vector<uint8_t> bytes;
    std::string error;
    if (!read_input_file(image, pe_max_file_size, &bytes, &error))
        GTEST_SKIP() << "no Windows build beside this one (make windows): " << error;
    char folder_template[] = "/tmp/exe_pack_XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    const int status = system((std::string(XM_BINARY_DIR) + "/exe_pack --compatible '" + image + "' -o " + folder +
                               "/player.exe > /dev/null")
                                  .c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(read_input_file(folder + "/player.exe", pe_max_file_size, &bytes, &error)) << error;
    check_loader_rules(bytes);
    EXPECT_EQ(get32(bytes, 0x3C), 0x40u);
    PeFile player, linked, compact;
    ASSERT_TRUE(pe_read(bytes, &player, &error)) << error;
    ASSERT_TRUE(read_input_file(image, pe_max_file_size, &bytes, &error)) << error;
    ASSERT_TRUE(pe_read(bytes, &linked, &error)) << error;
    PackReport report;
    ASSERT_TRUE(pack_player(linked, pack_method_context, &compact, &report, &error)) << error;
    EXPECT_EQ(start_up(player).memory, start_up(written_and_read(compact)).memory);
    // The same file as xmpack --compatible makes from the build's compact
    // player, so that the build's entry and xmpack's stay one.
    std::vector<uint8_t> written, nosong, converted;
    ASSERT_TRUE(read_input_file(folder + "/player.exe", pe_max_file_size, &written, &error)) << error;
    const std::string built = std::string(XM_SOURCE_DIR) + "/build/mingw/frontend/xmplayer_nosong.exe";
    if (read_input_file(built, pe_max_file_size, &nosong, &error)) {
        ASSERT_TRUE(player_in_compatible_layout(nosong, &converted, &error)) << error;
        EXPECT_EQ(converted, written);
    }
    system(("rm -rf " + folder).c_str());
}

// The start-up code runs only a packed image: a player with the image stored
// as it is would be written and then fail to start, so the tool refuses to
// make one and writes nothing.
TEST(ExePack, RefusesAStoredPlayer) {
    char folder_template[] = "/tmp/exe_pack_XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    std::vector<uint8_t> image;
    std::string error;
    PeFile runnable;
    ASSERT_TRUE(unpacked_player(sample_image(), &runnable, &error)) << error;
    ASSERT_TRUE(pe_write(runnable, &image, &error)) << error;
    ASSERT_TRUE(write_output_file(folder + "/image.exe", image, &error)) << error;
    const std::string out = folder + "/out.exe";
    const int status = system((std::string(XM_BINARY_DIR) + "/exe_pack --stored " + folder + "/image.exe -o " + out +
                               " > " + folder + "/report.txt 2>&1")
                                  .c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::vector<uint8_t> written, report;
    EXPECT_FALSE(read_input_file(out, pe_max_file_size, &written, &error));
    ASSERT_TRUE(read_input_file(folder + "/report.txt", 4096, &report, &error));
    EXPECT_NE(std::string(report.begin(), report.end()).find("--stored is not supported"), std::string::npos);
    system(("rm -rf " + folder).c_str());
}

}  // namespace
