// The Windows executable tools on the build machine: the code transform, PE
// reading and writing, resources, and the packer, checked by doing on the host
// what the start-up code does when the packed player starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <random>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "packing/code_filter.h"
#include "packing/context_model.h"
#include "packing/packing.h"
#include "source/source.h"
#include "test_support.h"
#include "tools/lib/exe/file_io.h"
#include "tools/lib/exe/pe_file.h"
#include "tools/lib/exe/player_entry.h"
#include "tools/lib/exe/player_packer.h"

namespace {

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(CodeFilter, RoundTripsAnyBytesAndMakesCallsToOneTargetAlike) {
    std::mt19937 random(7);
    // Sizes around the shortest field, and bytes dense with call, jump and
    // conditional-jump opcodes; fields that hold the values the transform
    // swaps (just below 0 and just below the size).
    for (uint32_t size : {0u, 1u, 4u, 5u, 6u, 7u, 64u, 1000u, 4099u}) {
        for (int round = 0; round < 20; round++) {
            std::vector<uint8_t> code(size);
            const uint8_t opcodes[] = {0xE8, 0xE9, 0x0F, 0x85, 0x00, 0xFF};
            for (uint8_t& byte : code) byte = random() % 3 ? opcodes[random() % 6] : static_cast<uint8_t>(random());
            for (uint32_t i = 0; i + 5 <= size; i += 1 + random() % 16) {
                const uint32_t near_values[] = {size - 1, size - 5, 0xFFFFFFFFu, 0xFFFFFFFBu, 0, size};
                if (random() % 2) put32(&code, i + 1 <= size - 4 ? i + 1 : i, near_values[random() % 6]);
            }
            std::vector<uint8_t> filtered = code;
            code_filter<true>(filtered.data(), size);
            code_filter<false>(filtered.data(), size);
            ASSERT_EQ(filtered, code) << "size " << size << " round " << round;
        }
    }
    // Two calls of the function at offset 0x40, from 0x10 and from 0x100.
    std::vector<uint8_t> code(0x200, 0x90);
    code[0x10] = 0xE8;
    put32(&code, 0x11, 0x40 - 0x15);
    code[0x100] = 0xE8;
    put32(&code, 0x101, static_cast<uint32_t>(0x40 - 0x105));
    code_filter<true>(code.data(), 0x200);
    EXPECT_EQ(get32(code, 0x11), 0x40u);
    EXPECT_EQ(get32(code, 0x101), 0x40u);
}

// A program image as the linker makes it: the start-up section first at a
// 64 KB boundary (room for the packed player's headers, its zero record,
// then code), then code that calls itself, read-only data, zero-filled data
// and imports from two DLLs, 64 KB on.
constexpr uint32_t sample_start = 0x10000, sample_text = 0x20000, sample_idata = 0x24000;

PeFile sample_image() {
    PeFile file;
    file.characteristics = 0x010F;
    file.entry_point = sample_start + 0x140;
    PeSection unpack{".unpack", sample_start, 0x200, pe_scn_code | pe_scn_execute | pe_scn_read | pe_scn_write, {}};
    unpack.data.assign(0x200, 0x90);
    std::fill(unpack.data.begin(), unpack.data.begin() + 0xC4 + sizeof(PackedStart), 0);
    PeSection text{".text", sample_text, 0x300, pe_scn_code | pe_scn_execute | pe_scn_read, {}};
    text.data.assign(0x300, 0xCC);
    for (uint32_t at = 0x20; at < 0x2F0; at += 0x30) {
        text.data[at] = 0xE8;
        put32(&text.data, at + 1, 0x10 - (at + 5));
    }
    PeSection rdata{".rdata", sample_text + 0x1000, 0x10, pe_scn_initialized_data | pe_scn_read, {}};
    rdata.data.assign({'d', 'a', 't', 'a', 0, 1, 2, 3});
    PeSection bss{".bss", sample_text + 0x2000, 0x2000, pe_scn_uninitialized_data | pe_scn_read | pe_scn_write, {}};
    PeSection idata{".idata", sample_idata, 0x200, pe_scn_initialized_data | pe_scn_read | pe_scn_write, {}};
    std::vector<uint8_t>& d = idata.data;
    d.assign(0x200, 0);
    // Descriptors at 0; lookup tables at 0x40 and 0x50; address tables at
    // 0x60 and 0x6C, one after the other as the linker lays them; names from
    // 0x80.
    const uint32_t base = sample_idata;
    put32(&d, 0, base + 0x40);
    put32(&d, 12, base + 0x80);
    put32(&d, 16, base + 0x60);
    put32(&d, 20, base + 0x50);
    put32(&d, 32, base + 0x90);
    put32(&d, 36, base + 0x6C);
    memcpy(&d[0x80], "KERNEL32.dll", 13);
    memcpy(&d[0x90], "msvcrt.dll", 11);
    const char* functions[3] = {"Sleep", "CreateThread", "printf"};
    const uint32_t lookup_at[3] = {0x40, 0x44, 0x50}, slot_at[3] = {0x60, 0x64, 0x6C};
    for (int i = 0; i < 3; i++) {
        const uint32_t name_at = 0xA0 + 0x20 * i;
        memcpy(&d[name_at + 2], functions[i], strlen(functions[i]) + 1);
        put32(&d, lookup_at[i], base + name_at);
        put32(&d, slot_at[i], base + name_at);
    }
    file.directories[pe_directory_import] = {base, 60};
    file.sections = {unpack, text, rdata, bss, idata};
    return file;
}

// Through the writer and the reader, as the tools see files. (An image as
// the linker makes it has gaps before and after its start-up section, which
// the writer refuses; the image-only player closes them.)
PeFile written_and_read(const PeFile& file) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(pe_write(file, &bytes, &error)) << error;
    PeFile read;
    EXPECT_TRUE(pe_read(bytes, &read, &error)) << error;
    return read;
}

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
        std::string name;
        EXPECT_TRUE(pe_read_text(packed, get32(bytes, 4 * i) + 2, 64, &name));
        EXPECT_EQ(name, i ? "GetProcAddress" : "LoadLibraryA");
    }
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

