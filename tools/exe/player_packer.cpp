#include "player_packer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <lzma.h>

#include "../../frontend/code_filter.h"

namespace {

constexpr size_t max_dlls = 64;
// Far more memory than any player image takes.
constexpr uint32_t max_image_size = 4u << 20;
constexpr size_t max_functions = 4096;
constexpr size_t max_name = 255;
constexpr uint32_t ordinal_flag = 0x80000000u;
constexpr uint16_t relocs_stripped = 0x0001;
constexpr uint16_t dll_dynamic_base = 0x0040;
constexpr uint16_t dll_high_entropy = 0x0020;
constexpr int relocation_none = 0;
constexpr int relocation_highlow = 3;

uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void append32(std::vector<uint8_t>* out, uint32_t v) {
    out->resize(out->size() + 4);
    put32(out->data() + out->size() - 4, v);
}
void append_text(std::vector<uint8_t>* out, const std::string& text) {
    out->insert(out->end(), text.begin(), text.end());
    out->push_back(0);
}
uint32_t align_up(uint32_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

bool fail(std::string* error, const std::string& reason) {
    *error = reason;
    return false;
}

// The image's imports as the start-up code binds them (see packed_start.h).
bool import_list(const PeFile& image, std::vector<uint8_t>* list, std::string* error) {
    const PeDirectory& directory = image.directories[pe_directory_import];
    if (!directory.rva) return fail(error, "the program image has no imports");
    for (size_t dll = 0;; dll++) {
        if (dll == max_dlls) return fail(error, "too many imported DLLs");
        std::vector<uint8_t> descriptor;
        if (!pe_read_image(image, directory.rva + static_cast<uint32_t>(20 * dll), 20, &descriptor))
            return fail(error, "import directory cut short");
        const uint32_t names = get32(&descriptor[0]), name = get32(&descriptor[12]), slots = get32(&descriptor[16]);
        if (!name && !slots) break;
        std::string dll_name;
        if (!pe_read_text(image, name, max_name, &dll_name) || dll_name.empty())
            return fail(error, "damaged name of an imported DLL");
        if (slots == 0) return fail(error, "import without an address table");
        append32(list, image.image_base + slots);
        append_text(list, dll_name);
        const uint32_t lookup = names ? names : slots;
        for (size_t function = 0;; function++) {
            if (function == max_functions) return fail(error, "too many imported functions");
            std::vector<uint8_t> entry;
            if (!pe_read_image(image, lookup + static_cast<uint32_t>(4 * function), 4, &entry))
                return fail(error, "import lookup table cut short");
            const uint32_t value = get32(entry.data());
            if (!value) break;
            if (value & ordinal_flag) return fail(error, "imports by ordinal are not supported (" + dll_name + ")");
            std::string function_name;
            if (!pe_read_text(image, value + 2, max_name, &function_name) || function_name.empty())
                return fail(error, "damaged name of a function imported from " + dll_name);
            append_text(list, function_name);
        }
        list->push_back(0);
    }
    append32(list, 0);
    return true;
}

// Where a start-up section went in the packed player.
struct Placement {
    const PeSection* section;
    uint32_t rva;       // in the packed player
    uint8_t* bytes;     // its bytes there (null for zero-filled memory)
};

const Placement* placement_of(const std::vector<Placement>& placements, uint32_t rva, bool end_allowed) {
    for (const Placement& p : placements) {
        const uint32_t offset = rva - p.section->rva;
        if (rva >= p.section->rva && (offset < p.section->virtual_size || (end_allowed && offset == p.section->virtual_size)))
            return &p;
    }
    return nullptr;
}

// Applies the start-up program's base relocations for its new place.
bool relocate(const PeFile& start, const std::vector<Placement>& placements, uint32_t packed_base, std::string* error) {
    const PeDirectory& directory = start.directories[pe_directory_base_relocation];
    std::vector<uint8_t> table;
    if (directory.size && !pe_read_image(start, directory.rva, directory.size, &table))
        return fail(error, "start-up relocations cut short");
    for (size_t at = 0; at + 8 <= table.size();) {
        const uint32_t page = get32(&table[at]), block = get32(&table[at + 4]);
        if (block < 8 || block % 2 || block > table.size() - at) return fail(error, "damaged start-up relocation block");
        for (size_t e = at + 8; e + 2 <= at + block; e += 2) {
            const uint32_t entry = table[e] | table[e + 1] << 8;
            const int type = entry >> 12;
            if (type == relocation_none) continue;
            if (type != relocation_highlow) return fail(error, "start-up code needs a relocation other than 32-bit absolute");
            const uint32_t where = page + (entry & 0xFFF);
            const Placement* site = placement_of(placements, where, false);
            if (!site || !site->bytes || where - site->section->rva + 4 > site->section->virtual_size)
                return fail(error, "start-up relocation outside its initialised sections");
            uint8_t* field = site->bytes + (where - site->section->rva);
            const uint32_t target = get32(field) - start.image_base;
            const Placement* to = placement_of(placements, target, true);
            if (!to) return fail(error, "start-up code refers outside its own sections");
            put32(field, packed_base + to->rva + (target - to->section->rva));
        }
        at += block;
    }
    return true;
}

// Raw LZMA of known size, as unpack_lzma reads it: the smallest stream over
// every choice of literal context bits, literal position bits and position bits.
bool pack_lzma(const std::vector<uint8_t>& data, std::vector<uint8_t>* packed, uint32_t* properties,
               std::string* error) {
    packed->clear();
    for (uint32_t lc = 0; lc <= 4; lc++)
        for (uint32_t lp = 0; lc + lp <= 4; lp++)
            for (uint32_t pb = 0; pb <= 4; pb++) {
                lzma_options_lzma options;
                if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME)) return fail(error, "liblzma has no preset 9e");
                options.lc = lc;
                options.lp = lp;
                options.pb = pb;
                options.ext_flags = 0;
                options.ext_size_low = 0;
                options.ext_size_high = 0;
                const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
                std::vector<uint8_t> out(data.size() + data.size() / 2 + 1024);
                size_t size = 0;
                if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &size, out.size()) !=
                    LZMA_OK)
                    return fail(error, "liblzma could not pack the image");
                if (packed->empty() || size < packed->size()) {
                    out.resize(size);
                    *packed = out;
                    *properties = (pb * 5 + lp) * 9 + lc;
                }
            }
    return true;
}

}  // namespace

