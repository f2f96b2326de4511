#include "pe_file.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t dos_header_size = 0x40;
constexpr size_t pe_signature_size = 4;  // "PE\0\0"
constexpr size_t coff_header_size = 20;
constexpr size_t max_sections = 96;  // the loader's own limit

// A header field: where it lies from its header's start and how many bytes
// it takes. Reading and writing both go through these, so that every offset
// is written down once.
struct Field {
    uint32_t offset;
    uint32_t width;  // 1, 2 or 4 (the section name, 8, is copied as bytes)
};

// The MZ header, at the file's start.
constexpr Field mz_magic = {0x00, 2};
constexpr Field mz_pe_offset = {0x3C, 4};
constexpr uint32_t mz_magic_value = 'M' | 'Z' << 8;

// The COFF header, after the PE signature.
constexpr Field coff_machine = {0, 2};
constexpr Field coff_section_count = {2, 2};
constexpr Field coff_optional_size = {16, 2};
constexpr Field coff_characteristics = {18, 2};
constexpr uint32_t machine_i386 = 0x14C;

// The optional header, after the COFF header.
constexpr Field opt_magic = {0, 2};
constexpr Field opt_linker_major = {2, 1};
constexpr Field opt_code_size = {4, 4};
constexpr Field opt_initialized_size = {8, 4};
constexpr Field opt_uninitialized_size = {12, 4};
constexpr Field opt_entry_point = {16, 4};
constexpr Field opt_base_of_code = {20, 4};
constexpr Field opt_base_of_data = {24, 4};
constexpr Field opt_image_base = {28, 4};
constexpr Field opt_section_alignment = {32, 4};
constexpr Field opt_file_alignment = {36, 4};
constexpr Field opt_major_os_version = {40, 2};
constexpr Field opt_minor_os_version = {42, 2};
constexpr Field opt_major_subsystem_version = {48, 2};
constexpr Field opt_minor_subsystem_version = {50, 2};
constexpr Field opt_size_of_image = {56, 4};
constexpr Field opt_size_of_headers = {60, 4};
constexpr Field opt_checksum = {64, 4};
constexpr Field opt_subsystem = {68, 2};
constexpr Field opt_dll_characteristics = {70, 2};
constexpr Field opt_stack_reserve = {72, 4};
constexpr Field opt_stack_commit = {76, 4};
constexpr Field opt_heap_reserve = {80, 4};
constexpr Field opt_heap_commit = {84, 4};
constexpr Field opt_directory_count = {92, 4};
// The data directories follow the fixed part, each an address and a size.
constexpr uint32_t opt_directories = 96;
constexpr uint32_t pe32_magic = 0x10B;
constexpr uint32_t directory_entry_size = 8;
constexpr Field directory_rva = {0, 4};
constexpr Field directory_size = {4, 4};

// A section header, in the table after the optional header.
constexpr Field section_name = {0, 8};
constexpr Field section_virtual_size = {8, 4};
constexpr Field section_rva = {12, 4};
constexpr Field section_raw_size = {16, 4};
constexpr Field section_raw_at = {20, 4};
constexpr Field section_characteristics = {36, 4};

// The optional header's fields that a PeFile keeps as they are: pe_read
// reads them into it and pe_write writes them back. Each names the member of
// its width.
struct KeptField {
    Field field;
    uint32_t PeFile::*word;
    uint16_t PeFile::*half;
};
constexpr KeptField kept_fields[] = {
    {opt_entry_point, &PeFile::entry_point, nullptr},
    {opt_image_base, &PeFile::image_base, nullptr},
    {opt_major_os_version, nullptr, &PeFile::major_os_version},
    {opt_minor_os_version, nullptr, &PeFile::minor_os_version},
    {opt_major_subsystem_version, nullptr, &PeFile::major_subsystem_version},
    {opt_minor_subsystem_version, nullptr, &PeFile::minor_subsystem_version},
    {opt_subsystem, nullptr, &PeFile::subsystem},
    {opt_dll_characteristics, nullptr, &PeFile::dll_characteristics},
    {opt_stack_reserve, &PeFile::stack_reserve, nullptr},
    {opt_stack_commit, &PeFile::stack_commit, nullptr},
    {opt_heap_reserve, &PeFile::heap_reserve, nullptr},
    {opt_heap_commit, &PeFile::heap_commit, nullptr},
};
constexpr bool kept_fields_match_their_members() {
    for (const KeptField& kept : kept_fields)
        if ((kept.word != nullptr) == (kept.half != nullptr) || kept.field.width != (kept.word ? 4u : 2u)) return false;
    return true;
}
static_assert(kept_fields_match_their_members(), "each kept field names one member of its own width");

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

uint32_t get(const uint8_t* header, Field field) {
    const uint8_t* p = header + field.offset;
    return field.width == 4 ? get32(p) : field.width == 2 ? get16(p) : p[0];
}
void put(uint8_t* header, Field field, uint32_t value) {
    uint8_t* p = header + field.offset;
    if (field.width == 4)
        put32(p, value);
    else if (field.width == 2)
        put16(p, value);
    else
        p[0] = static_cast<uint8_t>(value);
}

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

