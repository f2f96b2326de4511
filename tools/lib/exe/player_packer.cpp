#include "player_packer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "packing/code_filter.h"
#include "packing/packing.h"
#include "packing/context_encoder.h"

namespace {

constexpr size_t max_dlls = 64;
// Far more memory than any player image takes, and than its start-up code.
constexpr uint32_t max_image_size = 4u << 20;
constexpr uint32_t max_start_size = 64u << 10;
// As large as pe_read takes a section.
constexpr uint32_t max_section_size = 1u << 30;
constexpr size_t max_functions = 4096;
constexpr size_t max_name = 255;
constexpr uint32_t ordinal_flag = 0x80000000u;
constexpr uint16_t relocs_stripped = 0x0001;
constexpr uint16_t dll_dynamic_base = 0x0040;
constexpr uint16_t dll_high_entropy = 0x0020;
// An import descriptor: the RVAs of the DLL's lookup table, of its name and of
// its address table (the slots the names' functions are bound into).
constexpr uint32_t import_descriptor_size = 20;
constexpr uint32_t descriptor_lookup = 0;
constexpr uint32_t descriptor_name = 12;
constexpr uint32_t descriptor_slots = 16;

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
    // The first slot of the first DLL, filled in below; the next DLL's slots
    // must follow the zero slot that ends each DLL's.
    const size_t first_slot_at = list->size();
    append32(list, 0);
    uint32_t next_slots = 0;
    for (size_t dll = 0;; dll++) {
        if (dll == max_dlls) return fail(error, "too many imported DLLs");
        std::vector<uint8_t> descriptor;
        if (!pe_read_image(image, directory.rva + static_cast<uint32_t>(import_descriptor_size * dll),
                           import_descriptor_size, &descriptor))
            return fail(error, "import directory cut short");
        const uint32_t names = get32(&descriptor[descriptor_lookup]), name = get32(&descriptor[descriptor_name]),
                       slots = get32(&descriptor[descriptor_slots]);
        if (!name && !slots) break;
        std::string dll_name;
        if (!pe_read_text(image, name, max_name, &dll_name) || dll_name.empty())
            return fail(error, "damaged name of an imported DLL");
        if (slots == 0) return fail(error, "import without an address table");
        if (dll == 0)
            put32(list->data() + first_slot_at, image.image_base + slots);
        else if (slots != next_slots)
            return fail(error, "the import address tables do not follow each other (" + dll_name + ")");
        append_text(list, import_library_name(dll_name));
        const uint32_t lookup = names ? names : slots;
        size_t function = 0;
        for (;; function++) {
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
        next_slots = slots + static_cast<uint32_t>(4 * (function + 1));
        list->push_back(0);
    }
    list->push_back(0);
    return true;
}

// The checks both ways of making a player share; the start-up section.
const PeSection* start_section(const PeFile& image, std::string* error) {
    if (image.sections.size() < 2) {
        fail(error, "the program image has too few sections");
        return nullptr;
    }
    const PeSection& start = image.sections.front();
    if (start.name != ".unpack" || start.data.size() < sizeof(PackedStart)) {
        fail(error, "the program image does not start with its start-up section .unpack");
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

// The image base of a program must be a multiple of 64 KB.
constexpr uint32_t base_alignment = 0x10000;
// The memory after the program image that the import list and the unpacker's
// work area take, and after start-up the song's unpacking: the work area is
// at most 9,577,024 bytes (its table stops growing at 8 MB). It costs no file
// bytes.
constexpr uint32_t work_room = 0x92C000;
static_assert(work_room >= context_work_bytes(0xFFFFFFFF) + 0x8000, "room for the largest work area and a list");

}  // namespace

// Without the extension ".dll", which LoadLibraryA appends to a name that has
// no extension. A name with a dot before it keeps it, since that dot would
// then read as the extension.
std::string import_library_name(const std::string& dll) {
    if (dll.size() <= 4) return dll;
    const size_t stem = dll.size() - 4;
    if (dll.find('.') != stem) return dll;
    std::string extension = dll.substr(stem);
    for (char& c : extension) c = static_cast<char>(c | 0x20);
    return extension == ".dll" ? dll.substr(0, stem) : dll;
}

bool unpacked_player(const PeFile& image, PeFile* player, std::string* error) {
    if (!start_section(image, error)) return false;
    *player = image;
    std::vector<PeSection>& sections = player->sections;
    for (size_t i = 0; i + 1 < sections.size(); i++) {
        if (sections[i + 1].rva < sections[i].rva) return fail(error, "sections out of order");
        if (align_up(sections[i].rva + sections[i].virtual_size, pe_section_alignment) < sections[i + 1].rva)
            sections[i].virtual_size = sections[i + 1].rva - sections[i].rva;
        if (sections[i].virtual_size > max_section_size) return fail(error, "sections implausibly far apart");
    }
    // The headers grow by the table entry of the section put before the first.
    const uint32_t first = align_up(pe_headers_size(*player) + pe_section_header_size, pe_section_alignment);
    if (sections.front().rva < first) return fail(error, "the start-up section overlaps the headers");
    if (sections.front().rva > first) {
        PeSection space;
        space.name = ".space";
        space.rva = first;
        space.virtual_size = sections.front().rva - first;
        if (space.virtual_size > max_section_size) return fail(error, "the start-up section implausibly far on");
        space.characteristics = pe_scn_uninitialized_data | pe_scn_read | pe_scn_write;
        sections.insert(sections.begin(), space);
    }
    player->checksum = with_checksum;
    return true;
}

namespace {

// The checks of the image that packing needs beyond the start-up section.
bool image_is_packable(const PeFile& image, std::string* error) {
    if (image.directories[pe_directory_base_relocation].size || !(image.characteristics & relocs_stripped))
        return fail(error, "the program image must be linked without relocations, at a fixed base");
    if (image.directories[pe_directory_tls].rva) return fail(error, "the program image has thread-local data");
    if (image.directories[pe_directory_resource].rva)
        return fail(error, "the program image carries resources; they are added after packing");
    if (image.directories[pe_directory_bound_import].rva) return fail(error, "the program image has bound imports");
    return true;
}

// The packed player's memory starts at the start-up section, its headers in
// the room the section leaves for them, its record right after. Starts the
// packed file with its base and layout; the headers' size.
bool start_packed_file(const PeFile& image, const PeSection& start, PeFile* out, uint32_t* header_bytes,
                       std::string* error) {
    const uint64_t new_base = static_cast<uint64_t>(image.image_base) + start.rva;
    if (new_base % base_alignment || new_base > 0x7FFF0000u)
        return fail(error, "the start-up section does not start at a 64 KB boundary");
    *out = PeFile();
    out->image_base = static_cast<uint32_t>(new_base);
    out->compact_alignment = packed_player_alignment;
    out->directory_count = packed_player_directories;
    out->sections.resize(1);
    *header_bytes = pe_headers_size(*out);
    if (start.data.size() < *header_bytes + sizeof(PackedStart) ||
        std::any_of(start.data.begin(), start.data.begin() + *header_bytes + sizeof(PackedStart),
                    [](uint8_t b) { return b != 0; }))
        return fail(error, "the start-up section does not begin with " + std::to_string(*header_bytes) +
                               " zero bytes of room for the headers and its zero record");
    return true;
}

// What the packed stream unpacks to and where it lies in the image as linked.
struct ImageStream {
    std::vector<uint8_t> bytes;
    uint32_t image_start = 0;    // the first section after the start-up one
    uint32_t imports_rva = 0;    // the import list, right after the image's end
    uint32_t work_area_rva = 0;  // the unpacker's work area after the import list
    uint32_t work_end_rva = 0;   // the end of the memory the start-up code writes
};

// The image's memory after the start-up section, zero-filled data included
// (it packs to almost nothing), then the import list. The import section is
// left out: only its address table is used, and the start-up code fills that
// in.
bool image_stream(const PeFile& image, const PeSection* start, ImageStream* stream, std::string* error) {
    const PeSection* import_section = pe_section_at(image, image.directories[pe_directory_import].rva);
    if (import_section == start) return fail(error, "the imports lie in the start-up section");
    const uint32_t image_start = image.sections[1].rva;
    const PeSection& last_packed = image.sections.back();
    const uint32_t image_end = last_packed.rva + last_packed.virtual_size;
    if (image_start < start->rva + start->virtual_size || image_end < image_start ||
        image_end - image_start > max_image_size)
        return fail(error, "implausible size of the program image");
    // The room for the file bytes below the image: more than a file may take is a damaged image.
    if (image_start - start->rva > pe_max_file_size)
        return fail(error, "the program image lies implausibly far above the start-up section");
    std::vector<uint8_t>& bytes = stream->bytes;
    bytes.assign(image_end - image_start, 0);
    for (const PeSection& section : image.sections)
        if (&section != import_section && &section != start && !section.data.empty())
            memcpy(&bytes[section.rva - image_start], section.data.data(),
                   std::min<size_t>(section.data.size(), image_end - section.rva));
    stream->image_start = image_start;
    stream->imports_rva = image_end;
    if (!import_list(image, &bytes, error)) return false;
    return true;
}

// The unpacker's work area after the import list, inside the room the
// packed player's memory keeps after the image.
bool place_work_area(PackMethod method, ImageStream* stream, std::string* error) {
    const uint32_t stream_size = static_cast<uint32_t>(stream->bytes.size());
    stream->work_area_rva = align_up(stream->image_start + stream_size, 16);
    const uint32_t work_bytes = method == pack_method_context ? context_work_bytes(stream_size) : 0;
    stream->work_end_rva = align_up(stream->imports_rva, pe_section_alignment) + work_room;
    if (stream->work_area_rva + static_cast<uint64_t>(work_bytes) > stream->work_end_rva)
        return fail(error, "no room for the import list and the unpacker's work area after the image");
    return true;
}

// The image's code section, which must start the image: the start-up code
// undoes the code transform from there on. Applies the transform.
const PeSection* filter_code(const PeFile& image, const PeSection* start, ImageStream* stream, std::string* error) {
    const PeSection* code = nullptr;
    for (const PeSection& section : image.sections)
        if (&section != start && (section.characteristics & pe_scn_execute)) {
            code = &section;
            break;
        }
    if (!code || code->rva + code->data.size() > stream->imports_rva) {
        fail(error, "the program image has no code");
        return nullptr;
    }
    if (code->rva != stream->image_start) {
        fail(error, "the program image does not start with its code");
        return nullptr;
    }
    code_filter<true>(&stream->bytes[code->rva - stream->image_start], static_cast<uint32_t>(code->data.size()));
    return code;
}

bool pack_stream(PackMethod method, const ImageStream& stream, const PeSection& code,
                 std::vector<uint8_t>* packed_stream, std::vector<double>* byte_bits, std::string* error) {
    if (method == pack_method_stored) {
        *packed_stream = stream.bytes;
    } else if (method == pack_method_context) {
        // The code mode up to the end of the code section.
        const uint32_t code_bytes = code.rva - stream.image_start + static_cast<uint32_t>(code.data.size());
        if (!context_pack(stream.bytes.data(), stream.bytes.size(), context_masks_for_code, code_bytes, packed_stream,
                          byte_bits))
            return fail(error, "the image could not be packed");
    } else {
        return fail(error, "unknown packing method");
    }
    return true;
}

// The header values the packed player takes over from the image (its
// addresses relative to the start-up section, `shift` on).
void take_header_values(const PeFile& image, uint32_t shift, PeFile* out) {
    out->entry_point = image.entry_point - shift;
    out->characteristics = 0x010F;  // no relocations, executable, 32-bit, no line numbers or local symbols
    out->major_os_version = image.major_os_version;
    out->minor_os_version = image.minor_os_version;
    out->major_subsystem_version = image.major_subsystem_version;
    out->minor_subsystem_version = image.minor_subsystem_version;
    out->subsystem = image.subsystem;
    out->dll_characteristics = image.dll_characteristics & ~(dll_dynamic_base | dll_high_entropy);
    out->stack_reserve = image.stack_reserve;
    out->stack_commit = image.stack_commit;
    out->heap_reserve = image.heap_reserve;
    out->heap_commit = image.heap_commit;
    out->checksum = with_checksum;
}

// The packed player's one section, first the image's own start-up section
// after the room for the headers.
void start_body(const PeSection& start, uint32_t header_bytes, PeSection* body) {
    body->name = ".unpack";
    body->rva = header_bytes;
    body->characteristics = pe_scn_code | pe_scn_initialized_data | pe_scn_execute | pe_scn_read | pe_scn_write;
    body->data.assign(start.data.begin() + header_bytes, start.data.end());
    body->data.resize(std::max<size_t>(body->data.size(), start.virtual_size - header_bytes), 0);
}

// kernel32's import table: descriptor and end descriptor, the name, the
// names of the two functions. Without a lookup table the system reads the
// names from the address table, the record's first two slots. The addresses
// of the two names, for those slots.
// A name's entry starts at an even address with its hint, 0 here (a guess of
// its place among the DLL's names, which the system checks): where the text
// before ends at an even address, the hint's first byte is that text's 0.
void add_start_imports(PeSection* body, PeFile* out, uint32_t hint_name_at[2]) {
    body->data.resize(align_up(static_cast<uint32_t>(body->data.size()), 4), 0);
    const uint32_t descriptor_at = static_cast<uint32_t>(body->data.size());
    body->data.resize(descriptor_at + 2 * import_descriptor_size, 0);
    const uint32_t dll_name_at = static_cast<uint32_t>(body->data.size());
    append_text(&body->data, "kernel32.dll");
    const char* functions[2] = {"LoadLibraryA", "GetProcAddress"};
    for (int i = 0; i < 2; i++) {
        uint32_t at = static_cast<uint32_t>(body->data.size());
        if ((body->rva + at) % 2) at--;  // the text's 0 at an even address
        hint_name_at[i] = body->rva + at;
        body->data.resize(at + 2, 0);
        append_text(&body->data, functions[i]);
    }
    uint8_t* descriptor = body->data.data() + descriptor_at;
    put32(descriptor + descriptor_name, body->rva + dll_name_at);
    put32(descriptor + descriptor_slots, body->rva + offsetof(PackedStart, load_library));
    out->directories[pe_directory_import] = {body->rva + descriptor_at, 2 * import_descriptor_size};
}

// The packed stream after the start-up code; the section's memory then
// reaches to the end of the work area. Its offset in the section.
bool add_packed_stream(const std::vector<uint8_t>& packed_stream, const ImageStream& stream, uint32_t shift,
                       PeSection* body, uint32_t* stream_at, std::string* error) {
    *stream_at = static_cast<uint32_t>(body->data.size());
    body->data.insert(body->data.end(), packed_stream.begin(), packed_stream.end());
    if (body->rva + body->data.size() > stream.image_start - shift)
        return fail(error, "the start-up code and the packed image do not fit below the program image");
    body->virtual_size = stream.work_end_rva - shift - body->rva;
    return true;
}

// The record the start-up code reads, at the section's start.
void write_start_record(const PeFile& image, const PeFile& out, const ImageStream& stream, const PeSection& code,
                        const uint32_t hint_name_at[2], uint32_t stream_at, uint32_t packed_size, PeSection* body) {
    PackedStart record = {};
    // Before binding, the address table holds what the lookup table would.
    record.load_library = hint_name_at[0];
    record.get_proc_address = hint_name_at[1];
    record.packed_data = out.image_base + body->rva + stream_at;
    record.packed_size = packed_size;
    record.image_start = image.image_base + stream.image_start;
    record.image_size = static_cast<uint32_t>(stream.bytes.size());
    record.imports = image.image_base + stream.imports_rva;
    record.work_area = image.image_base + stream.work_area_rva;
    record.work_room = stream.work_end_rva - stream.work_area_rva;
    record.code_size = static_cast<uint32_t>(code.data.size());
    memcpy(body->data.data(), &record, sizeof(record));
}

}  // namespace

bool pack_player(const PeFile& image, PackMethod method, PeFile* packed, PackReport* report, std::string* error,
                 std::vector<double>* byte_bits) {
    *report = PackReport();
    const PeSection* start = start_section(image, error);
    if (!start || !image_is_packable(image, error)) return false;
    uint32_t header_bytes = 0;
    if (!start_packed_file(image, *start, packed, &header_bytes, error)) return false;
    // Addresses in the packed player are relative to the start-up section.
    const uint32_t shift = start->rva;

    ImageStream stream;
    if (!image_stream(image, start, &stream, error) || !place_work_area(method, &stream, error)) return false;
    const PeSection* code = filter_code(image, start, &stream, error);
    if (!code) return false;
    std::vector<uint8_t> packed_stream;
    if (byte_bits) byte_bits->clear();
    if (!pack_stream(method, stream, *code, &packed_stream, byte_bits, error)) return false;

    take_header_values(image, shift, packed);
    PeSection& body = packed->sections.front();
    start_body(*start, header_bytes, &body);
    uint32_t hint_name_at[2];
    add_start_imports(&body, packed, hint_name_at);
    const uint32_t start_bytes = static_cast<uint32_t>(body.data.size());
    uint32_t stream_at = 0;
    if (!add_packed_stream(packed_stream, stream, shift, &body, &stream_at, error)) return false;
    write_start_record(image, *packed, stream, *code, hint_name_at, stream_at,
                       static_cast<uint32_t>(packed_stream.size()), &body);

    report->image_bytes = static_cast<uint32_t>(stream.bytes.size());
    report->code_bytes = static_cast<uint32_t>(code->data.size());
    report->packed_bytes = static_cast<uint32_t>(packed_stream.size());
    report->start_bytes = start_bytes;
    report->image_address = image.image_base + stream.image_start;
    return true;
}

namespace {

// The compact layout's headers, which the start-up section leaves room for
// before its record.
uint32_t compact_headers_bytes() {
    PeFile compact;
    compact.compact_alignment = packed_player_alignment;
    compact.directory_count = packed_player_directories;
    compact.sections.resize(1);
    return pe_headers_size(compact);
}

// A packed player's record: at the start of its one section in the compact
// layout; in the compatible layout after the compact headers' room in its
// start-up section, which follows the zero-filled memory below it (the two
// sections that player_compatible_layout writes). False with no reason for
// any other file in the usual layout (the image-only player, a program).
bool packed_record(const PeFile& player, PackedStart* record, uint32_t* record_rva, std::string* error) {
    error->clear();
    if (!player.compact_alignment) {
        if (player.sections.size() != 2 || !player.sections[0].data.empty() || player.sections[1].name != ".unpack")
            return false;
        *record_rva = player.sections.back().rva + compact_headers_bytes();
    } else if (player.sections.size() == 1) {
        *record_rva = player.sections[0].rva;
    } else {
        return fail(error, "not a packed player: one section with its start-up record expected");
    }
    std::vector<uint8_t> bytes;
    if (!pe_read_image(player, *record_rva, sizeof(PackedStart), &bytes) ||
        pe_section_at(player, *record_rva) != &player.sections.back())
        return fail(error, player.compact_alignment ? "not a packed player: one section with its start-up record expected"
                                                    : "not a packed player: its start-up section ends before its record");
    memcpy(record, bytes.data(), sizeof(*record));
    return true;
}

// A 32-bit word of a section's bytes by its RVA; null when it is not all there.
uint8_t* word_at(PeSection* section, uint32_t rva) {
    const uint64_t offset = static_cast<uint64_t>(rva) - section->rva;
    if (rva < section->rva || offset + 4 > section->data.size()) return nullptr;
    return &section->data[offset];
}

// The import table's own addresses `shift` on, in the start-up section that
// the packer put all of it into: each descriptor's lookup table, name and
// address table, and the entries of those tables that lead to a function's
// name (before binding, the address table holds what the lookup table would).
// `directory_rva` is the table's new address; the words in it hold old ones.
bool shift_imports(PeSection* section, uint32_t directory_rva, uint32_t shift, std::string* error) {
    for (size_t dll = 0;; dll++) {
        if (dll == max_dlls) return fail(error, "too many imported DLLs");
        const uint32_t at = directory_rva + static_cast<uint32_t>(import_descriptor_size * dll);
        uint8_t* lookup = word_at(section, at + descriptor_lookup);
        uint8_t* name = word_at(section, at + descriptor_name);
        uint8_t* slots = word_at(section, at + descriptor_slots);
        if (!lookup || !name || !slots) return fail(error, "the player's import table lies outside its start-up section");
        if (!get32(name) && !get32(slots)) return true;
        if (!get32(name) || !get32(slots)) return fail(error, "the player's import table is damaged");
        for (uint8_t* table : {lookup, slots}) {
            const uint32_t table_rva = get32(table);
            if (!table_rva || (table == slots && table_rva == get32(lookup))) continue;
            for (size_t function = 0;; function++) {
                if (function == max_functions) return fail(error, "too many imported functions");
                uint8_t* entry = word_at(section, table_rva + shift + static_cast<uint32_t>(4 * function));
                if (!entry) return fail(error, "the player's import table lies outside its start-up section");
                const uint32_t value = get32(entry);
                if (!value) break;
                if (!(value & ordinal_flag)) put32(entry, value + shift);
            }
        }
        for (uint8_t* field : {lookup, name, slots})
            if (get32(field)) put32(field, get32(field) + shift);
    }
}

}  // namespace

bool player_compatible_layout(const PeFile& player, PeFile* out, std::string* error) {
    if (!player.compact_alignment) {
        *out = player;
        return true;
    }
    std::string reason;
    if (!packed_player_room_end(player, &reason))
        return fail(error, reason.empty() ? "not a packed player" : reason);
    if (player.directories[pe_directory_resource].rva)
        return fail(error, "the player already carries resources: the layout is chosen before they are added");
    for (int i = 0; i < pe_directory_count; i++)
        if (i != pe_directory_import && i != pe_directory_import_address_table &&
            (player.directories[i].rva || player.directories[i].size))
            return fail(error, "the player has data whose addresses the compatible layout cannot move");
    // The start-up section stands where it was linked, 64 KB above the base
    // the image was linked at: the headers' page, then the zero-filled rest.
    const uint32_t shift = base_alignment;
    if (player.image_base < 2 * shift) return fail(error, "the player's image base is too low to make room for headers");
    const PeSection& body = player.sections.front();
    PeSection zero_filled;
    zero_filled.name = ".bss";
    zero_filled.rva = pe_section_alignment;
    zero_filled.virtual_size = shift - pe_section_alignment;
    zero_filled.characteristics = pe_scn_uninitialized_data | pe_scn_read | pe_scn_write;
    PeSection start;
    start.name = body.name;
    start.rva = shift;
    start.characteristics = body.characteristics;
    start.data.assign(body.rva, 0);
    start.data.insert(start.data.end(), body.data.begin(), body.data.end());
    start.virtual_size = body.rva + body.virtual_size;

    *out = player;
    out->image_base = player.image_base - shift;
    out->compact_alignment = 0;
    out->directory_count = pe_directory_count;
    out->entry_point = player.entry_point + shift;
    for (PeDirectory& directory : out->directories)
        if (directory.rva) directory.rva += shift;
    const uint32_t imports = out->directories[pe_directory_import].rva;
    if (imports && !shift_imports(&start, imports, shift, error)) return false;
    out->sections = {zero_filled, start};
    out->checksum = player.checksum ? with_checksum : 0;
    return true;
}

void packed_player_drop_padding(PeFile* player) {
    PackedStart record;
    uint32_t record_rva = 0;
    std::string reason;
    if (player->compact_alignment || player->directories[pe_directory_resource].rva ||
        !packed_record(*player, &record, &record_rva, &reason))
        return;
    std::vector<uint8_t>& data = player->sections.back().data;
    const uint64_t section_at = static_cast<uint64_t>(player->image_base) + player->sections.back().rva;
    const uint64_t stream_end = static_cast<uint64_t>(record.packed_data) + record.packed_size;
    if (record.packed_data < section_at || stream_end > section_at + data.size()) return;
    const size_t keep = align_up(static_cast<uint32_t>(stream_end - section_at), 4);
    if (keep < data.size() && std::all_of(data.begin() + keep, data.end(), [](uint8_t b) { return b == 0; }))
        data.resize(keep);
}

uint32_t packed_player_room_end(const PeFile& player, std::string* error) {
    PackedStart record;
    uint32_t record_rva = 0;
    if (!packed_record(player, &record, &record_rva, error)) return 0;
    const PeSection& section = player.sections.back();
    const uint64_t room_end = static_cast<uint64_t>(record.image_start) - player.image_base;
    if (record.image_start < player.image_base || room_end < record_rva + static_cast<uint64_t>(sizeof(PackedStart)) ||
        room_end > section.rva + static_cast<uint64_t>(section.virtual_size)) {
        fail(error, "the start-up record is damaged: the image does not start inside the player's memory");
        return 0;
    }
    return static_cast<uint32_t>(room_end);
}