// The sample image as a file and back, through the runnable image-only player.
PeFile sample_image_read() {
    PeFile player;
    std::string error;
    EXPECT_TRUE(unpacked_player(sample_image(), &player, &error)) << error;
    PeFile image = written_and_read(player);
    // As linked: no section before the start-up one, which has its own size.
    image.sections.erase(image.sections.begin());
    image.sections.front().virtual_size = 0x200;
    return image;
}

// The sample image packed (stored, so that its bytes can be looked at).
PeFile packed_sample() {
    PeFile packed;
    PackReport report;
    std::string error;
    EXPECT_TRUE(pack_player(sample_image_read(), pack_method_stored, &packed, &report, &error)) << error;
    return packed;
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

void check_loader_rules(const std::vector<uint8_t>& bytes);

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

// The rules the Windows loader enforces on the headers and the layout: the
// usual one, or the compact one, where the image is mapped straight from the
// file (alignment below the page size, file and section alignment equal,
// every section at the file offset equal to its address).
void check_loader_rules(const std::vector<uint8_t>& bytes) {
    ASSERT_GE(bytes.size(), 0x40u);
    EXPECT_EQ(bytes[0], 'M');
    EXPECT_EQ(bytes[1], 'Z');
    const uint32_t pe = get32(bytes, 0x3C);
    EXPECT_EQ(pe % 4, 0u);
    ASSERT_LT(pe + 24 + 96, bytes.size());
    EXPECT_EQ(get32(bytes, pe), 0x4550u);
    const size_t opt = pe + 24;
    const uint32_t section_alignment = get32(bytes, opt + 32), file_alignment = get32(bytes, opt + 36);
    const bool compact = section_alignment < 0x1000;
    if (compact) {
        EXPECT_EQ(file_alignment, section_alignment);
        EXPECT_GE(file_alignment, 4u);
        EXPECT_EQ(file_alignment & (file_alignment - 1), 0u);
    } else {
        EXPECT_EQ(section_alignment, 0x1000u);
        EXPECT_EQ(file_alignment, 0x200u);
    }
    EXPECT_EQ(get32(bytes, opt + 28) % 0x10000, 0u);  // image base on a 64 KB boundary
    const uint32_t headers = get32(bytes, opt + 60);
    EXPECT_EQ(headers % file_alignment, 0u);
    const size_t count = bytes[pe + 6];
    const uint32_t directories = get32(bytes, opt + 92);
    EXPECT_LE(directories, 16u);
    const size_t optional_size = bytes[pe + 20] | bytes[pe + 21] << 8;
    EXPECT_EQ(optional_size, 96 + 8 * directories);
    const size_t table = opt + optional_size;
    EXPECT_LE(table + 40 * count, headers);
    uint32_t next_rva = (headers + section_alignment - 1) / section_alignment * section_alignment;
    for (size_t i = 0; i < count; i++) {
        const size_t h = table + 40 * i;
        const uint32_t virtual_size = get32(bytes, h + 8), rva = get32(bytes, h + 12);
        const uint32_t raw_size = get32(bytes, h + 16), raw_at = get32(bytes, h + 20);
        EXPECT_EQ(rva, next_rva) << "section " << i << " does not follow the one before";
        next_rva = (rva + virtual_size + section_alignment - 1) / section_alignment * section_alignment;
        EXPECT_EQ(raw_size % file_alignment, 0u);
        EXPECT_EQ(raw_at % file_alignment, 0u);
        EXPECT_LE(raw_at + raw_size, bytes.size());
        if (compact && raw_size) {
            EXPECT_EQ(raw_at, rva) << "section " << i;
        }
    }
    EXPECT_EQ(get32(bytes, opt + 56), next_rva);  // SizeOfImage
    for (uint32_t i = 0; i < directories; i++) {
        const uint32_t rva = get32(bytes, opt + 96 + 8 * i), size = get32(bytes, opt + 100 + 8 * i);
        if (rva) {
            EXPECT_LE(rva + size, next_rva) << "directory " << i;
        }
    }
    EXPECT_EQ(bytes.size() % file_alignment, 0u);
}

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

TEST(EntrySize, ReportLine) {
    EXPECT_EQ(entry_size_line("xmplayer.exe", 12288, 2392, 7255),
              "xmplayer.exe: 12288 bytes (player 9896, song 2392 packed from 7255); 20480 bytes under the 32768-byte limit");
    EXPECT_EQ(entry_size_line("e.exe", 33280, 9620, 9620),
              "e.exe: 33280 bytes (player 23660, song 9620 packed from 9620); 512 bytes over the 32768-byte limit");
}

// An entry's resources: the song always, the banner lines only when they are
// not the program's own, so that the default entry is the build's own file.
TEST(Entry, CarriesTheBannerBesideTheSongOnlyWhenItDiffers) {
    std::vector<uint8_t> player, plain_entry, entry;
    std::string error;
    ASSERT_TRUE(pe_write(packed_sample(), &player, &error)) << error;
    const std::vector<uint8_t> song = {'X', 1, 2, 3, 4};
    ASSERT_TRUE(player_with_resources(player, {song_resource(song)}, &plain_entry, &error)) << error;
    ASSERT_TRUE(entry_make(player, song, banner_defaults(), &entry, &error)) << error;
    EXPECT_EQ(entry, plain_entry);

    BannerLines lines = banner_defaults();
    lines.party = "made at home";
    lines.compo = "";
    ASSERT_TRUE(entry_make(player, song, lines, &entry, &error)) << error;
    check_loader_rules(entry);
    EXPECT_TRUE(pe_checksum_holds(entry));
    std::vector<uint8_t> found;
    ASSERT_TRUE(executable_resource(entry, "XMFILE", &found));
    EXPECT_EQ(found, song);
    ASSERT_TRUE(executable_resource(entry, "BANNER", &found));
    EXPECT_EQ(std::string(found.begin(), found.end()),
              "Playing song -Velmora by Drosk/Kvantel- \nmade at home\n\n");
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
        const bool made = entry_make(damaged, {'X', 1}, banner_defaults(), &entry, &error);
        EXPECT_EQ(made, !*c.reason) << error;
        if (*c.reason) {
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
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

// Every name in the folder, hidden ones too, one a line.
std::string folder_listing(const std::string& folder) {
    std::string listing;
    FILE* ls = popen(("ls -A '" + folder + "'").c_str(), "r");
    char line[256];
    while (fgets(line, sizeof line, ls)) listing += line;
    pclose(ls);
    return listing;
}

TEST(OutputFile, ReplacesOnlyRegularFilesAndLeavesNoPartialFile) {
    char folder_template[] = "/tmp/exe_output_XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    const std::string file = folder + "/out.exe", link = folder + "/link.exe", fifo = folder + "/fifo";
    std::string error;
    const std::vector<uint8_t> bytes = {1, 2, 3};

    ASSERT_TRUE(write_output_file(file, {9}, &error)) << error;
    ASSERT_TRUE(write_output_file(file, bytes, &error)) << error;
    std::vector<uint8_t> back;
    ASSERT_TRUE(read_input_file(file, 100, &back, &error));
    EXPECT_EQ(back, bytes);

    // A link stays a link, and the file it names gets the bytes.
    ASSERT_EQ(symlink("out.exe", link.c_str()), 0);
    ASSERT_TRUE(write_output_file(link, {4, 5}, &error)) << error;
    struct stat info;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_TRUE(read_input_file(file, 100, &back, &error));
    EXPECT_EQ(back, std::vector<uint8_t>({4, 5}));
    // Also when the file it names does not exist yet.
    const std::string dangling = folder + "/dangling.exe";
    ASSERT_EQ(symlink("new.exe", dangling.c_str()), 0);
    ASSERT_TRUE(write_output_file(dangling, {6}, &error)) << error;
    ASSERT_EQ(lstat(dangling.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_TRUE(read_input_file(folder + "/new.exe", 100, &back, &error)) << error;
    EXPECT_EQ(back, std::vector<uint8_t>({6}));
    unlink(dangling.c_str());
    unlink((folder + "/new.exe").c_str());

    // A directory is refused; nothing is left behind in the folder.
    EXPECT_FALSE(write_output_file(folder, bytes, &error));
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
    EXPECT_FALSE(read_input_file(folder, 100, &back, &error));
    // A FIFO is written into, not replaced.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE* reader = popen(("cat " + fifo).c_str(), "r");
    ASSERT_TRUE(write_output_file(fifo, bytes, &error)) << error;
    char got[8] = {};
    EXPECT_EQ(fread(got, 1, sizeof got, reader), 3u);
    pclose(reader);
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    // A folder that cannot be written: an error, and no file.
    const std::string missing = folder + "/no/such/folder/out.exe";
    EXPECT_FALSE(write_output_file(missing, bytes, &error));
    EXPECT_EQ(folder_listing(folder), "fifo\nlink.exe\nout.exe\n");
    system(("rm -rf " + folder).c_str());
}

// A signal that ends the tool while it writes: the folder then holds either
// the old file or the whole new one, never a part. The file is large so that
// the signal usually arrives mid-write; when it comes later, the new file
// must be complete.
TEST(OutputFile, ASignalLeavesNoPartialFile) {
    char folder_template[] = "/tmp/exe_signal_XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template, file = folder + "/out.exe";
    std::string error;
    ASSERT_TRUE(write_output_file(file, {1, 2, 3}, &error)) << error;
    const size_t size = 256u << 20;
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            const std::vector<uint8_t> bytes(size, 0x5A);
            if (write(ready[1], "!", 1) != 1) _exit(3);
            std::string child_error;
            _exit(write_output_file(file, bytes, &child_error) ? 0 : 1);
        }
        char note;
        ASSERT_EQ(read(ready[0], &note, 1), 1);
        usleep(20000);
        kill(pid, signal_number);
        int status = 0;
        waitpid(pid, &status, 0);
        close(ready[0]);
        close(ready[1]);
        EXPECT_EQ(folder_listing(folder), "out.exe\n");
        struct stat info;
        ASSERT_EQ(stat(file.c_str(), &info), 0);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), signal_number);
            EXPECT_TRUE(info.st_size == 3 || static_cast<size_t>(info.st_size) == size) << info.st_size;
        } else {
            EXPECT_EQ(static_cast<size_t>(info.st_size), size);
        }
    }
    system(("rm -rf " + folder).c_str());
}

}  // namespace