bool fail(std::string* error, const std::string& reason) {
    *error = reason;
    return false;
}

// The compact layout puts the PE header inside the MZ header: only its first
// two bytes and its field at 0x3C (the PE header's offset) are read, and that
// field then falls on the optional header's base of data, an informational
// field that carries the same value.
constexpr size_t compact_pe_offset = 0x0C;
static_assert(compact_pe_offset + pe_signature_size + coff_header_size + opt_base_of_data.offset == mz_pe_offset.offset,
              "the MZ header's pointer to the PE header falls on the base of data");
constexpr uint32_t page_size = 0x1000;

size_t pe_offset(const PeFile& file) { return file.compact_alignment ? compact_pe_offset : dos_header_size; }
uint32_t written_directories(const PeFile& file) {
    return file.compact_alignment ? file.directory_count : static_cast<uint32_t>(pe_directory_count);
}
size_t headers_size(const PeFile& file) {
    return pe_offset(file) + pe_signature_size + coff_header_size + opt_directories +
           directory_entry_size * written_directories(file) + file.sections.size() * pe_section_header_size;
}
uint32_t file_alignment(const PeFile& file) {
    return file.compact_alignment ? file.compact_alignment : pe_file_alignment;
}
uint32_t section_alignment(const PeFile& file) {
    return file.compact_alignment ? file.compact_alignment : pe_section_alignment;
}

}  // namespace

