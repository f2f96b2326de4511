/*
 * Builds test inputs and runs programs on them. The module builders derive from one another: the
 * endless one starts from a one-row module and the long pass from the endless one. Programs run in
 * a forked child whose standard error comes back through a file in the scratch folder or through a
 * pseudo-terminal; that folder is made on first use and also holds device nodes and program
 * copies. The executable helpers form a chain: a hand-laid image goes through the image-only
 * player, the writer and the reader, is then packed, and finally lands in a folder as player.exe.
 */
#include "tool_test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/lib/exe/file_io.h"
#include "tools/lib/exe/player_packer.h"

// Needs at least one pattern, since the note goes into patterns[0], and at most 256, since an
// order is one byte.
XmModule rows_module(int32_t patterns, int32_t rows) {
    XmModule m;
    m.channels = 2;
    m.speed = 1;
    m.bpm = 125;
    m.orders.clear();
    for (int32_t p = 0; p < patterns; p++) {
        m.patterns.push_back(xm_pattern(rows, m.channels));
        m.orders.push_back(static_cast<uint8_t>(p));
    }
    // The loop spans the whole 2000-frame sample, so the single note keeps sounding however many
    // rows follow.
    XmSample sample;
    sample.frames.assign(2000, 8000);
    sample.sixteen_bit = true;
    sample.loop_type = XM_FILE_SAMPLE_FORWARD_LOOP;
    sample.loop_start = 0;
    sample.loop_length = 2000;
    m.instruments.push_back(xm_instrument(sample));
    xm_cell(m.patterns[0], m.channels, 0, 0) = XmCell{49, 1, 0, 0, 0};
    return m;
}

// One order plays 65535 rows, so 256 orders give 16,776,960 rows. A tick lasts 2.5 / BPM seconds,
// which at 255 BPM and one tick a row comes to about 164,500 seconds.
XmModule endless_module() {
    XmModule m = rows_module(1, 1);
    // Silent: an empty pattern takes no bytes in the file, and no sample.
    m.channels = 1;
    // Replaces the pattern that held the note, laid out for the one channel set above. With the
    // note gone, the instruments can be cleared too.
    m.patterns[0] = xm_pattern(65535, 1);
    m.instruments.clear();
    m.orders.assign(256, 0);
    m.bpm = 255;
    return m;
}

XmModule long_pass_module() {
    XmModule m = endless_module();
    m.bpm = 179;
    // Pattern 1 does not exist in this module, and a missing pattern counts as 64 empty rows. One
    // pass is 65535 + 255 * 64 = 81855 rows, at 2.5 / 179 seconds each about 1143 seconds.
    m.orders.assign(256, 1);
    m.orders[0] = 0;
    return m;
}

bool running_as_root() { return geteuid() == 0; }

std::string test_device(const char* name, unsigned minor) {
    if (!running_as_root()) return std::string("/dev/") + name;
    const std::string path = scratch_dir() + "/device_" + name;
    // A node left by an earlier call with the same name would make mknod fail.
    unlink(path.c_str());
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) return "";
    chmod(path.c_str(), 0666);  // past the umask: anyone may use it, as the system's
    return path;
}

// The folder is made on the first call and its path kept for later ones. The string is constructed
// before the exit handler is registered, so the handler runs while the string still exists.
const std::string& scratch_dir() {
    static std::string dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/xm_tool_test.XXXXXX";
        dir = mkdtemp(pattern);
        // mkdtemp makes the folder with mode 0700, which would shut out a program run as "nobody".
        chmod(dir.c_str(), 0777);
        atexit([] { std::system(("rm -rf '" + dir + "'").c_str()); });
    }
    return dir;
}

