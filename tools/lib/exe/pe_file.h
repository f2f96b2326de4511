// Reading, editing and writing 32-bit Windows executables (PE32, i386), as
// much as our packed player needs: its sections, its data directories, its
// resources. Everything read is outside input: every offset and size is
// checked against the bytes that are really there, and a file that breaks a
// rule is refused with the reason.
//
// Written files follow the rules the Windows loader enforces (in the usual
// layout):
//   - "MZ" header with the PE header at a 4-aligned offset, a PE32 optional
//     header with all 16 data directories;
//   - file alignment 512 and section alignment 4096 (a power of two from 512
//     to 64 KB, and the page size);
//   - the headers rounded up to the file alignment, and the first section at
//     the first section-aligned address after them;
//   - sections in ascending order with no gap between them, each starting at
//     a section-aligned address; raw data at file-aligned offsets in file-
//     aligned sizes, all of it inside the file;
//   - SizeOfImage the section-aligned end of the last section; the size fields
//     of code and data the sums over the sections;
//   - every data directory inside the image;
//   - the checksum recomputed when the input had one.
// Or, when the file asks for it (compact_alignment), the compact layout:
// file and section alignment the same value below the page size, which makes
// the system map the image as one piece straight from the file, so every
// section stands at the file offset equal to its address (the headers at
// address 0, the first section right after them), with no padding beyond
// that alignment; the PE header inside the MZ header, of which the system
// reads only the first two bytes and the PE header's offset; only as many
// data directories as the file gives (the system looks up none past that
// count, and finds the section table through the optional header's size).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t pe_file_alignment = 0x200;
constexpr uint32_t pe_section_alignment = 0x1000;
constexpr uint32_t pe_section_header_size = 40;  // one entry of the section table

constexpr uint32_t pe_scn_code = 0x00000020;
constexpr uint32_t pe_scn_initialized_data = 0x00000040;
constexpr uint32_t pe_scn_uninitialized_data = 0x00000080;
constexpr uint32_t pe_scn_execute = 0x20000000;
constexpr uint32_t pe_scn_read = 0x40000000;
constexpr uint32_t pe_scn_write = 0x80000000;

enum PeDirectoryIndex {
    pe_directory_import = 1,
    pe_directory_resource = 2,
    pe_directory_security = 4,
    pe_directory_base_relocation = 5,
    pe_directory_tls = 9,
    pe_directory_bound_import = 11,
    pe_directory_import_address_table = 12,
    pe_directory_count = 16,
};

struct PeDirectory {
    uint32_t rva;
    uint32_t size;
};

struct PeSection {
    std::string name;          // at most 8 characters
    uint32_t rva = 0;          // where it starts, relative to the image base
    uint32_t virtual_size = 0; // bytes in memory; past `data` they are zero
    uint32_t characteristics = 0;
    std::vector<uint8_t> data; // the initialised bytes, without file padding
};

struct PeFile {
    uint16_t machine = 0x14C;
    uint16_t characteristics = 0;
    uint32_t image_base = 0x400000;
    uint32_t entry_point = 0;  // RVA
    uint16_t major_os_version = 4, minor_os_version = 0;
    uint16_t major_subsystem_version = 4, minor_subsystem_version = 0;
    uint16_t subsystem = 3;    // console
    uint16_t dll_characteristics = 0;
    uint32_t stack_reserve = 0x200000, stack_commit = 0x1000;
    uint32_t heap_reserve = 0x100000, heap_commit = 0x1000;
    uint32_t checksum = 0;     // as read; a written file gets a fresh one when this is not 0
    uint32_t size_of_image = 0; // as read; recomputed when written
    PeDirectory directories[pe_directory_count] = {};
    // Directories in the header; the usual layout always writes all 16.
    uint32_t directory_count = pe_directory_count;
    // 0: the usual layout. Otherwise the compact layout with this alignment
    // (a power of two from 4 to 2048).
    uint32_t compact_alignment = 0;
    std::vector<PeSection> sections;
    // Bytes after the last section's raw data (certificates, debug data).
    size_t overlay_size = 0;
};

// Largest input we read: far more than any player, far less than memory.
constexpr size_t pe_max_file_size = 64 << 20;

bool pe_read(const std::vector<uint8_t>& bytes, PeFile* file, std::string* error);
// Lays the file out by the rules above. Fails (with the reason) when the
// sections are not in order, overlap, leave a gap, or a directory lies outside
// the image.
bool pe_write(const PeFile& file, std::vector<uint8_t>* bytes, std::string* error);
// Where pe_write puts the first section: the headers' size for the file's
// layout, its number of sections and of directories, aligned.
uint32_t pe_headers_size(const PeFile& file);

// Reading the image through RVAs: the section that holds `rva`, and up to
// `size` bytes from there (bytes past a section's data read as zero). False
// when the range is not inside one section.
const PeSection* pe_section_at(const PeFile& file, uint32_t rva);
bool pe_read_image(const PeFile& file, uint32_t rva, uint32_t size, std::vector<uint8_t>* out);
// A text of at most `limit` bytes ending in a zero byte, inside one section.
bool pe_read_text(const PeFile& file, uint32_t rva, size_t limit, std::string* out);

// The standard image checksum over the file's bytes, with its own field taken as 0.
uint32_t pe_checksum(const std::vector<uint8_t>& bytes, size_t checksum_offset);
// True when a file's checksum field is 0 (none set) or matches its bytes;
// false also when the file is too short to hold the field. The system loader does not look at it for a
// program, but a mismatch shows that a file was damaged or changed.
bool pe_checksum_holds(const std::vector<uint8_t>& bytes);

// Resources. An identifier is a name (stored in capitals, as resource
// compilers store them and as the lookup compares them) or a number.
struct PeResourceId {
    bool is_number = false;
    uint16_t number = 0;
    std::string name;
};
PeResourceId pe_resource_name(const std::string& name);

struct PeResource {
    PeResourceId type;
    PeResourceId name;
    uint16_t language = 0;  // neutral: found whatever the user's language
    std::vector<uint8_t> data;
};

// Replaces the file's resources with `resources`. The resource data goes at
// the end of the last section, which grows to hold it; a resource directory
// that already stands at the end of the last section is replaced in place.
// Refused for a file whose resources lie elsewhere, and for a signed file
// (its signature would no longer match).
// `room_end` other than 0: the last section's zero-filled memory up to that
// address is free for the resources, which then follow its initialised bytes
// (the memory from `room_end` on stays as it is, zero-filled); refused when
// they would not fit.
bool pe_set_resources(PeFile* file, const std::vector<PeResource>& resources, std::string* error,
                      uint32_t room_end = 0);

// The data of the resource of that type and name (the first language), as
// FindResource finds it. False when there is none or the directory is damaged.
bool pe_find_resource(const PeFile& file, const PeResourceId& type, const PeResourceId& name,
                      std::vector<uint8_t>* data);