namespace {

// What the headers say about where the rest lies, as pe_read needs it.
struct HeaderLayout {
    size_t section_count = 0;
    size_t optional_at = 0;  // the optional header's file offset
    size_t optional_size = 0;
    uint32_t section_alignment = 0;
    uint32_t file_alignment = 0;
    uint32_t size_of_headers = 0;
};

// The MZ header, the PE signature and the COFF header.
bool read_mz_and_coff_headers(const std::vector<uint8_t>& bytes, PeFile* file, HeaderLayout* layout, std::string* error) {
    const size_t size = bytes.size();
    const uint8_t* b = bytes.data();
    if (size > pe_max_file_size) return fail(error, "larger than any program this tool reads");
    if (size < dos_header_size || get(b, mz_magic) != mz_magic_value)
        return fail(error, "not a Windows executable (no MZ header)");
    const uint32_t pe = get(b, mz_pe_offset);
    if (pe % 4 || pe > size || size - pe < pe_signature_size + coff_header_size ||
        memcmp(b + pe, "PE\0\0", pe_signature_size) != 0)
        return fail(error, "not a Windows executable (no PE header)");
    const uint8_t* coff = b + pe + pe_signature_size;
    file->machine = static_cast<uint16_t>(get(coff, coff_machine));
    if (file->machine != machine_i386) return fail(error, "not a 32-bit x86 executable");
    layout->section_count = get(coff, coff_section_count);
    layout->optional_size = get(coff, coff_optional_size);
    file->characteristics = static_cast<uint16_t>(get(coff, coff_characteristics));
    if (layout->section_count == 0 || layout->section_count > max_sections)
        return fail(error, "implausible number of sections");
    layout->optional_at = pe + pe_signature_size + coff_header_size;
    return true;
}

bool read_optional_header(const std::vector<uint8_t>& bytes, PeFile* file, HeaderLayout* layout,
                          std::string* error) {
    const size_t optional_size = layout->optional_size;
    if (optional_size < opt_directories || bytes.size() - layout->optional_at < optional_size)
        return fail(error, "optional header cut short");
    const uint8_t* opt = bytes.data() + layout->optional_at;
    if (get(opt, opt_magic) != pe32_magic) return fail(error, "not a PE32 image");
    for (const KeptField& kept : kept_fields) {
        if (kept.word)
            file->*kept.word = get(opt, kept.field);
        else
            file->*kept.half = static_cast<uint16_t>(get(opt, kept.field));
    }
    const uint32_t section_alignment = get(opt, opt_section_alignment);
    const uint32_t file_alignment = get(opt, opt_file_alignment);
    file->size_of_image = get(opt, opt_size_of_image);
    layout->size_of_headers = get(opt, opt_size_of_headers);
    file->checksum = get(opt, opt_checksum);
    const uint32_t directory_count = get(opt, opt_directory_count);
    if (directory_count > pe_directory_count ||
        opt_directories + directory_entry_size * static_cast<size_t>(directory_count) > optional_size)
        return fail(error, "implausible number of data directories");
    for (uint32_t i = 0; i < directory_count; i++) {
        const uint8_t* entry = opt + opt_directories + directory_entry_size * i;
        file->directories[i].rva = get(entry, directory_rva);
        file->directories[i].size = get(entry, directory_size);
    }
    if (file_alignment == 0 || (file_alignment & (file_alignment - 1)) || section_alignment < file_alignment ||
        (section_alignment & (section_alignment - 1)))
        return fail(error, "section or file alignment is not a power of two");
    file->directory_count = directory_count;
    // Below the page size the image is mapped straight from the file, which
    // the system allows only with both alignments equal and every section at
    // the file offset equal to its address.
    const bool compact = section_alignment < page_size;
    if (compact && file_alignment != section_alignment)
        return fail(error, "section alignment below the page size and not equal to the file alignment");
    if (compact) file->compact_alignment = section_alignment;
    layout->section_alignment = section_alignment;
    layout->file_alignment = file_alignment;
    return true;
}

// The section table and the sections' data; the image's end in memory.
bool read_sections(const std::vector<uint8_t>& bytes, const HeaderLayout& layout, PeFile* file, uint64_t* image_end,
                   std::string* error) {
    const size_t size = bytes.size();
    const uint8_t* b = bytes.data();
    const size_t table_at = layout.optional_at + layout.optional_size;
    const size_t section_count = layout.section_count;
    const uint32_t section_alignment = layout.section_alignment;
    if (table_at > size || (size - table_at) / pe_section_header_size < section_count)
        return fail(error, "section table cut short");
    if (layout.size_of_headers < table_at + section_count * pe_section_header_size || layout.size_of_headers > size)
        return fail(error, "headers size does not cover the headers");
    size_t raw_end = layout.size_of_headers;
    *image_end = align_up(layout.size_of_headers, section_alignment);
    for (size_t i = 0; i < section_count; i++) {
        const uint8_t* h = b + table_at + i * pe_section_header_size;
        PeSection section;
        const char* name = reinterpret_cast<const char*>(h + section_name.offset);
        section.name.assign(name, strnlen(name, section_name.width));
        section.virtual_size = get(h, section_virtual_size);
        section.rva = get(h, section_rva);
        const uint32_t raw_size = get(h, section_raw_size);
        const uint32_t raw_at = get(h, section_raw_at);
        section.characteristics = get(h, section_characteristics);
        if (section.rva % section_alignment || section.rva < *image_end)
            return fail(error, "sections out of order or overlapping");
        const uint32_t in_memory = section.virtual_size ? section.virtual_size : raw_size;
        if (in_memory > (1u << 30)) return fail(error, "implausibly large section");
        section.virtual_size = in_memory;
        *image_end = align_up(static_cast<uint64_t>(section.rva) + in_memory, section_alignment);
        if (*image_end > 0x80000000u) return fail(error, "image larger than 2 GB");
        const uint32_t kept = std::min(raw_size, in_memory);
        if (raw_size && (raw_at > size || size - raw_at < raw_size)) return fail(error, "section data outside the file");
        if (file->compact_alignment && raw_size && raw_at != section.rva)
            return fail(error, "a section's file offset differs from its address (alignment below the page size)");
        if (kept) {
            section.data.assign(b + raw_at, b + raw_at + kept);
            raw_end = std::max(raw_end, static_cast<size_t>(raw_at) + std::min<size_t>(raw_size, size - raw_at));
        }
        file->sections.push_back(std::move(section));
    }
    file->overlay_size = size - std::min(size, raw_end);
    return true;
}

bool addresses_inside_image(const PeFile& file, uint64_t image_end, std::string* error) {
    for (const PeDirectory& directory : file.directories) {
        if (&directory == &file.directories[pe_directory_security]) continue;  // a file offset
        if (directory.rva && static_cast<uint64_t>(directory.rva) + directory.size > image_end)
            return fail(error, "a data directory lies outside the image");
    }
    if (file.entry_point >= image_end) return fail(error, "entry point outside the image");
    return true;
}

}  // namespace

bool pe_read(const std::vector<uint8_t>& bytes, PeFile* file, std::string* error) {
    *file = PeFile();
    HeaderLayout layout;
    uint64_t image_end = 0;
    return read_mz_and_coff_headers(bytes, file, &layout, error) && read_optional_header(bytes, file, &layout, error) &&
           read_sections(bytes, layout, file, &image_end, error) && addresses_inside_image(*file, image_end, error);
}

const PeSection* pe_section_at(const PeFile& file, uint32_t rva) {
    for (const PeSection& section : file.sections)
        if (rva >= section.rva && rva - section.rva < section.virtual_size) return &section;
    return nullptr;
}

bool pe_read_image(const PeFile& file, uint32_t rva, uint32_t size, std::vector<uint8_t>* out) {
    const PeSection* section = pe_section_at(file, rva);
    if (!section) return false;
    const uint32_t offset = rva - section->rva;
    if (section->virtual_size - offset < size) return false;
    out->assign(size, 0);
    if (size && offset < section->data.size()) {
        const size_t available = std::min<size_t>(size, section->data.size() - offset);
        memcpy(out->data(), section->data.data() + offset, available);
    }
    return true;
}

