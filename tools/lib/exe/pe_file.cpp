#include "pe_file.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t dos_header_size = 0x40;
constexpr size_t coff_header_size = 20;
constexpr size_t section_header_size = 40;
constexpr size_t max_sections = 96;  // the loader's own limit
constexpr size_t checksum_field = 64;  // inside the optional header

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
constexpr uint32_t page_size = 0x1000;

size_t pe_offset(const PeFile& file) { return file.compact_alignment ? compact_pe_offset : dos_header_size; }
uint32_t written_directories(const PeFile& file) {
    return file.compact_alignment ? file.directory_count : static_cast<uint32_t>(pe_directory_count);
}
size_t headers_size(const PeFile& file) {
    return pe_offset(file) + 4 + coff_header_size + 96 + 8 * written_directories(file) +
           file.sections.size() * section_header_size;
}
uint32_t file_alignment(const PeFile& file) {
    return file.compact_alignment ? file.compact_alignment : pe_file_alignment;
}
uint32_t section_alignment(const PeFile& file) {
    return file.compact_alignment ? file.compact_alignment : pe_section_alignment;
}

}  // namespace

bool pe_read(const std::vector<uint8_t>& bytes, PeFile* file, std::string* error) {
    *file = PeFile();
    const size_t size = bytes.size();
    const uint8_t* b = bytes.data();
    if (size > pe_max_file_size) return fail(error, "larger than any program this tool reads");
    if (size < dos_header_size || b[0] != 'M' || b[1] != 'Z') return fail(error, "not a Windows executable (no MZ header)");
    const uint32_t pe = get32(b + 0x3C);
    if (pe % 4 || pe > size || size - pe < 4 + coff_header_size || memcmp(b + pe, "PE\0\0", 4) != 0)
        return fail(error, "not a Windows executable (no PE header)");
    const uint8_t* coff = b + pe + 4;
    file->machine = get16(coff);
    if (file->machine != 0x14C) return fail(error, "not a 32-bit x86 executable");
    const size_t section_count = get16(coff + 2);
    const size_t optional_size = get16(coff + 16);
    file->characteristics = get16(coff + 18);
    if (section_count == 0 || section_count > max_sections) return fail(error, "implausible number of sections");
    const size_t optional_at = pe + 4 + coff_header_size;
    if (optional_size < 96 || size - optional_at < optional_size) return fail(error, "optional header cut short");
    const uint8_t* opt = b + optional_at;
    if (get16(opt) != 0x10B) return fail(error, "not a PE32 image");
    file->entry_point = get32(opt + 16);
    file->image_base = get32(opt + 28);
    const uint32_t section_alignment = get32(opt + 32);
    const uint32_t file_alignment = get32(opt + 36);
    file->major_os_version = get16(opt + 40);
    file->minor_os_version = get16(opt + 42);
    file->major_subsystem_version = get16(opt + 48);
    file->minor_subsystem_version = get16(opt + 50);
    file->size_of_image = get32(opt + 56);
    const uint32_t size_of_headers = get32(opt + 60);
    file->checksum = get32(opt + 64);
    file->subsystem = get16(opt + 68);
    file->dll_characteristics = get16(opt + 70);
    file->stack_reserve = get32(opt + 72);
    file->stack_commit = get32(opt + 76);
    file->heap_reserve = get32(opt + 80);
    file->heap_commit = get32(opt + 84);
    const uint32_t directory_count = get32(opt + 92);
    if (directory_count > pe_directory_count || 96 + 8 * static_cast<size_t>(directory_count) > optional_size)
        return fail(error, "implausible number of data directories");
    for (uint32_t i = 0; i < directory_count; i++) {
        file->directories[i].rva = get32(opt + 96 + 8 * i);
        file->directories[i].size = get32(opt + 100 + 8 * i);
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

    const size_t table_at = optional_at + optional_size;
    if (table_at > size || (size - table_at) / section_header_size < section_count)
        return fail(error, "section table cut short");
    if (size_of_headers < table_at + section_count * section_header_size || size_of_headers > size)
        return fail(error, "headers size does not cover the headers");
    size_t raw_end = size_of_headers;
    uint64_t image_end = align_up(size_of_headers, section_alignment);
    for (size_t i = 0; i < section_count; i++) {
        const uint8_t* h = b + table_at + i * section_header_size;
        PeSection section;
        section.name.assign(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 8));
        section.virtual_size = get32(h + 8);
        section.rva = get32(h + 12);
        const uint32_t raw_size = get32(h + 16);
        const uint32_t raw_at = get32(h + 20);
        section.characteristics = get32(h + 36);
        if (section.rva % section_alignment || section.rva < image_end)
            return fail(error, "sections out of order or overlapping");
        const uint32_t in_memory = section.virtual_size ? section.virtual_size : raw_size;
        if (in_memory > (1u << 30)) return fail(error, "implausibly large section");
        section.virtual_size = in_memory;
        image_end = align_up(static_cast<uint64_t>(section.rva) + in_memory, section_alignment);
        if (image_end > 0x80000000u) return fail(error, "image larger than 2 GB");
        const uint32_t kept = std::min(raw_size, in_memory);
        if (raw_size && (raw_at > size || size - raw_at < raw_size)) return fail(error, "section data outside the file");
        if (compact && raw_size && raw_at != section.rva)
            return fail(error, "a section's file offset differs from its address (alignment below the page size)");
        if (kept) {
            section.data.assign(b + raw_at, b + raw_at + kept);
            raw_end = std::max(raw_end, static_cast<size_t>(raw_at) + std::min<size_t>(raw_size, size - raw_at));
        }
        file->sections.push_back(std::move(section));
    }
    file->overlay_size = size - std::min(size, raw_end);
    for (const PeDirectory& directory : file->directories) {
        if (&directory == &file->directories[pe_directory_security]) continue;  // a file offset
        if (directory.rva && static_cast<uint64_t>(directory.rva) + directory.size > image_end)
            return fail(error, "a data directory lies outside the image");
    }
    if (file->entry_point >= image_end) return fail(error, "entry point outside the image");
    return true;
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
    const size_t field = get32(bytes.data() + 0x3C) + 4 + coff_header_size + checksum_field;
    const uint32_t stored = get32(bytes.data() + field);
    return stored == 0 || stored == pe_checksum(bytes, field);
}