std::vector<std::string> scratch_names() {
    std::vector<std::string> names;
    DIR* dir = opendir(scratch_dir().c_str());
    while (dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..") && strcmp(entry->d_name, "stderr.txt"))
            names.push_back(entry->d_name);
    closedir(dir);
    // readdir promises no order; sorting lets a test compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Each entry in the process's fd folder is a link to what the descriptor has open. The slash added
// to the folder keeps a sibling whose name merely starts the same from matching. A process that
// has gone, or whose descriptors may not be listed, gives false.
bool writing_into(int pid, const std::string& folder, long long bytes) {
    const std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(descriptors.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        const std::string fd = descriptors + "/" + entry->d_name;
        char target[4096];
        const ssize_t length = readlink(fd.c_str(), target, sizeof target - 1);
        // The entries "." and ".." are no links, so readlink fails on them and they are passed
        // over here.
        if (length <= 0) continue;
        target[length] = 0;
        struct stat status;
        // stat follows the descriptor itself, to a file with no name too.
        if (strncmp(target, (folder + "/").c_str(), folder.size() + 1) == 0 && stat(fd.c_str(), &status) == 0 &&
            S_ISREG(status.st_mode) && status.st_size >= bytes)
            found = true;
    }
    closedir(dir);
    return found;
}

bool unnamed_files_in(const std::string& folder) {
    // The trial file never gets a name, so closing it leaves nothing behind in the folder.
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

namespace {

// The build tree may lie below a folder that "nobody" may not enter (a clone
// in /root): then the program runs as a copy in the scratch folder, which
// everyone may enter. The copy is made once per program and reused.
std::string reachable_by_nobody(const std::string& program) {
    // The probe gives up root for good, so it must be a process of its own. Groups go first and
    // the user last, because after setuid the process may no longer change its groups. access then
    // answers for the real user, by now "nobody".
    const pid_t probe = fork();
    if (probe == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        _exit(access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int raw = 0;
    waitpid(probe, &raw, 0);
    if (WIFEXITED(raw) && WEXITSTATUS(raw) == 0) return program;
    // A program given without a slash works too: rfind returns npos, and npos + 1 is 0, the whole
    // name.
    const std::string copy = scratch_dir() + "/as_nobody_" + program.substr(program.rfind('/') + 1);
    if (access(copy.c_str(), X_OK) != 0) {
        std::ifstream from(program, std::ios::binary);
        std::ofstream to(copy, std::ios::binary);
        to << from.rdbuf();
        // The copy must be flushed and closed before it is run: Linux refuses to execute a file
        // that is open for writing. The execute bit comes last, so the check above finds a
        // finished copy.
        to.close();
        chmod(copy.c_str(), 0755);
    }
    return copy;
}

}  // namespace

// argv[0] must be a path, as execv does not search PATH. Status 125 means the run could not be set
// up and 127 that the program could not be started.
ProgramRun run_program(const std::vector<std::string>& argv_given, const RunSettings& settings) {
    std::vector<std::string> argv = argv_given;
    if (settings.as_user && geteuid() == 0 && !argv.empty()) argv[0] = reachable_by_nobody(argv[0]);
    const std::string err_path = scratch_dir() + "/stderr.txt";
    int terminal = -1;
    int terminal_side = -1;
    if (settings.stderr_on_terminal && openpty(&terminal, &terminal_side, nullptr, nullptr, nullptr) != 0) return {125, "", 0};
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out_flags = O_WRONLY | O_CREAT | (settings.append_out ? O_APPEND : O_TRUNC);
        const int out = settings.out_path.empty() ? open("/dev/null", O_WRONLY)
                                                  : open(settings.out_path.c_str(), out_flags, 0666);
        // The files are opened before root is given up, as a shell opens redirections before the
        // program starts, so "nobody" can write to them through the inherited descriptors.
        const int err = settings.stderr_on_terminal ? terminal_side
                                                    : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0) _exit(125);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Writing past the limit raises SIGXFSZ, which ends the program with status 128 + 25 = 153
        // unless it handles or ignores the signal; when ignored, the write fails with EFBIG.
        if (settings.file_size_limit) {
            rlimit limit = {settings.file_size_limit, settings.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // As a user starts it: interrupts not ignored, whatever the test runner does.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        if (settings.as_user && geteuid() == 0) {
            // "nobody": no supplementary groups, no way back.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit, not exit: the child inherited the handler that deletes the scratch folder, and
        // exit would run it while the tests still need the folder.
        _exit(127);
    }
    std::string err;
    if (settings.stderr_on_terminal) {
        // While the parent held this side open too, the read below would never see the end of the
        // output.
        close(terminal_side);
        char chunk[4096];
        ssize_t n;
        // The terminal reports EIO once the program has closed its side.
        while ((n = read(terminal, chunk, sizeof chunk)) > 0) err.append(chunk, static_cast<size_t>(n));
        close(terminal);
    }
    // The terminal is drained before this wait; a child that filled the terminal's buffer would
    // otherwise block and never end.
    int raw = 0;
    rusage usage = {};
    // wait4 reports the usage of this one child, where getrusage would give the largest peak among
    // the children so far.
    wait4(child, &raw, 0, &usage);
    if (!settings.stderr_on_terminal) {
        std::ifstream in(err_path);
        err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return {status, err, usage.ru_maxrss};
}

// The caller makes sure that four bytes exist at `at`. The top byte is widened before its shift,
// since 0x80 << 24 does not fit a signed int.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

PeFile sample_image() {
    PeFile file;
    file.characteristics = 0x010F;
    file.entry_point = sample_start + 0x140;
    PeSection unpack{".unpack", sample_start, 0x200, pe_scn_code | pe_scn_execute | pe_scn_read | pe_scn_write, {}};
    unpack.data.assign(0x200, 0x90);
    // Zero through the end of the PackedStart record at 0xC4; the x86 no-ops after it stand in for
    // code.
    std::fill(unpack.data.begin(), unpack.data.begin() + 0xC4 + sizeof(PackedStart), 0);
    PeSection text{".text", sample_text, 0x300, pe_scn_code | pe_scn_execute | pe_scn_read, {}};
    text.data.assign(0x300, 0xCC);
    // 0xE8 is the x86 near call, whose distance counts from the next instruction, five bytes on.
    // The call at 0x20 stores 0x10 - 0x25 = -0x15, so these calls share the target 0x10 while
    // their stored distances differ.
    for (uint32_t at = 0x20; at < 0x2F0; at += 0x30) {
        text.data[at] = 0xE8;
        put32(&text.data, at + 1, 0x10 - (at + 5));
    }
    PeSection rdata{".rdata", sample_text + 0x1000, 0x10, pe_scn_initialized_data | pe_scn_read, {}};
    rdata.data.assign({'d', 'a', 't', 'a', 0, 1, 2, 3});
    PeSection bss{".bss", sample_text + 0x2000, 0x2000, pe_scn_uninitialized_data | pe_scn_read | pe_scn_write, {}};
    PeSection idata{".idata", sample_idata, 0x200, pe_scn_initialized_data | pe_scn_read | pe_scn_write, {}};
    // Filled through this reference before the section is copied into file.sections below; a later
    // write would not reach the image.
    std::vector<uint8_t>& d = idata.data;
    d.assign(0x200, 0);
    // Descriptors at 0; lookup tables at 0x40 and 0x50; address tables at
    // 0x60 and 0x6C, one after the other as the linker lays them; names from
    // 0x80.
    const uint32_t base = sample_idata;
    // An import descriptor takes 20 bytes: lookup table at 0, DLL name at 12, address table at 16.
    // The second starts at 20, and the zeros from 40 to 59 are the third, which ends the list;
    // hence the directory size of 60.
    put32(&d, 0, base + 0x40);
    put32(&d, 12, base + 0x80);
    put32(&d, 16, base + 0x60);
    put32(&d, 20, base + 0x50);
    put32(&d, 32, base + 0x90);
    put32(&d, 36, base + 0x6C);
    memcpy(&d[0x80], "KERNEL32.dll", 13);
    memcpy(&d[0x90], "msvcrt.dll", 11);
    const char* functions[3] = {"Sleep", "CreateThread", "printf"};
    // The words skipped at 0x48, 0x54, 0x68 and 0x70 stay zero and end the four tables.
    const uint32_t lookup_at[3] = {0x40, 0x44, 0x50}, slot_at[3] = {0x60, 0x64, 0x6C};
    for (int i = 0; i < 3; i++) {
        // A name entry begins with a two-byte hint, left zero, so the text starts at +2.
        const uint32_t name_at = 0xA0 + 0x20 * i;
        memcpy(&d[name_at + 2], functions[i], strlen(functions[i]) + 1);
        put32(&d, lookup_at[i], base + name_at);
        put32(&d, slot_at[i], base + name_at);
    }
    file.directories[pe_directory_import] = {base, 60};
    file.sections = {unpack, text, rdata, bss, idata};
    return file;
}

// A failure is recorded but does not stop the test, so the caller may get an incomplete image
// back.
PeFile written_and_read(const PeFile& file) {
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(pe_write(file, &bytes, &error)) << error;
    PeFile read;
    EXPECT_TRUE(pe_read(bytes, &read, &error)) << error;
    return read;
}

PeFile sample_image_read() {
    PeFile player;
    std::string error;
    EXPECT_TRUE(unpacked_player(sample_image(), &player, &error)) << error;
    PeFile image = written_and_read(player);
    // As linked: no section before the start-up one, which has its own size.
    image.sections.erase(image.sections.begin());
    // The size sample_image gave this section, before the image-only player was made from it.
    image.sections.front().virtual_size = 0x200;
    return image;
}

PeFile packed_sample() {
    PeFile packed;
    PackReport report;
    std::string error;
    EXPECT_TRUE(pack_player(sample_image_read(), pack_method_stored, &packed, &report, &error)) << error;
    return packed;
}

// The ASSERT lines leave the function at once, which keeps the header reads after them inside the
// bytes.
void check_loader_rules(const std::vector<uint8_t>& bytes) {
    ASSERT_GE(bytes.size(), 0x40u);
    EXPECT_EQ(bytes[0], 'M');
    EXPECT_EQ(bytes[1], 'Z');
    const uint32_t pe = get32(bytes, 0x3C);
    EXPECT_EQ(pe % 4, 0u);
    // 24 is the four-byte signature plus the 20-byte file header; 96 is the 32-bit optional header
    // up to its directories.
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
    // Eight bytes a directory: with all 16 the optional header is 96 + 128 = 224 bytes.
    EXPECT_EQ(optional_size, 96 + 8 * directories);
    const size_t table = opt + optional_size;
    EXPECT_LE(table + 40 * count, headers);
    // Addresses round up to the section alignment: headers of 0x400 bytes put the first section at
    // 0x1000. A section there of virtual size 0x1234 ends at 0x2234, so the next must start at
    // 0x3000.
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
        // A section without bytes in the file, such as zero-filled data, has no file offset to
        // compare.
        if (compact && raw_size) {
            EXPECT_EQ(raw_at, rva) << "section " << i;
        }
    }
    EXPECT_EQ(get32(bytes, opt + 56), next_rva);  // SizeOfImage
    for (uint32_t i = 0; i < directories; i++) {
        const uint32_t rva = get32(bytes, opt + 96 + 8 * i), size = get32(bytes, opt + 100 + 8 * i);
        // Address zero marks a directory as absent.
        if (rva) {
            EXPECT_LE(rva + size, next_rva) << "directory " << i;
        }
    }
    EXPECT_EQ(bytes.size() % file_alignment, 0u);
}

// The pattern must end in XXXXXX. A failed step returns early, leaving *folder untouched if the
// folder itself could not be made. Nothing here removes the folder.
void make_folder_with_player(const char* folder_pattern, std::string* folder, std::vector<uint8_t>* player) {
    // mkdtemp writes the final name into its argument, so it gets a writable copy, terminator
    // included.
    std::vector<char> pattern(folder_pattern, folder_pattern + strlen(folder_pattern) + 1);
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    *folder = pattern.data();
    std::string error;
    ASSERT_TRUE(pe_write(packed_sample(), player, &error)) << error;
    ASSERT_TRUE(write_output_file(*folder + "/player.exe", *player, &error)) << error;
}