bool pe_read_text(const PeFile& file, uint32_t rva, size_t limit, std::string* out) {
    const PeSection* section = pe_section_at(file, rva);
    if (!section) return false;
    out->clear();
    for (uint32_t offset = rva - section->rva; offset < section->virtual_size; offset++) {
        const char c = offset < section->data.size() ? static_cast<char>(section->data[offset]) : 0;
        if (c == 0) return true;
        if (out->size() == limit) return false;
        out->push_back(c);
    }
    return false;
}

uint32_t pe_checksum(const std::vector<uint8_t>& bytes, size_t checksum_offset) {
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        if (i == checksum_offset || i == checksum_offset + 2) continue;
        uint32_t word = bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + bytes.size());
}

bool pe_checksum_holds(const std::vector<uint8_t>& bytes) {
    // Any bytes may come here: a file too short for the field has no checksum
    // that could hold.
    if (bytes.size() < mz_pe_offset.offset + mz_pe_offset.width) return false;
    const uint64_t optional_at = uint64_t{get(bytes.data(), mz_pe_offset)} + pe_signature_size + coff_header_size;
    if (optional_at + opt_checksum.offset + opt_checksum.width > bytes.size()) return false;
    const uint32_t stored = get(bytes.data() + optional_at, opt_checksum);
    return stored == 0 || stored == pe_checksum(bytes, optional_at + opt_checksum.offset);
}

uint32_t pe_headers_size(const PeFile& file) {
    return static_cast<uint32_t>(align_up(headers_size(file), file_alignment(file)));
}

namespace {

// The values pe_write derives from the sections.
struct SectionSums {
    uint64_t image_size = 0;  // the section-aligned end of the last section
    uint64_t file_end = 0;
    uint32_t code_size = 0, initialized_size = 0, uninitialized_size = 0;
    uint32_t base_of_code = 0, base_of_data = 0;
};

bool header_counts_writable(const PeFile& file, std::string* error) {
    const size_t count = file.sections.size();
    if (count == 0 || count > max_sections) return fail(error, "a program needs 1 to 96 sections");
    const uint32_t alignment = file.compact_alignment;
    if (alignment && (alignment < 4 || alignment >= page_size || (alignment & (alignment - 1))))
        return fail(error, "compact alignment must be a power of two from 4 to 2048");
    const uint32_t directories = written_directories(file);
    if (directories > pe_directory_count) return fail(error, "more than 16 data directories");
    for (uint32_t i = directories; i < pe_directory_count; i++)
        if (file.directories[i].rva || file.directories[i].size)
            return fail(error, "a data directory beyond the header's count of them");
    return true;
}

// Checks that the sections follow each other as the layout requires and sums
// them up.
bool lay_out_sections(const PeFile& file, SectionSums* sums, std::string* error) {
    const uint32_t file_align = file_alignment(file), section_align = section_alignment(file);
    const uint32_t header_bytes = pe_headers_size(file);
    uint64_t expected_rva = align_up(header_bytes, section_align);
    sums->file_end = header_bytes;
    for (const PeSection& section : file.sections) {
        if (section.name.size() > section_name.width) return fail(error, "section name longer than 8 characters");
        if (section.rva != expected_rva) return fail(error, "sections must follow each other without gaps");
        const uint64_t in_memory = std::max<uint64_t>(section.virtual_size, section.data.size());
        if (in_memory == 0) return fail(error, "empty section");
        expected_rva = align_up(section.rva + in_memory, section_align);
        if (expected_rva > 0x80000000u) return fail(error, "image larger than 2 GB");
        const uint32_t raw = static_cast<uint32_t>(align_up(section.data.size(), file_align));
        // Compact: the file holds each section at its own address.
        if (file.compact_alignment)
            sums->file_end = raw ? section.rva + static_cast<uint64_t>(raw) : sums->file_end;
        else
            sums->file_end += raw;
        if (sums->file_end > pe_max_file_size) return fail(error, "program too large");
        if (section.characteristics & pe_scn_code) {
            sums->code_size += raw;
            if (!sums->base_of_code) sums->base_of_code = section.rva;
        } else if (!sums->base_of_data) {
            sums->base_of_data = section.rva;
        }
        if (section.characteristics & pe_scn_initialized_data) sums->initialized_size += raw;
        if (section.characteristics & pe_scn_uninitialized_data)
            sums->uninitialized_size += static_cast<uint32_t>(align_up(in_memory - section.data.size(), file_align));
    }
    sums->image_size = expected_rva;
    return true;
}

bool directories_writable(const PeFile& file, uint32_t image_size, std::string* error) {
    for (int i = 0; i < pe_directory_count; i++) {
        const PeDirectory& directory = file.directories[i];
        if (i == pe_directory_security) {
            if (directory.rva || directory.size) return fail(error, "signed programs cannot be rewritten");
            continue;
        }
        if (directory.rva && static_cast<uint64_t>(directory.rva) + directory.size > image_size)
            return fail(error, "a data directory lies outside the image");
    }
    if (file.entry_point >= image_size) return fail(error, "entry point outside the image");
    return true;
}

// The MZ header, the PE signature and the COFF header; the optional header's
// start.
uint8_t* write_mz_and_coff_headers(const PeFile& file, uint8_t* b) {
    const size_t pe_at = pe_offset(file);
    put(b, mz_magic, mz_magic_value);
    put(b, mz_pe_offset, static_cast<uint32_t>(pe_at));
    memcpy(b + pe_at, "PE\0\0", pe_signature_size);
    uint8_t* coff = b + pe_at + pe_signature_size;
    put(coff, coff_machine, file.machine);
    put(coff, coff_section_count, static_cast<uint32_t>(file.sections.size()));
    put(coff, coff_optional_size, opt_directories + directory_entry_size * written_directories(file));
    put(coff, coff_characteristics, file.characteristics);
    return coff + coff_header_size;
}

// The optional header with its directories; the section table's start.
uint8_t* write_optional_header(const PeFile& file, const SectionSums& sums, uint8_t* opt) {
    // Compact: the base of data is the MZ header's pointer to the PE header.
    const uint32_t base_of_data = file.compact_alignment ? static_cast<uint32_t>(pe_offset(file)) : sums.base_of_data;
    const uint32_t directories = written_directories(file);
    put(opt, opt_magic, pe32_magic);
    put(opt, opt_linker_major, 2);  // informational only
    put(opt, opt_code_size, sums.code_size);
    put(opt, opt_initialized_size, sums.initialized_size);
    put(opt, opt_uninitialized_size, sums.uninitialized_size);
    put(opt, opt_base_of_code, sums.base_of_code);
    put(opt, opt_base_of_data, base_of_data);
    for (const KeptField& kept : kept_fields) put(opt, kept.field, kept.word ? file.*kept.word : file.*kept.half);
    put(opt, opt_section_alignment, section_alignment(file));
    put(opt, opt_file_alignment, file_alignment(file));
    put(opt, opt_size_of_image, static_cast<uint32_t>(sums.image_size));
    put(opt, opt_size_of_headers, pe_headers_size(file));
    put(opt, opt_directory_count, directories);
    for (uint32_t i = 0; i < directories; i++) {
        uint8_t* entry = opt + opt_directories + directory_entry_size * i;
        put(entry, directory_rva, file.directories[i].rva);
        put(entry, directory_size, file.directories[i].size);
    }
    return opt + opt_directories + directory_entry_size * directories;
}

// The section table and each section's data at its place in the file.
void write_sections(const PeFile& file, uint8_t* table, uint8_t* b) {
    const uint32_t file_align = file_alignment(file);
    uint32_t raw_at = pe_headers_size(file);
    for (size_t i = 0; i < file.sections.size(); i++) {
        const PeSection& section = file.sections[i];
        uint8_t* h = table + i * pe_section_header_size;
        memcpy(h + section_name.offset, section.name.data(), section.name.size());
        const uint32_t raw = static_cast<uint32_t>(align_up(section.data.size(), file_align));
        if (file.compact_alignment) raw_at = section.rva;
        put(h, section_virtual_size, static_cast<uint32_t>(std::max<size_t>(section.virtual_size, section.data.size())));
        put(h, section_rva, section.rva);
        put(h, section_raw_size, raw);
        put(h, section_raw_at, raw ? raw_at : 0);
        put(h, section_characteristics, section.characteristics);
        if (!section.data.empty()) memcpy(b + raw_at, section.data.data(), section.data.size());
        raw_at += raw;
    }
}

}  // namespace