uint32_t pe_headers_size(const PeFile& file) {
    return static_cast<uint32_t>(align_up(headers_size(file), file_alignment(file)));
}

bool pe_write(const PeFile& file, std::vector<uint8_t>* bytes, std::string* error) {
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
    const uint32_t file_align = file_alignment(file), section_align = section_alignment(file);
    const uint32_t header_bytes = pe_headers_size(file);
    uint64_t expected_rva = align_up(header_bytes, section_align);
    uint64_t file_end = header_bytes;
    uint32_t code_size = 0, initialized_size = 0, uninitialized_size = 0, base_of_code = 0, base_of_data = 0;
    for (const PeSection& section : file.sections) {
        if (section.name.size() > 8) return fail(error, "section name longer than 8 characters");
        if (section.rva != expected_rva) return fail(error, "sections must follow each other without gaps");
        const uint64_t in_memory = std::max<uint64_t>(section.virtual_size, section.data.size());
        if (in_memory == 0) return fail(error, "empty section");
        expected_rva = align_up(section.rva + in_memory, section_align);
        if (expected_rva > 0x80000000u) return fail(error, "image larger than 2 GB");
        const uint32_t raw = static_cast<uint32_t>(align_up(section.data.size(), file_align));
        // Compact: the file holds each section at its own address.
        if (alignment)
            file_end = raw ? section.rva + static_cast<uint64_t>(raw) : file_end;
        else
            file_end += raw;
        if (file_end > pe_max_file_size) return fail(error, "program too large");
        if (section.characteristics & pe_scn_code) {
            code_size += raw;
            if (!base_of_code) base_of_code = section.rva;
        } else if (!base_of_data) {
            base_of_data = section.rva;
        }
        if (section.characteristics & pe_scn_initialized_data) initialized_size += raw;
        if (section.characteristics & pe_scn_uninitialized_data)
            uninitialized_size += static_cast<uint32_t>(align_up(in_memory - section.data.size(), file_align));
    }
    const uint32_t image_size = static_cast<uint32_t>(expected_rva);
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

    bytes->assign(file_end, 0);
    uint8_t* b = bytes->data();
    const size_t pe_at = pe_offset(file);
    if (alignment) base_of_data = static_cast<uint32_t>(pe_at);  // the MZ header's pointer to the PE header
    b[0] = 'M';
    b[1] = 'Z';
    put32(b + 0x3C, static_cast<uint32_t>(pe_at));
    memcpy(b + pe_at, "PE\0\0", 4);
    uint8_t* coff = b + pe_at + 4;
    put16(coff, file.machine);
    put16(coff + 2, static_cast<uint32_t>(count));
    put16(coff + 16, 96 + 8 * directories);
    put16(coff + 18, file.characteristics);
    uint8_t* opt = coff + coff_header_size;
    put16(opt, 0x10B);
    opt[2] = 2;  // linker version: informational only
    put32(opt + 4, code_size);
    put32(opt + 8, initialized_size);
    put32(opt + 12, uninitialized_size);
    put32(opt + 16, file.entry_point);
    put32(opt + 20, base_of_code);
    put32(opt + 24, base_of_data);
    put32(opt + 28, file.image_base);
    put32(opt + 32, section_align);
    put32(opt + 36, file_align);
    put16(opt + 40, file.major_os_version);
    put16(opt + 42, file.minor_os_version);
    put16(opt + 48, file.major_subsystem_version);
    put16(opt + 50, file.minor_subsystem_version);
    put32(opt + 56, image_size);
    put32(opt + 60, header_bytes);
    put16(opt + 68, file.subsystem);
    put16(opt + 70, file.dll_characteristics);
    put32(opt + 72, file.stack_reserve);
    put32(opt + 76, file.stack_commit);
    put32(opt + 80, file.heap_reserve);
    put32(opt + 84, file.heap_commit);
    put32(opt + 92, directories);
    for (uint32_t i = 0; i < directories; i++) {
        put32(opt + 96 + 8 * i, file.directories[i].rva);
        put32(opt + 100 + 8 * i, file.directories[i].size);
    }
    uint8_t* table = opt + 96 + 8 * directories;
    uint32_t raw_at = header_bytes;
    for (size_t i = 0; i < count; i++) {
        const PeSection& section = file.sections[i];
        uint8_t* h = table + i * section_header_size;
        memcpy(h, section.name.data(), section.name.size());
        const uint32_t raw = static_cast<uint32_t>(align_up(section.data.size(), file_align));
        if (alignment) raw_at = section.rva;
        put32(h + 8, static_cast<uint32_t>(std::max<size_t>(section.virtual_size, section.data.size())));
        put32(h + 12, section.rva);
        put32(h + 16, raw);
        put32(h + 20, raw ? raw_at : 0);
        put32(h + 36, section.characteristics);
        if (!section.data.empty()) memcpy(b + raw_at, section.data.data(), section.data.size());
        raw_at += raw;
    }
    if (file.checksum) put32(opt + checksum_field, pe_checksum(*bytes, (opt - b) + checksum_field));
    return true;
}