namespace {

// A folder of its own for a test of the build's steps, holding player.exe, a
// packed player, as the build's song step reads it; *folder is its path.
void make_folder_with_player(const char* folder_pattern, std::string* folder, std::vector<uint8_t>* player) {
    std::vector<char> pattern(folder_pattern, folder_pattern + strlen(folder_pattern) + 1);
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    *folder = pattern.data();
    std::string error;
    ASSERT_TRUE(pe_write(packed_sample(), player, &error)) << error;
    ASSERT_TRUE(write_output_file(*folder + "/player.exe", *player, &error)) << error;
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

// The build's steps read whole files and write one: an output that names one
// of their inputs (also through a link) is refused before anything is read,
// and every input stays as it was.
TEST(BuildSteps, NeverWriteOverTheirInputs) {
    std::string folder, error;
    std::vector<uint8_t> player;
    ASSERT_NO_FATAL_FAILURE(make_folder_with_player("/tmp/exe_steps_XXXXXX", &folder, &player));
    const std::vector<uint8_t> song(1000, 7);
    ASSERT_TRUE(write_output_file(folder + "/song.bin", song, &error)) << error;
    ASSERT_EQ(symlink("player.exe", (folder + "/link.exe").c_str()), 0);
    const std::string bin = std::string(XM_BINARY_DIR) + "/";
    struct Case {
        std::string command;
        const char* message;
    } cases[] = {
        {"exe_add_song player.exe song.bin -o player.exe", "player.exe is the player being read"},
        {"exe_add_song player.exe song.bin -o link.exe", "link.exe is the player being read"},
        {"exe_add_song player.exe song.bin -o song.bin", "song.bin is the song being read"},
        {"exe_add_song player.exe song.bin --plain-song song.bin -o song.bin", "song.bin is the song being read"},
        {"exe_pack player.exe -o link.exe", "link.exe is the image being read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const int status = system(("cd " + folder + " && " + bin + c.command + " > report.txt 2>&1").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::vector<uint8_t> report, now;
        ASSERT_TRUE(read_input_file(folder + "/report.txt", 4096, &report, &error));
        EXPECT_NE(std::string(report.begin(), report.end()).find(c.message), std::string::npos)
            << std::string(report.begin(), report.end());
        ASSERT_TRUE(read_input_file(folder + "/player.exe", pe_max_file_size, &now, &error));
        EXPECT_TRUE(now == player);
        ASSERT_TRUE(read_input_file(folder + "/song.bin", pe_max_file_size, &now, &error));
        EXPECT_TRUE(now == song);
        struct stat link_status;
        ASSERT_EQ(lstat((folder + "/link.exe").c_str(), &link_status), 0);
        EXPECT_TRUE(S_ISLNK(link_status.st_mode));
    }
    // Its help is asked for, not a wrong call.
    const int help = system((bin + "exe_add_song --help > " + folder + "/help.txt 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(help));
    EXPECT_EQ(WEXITSTATUS(help), 0);
    std::vector<uint8_t> text;
    ASSERT_TRUE(read_input_file(folder + "/help.txt", 4096, &text, &error));
    EXPECT_EQ(std::string(text.begin(), text.begin() + 20), "Usage: exe_add_song ");
    system(("rm -rf " + folder).c_str());
}

}  // namespace