bool pe_write(const PeFile& file, std::vector<uint8_t>* bytes, std::string* error) {
    SectionSums sums;
    if (!header_counts_writable(file, error) || !lay_out_sections(file, &sums, error) ||
        !directories_writable(file, static_cast<uint32_t>(sums.image_size), error))
        return false;
    bytes->assign(sums.file_end, 0);
    uint8_t* b = bytes->data();
    uint8_t* opt = write_mz_and_coff_headers(file, b);
    write_sections(file, write_optional_header(file, sums, opt), b);
    if (file.checksum) put(opt, opt_checksum, pe_checksum(*bytes, (opt - b) + opt_checksum.offset));
    return true;
}

// Resources: a directory of types, each a directory of names, each a
// directory of languages, each leading to a data entry; the data follows.
namespace {

constexpr uint32_t subdirectory_bit = 0x80000000u;
constexpr uint32_t name_bit = 0x80000000u;
constexpr int resource_depth = 3;
constexpr size_t max_zero_tail = 64 << 10;

// A table: a fixed part that ends in its counts of named and of numbered
// entries, then the entries, each an identifier and what it leads to (a
// table, or at the last level a data entry).
constexpr uint32_t table_header_size = 16;
constexpr Field table_named_count = {12, 2};
constexpr Field table_numbered_count = {14, 2};
constexpr uint32_t table_entry_size = 8;
constexpr Field entry_id = {0, 4};
constexpr Field entry_target = {4, 4};
// A data entry: the data's address and size, then a code page and a
// reserved word, both 0.
constexpr uint32_t data_entry_size = 16;
constexpr Field data_entry_rva = {0, 4};
constexpr Field data_entry_bytes = {4, 4};
// A name: its length in UTF-16 units, then the units.
constexpr Field name_length = {0, 2};
constexpr uint32_t name_unit_size = 2;

bool id_less(const PeResourceId& a, const PeResourceId& b) {
    // Names come first, in code-unit order, then numbers in order: the lookup
    // searches both groups by bisection.
    if (a.is_number != b.is_number) return !a.is_number;
    if (a.is_number) return a.number < b.number;
    return a.name < b.name;
}

bool id_equal(const PeResourceId& a, const PeResourceId& b) { return !id_less(a, b) && !id_less(b, a); }

// The directory while it is built: its bytes (offsets from its start) and the
// fields that can be filled in only once everything before them is laid out.
struct ResourceTables {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, const PeResourceId*>> name_fields;  // entry, the name it identifies by
    std::vector<std::pair<size_t, const PeResource*>> data_fields;    // entry (then its data entry), resource
};

// Refuses a file the resources cannot be rewritten in; takes away a resource
// directory at the end of the last section, the only one that can be
// replaced without moving anything else.
bool drop_resources_at_end(PeFile* file, uint32_t room_end, std::string* error) {
    if (file->directories[pe_directory_security].size) return fail(error, "signed programs cannot be rewritten");
    if (file->sections.empty()) return fail(error, "no sections");
    PeSection& last = file->sections.back();
    PeDirectory& directory = file->directories[pe_directory_resource];
    if (directory.rva) {
        if (directory.rva < last.rva || directory.rva - last.rva > last.data.size())
            return fail(error, "the program's resources are not at its end");
        last.data.resize(directory.rva - last.rva);
        if (!room_end) last.virtual_size = static_cast<uint32_t>(last.data.size());
        directory = PeDirectory();
    }
    return true;
}

bool resource_ids_valid(const std::vector<PeResource>& resources, std::string* error) {
    for (const PeResource& resource : resources) {
        for (const PeResourceId* id : {&resource.type, &resource.name}) {
            if (!id->is_number && (id->name.empty() || id->name.size() > 255))
                return fail(error, "a resource name must have 1 to 255 characters");
            for (char c : id->is_number ? std::string() : id->name)
                if (c < 0x20 || c > 0x7E || (c >= 'a' && c <= 'z'))
                    return fail(error, "a resource name must be printable ASCII in capitals");
        }
        if (resource.data.size() > pe_max_file_size) return fail(error, "resource too large");
    }
    return true;
}

bool room_in_zero_fill(const PeSection& last, uint32_t room_end, std::string* error) {
    if (room_end && (room_end < last.rva + static_cast<uint64_t>(last.data.size()) ||
                     room_end > last.rva + static_cast<uint64_t>(last.virtual_size)))
        return fail(error, "the room for the resources is not in the last section's zero-filled memory");
    return true;
}

// Type, name, language order; a duplicate would be unreachable.
bool sort_resources(const std::vector<PeResource>& resources, std::vector<const PeResource*>* sorted,
                    std::string* error) {
    for (const PeResource& resource : resources) sorted->push_back(&resource);
    std::sort(sorted->begin(), sorted->end(), [](const PeResource* a, const PeResource* b) {
        if (!id_equal(a->type, b->type)) return id_less(a->type, b->type);
        if (!id_equal(a->name, b->name)) return id_less(a->name, b->name);
        return a->language < b->language;
    });
    const std::vector<const PeResource*>& s = *sorted;
    for (size_t i = 1; i < s.size(); i++)
        if (id_equal(s[i]->type, s[i - 1]->type) && id_equal(s[i]->name, s[i - 1]->name) &&
            s[i]->language == s[i - 1]->language)
            return fail(error, "two resources with the same type, name and language");
    return true;
}

// Appends a table with room for its entries; its offset.
size_t add_table(ResourceTables* tables, size_t named, size_t numbered) {
    const size_t at = tables->bytes.size();
    tables->bytes.resize(at + table_header_size + table_entry_size * (named + numbered), 0);
    put(&tables->bytes[at], table_named_count, static_cast<uint32_t>(named));
    put(&tables->bytes[at], table_numbered_count, static_cast<uint32_t>(numbered));
    return at;
}

size_t table_entry(size_t table, size_t index) { return table + table_header_size + table_entry_size * index; }

// A number goes in at once; a name once the names' place is known.
void set_entry_id(ResourceTables* tables, size_t entry, const PeResourceId& id) {
    if (id.is_number)
        put(&tables->bytes[entry], entry_id, id.number);
    else
        tables->name_fields.push_back({entry, &id});
}

// Level 0 identifies by type, level 1 by name.
const PeResourceId& level_id(const PeResource* resource, int level) {
    return level == 0 ? resource->type : resource->name;
}

// Runs of equal identifiers at one level, within [begin, end) of the sorted
// resources.
std::vector<std::pair<size_t, size_t>> id_groups(const std::vector<const PeResource*>& sorted, size_t begin,
                                                 size_t end, int level) {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t i = begin; i < end;) {
        size_t j = i + 1;
        while (j < end && id_equal(level_id(sorted[j], level), level_id(sorted[i], level))) j++;
        out.push_back({i, j});
        i = j;
    }
    return out;
}