// Resources: a directory of types, each a directory of names, each a
// directory of languages, each leading to a data entry; the data follows.
namespace {

constexpr uint32_t subdirectory_bit = 0x80000000u;
constexpr uint32_t name_bit = 0x80000000u;
constexpr int resource_depth = 3;
constexpr size_t max_zero_tail = 64 << 10;

bool id_less(const PeResourceId& a, const PeResourceId& b) {
    // Names come first, in code-unit order, then numbers in order: the lookup
    // searches both groups by bisection.
    if (a.is_number != b.is_number) return !a.is_number;
    if (a.is_number) return a.number < b.number;
    return a.name < b.name;
}

bool id_equal(const PeResourceId& a, const PeResourceId& b) { return !id_less(a, b) && !id_less(b, a); }

struct ResourceBlob {
    std::vector<uint8_t> directories;  // tables, then names
    std::vector<uint32_t> data_entry_offsets;
};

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
    if (file->directories[pe_directory_security].size) return fail(error, "signed programs cannot be rewritten");
    if (file->sections.empty()) return fail(error, "no sections");
    PeSection& last = file->sections.back();
    PeDirectory& directory = file->directories[pe_directory_resource];
    if (directory.rva) {
        // Only a directory at the end of the last section can be replaced
        // without moving anything else.
        if (directory.rva < last.rva || directory.rva - last.rva > last.data.size())
            return fail(error, "the program's resources are not at its end");
        last.data.resize(directory.rva - last.rva);
        if (!room_end) last.virtual_size = static_cast<uint32_t>(last.data.size());
        directory = PeDirectory();
    }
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
    if (room_end && (room_end < last.rva + static_cast<uint64_t>(last.data.size()) ||
                     room_end > last.rva + static_cast<uint64_t>(last.virtual_size)))
        return fail(error, "the room for the resources is not in the last section's zero-filled memory");
    if (resources.empty()) {
        if (!room_end) last.virtual_size = static_cast<uint32_t>(last.data.size());
        return true;
    }

