// xmpack: makes a competition entry from a song, without a compiler. It
// checks the module the way the player will use it (our own loader, then its
// first seconds rendered), packs it as the build packs a song, with the
// musician's own banner lines if any, and puts it into the prebuilt Windows
// player that is installed beside this tool. It prints the entry's size
// against the 32768-byte limit and writes nothing past it unless allowed.
#include <limits.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "packing/packing.h"
#include "source/source.h"
#include "tools/lib/exe/entry_banner.h"
#include "tools/lib/exe/file_io.h"
#include "tools/lib/exe/player_entry.h"
#include "tools/lib/options.h"
#include "tools/lib/output_file.h"
#include "tools/lib/song_map.h"
#include "tools/lib/song_packer.h"
#include "trim_proof.h"

#ifndef XM_VERSION
#define XM_VERSION "unknown"
#endif

namespace {

const char* const program = "xmpack";
// The seconds of the song that are rendered before the entry is made.
constexpr int check_seconds = 10;
// The prebuilt player's name, and where it is found from this tool's own
// folder: installed (bin/ and share/xmplayer/ under one prefix), then in a
// build tree made with the presets (build/release/ beside build/mingw/).
const char* const player_name = "xmplayer_nosong.exe";
const char* const player_places[] = {"../share/xmplayer/", "../mingw/frontend/"};

enum {
    OPTION_OUTPUT = 1,
    OPTION_SONG_LINE,
    OPTION_TITLE,
    OPTION_PARTY_LINE,
    OPTION_COMPO_LINE,
    OPTION_PLAIN,
    OPTION_ALLOW_OVER,
    OPTION_DRY_RUN,
    OPTION_PLAYER,
    OPTION_COMPATIBLE,
    OPTION_REPORT,
    OPTION_TRIM,
    OPTION_STRIP_NAMES,
    OPTION_HELP,
    OPTION_VERSION,
};

// The trim's proof renders each pass of the song up to this long (a song
// that never ends is compared over its first pass of this length).
constexpr uint64_t proof_pass_cap_frames = uint64_t{30} * 60 * 44100;

const std::string limit_text = std::to_string(static_cast<unsigned>(entry_size_limit));
const std::string allow_over_help = "write the entry even when it is larger than\n" + limit_text + " bytes";
const std::string player_help = std::string("the prebuilt player (default: ") + player_name +
                                ",\nfound in ../share/xmplayer/ from this\nprogram's folder, or in a build tree's\n"
                                "../mingw/frontend/)";

const OptionSpec option_table[] = {
    {OPTION_OUTPUT, 'o', "output", OPTION_NONEMPTY_VALUE, "PATH",
     "where to write the entry (default: SONG.exe\nbeside SONG.xm)", false},
    {OPTION_SONG_LINE, 0, "song-line", OPTION_VALUE, "TEXT",
     "the banner's song line (default \"Playing song\n-Velmora by Drosk/Kvantel- \")", false},
    {OPTION_TITLE, 0, "song-line-from-title", OPTION_NO_VALUE, nullptr,
     "the song line from the module's own title:\n\"Playing song -TITLE- \"", false},
    {OPTION_PARTY_LINE, 0, "party-line", OPTION_VALUE, "TEXT",
     "the party line (default \"composed for\ndemoparty Quarvelle \")", false},
    {OPTION_COMPO_LINE, 0, "compo-line", OPTION_VALUE, "TEXT",
     "the competition line (default \"32Kb-exe\nmusic compo\")", false},
    {OPTION_PLAIN, 0, "plain", OPTION_NO_VALUE, nullptr, "store the song as it is, not packed", false},
    {OPTION_ALLOW_OVER, 0, "allow-over-limit", OPTION_NO_VALUE, nullptr, allow_over_help.c_str(), false},
    {OPTION_DRY_RUN, 0, "dry-run", OPTION_NO_VALUE, nullptr, "check and report, write nothing", false},
    {OPTION_PLAYER, 0, "player", OPTION_NONEMPTY_VALUE, "PATH", player_help.c_str(), false},
    {OPTION_COMPATIBLE, 0, "compatible", OPTION_NO_VALUE, nullptr,
     "the usual executable layout, for a system\nthat refuses the compact one (costs 512 to\n1023 bytes)",
     false},
    {OPTION_REPORT, 0, "report", OPTION_INLINE_VALUE, "json",
     "print what each part of the song costs packed\nand which are never played (=json: as one\nJSON "
     "object); makes no entry",
     false},
    {OPTION_TRIM, 0, "trim", OPTION_NO_VALUE, nullptr,
     "make the entry from a copy of the song without\nwhat playback never reaches, proven the same\nto "
     "the bit; with -o NAME.xm write that copy",
     false},
    {OPTION_STRIP_NAMES, 0, "strip-names", OPTION_NO_VALUE, nullptr,
     "with --trim, the names and texts go too (the\ntitle stays with --song-line-from-title)", false},
    {OPTION_HELP, 'h', "help", OPTION_NO_VALUE, nullptr, "show this help", false},
    {OPTION_VERSION, 0, "version", OPTION_NO_VALUE, nullptr, "show the version", false},
};
const char* const operand_names[] = {"SONG.xm"};

const std::string about = "Makes a ready Windows executable that plays SONG.xm: checks the song with\n"
                          "the player's own loader (and renders its first " +
                          std::to_string(check_seconds) +
                          " seconds), packs it and\n"
                          "puts it into the prebuilt player. No compiler is needed.\n";
const std::string details =
    "Banner lines are shown exactly as given: nothing is added (the default song\n"
    "and party lines end in a blank; yours end where you end them). A line may be\n"
    "empty; it holds at most " +
    std::to_string(banner_line_limit) +
    " characters, printable ASCII only (space to '~').\n"
    "The lines are packed with the song, so --plain takes none.\n"
    "The title is the module's 20-byte name, blanks at either end trimmed; a title\n"
    "that is empty or holds any other byte is refused.\n"
    "\n"
    "Once the entry is written, prints \"ENTRY: N bytes (player P, song S packed\n"
    "from U); M bytes under the " +
    limit_text +
    "-byte limit\" (--dry-run: that line, then that the\n"
    "entry is not written). An existing output is replaced only when it is a\n"
    "regular file (a symbolic link is followed; a device or FIFO is written into;\n"
    "standard output, which carries the report, is refused); nothing half written\n"
    "is ever left.\n"
    "\n"
    "Exit status: 0 when the entry is written (or, with --dry-run, would be); 1\n"
    "when the song, its title, the player or the output is refused, or the entry\n"
    "is over the limit; 2 for wrong arguments, a banner line that cannot be shown\n"
    "included.\n";

const CommandLine command_line = {
    program, option_table, sizeof option_table / sizeof option_table[0], operand_names, 1, 1, about.c_str(),
    details.c_str(),
};

struct Options {
    const char* song_path = nullptr;
    std::string output;  // empty: derived from the song's path
    std::string player;  // empty: found beside this tool
    BannerLines banner = banner_defaults();
    bool song_line_given = false;
    bool song_line_from_title = false;
    bool plain = false;
    bool allow_over_limit = false;
    bool dry_run = false;
    bool compatible = false;
    bool report = false;
    bool report_json = false;
    bool trim = false;
    bool strip_names = false;
};

enum ParseResult { PARSE_GO_ON, PARSE_DONE, PARSE_USAGE_ERROR };

// A banner line from the command line, checked before anything slow runs.
bool take_line(const char* option, const char* text, std::string* line) {
    std::string reason;
    if (!banner_line_check(text, &reason)) {
        fprintf(stderr, "%s: --%s: %s\n", program, option, reason.c_str());
        return false;
    }
    *line = text;
    return true;
}

ParseResult parse_arguments(int argc, char** argv, Options* options) {
    OptionParser parser;
    options_start(&parser, &command_line, argc, argv);
    for (int id; (id = options_next(&parser)) != OPTIONS_END;) {
        switch (id) {
            case OPTION_HELP: options_help(command_line, stdout); return PARSE_DONE;
            case OPTION_VERSION: printf("%s %s\n", program, XM_VERSION); return PARSE_DONE;
            case OPTION_OUTPUT:
                // Standard output carries the size report.
                if (!strcmp(parser.value, "-")) {
                    fprintf(stderr, "%s: -o -: the entry goes to a file, not to standard output\n", program);
                    return PARSE_USAGE_ERROR;
                }
                options->output = parser.value;
                break;
            case OPTION_SONG_LINE:
                if (!take_line("song-line", parser.value, &options->banner.song)) return PARSE_USAGE_ERROR;
                options->song_line_given = true;
                break;
            case OPTION_TITLE: options->song_line_from_title = true; break;
            case OPTION_PARTY_LINE:
                if (!take_line("party-line", parser.value, &options->banner.party)) return PARSE_USAGE_ERROR;
                break;
            case OPTION_COMPO_LINE:
                if (!take_line("compo-line", parser.value, &options->banner.compo)) return PARSE_USAGE_ERROR;
                break;
            case OPTION_PLAIN: options->plain = true; break;
            case OPTION_ALLOW_OVER: options->allow_over_limit = true; break;
            case OPTION_DRY_RUN: options->dry_run = true; break;
            case OPTION_PLAYER: options->player = parser.value; break;
            case OPTION_COMPATIBLE: options->compatible = true; break;
            case OPTION_REPORT:
                if (parser.value && strcmp(parser.value, "json") != 0) {
                    options_mistake(parser, "option '--report' takes only the value 'json', not '%s'", parser.value);
                    return PARSE_USAGE_ERROR;
                }
                options->report = true;
                options->report_json = parser.value != nullptr;
                break;
            case OPTION_TRIM: options->trim = true; break;
            case OPTION_STRIP_NAMES: options->strip_names = true; break;
            default: return PARSE_USAGE_ERROR;
        }
    }
    if (options->song_line_given && options->song_line_from_title) {
        options_conflict(parser, "--song-line", "--song-line-from-title");
        return PARSE_USAGE_ERROR;
    }
    if (options->report && options->trim) {
        options_conflict(parser, "--report", "--trim");
        return PARSE_USAGE_ERROR;
    }
    if (options->strip_names && !options->trim) {
        options_mistake(parser, "option '--strip-names' needs --trim");
        return PARSE_USAGE_ERROR;
    }
    // The lines travel inside the packed song; a song stored as it is has no
    // room for them.
    if (options->plain && (options->song_line_from_title || !banner_is_default(options->banner))) {
        options_mistake(parser, "option '--plain' stores the song unpacked, and banner lines travel only inside "
                                "a packed song");
        return PARSE_USAGE_ERROR;
    }
    if (!options_finish(&parser)) return PARSE_USAGE_ERROR;
    options->song_path = parser.operands[0];
    if (!*options->song_path) {
        fprintf(stderr, "%s: the song's path is empty\n", program);
        return PARSE_USAGE_ERROR;
    }
    return PARSE_GO_ON;
}

// SONG.exe beside SONG.xm: the extension (any case) replaced, or ".exe" added.
std::string default_output(const std::string& song) {
    const size_t slash = song.find_last_of('/');
    const size_t name = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = song.find_last_of('.');
    const bool has_extension = dot != std::string::npos && dot > name;
    return (has_extension ? song.substr(0, dot) : song) + ".exe";
}

// Whether two paths name one file (the output must never be an input).
bool same_file(const std::string& a, const std::string& b) {
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

std::string own_folder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return std::string();
    path[length] = 0;
    std::string folder(path);
    return folder.substr(0, folder.find_last_of('/') + 1);
}

// The prebuilt player: the one given, else the first found in its places.
bool find_player(const Options& options, std::string* path, std::string* error) {
    if (!options.player.empty()) {
        *path = options.player;
        return true;
    }
    const std::string folder = own_folder();
    std::string looked;
    for (const char* place : player_places) {
        const std::string candidate = folder + place + player_name;
        if (access(candidate.c_str(), R_OK) == 0) {
            *path = candidate;
            return true;
        }
        looked += "\n  " + candidate;
    }
    *error = std::string("cannot find the prebuilt player ") + player_name + "; looked for:" + looked +
             "\n(install it with make install, build it with make windows, or name it with --player)";
    return false;
}

// A time in the song as minutes, seconds and milliseconds.
std::string song_time(uint64_t frame) {
    const uint64_t ms = frame * 1000 / 44100;
    char text[40];
    snprintf(text, sizeof text, "%llu:%02llu.%03llu", static_cast<unsigned long long>(ms / 60000),
             static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000));
    return text;
}

