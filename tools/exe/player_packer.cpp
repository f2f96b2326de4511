#include "player_packer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "../../frontend/code_filter.h"
#include "../../source/context_model.h"
#include "../context_pack.h"

namespace {

constexpr size_t max_dlls = 64;
// Far more memory than any player image takes, and than its start-up code.
constexpr uint32_t max_image_size = 4u << 20;
constexpr uint32_t max_start_size = 64u << 10;
constexpr size_t max_functions = 4096;
constexpr size_t max_name = 255;
constexpr uint32_t ordinal_flag = 0x80000000u;
constexpr uint16_t relocs_stripped = 0x0001;
constexpr uint16_t dll_dynamic_base = 0x0040;
constexpr uint16_t dll_high_entropy = 0x0020;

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

// The checks both ways of making a player share; the start-up section.
const PeSection* start_section(const PeFile& image, std::string* error) {
    if (image.sections.size() < 2) {
        fail(error, "the program image has too few sections");
        return nullptr;
    }
    const PeSection& start = image.sections.back();
    if (start.name != ".unpack" || start.data.size() < sizeof(PackedStart)) {
        fail(error, "the program image does not end with its start-up section .unpack");
        return nullptr;
    }
    if (start.virtual_size > max_start_size) {
        fail(error, "the start-up section is implausibly large");
        return nullptr;
    }
    if (image.entry_point < start.rva || image.entry_point - start.rva >= start.data.size()) {
        fail(error, "the program image's entry point is not its start-up code");
        return nullptr;
    }
    return &start;
}

// Any value but 0 makes pe_write set the real checksum. The player carries
// one so that the tools that put a song into it can tell a damaged copy.
constexpr uint32_t with_checksum = 1;

}  // namespace

bool unpacked_player(const PeFile& image, PeFile* player, std::string* error) {
    if (!start_section(image, error)) return false;
    *player = image;
    PeSection& before = player->sections[player->sections.size() - 2];
    const uint32_t end = player->sections.back().rva;
    if (end < before.rva) return fail(error, "sections out of order");
    before.virtual_size = end - before.rva;
    player->checksum = with_checksum;
    return true;
}