size_t count_named(const std::vector<const PeResource*>& sorted, const std::vector<std::pair<size_t, size_t>>& groups,
                   int level) {
    size_t named = 0;
    for (const auto& group : groups) named += !level_id(sorted[group.first], level).is_number;
    return named;
}

// The root, one table per type, one per type and name (its languages).
void add_tables(const std::vector<const PeResource*>& sorted, ResourceTables* tables) {
    const auto types = id_groups(sorted, 0, sorted.size(), 0);
    const size_t named_types = count_named(sorted, types, 0);
    const size_t root = add_table(tables, named_types, types.size() - named_types);
    for (size_t t = 0; t < types.size(); t++) {
        const auto names = id_groups(sorted, types[t].first, types[t].second, 1);
        const size_t named_names = count_named(sorted, names, 1);
        const size_t type_table = add_table(tables, named_names, names.size() - named_names);
        set_entry_id(tables, table_entry(root, t), sorted[types[t].first]->type);
        put(&tables->bytes[table_entry(root, t)], entry_target, subdirectory_bit | static_cast<uint32_t>(type_table));
        for (size_t n = 0; n < names.size(); n++) {
            const size_t languages = names[n].second - names[n].first;
            const size_t name_table = add_table(tables, 0, languages);
            set_entry_id(tables, table_entry(type_table, n), sorted[names[n].first]->name);
            put(&tables->bytes[table_entry(type_table, n)], entry_target,
                subdirectory_bit | static_cast<uint32_t>(name_table));
            for (size_t l = 0; l < languages; l++) {
                const PeResource* resource = sorted[names[n].first + l];
                put(&tables->bytes[table_entry(name_table, l)], entry_id, resource->language);
                tables->data_fields.push_back({table_entry(name_table, l), resource});
            }
        }
    }
}