    // Sort into type, name, language order; a duplicate would be unreachable.
    std::vector<const PeResource*> sorted;
    for (const PeResource& resource : resources) sorted.push_back(&resource);
    std::sort(sorted.begin(), sorted.end(), [](const PeResource* a, const PeResource* b) {
        if (!id_equal(a->type, b->type)) return id_less(a->type, b->type);
        if (!id_equal(a->name, b->name)) return id_less(a->name, b->name);
        return a->language < b->language;
    });
    for (size_t i = 1; i < sorted.size(); i++)
        if (id_equal(sorted[i]->type, sorted[i - 1]->type) && id_equal(sorted[i]->name, sorted[i - 1]->name) &&
            sorted[i]->language == sorted[i - 1]->language)
            return fail(error, "two resources with the same type, name and language");

    // Tables first (root, one per type, one per type and name), then the data
    // entries, then the name strings; offsets are from the directory's start.
    std::vector<uint8_t> tables;
    std::vector<std::pair<size_t, const PeResourceId*>> name_fields;  // entry field, id
    std::vector<std::pair<size_t, const PeResource*>> data_fields;    // entry field, resource
    auto table = [&](size_t named, size_t numbered) {
        size_t at = tables.size();
        tables.resize(at + 16 + 8 * (named + numbered), 0);
        put16(&tables[at + 12], static_cast<uint32_t>(named));
        put16(&tables[at + 14], static_cast<uint32_t>(numbered));
        return at;
    };
    auto set_id = [&](size_t entry, const PeResourceId& id) {
        if (id.is_number)
            put32(&tables[entry], id.number);
        else
            name_fields.push_back({entry, &id});
    };
    // Groups of equal identifiers at one level, within [begin, end).
    auto groups = [&](size_t begin, size_t end, int level) {
        std::vector<std::pair<size_t, size_t>> out;
        for (size_t i = begin; i < end;) {
            size_t j = i + 1;
            auto same = [&](size_t k) {
                return level == 0 ? id_equal(sorted[k]->type, sorted[i]->type) : id_equal(sorted[k]->name, sorted[i]->name);
            };
            while (j < end && same(j)) j++;
            out.push_back({i, j});
            i = j;
        }
        return out;
    };
    auto count_named = [&](const std::vector<std::pair<size_t, size_t>>& list, int level) {
        size_t named = 0;
        for (auto& g : list) named += !(level == 0 ? sorted[g.first]->type : sorted[g.first]->name).is_number;
        return named;
    };
    auto types = groups(0, sorted.size(), 0);
    size_t root = table(count_named(types, 0), types.size() - count_named(types, 0));
    for (size_t t = 0; t < types.size(); t++) {
        auto names = groups(types[t].first, types[t].second, 1);
        size_t type_table = table(count_named(names, 1), names.size() - count_named(names, 1));
        set_id(root + 16 + 8 * t, sorted[types[t].first]->type);
        put32(&tables[root + 20 + 8 * t], subdirectory_bit | static_cast<uint32_t>(type_table));
        for (size_t n = 0; n < names.size(); n++) {
            size_t languages = names[n].second - names[n].first;
            size_t name_table = table(0, languages);
            set_id(type_table + 16 + 8 * n, sorted[names[n].first]->name);
            put32(&tables[type_table + 20 + 8 * n], subdirectory_bit | static_cast<uint32_t>(name_table));
            for (size_t l = 0; l < languages; l++) {
                const PeResource* resource = sorted[names[n].first + l];
                put32(&tables[name_table + 16 + 8 * l], resource->language);
                data_fields.push_back({name_table + 20 + 8 * l, resource});
            }
        }
    }
    for (auto& field : data_fields) {
        put32(&tables[field.first], static_cast<uint32_t>(tables.size()));
        field.first = tables.size();
        tables.resize(tables.size() + 16, 0);  // RVA, size, code page, reserved
    }
    for (auto& field : name_fields) {
        put32(&tables[field.first], name_bit | static_cast<uint32_t>(tables.size()));
        const std::string& name = field.second->name;
        size_t at = tables.size();
        tables.resize(at + 2 + 2 * name.size(), 0);
        put16(&tables[at], static_cast<uint32_t>(name.size()));
        for (size_t i = 0; i < name.size(); i++) put16(&tables[at + 2 + 2 * i], static_cast<uint8_t>(name[i]));
    }