// Whether a path ends in ".xm", in any case: --trim then writes the module.
bool names_a_module(const std::string& path) {
    return path.size() > 3 && strcasecmp(path.c_str() + path.size() - 3, ".xm") == 0;
}

// --report: the map of the song, as a table or JSON, on standard output.
int print_report(const Options& options, const std::vector<uint8_t>& module) {
    std::string error;
    PackedSong packed;
    SongMap map;
    if (!song_map_make(module.data(), module.size(), &packed, &map, &error)) {
        fprintf(stderr, "%s: %s: %s\n", program, options.song_path, error.c_str());
        return 1;
    }
    const std::string text = options.report_json ? song_map_json(map) : song_map_table(map);
    fputs(text.c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}

// What the trim took away, in one line.
void print_trim(const std::string& song_path, const TrimChoice& trim, size_t plain_before) {
    const TrimSummary& s = trim.summary;
    printf("%s: trimmed to %zu bytes from %zu: %u instruments, %u samples and %u patterns never played, %llu "
           "rows never reached (%llu of them cut from their patterns' ends), %llu frames past loops' ends%s%s; "
           "packed %zu bytes\n",
           song_path.c_str(), trim.module.size(), plain_before, s.instruments, s.samples, s.patterns,
           static_cast<unsigned long long>(s.rows + s.rows_cut), static_cast<unsigned long long>(s.rows_cut),
           static_cast<unsigned long long>(s.tail_frames),
           s.names ? ", names and texts" : "", trim.settings.keep_numbers ? " (numbers kept)" : "",
           trim.packed.resource.size());
}

// The proof of a trim: 0 when it plays the same, else the exit status, with
// the first frame that differs named.
int prove_trim(const std::string& song_path, const std::vector<uint8_t>& module, const TrimChoice& trim) {
    std::string error;
    TrimProof proof;
    if (!trim_proof(module, trim.module, proof_pass_cap_frames, &proof, &error)) {
        fprintf(stderr, "%s: %s: the trim cannot be proven: %s; nothing written\n", program, song_path.c_str(),
                error.c_str());
        return 1;
    }
    if (!proof.same) {
        fprintf(stderr,
                "%s: %s: the trimmed song sounds different from frame %llu on (%s, order %d, row %d); nothing "
                "written\n",
                program, song_path.c_str(), static_cast<unsigned long long>(proof.frame), song_time(proof.frame).c_str(),
                proof.order, proof.row);
        return 1;
    }
    printf("%s: the trimmed song plays the same to the bit over %s (%s)\n", song_path.c_str(),
           song_time(proof.frames).c_str(),
           proof.ended ? "the song and two more passes" : "the song does not end: as long as it was rendered");
    return 0;
}

// The trim the options ask for, in the numbering that packs smaller; false
// (with the reason given) when the module cannot be trimmed.
bool trim_as_asked(const Options& options, const std::vector<uint8_t>& module, TrimChoice* trim) {
    TrimSettings settings;
    settings.strip_names = options.strip_names;
    settings.keep_title = options.song_line_from_title;
    std::string error;
    if (song_trim_smallest(module.data(), module.size(), settings, trim, &error)) return true;
    fprintf(stderr, "%s: %s: %s\n", program, options.song_path, error.c_str());
    return false;
}

// --trim -o NAME.xm: the trimmed module itself, for the tracker.
int write_trimmed_module(const Options& options, const std::vector<uint8_t>& module) {
    std::string error;
    const std::string song_path = options.song_path;
    TrimChoice trim;
    if (!trim_as_asked(options, module, &trim)) return 1;
    if (same_file(options.output, song_path)) {
        fprintf(stderr, "%s: %s is the song being read; name another output with -o\n", program,
                options.output.c_str());
        return 1;
    }
    print_trim(song_path, trim, module.size());
    if (const int status = prove_trim(song_path, module, trim)) return status;
    fflush(stdout);
    if (options.dry_run) return 0;
    if (!write_output_file(options.output, trim.module, &error, 0666)) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    return 0;
}

// --trim for an entry: the trimmed song replaces the song when its entry is
// smaller and it is proven to play the same; else the entry stays as it is.
int trim_entry(const Options& options, const std::vector<uint8_t>& module, const std::vector<uint8_t>& player,
               const BannerLines& banner, std::vector<uint8_t>* song, std::vector<uint8_t>* entry,
               size_t* plain_bytes) {
    std::string error;
    const std::string song_path = options.song_path;
    TrimChoice trim;
    if (!trim_as_asked(options, module, &trim)) return 1;
    std::vector<uint8_t> trimmed_song = options.plain ? trim.module : trim.packed.resource;
    // Banner lines of the entry's own travel inside the packed song: the
    // trimmed song is packed again with them.
    if (!options.plain && !banner_is_default(banner)) {
        PackedSong packed;
        if (!song_pack(trim.module.data(), trim.module.size(), &packed, &error, banner_text(banner))) {
            fprintf(stderr, "%s: %s: %s\n", program, song_path.c_str(), error.c_str());
            return 1;
        }
        trimmed_song = packed.resource;
    }
    std::vector<uint8_t> trimmed_entry;
    if (!entry_make(player, trimmed_song, &trimmed_entry, &error)) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    print_trim(song_path, trim, module.size());
    if (trimmed_entry.size() >= entry->size()) {
        printf("%s: the trimmed song makes no smaller entry (%zu bytes, against %zu): the entry is made from the "
               "song as it is\n",
               song_path.c_str(), trimmed_entry.size(), entry->size());
        return 0;
    }
    if (const int status = prove_trim(song_path, module, trim)) return status;
    *song = trimmed_song;
    *entry = std::move(trimmed_entry);
    *plain_bytes = trim.module.size();
    return 0;
}

int run(const Options& options) {
    std::string error;
    const std::string song_path = options.song_path;
    const std::string output = options.output.empty() ? default_output(song_path) : options.output;
    // /dev/stdout, /dev/fd/1 or the file that standard output appends to: it
    // carries the size report, as for -o - (refused before anything slow).
    if (output_descriptor(output.c_str()) == STDOUT_FILENO) {
        fprintf(stderr, "%s: %s is standard output; the entry goes to a file, not to standard output\n", program,
                output.c_str());
        return 1;
    }
    std::vector<uint8_t> module;
    if (!read_input_file(song_path, packed_song_max_payload, &module, &error)) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    if (!song_check_playable(module.data(), module.size(), check_seconds, &error)) {
        fprintf(stderr, "%s: %s: %s\n", program, song_path.c_str(), error.c_str());
        return 1;
    }
    BannerLines banner = options.banner;
    if (options.song_line_from_title && !banner_song_line_from_title(module, &banner.song, &error)) {
        fprintf(stderr, "%s: %s: %s; give the song line with --song-line\n", program, song_path.c_str(),
                error.c_str());
        return 1;
    }
    if (options.report) return print_report(options, module);
    if (options.trim && names_a_module(options.output)) return write_trimmed_module(options, module);

    std::string player_path;
    std::vector<uint8_t> player;
    if (!find_player(options, &player_path, &error) ||
        !read_input_file(player_path, pe_max_file_size, &player, &error)) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }

    std::vector<uint8_t> song = module;
    if (!options.plain) {
        PackedSong packed;
        if (!song_pack(module.data(), module.size(), &packed, &error, banner_text(banner))) {
            fprintf(stderr, "%s: %s: %s\n", program, song_path.c_str(), error.c_str());
            return 1;
        }
        song = packed.resource;
    }
    // The prebuilt player is in the compact layout; a player in the usual
    // one stays as it is.
    if (options.compatible && !player_in_compatible_layout(std::vector<uint8_t>(player), &player, &error)) {
        fprintf(stderr, "%s: %s: %s\n", program, player_path.c_str(), error.c_str());
        return 1;
    }
    std::vector<uint8_t> entry;
    if (!entry_make(player, song, &entry, &error)) {
        fprintf(stderr, "%s: %s: %s\n", program, player_path.c_str(), error.c_str());
        return 1;
    }
    size_t plain_bytes = module.size();
    if (options.trim)
        if (const int status = trim_entry(options, module, player, banner, &song, &entry, &plain_bytes)) return status;

    const char* own_input = same_file(output, song_path)     ? "the song"
                            : same_file(output, player_path) ? "the player"
                                                             : nullptr;
    if (own_input) {
        fprintf(stderr, "%s: %s is %s being read; name another output with -o\n", program, output.c_str(), own_input);
        return 1;
    }
    const std::string name = output.substr(output.find_last_of('/') + 1);
    const std::string size_line = entry_size_line(name, entry.size(), song.size(), plain_bytes);
    if (entry.size() > entry_size_limit && !options.allow_over_limit) {
        // The sizes tell how far over the song is; nothing claims a write.
        printf("%s\n", size_line.c_str());
        fflush(stdout);
        fprintf(stderr, "%s: %s would be %zu bytes, %zu over the %u-byte limit; %s (--allow-over-limit allows it)\n",
                program, output.c_str(), entry.size(), entry.size() - entry_size_limit,
                static_cast<unsigned>(entry_size_limit), options.dry_run ? "it would not be written" : "not written");
        return 1;
    }
    if (options.dry_run) {
        printf("%s\n%s: not written (--dry-run)\n", size_line.c_str(), name.c_str());
        return 0;
    }
    // The size line says the entry is there: only once it is.
    if (!write_output_file(output, entry, &error)) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    printf("%s\n", size_line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    switch (parse_arguments(argc, argv, &options)) {
        case PARSE_DONE: return 0;
        case PARSE_USAGE_ERROR: return 2;
        case PARSE_GO_ON: break;
    }
    return run(options);
}
