// Render benchmark: for each song, how many times faster than real time the
// offline renderer runs and how much memory it peaks at, beside a peer
// player given the same job (render the whole song to a 44100 Hz WAV file)
// in the same run. Both run as child processes, so CPU time and peak memory
// come from the kernel's accounting of each run alone. A checksum of our
// samples shows that an optimisation changed none of them. The last speed
// column is the renderer alone, in this process, without writing a file.
//
// Usage: render_bench [--runs N] [--peer PATH|none] [SONG.xm ...]
// Without songs: ../shared/songs/*.xm and assets/demo.xm (run from the
// repository root).
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <ctime>
#include <vector>

#include "render/render.h"
#include "song/song.h"
#include "source/source.h"

namespace {

double cpu_now() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// The renderer alone, in this process: no file writing, no process start.
// Audio seconds per CPU second over the given number of frames.
double render_only_speed(const std::vector<uint8_t>& module, uint64_t frames, int runs) {
    double best = 0;
    for (int r = 0; r < runs; r++) {
        file_use_memory_source(module.data(), static_cast<int32_t>(module.size()));
        Song* song = song_load("bench");
        if (!song || !render_start(song, RING_PLAYER)) {
            if (song) song_free(song);
            return 0;
        }
        const uint64_t blocks = (frames + block_frames - 1) / block_frames;
        const double start = cpu_now();
        for (uint64_t b = 0; b < blocks; b++) render_block();
        const double spent = cpu_now() - start;
        render_release();
        song_free(song);
        const double speed = spent > 0 ? blocks * block_frames / 44100.0 / spent : 0;
        if (speed > best) best = speed;
    }
    return best;
}

struct Measure {
    bool ok = false;
    double cpu_seconds = 0;  // user + system of the child
    long peak_kb = 0;
};

// Runs argv to completion; standard output and error go to /dev/null.
Measure run_child(const std::vector<std::string>& args) {
    Measure m;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return m;
    if (pid == 0) {
        FILE* null_out = freopen("/dev/null", "w", stdout);
        FILE* null_err = freopen("/dev/null", "w", stderr);
        (void)null_out;
        (void)null_err;
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return m;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    m.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
                    usage.ru_stime.tv_usec * 1e-6;
    m.peak_kb = usage.ru_maxrss;
    return m;
}

// The best of several runs: the least disturbed by the other work on the machine.
Measure best_of(const std::vector<std::string>& args, int runs) {
    Measure best;
    for (int i = 0; i < runs; i++) {
        Measure m = run_child(args);
        if (!m.ok) return m;
        if (!best.ok || m.cpu_seconds < best.cpu_seconds) best.cpu_seconds = m.cpu_seconds;
        best.peak_kb = std::max(best.peak_kb, m.peak_kb);
        best.ok = true;
    }
    return best;
}

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Seconds of 16-bit stereo audio at 44100 Hz in a WAV file (header skipped).
double wav_seconds(const std::vector<uint8_t>& wav) {
    if (wav.size() < 44) return 0;
    return static_cast<double>(wav.size() - 44) / (44100.0 * 4);
}

uint64_t fnv1a(const uint8_t* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; i++) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string self_directory() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    std::string s = path;
    return s.substr(0, s.rfind('/'));
}

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string base_name(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::string peer = "/usr/bin/xmp";
    std::vector<std::string> songs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, atoi(argv[++i]));
        } else if (a == "--peer" && i + 1 < argc) {
            peer = argv[++i];
        } else if (a == "--help") {
            printf("Usage: %s [--runs N] [--peer PATH|none] [SONG.xm ...]\n", argv[0]);
            return 0;
        } else {
            songs.push_back(a);
        }
    }
    if (songs.empty()) {
        if (DIR* dir = opendir("../shared/songs")) {
            while (dirent* e = readdir(dir)) {
                std::string n = e->d_name;
                if (n.size() > 3 && n.compare(n.size() - 3, 3, ".xm") == 0) songs.push_back("../shared/songs/" + n);
            }
            closedir(dir);
        }
        std::sort(songs.begin(), songs.end());
        songs.push_back("assets/demo.xm");
    }
    const std::string renderer = self_directory() + "/xmrender";
    if (!executable(renderer)) {
        fprintf(stderr, "render_bench: %s not found (build the xmrender target)\n", renderer.c_str());
        return 1;
    }
    const bool with_peer = peer != "none" && executable(peer);

    char dir_template[] = "/tmp/render_bench.XXXXXX";
    const char* scratch = mkdtemp(dir_template);
    if (!scratch) {
        perror("render_bench: mkdtemp");
        return 1;
    }
    const std::string ours_wav = std::string(scratch) + "/ours.wav";
    const std::string peer_wav = std::string(scratch) + "/peer.wav";

    printf("%-28s %8s %10s %9s %10s %9s %7s %12s  %s\n", "song", "audio s", "ours x RT", "ours MB", "peer x RT",
           "peer MB", "ratio", "render-only", "fnv1a of our PCM");
    int failures = 0;
    double worst_ratio = 1e300;
    for (const std::string& song : songs) {
        Measure ours = best_of({renderer, "-o", ours_wav, song}, runs);
        if (!ours.ok) {
            printf("%-28s xmrender failed\n", base_name(song).c_str());
            failures++;
            continue;
        }
        std::vector<uint8_t> wav = read_all(ours_wav);
        const double seconds = wav_seconds(wav);
        const uint64_t sum = wav.size() > 44 ? fnv1a(wav.data() + 44, wav.size() - 44) : 0;
        const double ours_speed = ours.cpu_seconds > 0 ? seconds / ours.cpu_seconds : 0;
        char peer_speed_text[32] = "-", peer_mb_text[32] = "-", ratio_text[32] = "-";
        if (with_peer) {
            Measure theirs = best_of({peer, "--norc", "--nocmd", "-q", "-f", "44100", "-i", "linear", "-o",
                                      peer_wav, song},
                                     runs);
            if (theirs.ok) {
                // The peer's own length for the song: it decides its end by itself.
                const double peer_seconds = wav_seconds(read_all(peer_wav));
                const double peer_speed = theirs.cpu_seconds > 0 ? peer_seconds / theirs.cpu_seconds : 0;
                snprintf(peer_speed_text, sizeof peer_speed_text, "%.0f", peer_speed);
                snprintf(peer_mb_text, sizeof peer_mb_text, "%.1f", theirs.peak_kb / 1024.0);
                if (peer_speed > 0) {
                    const double ratio = ours_speed / peer_speed;
                    worst_ratio = std::min(worst_ratio, ratio);
                    snprintf(ratio_text, sizeof ratio_text, "%.2f", ratio);
                }
            }
        }
        const double alone = render_only_speed(read_all(song), (wav.size() - 44) / 4, runs);
        printf("%-28s %8.1f %10.0f %9.1f %10s %9s %7s %12.0f  %016llx\n", base_name(song).c_str(), seconds,
               ours_speed, ours.peak_kb / 1024.0, peer_speed_text, peer_mb_text, ratio_text, alone,
               static_cast<unsigned long long>(sum));
        fflush(stdout);
    }
    remove(ours_wav.c_str());
    remove(peer_wav.c_str());
    rmdir(scratch);
    if (with_peer && worst_ratio < 1e300) printf("slowest ratio (ours / peer speed): %.2f\n", worst_ratio);
    return failures ? 1 : 0;
}