// After the tables, a data entry for each language's entry to lead to; from
// here on data_fields holds the data entries.
void add_data_entries(ResourceTables* tables) {
    for (auto& field : tables->data_fields) {
        put(&tables->bytes[field.first], entry_target, static_cast<uint32_t>(tables->bytes.size()));
        field.first = tables->bytes.size();
        tables->bytes.resize(tables->bytes.size() + data_entry_size, 0);
    }
}

// After the data entries, the name strings the named entries lead to.
void add_names(ResourceTables* tables) {
    std::vector<uint8_t>& bytes = tables->bytes;
    for (const auto& field : tables->name_fields) {
        put(&bytes[field.first], entry_id, name_bit | static_cast<uint32_t>(bytes.size()));
        const std::string& name = field.second->name;
        const size_t at = bytes.size();
        bytes.resize(at + name_length.width + name_unit_size * name.size(), 0);
        put(&bytes[at], name_length, static_cast<uint32_t>(name.size()));
        for (size_t i = 0; i < name.size(); i++)
            put16(&bytes[at + name_length.width + name_unit_size * i], static_cast<uint8_t>(name[i]));
    }
}

// The directory starts 4-aligned at the end of the last section's memory
// (within the room, right after its initialised bytes). The resources follow
// the last section's memory, so a zero-filled tail becomes file bytes; a large
// one means this is not a file to add to.
bool start_directory(PeSection* last, uint32_t room_end, uint64_t* directory_rva, std::string* error) {
    std::vector<uint8_t>& data = last->data;
    if (!room_end && last->virtual_size > data.size() + max_zero_tail)
        return fail(error, "the program's last section ends in too much zero-filled memory");
    if (!room_end && last->virtual_size > data.size()) data.resize(last->virtual_size, 0);
    data.resize(align_up(data.size(), 4), 0);
    *directory_rva = last->rva + static_cast<uint64_t>(data.size());
    return true;
}

// The tables with each resource's data 8-aligned after them, the data
// entries pointing at it.
std::vector<uint8_t> directory_with_data(const ResourceTables& tables, uint64_t directory_rva) {
    std::vector<uint8_t> blob = tables.bytes;
    for (const auto& field : tables.data_fields) {
        blob.resize(align_up(blob.size(), 8), 0);
        put(&blob[field.first], data_entry_rva, static_cast<uint32_t>(directory_rva + blob.size()));
        put(&blob[field.first], data_entry_bytes, static_cast<uint32_t>(field.second->data.size()));
        blob.insert(blob.end(), field.second->data.begin(), field.second->data.end());
    }
    return blob;
}

