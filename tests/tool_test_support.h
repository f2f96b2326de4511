// Helpers for the tests of the programs and of the offline renderer's parts:
// small modules that play a known number of rows, and running a program the
// way a user does (its exit status and what it says on standard error); for
// the Windows executable tools, a program image as the linker makes it, the
// packed player made from it, and the rules the system loader enforces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/lib/exe/pe_file.h"
#include "tools/lib/xm_writer.h"

// patterns patterns of `rows` rows, in order, at speed 1 and 125 BPM: every
// row is one tick of 882 frames. One note sounds from the first row on.
XmModule rows_module(int32_t patterns, int32_t rows);

// The largest layout a module can ask for, in a few hundred bytes: 256
// orders of one empty 65535-row pattern at the highest tempo, about 45 hours
// that never come back to a row.
XmModule endless_module();

// 65535 rows and 256 orders in 345 bytes that come back to their start
// after 19 minutes: order 0 plays one empty 65535-row pattern, the 255 after
// it a pattern the file lacks (64 empty rows each), at speed 1 and 179 BPM.
// A thousand passes are 317 hours; a WAV file's limit passes in the 22nd.
XmModule long_pass_module();

struct ProgramRun {
    int status;       // exit status, or 128 + the signal that ended it
    std::string err;  // standard error (with a terminal: all it showed)
    long peak_rss_kb; // the most memory the program held
};

struct RunSettings {
    std::string out_path;          // standard output goes here (empty: discarded)
    bool append_out = false;       // out_path opened to append, as ">>" does
    bool as_user = false;          // as "nobody" when the tests run as root
    uint64_t file_size_limit = 0;  // ulimit -f in bytes (0: none)
    bool stderr_on_terminal = false;
};

// Runs argv[0] with its arguments, standard input from /dev/null, and waits
// for it to end.
ProgramRun run_program(const std::vector<std::string>& argv, const RunSettings& settings = RunSettings());

// A folder of its own for one test program, removed with everything in it
// when the program ends. Writable by everyone, so that a program run as an
// ordinary user can write there too.
const std::string& scratch_dir();

// Every name in the scratch folder, hidden ones too, sorted (but the file
// that run_program keeps standard error in).
std::vector<std::string> scratch_names();

// Whether the process holds a file of the folder open that has grown to at
// least `bytes`: its output in progress, whether the file has a name yet or
// not (seen through /proc).
bool writing_into(int pid, const std::string& folder, long long bytes);

// Whether the folder's file system makes files that have no name until
// they are complete (O_TMPFILE).
bool unnamed_files_in(const std::string& folder);

bool running_as_root();

// A character device node 1,minor (3: null, 7: full) that tests may point a
// program at. As root it is a node of our own in the scratch folder, so a
// regression that replaced it would harm nothing; an ordinary user gets the
// system's, which no ordinary user can replace. Empty when it cannot be made.
std::string test_device(const char* name, unsigned minor);

// Little-endian 32-bit words in a file's bytes.
uint32_t get32(const std::vector<uint8_t>& b, size_t at);
void put32(std::vector<uint8_t>* b, size_t at, uint32_t v);

// A program image as the linker makes it: the start-up section first at a
// 64 KB boundary (room for the packed player's headers, its zero record,
// then code), then code that calls itself, read-only data, zero-filled data
// and imports from two DLLs, 64 KB on.
constexpr uint32_t sample_start = 0x10000, sample_text = 0x20000, sample_idata = 0x24000;
PeFile sample_image();

// Through the writer and the reader, as the tools see files. (An image as
// the linker makes it has gaps before and after its start-up section, which
// the writer refuses; the image-only player closes them.)
PeFile written_and_read(const PeFile& file);

// The sample image as a file and back, through the runnable image-only player.
PeFile sample_image_read();

// The sample image packed (stored, so that its bytes can be looked at).
PeFile packed_sample();

// The rules the Windows loader enforces on the headers and the layout: the
// usual one, or the compact one, where the image is mapped straight from the
// file (alignment below the page size, file and section alignment equal,
// every section at the file offset equal to its address).
void check_loader_rules(const std::vector<uint8_t>& bytes);

// A folder of its own for a test of the build's steps, holding player.exe, a
// packed player, as the build's song step reads it; *folder is its path.
void make_folder_with_player(const char* folder_pattern, std::string* folder, std::vector<uint8_t>* player);