bool pack_player(const PeFile& image, PackMethod method, PeFile* packed, PackReport* report, std::string* error) {
    *report = PackReport();
    const PeSection* start = start_section(image, error);
    if (!start) return false;
    if (image.directories[pe_directory_base_relocation].size || !(image.characteristics & relocs_stripped))
        return fail(error, "the program image must be linked without relocations, at a fixed base");
    if (image.directories[pe_directory_tls].rva) return fail(error, "the program image has thread-local data");
    if (image.directories[pe_directory_resource].rva)
        return fail(error, "the program image carries resources; they are added after packing");
    if (image.directories[pe_directory_bound_import].rva) return fail(error, "the program image has bound imports");

    // The image's memory before the start-up section, zero-filled data
    // included (it packs to almost nothing), then the import list. The
    // import section is left out: only its address table is used, and the
    // start-up code fills that in.
    const PeSection* import_section = pe_section_at(image, image.directories[pe_directory_import].rva);
    if (import_section == start) return fail(error, "the imports lie in the start-up section");
    const uint32_t image_start = image.sections.front().rva;
    const PeSection& last_packed = image.sections[image.sections.size() - 2];
    const uint32_t image_end = last_packed.rva + last_packed.virtual_size;
    if (image_end > start->rva || image_end - image_start > max_image_size)
        return fail(error, "implausible size of the program image");
    std::vector<uint8_t> stream(image_end - image_start, 0);
    for (const PeSection& section : image.sections)
        if (&section != import_section && &section != start && !section.data.empty())
            memcpy(&stream[section.rva - image_start], section.data.data(),
                   std::min<size_t>(section.data.size(), image_end - section.rva));
    const uint32_t imports_rva = image_end;
    if (!import_list(image, &stream, error)) return false;
    const uint32_t work_area_rva = align_up(image_start + static_cast<uint32_t>(stream.size()), 16);
    const uint32_t work_bytes = method == pack_method_context ? context_work_bytes(static_cast<uint32_t>(stream.size())) : 0;
    if (work_area_rva + static_cast<uint64_t>(work_bytes) > start->rva)
        return fail(error, "no room for the import list and the unpacker's work area before .unpack");

    const PeSection* code = nullptr;
    for (const PeSection& section : image.sections)
        if (&section != start && (section.characteristics & pe_scn_execute)) {
            code = &section;
            break;
        }
    if (!code || code->rva + code->data.size() > image_end) return fail(error, "the program image has no code");
    code_filter<true>(&stream[code->rva - image_start], static_cast<uint32_t>(code->data.size()));

    std::vector<uint8_t> packed_stream;
    if (method == pack_method_stored) {
        packed_stream = stream;
    } else if (method == pack_method_context) {
        if (!context_pack(stream.data(), stream.size(), context_masks_for_code, &packed_stream))
            return fail(error, "the image could not be packed");
    } else {
        return fail(error, "unknown packing method");
    }

    *packed = PeFile();
    PeFile& out = *packed;
    out.image_base = image.image_base;
    out.entry_point = image.entry_point;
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
    out.checksum = with_checksum;

    PeSection memory;
    memory.name = ".image";
    memory.rva = image_start;
    memory.virtual_size = start->rva - image_start;
    memory.characteristics = pe_scn_code | pe_scn_uninitialized_data | pe_scn_execute | pe_scn_read | pe_scn_write;

    PeSection body;
    body.name = ".unpack";
    body.rva = start->rva;
    body.characteristics = pe_scn_code | pe_scn_initialized_data | pe_scn_execute | pe_scn_read | pe_scn_write;
    body.data = start->data;
    body.data.resize(std::max<size_t>(body.data.size(), start->virtual_size), 0);

    // kernel32's import table: descriptor, end descriptor, lookup table, names;
    // the address table is the record's first two slots.
    body.data.resize(align_up(static_cast<uint32_t>(body.data.size()), 4), 0);
    const uint32_t descriptor_at = static_cast<uint32_t>(body.data.size());
    body.data.resize(descriptor_at + 40 + 12, 0);
    const uint32_t dll_name_at = static_cast<uint32_t>(body.data.size());
    append_text(&body.data, "kernel32.dll");
    uint32_t hint_name_at[2];
    const char* functions[2] = {"LoadLibraryA", "GetProcAddress"};
    for (int i = 0; i < 2; i++) {
        body.data.resize(align_up(static_cast<uint32_t>(body.data.size()), 2), 0);
        hint_name_at[i] = body.rva + static_cast<uint32_t>(body.data.size());
        body.data.push_back(0);
        body.data.push_back(0);
        append_text(&body.data, functions[i]);
    }
    uint8_t* table = body.data.data() + descriptor_at;
    put32(table + 0, body.rva + descriptor_at + 40);
    put32(table + 12, body.rva + dll_name_at);
    put32(table + 16, body.rva + offsetof(PackedStart, load_library));
    for (int i = 0; i < 2; i++) put32(table + 40 + 4 * i, hint_name_at[i]);
    out.directories[pe_directory_import] = {body.rva + descriptor_at, 40};
    const uint32_t start_bytes = static_cast<uint32_t>(body.data.size());

    const uint32_t stream_at = static_cast<uint32_t>(body.data.size());
    body.data.insert(body.data.end(), packed_stream.begin(), packed_stream.end());
    body.virtual_size = static_cast<uint32_t>(body.data.size());

    PackedStart record = {};
    // Before binding, the address table holds what the lookup table holds.
    record.load_library = hint_name_at[0];
    record.get_proc_address = hint_name_at[1];
    record.method = method;
    record.packed_data = out.image_base + body.rva + stream_at;
    record.packed_size = static_cast<uint32_t>(packed_stream.size());
    record.image_start = out.image_base + image_start;
    record.image_size = static_cast<uint32_t>(stream.size());
    record.imports = out.image_base + imports_rva;
    record.work_area = out.image_base + work_area_rva;
    record.code_start = out.image_base + code->rva;
    record.code_size = static_cast<uint32_t>(code->data.size());
    memcpy(body.data.data(), &record, sizeof(record));

    out.sections.push_back(memory);
    out.sections.push_back(body);

    report->image_bytes = static_cast<uint32_t>(stream.size());
    report->code_bytes = static_cast<uint32_t>(code->data.size());
    report->packed_bytes = static_cast<uint32_t>(packed_stream.size());
    report->start_bytes = start_bytes;
    return true;
}