// Appends the directory with its data to the last section and points the
// file's resource directory at it.
bool place_directory(PeFile* file, const std::vector<uint8_t>& blob, size_t tables_size, uint64_t directory_rva,
                     uint32_t room_end, std::string* error) {
    if (directory_rva + blob.size() > 0x7FFFFFFFu) return fail(error, "resources too large");
    if (room_end && directory_rva + blob.size() > room_end)
        return fail(error, "the resources take " + std::to_string(blob.size()) + " bytes, more than the " +
                               std::to_string(room_end - std::min<uint64_t>(room_end, directory_rva)) +
                               " bytes of room the program leaves for them");
    PeSection& last = file->sections.back();
    last.data.insert(last.data.end(), blob.begin(), blob.end());
    last.virtual_size = room_end ? std::max(last.virtual_size, static_cast<uint32_t>(last.data.size()))
                                 : static_cast<uint32_t>(last.data.size());
    last.characteristics |= pe_scn_initialized_data | pe_scn_read;
    PeDirectory& directory = file->directories[pe_directory_resource];
    directory.rva = static_cast<uint32_t>(directory_rva);
    directory.size = static_cast<uint32_t>(tables_size);
    return true;
}

}  // namespace

PeResourceId pe_resource_name(const std::string& name) {
    PeResourceId id;
    id.name = name;
    for (char& c : id.name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return id;
}

bool pe_set_resources(PeFile* file, const std::vector<PeResource>& resources, std::string* error,
                      uint32_t room_end) {
    if (!drop_resources_at_end(file, room_end, error) || !resource_ids_valid(resources, error)) return false;
    PeSection& last = file->sections.back();
    if (!room_in_zero_fill(last, room_end, error)) return false;
    if (resources.empty()) {
        if (!room_end) last.virtual_size = static_cast<uint32_t>(last.data.size());
        return true;
    }
    std::vector<const PeResource*> sorted;
    if (!sort_resources(resources, &sorted, error)) return false;
    // Tables first, then the data entries, then the name strings.
    ResourceTables tables;
    add_tables(sorted, &tables);
    add_data_entries(&tables);
    add_names(&tables);
    uint64_t directory_rva = 0;
    if (!start_directory(&last, room_end, &directory_rva, error)) return false;
    return place_directory(file, directory_with_data(tables, directory_rva), tables.bytes.size(), directory_rva,
                           room_end, error);
}

namespace {

// Finds `id` in the table at `offset` of the resource directory; the entry's
// target (offset and whether it is a table), false when absent or damaged.
bool find_entry(const PeFile& file, uint32_t root_rva, uint32_t offset, const PeResourceId* id, uint32_t* target,
                bool* is_table) {
    std::vector<uint8_t> header;
    if (!pe_read_image(file, root_rva + offset, table_header_size, &header)) return false;
    const uint32_t named = get(header.data(), table_named_count), numbered = get(header.data(), table_numbered_count);
    std::vector<uint8_t> entries;
    if (!pe_read_image(file, root_rva + offset + table_header_size, table_entry_size * (named + numbered), &entries))
        return false;
    for (uint32_t i = 0; i < named + numbered; i++) {
        const uint8_t* entry = &entries[table_entry_size * i];
        const uint32_t key = get(entry, entry_id);
        bool match = id == nullptr;  // no id: the first entry (the first language)
        if (!match && (key & name_bit) && !id->is_number) {
            std::vector<uint8_t> length;
            if (!pe_read_image(file, root_rva + (key & ~name_bit), name_length.width, &length)) return false;
            std::vector<uint8_t> text;
            const uint32_t chars = get(length.data(), name_length);
            if (!pe_read_image(file, root_rva + (key & ~name_bit) + name_length.width, name_unit_size * chars, &text))
                return false;
            std::string name;
            for (uint32_t c = 0; c < chars; c++) name.push_back(static_cast<char>(get16(&text[name_unit_size * c])));
            match = name == id->name;
        } else if (!match && !(key & name_bit) && id->is_number) {
            match = key == id->number;
        }
        if (match) {
            const uint32_t value = get(entry, entry_target);
            *is_table = (value & subdirectory_bit) != 0;
            *target = value & ~subdirectory_bit;
            return true;
        }
    }
    return false;
}

}  // namespace

bool pe_find_resource(const PeFile& file, const PeResourceId& type, const PeResourceId& name,
                      std::vector<uint8_t>* data) {
    const uint32_t root = file.directories[pe_directory_resource].rva;
    if (!root) return false;
    const PeResourceId* path[resource_depth] = {&type, &name, nullptr};
    uint32_t offset = 0;
    for (int level = 0; level < resource_depth; level++) {
        // Types and names lead to tables; a language leads to the data entry.
        bool is_table = false;
        if (!find_entry(file, root, offset, path[level], &offset, &is_table)) return false;
        if (is_table != (level < resource_depth - 1)) return false;
    }
    std::vector<uint8_t> entry;
    if (!pe_read_image(file, root + offset, data_entry_size, &entry)) return false;
    return pe_read_image(file, get(entry.data(), data_entry_rva), get(entry.data(), data_entry_bytes), data);
}