    // The directory starts 4-aligned at the end of the last section; each
    // resource's data 8-aligned after it.
    std::vector<uint8_t>& data = last.data;
    // The resources follow the last section's memory, so a zero-filled tail
    // becomes file bytes; a large one means this is not a file to add to.
    if (!room_end && last.virtual_size > data.size() + max_zero_tail)
        return fail(error, "the program's last section ends in too much zero-filled memory");
    if (!room_end && last.virtual_size > data.size()) data.resize(last.virtual_size, 0);
    data.resize(align_up(data.size(), 4), 0);
    const uint64_t directory_rva = last.rva + static_cast<uint64_t>(data.size());
    std::vector<uint8_t> blob = tables;
    for (auto& field : data_fields) {
        blob.resize(align_up(blob.size(), 8), 0);
        put32(&blob[field.first], static_cast<uint32_t>(directory_rva + blob.size()));
        put32(&blob[field.first + 4], static_cast<uint32_t>(field.second->data.size()));
        blob.insert(blob.end(), field.second->data.begin(), field.second->data.end());
    }
    if (directory_rva + blob.size() > 0x7FFFFFFFu) return fail(error, "resources too large");
    if (room_end && directory_rva + blob.size() > room_end)
        return fail(error, "the resources take " + std::to_string(blob.size()) + " bytes, more than the " +
                               std::to_string(room_end - std::min<uint64_t>(room_end, directory_rva)) +
                               " bytes of room the program leaves for them");
    data.insert(data.end(), blob.begin(), blob.end());
    last.virtual_size = room_end ? std::max(last.virtual_size, static_cast<uint32_t>(data.size()))
                                 : static_cast<uint32_t>(data.size());
    last.characteristics |= pe_scn_initialized_data | pe_scn_read;
    directory.rva = static_cast<uint32_t>(directory_rva);
    directory.size = static_cast<uint32_t>(tables.size());
    return true;
}

namespace {

// Finds `id` in the table at `offset` of the resource directory; the entry's
// target (offset and whether it is a table), false when absent or damaged.
bool find_entry(const PeFile& file, uint32_t root_rva, uint32_t offset, const PeResourceId* id, uint32_t* target,
                bool* is_table) {
    std::vector<uint8_t> header;
    if (!pe_read_image(file, root_rva + offset, 16, &header)) return false;
    const uint32_t named = get16(&header[12]), numbered = get16(&header[14]);
    std::vector<uint8_t> entries;
    if (!pe_read_image(file, root_rva + offset + 16, 8 * (named + numbered), &entries)) return false;
    for (uint32_t i = 0; i < named + numbered; i++) {
        const uint32_t key = get32(&entries[8 * i]);
        bool match = id == nullptr;  // no id: the first entry (the first language)
        if (!match && (key & name_bit) && !id->is_number) {
            std::vector<uint8_t> length;
            if (!pe_read_image(file, root_rva + (key & ~name_bit), 2, &length)) return false;
            std::vector<uint8_t> text;
            const uint32_t chars = get16(length.data());
            if (!pe_read_image(file, root_rva + (key & ~name_bit) + 2, 2 * chars, &text)) return false;
            std::string name;
            for (uint32_t c = 0; c < chars; c++) name.push_back(static_cast<char>(get16(&text[2 * c])));
            match = name == id->name;
        } else if (!match && !(key & name_bit) && id->is_number) {
            match = key == id->number;
        }
        if (match) {
            const uint32_t value = get32(&entries[8 * i + 4]);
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
    if (!pe_read_image(file, root + offset, 16, &entry)) return false;
    return pe_read_image(file, get32(&entry[0]), get32(&entry[4]), data);
}