bool pack_player(const PeFile& image, const PeFile& start, PackMethod method, PeFile* packed, PackReport* report,
                 std::string* error) {
    *report = PackReport();
    if (image.sections.empty() || start.sections.empty()) return fail(error, "a program without sections");
    if (image.directories[pe_directory_base_relocation].size || !(image.characteristics & relocs_stripped))
        return fail(error, "the program image must be linked without relocations, at a fixed base");
    if (image.directories[pe_directory_tls].rva) return fail(error, "the program image has thread-local data");
    if (image.directories[pe_directory_resource].rva)
        return fail(error, "the program image carries resources; they are added after packing");
    if (image.directories[pe_directory_bound_import].rva) return fail(error, "the program image has bound imports");

    // The whole image memory, zero-filled data included (it packs to almost
    // nothing), so that the import list after it overlaps nothing the program
    // uses. The import section is left out: only its address table is used,
    // and the start-up code fills that in.
    const PeSection* import_section = pe_section_at(image, image.directories[pe_directory_import].rva);
    const uint32_t image_start = image.sections.front().rva;
    if (image.size_of_image <= image_start || image.size_of_image - image_start > max_image_size)
        return fail(error, "implausible size of the program image");
    std::vector<uint8_t> stream(image.size_of_image - image_start, 0);
    for (const PeSection& section : image.sections)
        if (&section != import_section && !section.data.empty() && section.rva - image_start < stream.size())
            memcpy(&stream[section.rva - image_start], section.data.data(),
                   std::min<size_t>(section.data.size(), stream.size() - (section.rva - image_start)));
    const uint32_t imports_rva = image_start + static_cast<uint32_t>(stream.size());
    if (!import_list(image, &stream, error)) return false;

    const PeSection* code = nullptr;
    for (const PeSection& section : image.sections)
        if (section.characteristics & pe_scn_execute) {
            code = &section;
            break;
        }
    if (!code || code->rva + code->data.size() > image_start + stream.size())
        return fail(error, "the program image has no code");
    code_filter<true>(&stream[code->rva - image_start], static_cast<uint32_t>(code->data.size()));

    std::vector<uint8_t> packed_stream;
    uint32_t properties = 0;
    if (method == pack_method_stored) {
        packed_stream = stream;
    } else if (method == pack_method_lzma) {
        if (!pack_lzma(stream, &packed_stream, &properties, error)) return false;
    } else {
        return fail(error, "unknown packing method");
    }

    // The start-up program: its initialised sections go to the front of
    // section 2, its zero-filled ones after the image in section 1.
    const PeSection* params = nullptr;
    for (const PeSection& section : start.sections)
        if (section.name == ".params") params = &section;
    if (!params || params->data.size() < sizeof(PackedStart))
        return fail(error, "the start-up program has no .params section");
    // The linker gives it an import directory with just the closing entry.
    const PeSection* start_imports = nullptr;
    if (start.directories[pe_directory_import].rva) {
        std::vector<uint8_t> descriptor;
        if (!pe_read_image(start, start.directories[pe_directory_import].rva, 20, &descriptor) ||
            descriptor != std::vector<uint8_t>(20, 0))
            return fail(error, "the start-up program must import nothing");
        start_imports = pe_section_at(start, start.directories[pe_directory_import].rva);
    }

    *packed = PeFile();
    PeFile& out = *packed;
    out.image_base = image.image_base;
    out.characteristics = 0x010F;  // no relocations, executable, 32-bit, no line numbers or local symbols
    out.major_os_version = image.major_os_version;
    out.minor_os_version = image.minor_os_version;
    out.major_subsystem_version = image.major_subsystem_version;
    out.minor_subsystem_version = image.minor_subsystem_version;
    out.subsystem = image.subsystem;
    out.dll_characteristics = image.dll_characteristics & ~(dll_dynamic_base | dll_high_entropy);
    out.stack_reserve = image.stack_reserve;
    out.stack_commit = image.stack_commit;
    out.heap_reserve = image.heap_reserve;
    out.heap_commit = image.heap_commit;

    PeSection memory;
    memory.name = ".image";
    memory.rva = image_start;
    memory.characteristics = pe_scn_code | pe_scn_uninitialized_data | pe_scn_execute | pe_scn_read | pe_scn_write;
    uint32_t memory_end = image_start + static_cast<uint32_t>(stream.size());

    PeSection body;
    body.name = ".packed";
    body.characteristics = pe_scn_code | pe_scn_initialized_data | pe_scn_execute | pe_scn_read | pe_scn_write;
    std::vector<Placement> placements;
    std::vector<size_t> body_offsets;
    for (const PeSection& section : start.sections) {
        if (&section == start_imports ||
            (section.rva == start.directories[pe_directory_base_relocation].rva && section.rva))
            continue;
        if (section.data.empty()) {
            memory_end = align_up(memory_end, 16);
            placements.push_back({&section, memory_end, nullptr});
            memory_end += section.virtual_size;
        } else {
            body.data.resize(align_up(static_cast<uint32_t>(body.data.size()), 16), 0);
            body_offsets.push_back(body.data.size());
            placements.push_back({&section, 0, nullptr});
            body.data.insert(body.data.end(), section.data.begin(), section.data.end());
            body.data.resize(body.data.size() + (section.virtual_size - section.data.size()), 0);
        }
    }
    memory.virtual_size = memory_end - image_start;
    body.rva = align_up(memory_end, pe_section_alignment);

    // kernel32's import table: descriptor, end descriptor, lookup table, names.
    body.data.resize(align_up(static_cast<uint32_t>(body.data.size()), 4), 0);
    const uint32_t descriptor_at = static_cast<uint32_t>(body.data.size());
    body.data.resize(descriptor_at + 40 + 12, 0);
    const uint32_t dll_name_at = static_cast<uint32_t>(body.data.size());
    append_text(&body.data, "kernel32.dll");
    uint32_t hint_name_at[2];
    const char* functions[2] = {"LoadLibraryA", "GetProcAddress"};
    for (int i = 0; i < 2; i++) {
        body.data.resize(align_up(static_cast<uint32_t>(body.data.size()), 2), 0);
        hint_name_at[i] = static_cast<uint32_t>(body.data.size());
        body.data.push_back(0);
        body.data.push_back(0);
        append_text(&body.data, functions[i]);
    }
    const uint32_t stream_at = static_cast<uint32_t>(body.data.size());
    body.data.insert(body.data.end(), packed_stream.begin(), packed_stream.end());

    // Now that the bytes stay put: the start-up sections' final places.
    size_t next_offset = 0;
    for (Placement& p : placements)
        if (!p.section->data.empty()) {
            p.rva = body.rva + static_cast<uint32_t>(body_offsets[next_offset]);
            p.bytes = body.data.data() + body_offsets[next_offset];
            next_offset++;
        }
    if (!relocate(start, placements, out.image_base, error)) return false;
    const Placement* params_place = placement_of(placements, params->rva, false);
    const Placement* entry_place = placement_of(placements, start.entry_point, false);
    if (!entry_place || !entry_place->bytes) return fail(error, "start-up entry point outside its code");
    out.entry_point = entry_place->rva + (start.entry_point - entry_place->section->rva);

    uint8_t* table = body.data.data() + descriptor_at;
    const uint32_t params_rva = params_place->rva;
    put32(table + 0, body.rva + descriptor_at + 40);  // lookup table
    put32(table + 12, body.rva + dll_name_at);
    put32(table + 16, params_rva + offsetof(PackedStart, load_library));  // address table: the record's first slots
    for (int i = 0; i < 2; i++) put32(table + 40 + 4 * i, body.rva + hint_name_at[i]);
    out.directories[pe_directory_import] = {body.rva + descriptor_at, 40};

    PackedStart record = {};
    record.method = method;
    record.properties = properties;
    record.packed_data = out.image_base + body.rva + stream_at;
    record.packed_size = static_cast<uint32_t>(packed_stream.size());
    record.image_start = out.image_base + image_start;
    record.image_size = static_cast<uint32_t>(stream.size());
    record.imports = out.image_base + imports_rva;
    record.code_start = out.image_base + code->rva;
    record.code_size = static_cast<uint32_t>(code->data.size());
    record.entry_point = out.image_base + image.entry_point;
    // Before binding, the address table holds what the lookup table holds.
    record.load_library = body.rva + hint_name_at[0];
    record.get_proc_address = body.rva + hint_name_at[1];
    memcpy(params_place->bytes, &record, sizeof(record));

    body.virtual_size = static_cast<uint32_t>(body.data.size());
    out.sections.push_back(memory);
    out.sections.push_back(body);

    report->image_bytes = static_cast<uint32_t>(stream.size());
    report->code_bytes = static_cast<uint32_t>(code->data.size());
    report->packed_bytes = static_cast<uint32_t>(packed_stream.size());
    report->start_bytes = stream_at;
    return true;
}
