/*
 * Builds the modules, files and child processes that the tool tests share. scratch_dir makes one
 * folder on first use, and the device nodes, the copy of a program for "nobody" and the captured
 * standard error live in it. run_program settles its paths and the terminal in the parent, forks,
 * sets up descriptors, limits and identity in the child before execv, then collects standard
 * error, exit status and peak memory in the parent.
 */
#include "tool_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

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
    XmSample sample;
    // A constant level looped over its whole length, so the one note keeps sounding however many
    // rows follow.
    sample.frames.assign(2000, 8000);
    sample.sixteen_bit = true;
    sample.loop_type = XM_FILE_SAMPLE_FORWARD_LOOP;
    sample.loop_start = 0;
    sample.loop_length = 2000;
    m.instruments.push_back(xm_instrument(sample));
    xm_cell(m.patterns[0], m.channels, 0, 0) = XmCell{49, 1, 0, 0, 0};
    return m;
}

XmModule endless_module() {
    XmModule m = rows_module(1, 1);
    // Silent: an empty pattern takes no bytes in the file, and no sample.
    m.channels = 1;
    // Laid out again because rows_module made the pattern for two channels. 256 orders of 65535
    // rows are 16,776,960 one-tick rows; at 2.5 / 255 seconds each they last over 45 hours.
    m.patterns[0] = xm_pattern(65535, 1);
    m.instruments.clear();
    m.orders.assign(256, 0);
    m.bpm = 255;
    return m;
}

bool running_as_root() { return geteuid() == 0; }

std::string test_device(const char* name, unsigned minor) {
    if (!running_as_root()) return std::string("/dev/") + name;
    const std::string path = scratch_dir() + "/device_" + name;
    // mknod refuses a path that exists, so a node from an earlier call goes first.
    unlink(path.c_str());
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) return "";
    chmod(path.c_str(), 0666);  // past the umask: anyone may use it, as the system's
    return path;
}

const std::string& scratch_dir() {
    static std::string dir;
    if (dir.empty()) {
        char pattern[] = "/tmp/xm_tool_test.XXXXXX";
        dir = mkdtemp(pattern);
        chmod(dir.c_str(), 0777);
        // Registered after dir is constructed, so it runs before dir is destroyed. Forked children
        // leave through _exit, which skips it; with exit they would delete the folder under the
        // parent.
        atexit([] { std::system(("rm -rf '" + dir + "'").c_str()); });
    }
    return dir;
}

namespace {

// The build tree may lie below a folder that "nobody" may not enter (a clone
// in /root): then the program runs as a copy in the scratch folder, which
// everyone may enter. The copy is made once per program and reused.
std::string reachable_by_nobody(const std::string& program) {
    // Giving up root cannot be undone, so a child tries the access and reports through its exit
    // status.
    const pid_t probe = fork();
    if (probe == 0) {
        // Groups and gid go first: after setuid the process may no longer change them.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
        _exit(access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int raw = 0;
    waitpid(probe, &raw, 0);
    if (WIFEXITED(raw) && WEXITSTATUS(raw) == 0) return program;
    const std::string copy = scratch_dir() + "/as_nobody_" + program.substr(program.rfind('/') + 1);
    if (access(copy.c_str(), X_OK) != 0) {
        std::ifstream from(program, std::ios::binary);
        std::ofstream to(copy, std::ios::binary);
        to << from.rdbuf();
        // Closed before use: Linux will not execute a file that is still open for writing.
        to.close();
        chmod(copy.c_str(), 0755);
    }
    return copy;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv_given, const RunSettings& settings) {
    std::vector<std::string> argv = argv_given;
    if (settings.as_user && geteuid() == 0 && !argv.empty()) argv[0] = reachable_by_nobody(argv[0]);
    // Each run truncates this one file, so two runs must not overlap.
    const std::string err_path = scratch_dir() + "/stderr.txt";
    int terminal = -1;
    int terminal_side = -1;
    if (settings.stderr_on_terminal && openpty(&terminal, &terminal_side, nullptr, nullptr, nullptr) != 0) return {125, "", 0};
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = settings.out_path.empty() ? open("/dev/null", O_WRONLY)
                                                  : open(settings.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = settings.stderr_on_terminal ? terminal_side
                                                    : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // 125 says the setup failed, 127 below that execv did.
        if (in < 0 || out < 0 || err < 0) _exit(125);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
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
        _exit(127);
    }
    std::string err;
    if (settings.stderr_on_terminal) {
        // While the parent holds this side open, the read loop would not end. Reading comes before
        // wait4, as a program blocked on a full terminal buffer would not exit.
        close(terminal_side);
        char chunk[4096];
        ssize_t n;
        // The terminal reports EIO once the program has closed its side.
        while ((n = read(terminal, chunk, sizeof chunk)) > 0) err.append(chunk, static_cast<size_t>(n));
        close(terminal);
    }
    int raw = 0;
    rusage usage = {};
    wait4(child, &raw, 0, &usage);
    if (!settings.stderr_on_terminal) {
        std::ifstream in(err_path);
        err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return {status, err, usage.ru_maxrss};
}
