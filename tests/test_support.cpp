/*
 * Builds and loads modules for the tests, lists songs on disk, and runs the tools as child
 * processes. A module description is written to bytes, and the loader reads those through a memory
 * source, so no file is needed. The caller owns the song it gets back, and the deleter here stops
 * rendering before it frees the song. Random modules and bytes depend only on their arguments, so
 * a failing case can be repeated.
 */
#include "test_support.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "render/render.h"
#include "source/source.h"
#include "tools/lib/exe/pe_file.h"

void SongDeleter::operator()(Song* song) const {
    render_release();
    song_release(song);
}

Song* load_song_bytes(const std::vector<uint8_t>& bytes) {
    // The source is given a pointer and a size, so the bytes must live at least until song_load
    // returns. It has to be set before the load, which reads from it.
    file_use_memory_source(bytes.data(), static_cast<int32_t>(bytes.size()));
    return song_load("fixture");
}

// The written bytes are a temporary that lives to the end of this expression, which covers the
// whole load.
Song* load_module(const XmModule& module) { return load_song_bytes(xm_write(module)); }

std::vector<uint8_t> read_file(const std::string& path) {
    // A file that cannot be opened gives an empty vector and no error, so a caller sees it as an
    // empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string demo_song_path() { return std::string(XM_SOURCE_DIR) + "/assets/demo.xm"; }

std::string shared_songs_missing() {
    return std::string("no shared songs in ") + XM_SHARED_SONGS_DIR +
           " (a clone without ../shared beside it); the repository's own modules cover the same paths";
}

std::vector<std::string> shared_song_paths() {
    std::vector<std::string> paths;
    const std::string folder = XM_SHARED_SONGS_DIR;
    // A missing folder gives an empty list, which lets tests skip instead of fail.
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // The size check keeps the subtraction from wrapping on short names, and leaves out a
            // file called just ".xm".
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".xm") == 0) paths.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    // readdir promises no order, so sorting keeps runs alike.
    std::sort(paths.begin(), paths.end());
    return paths;
}

XmSample ramp_sample(uint32_t frames) {
    XmSample sample;
    sample.frames.resize(frames);
    // Starts at 1000, so the ramp isn't silent at its first frame. It reaches 32767 at frame
    // 31767, and a longer ramp turns negative from there.
    for (uint32_t i = 0; i < frames; i++) sample.frames[i] = static_cast<int16_t>(1000 + i);
    sample.sixteen_bit = true;
    return sample;
}

XmModule random_cells_module(uint32_t seed, bool linear) {
    // The standard fixes this generator's sequence, so a seed means the same module everywhere.
    // Adding, removing or moving a draw changes all values after it.
    std::mt19937 random(seed);
    XmModule module;
    module.channels = 8;
    module.flags = linear ? XM_FILE_LINEAR_FREQUENCIES : 0;
    module.speed = 1 + static_cast<int32_t>(random() % 8);
    module.orders.clear();
    for (int32_t p = 0; p < 4; p++) {
        XmPattern pattern = xm_pattern(p == 3 ? 3 : 32, module.channels);
        for (int32_t row = 0; row < pattern.rows; row++) {
            for (int32_t channel = 0; channel < module.channels; channel++) {
                XmCell& cell = xm_cell(pattern, module.channels, row, channel);
                uint32_t r = random();
                // About one note in four is any byte at all; the rest stay within 0 to 97. The
                // instrument below does the same with two other bits of r, so the two choices are
                // independent.
                cell.note = (r & 3) == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(random() % 98);
                cell.instrument = (r & 12) == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(random() % 4);
                cell.volume = static_cast<uint8_t>(random());
                cell.effect = static_cast<uint8_t>(random() % 38);
                cell.param = static_cast<uint8_t>(random());
                // Fewer tempo changes, so the run covers more ticks per row.
                if (cell.effect == XM_FILE_EFFECT_SPEED_TEMPO && (r & 16)) cell.effect = XM_FILE_EFFECT_VOLUME_SLIDE;
            }
        }
        module.patterns.push_back(pattern);
        module.orders.push_back(static_cast<uint8_t>(p));
    }
    module.orders.push_back(1);
    for (int32_t i = 0; i < 3; i++) {
        XmSample sample = ramp_sample(64 + static_cast<uint32_t>(random() % 3000));
        sample.loop_type = static_cast<uint8_t>(i);
        sample.loop_start = static_cast<uint32_t>(sample.frames.size() / 3);
        sample.loop_length = static_cast<uint32_t>(sample.frames.size() / 3);
        sample.relative_note = static_cast<int8_t>(random());
        sample.finetune = static_cast<int8_t>(random());
        XmInstrument instrument = xm_instrument(sample);
        // The instrument has a single sample, so entries from 1 to 19 name samples that don't
        // exist.
        for (uint8_t& slot : instrument.sample_map) slot = static_cast<uint8_t>(random() % 20);
        // Two points share tick 5, which gives a segment of zero length to play through.
        instrument.volume_envelope.points = {{0, 64}, {5, 20}, {5, 40}, {30, 64}, {60, 0}};
        // Bit 0 switches the envelope on in each case; bits 1 and 2, sustain and loop, are left to
        // chance.
        instrument.volume_envelope.flags = static_cast<uint8_t>(1 | (random() & 6));
        instrument.volume_envelope.sustain_point = static_cast<uint8_t>(random() % 5);
        instrument.volume_envelope.loop_start = 1;
        instrument.volume_envelope.loop_end = 3;
        instrument.panning_envelope.points = {{0, 0}, {10, 64}, {20, 32}};
        instrument.panning_envelope.flags = static_cast<uint8_t>(1 | (random() & 6));
        instrument.panning_envelope.loop_start = 0;
        instrument.panning_envelope.loop_end = 2;
        instrument.vibrato_type = static_cast<uint8_t>(random() % 6);
        instrument.vibrato_sweep = static_cast<uint8_t>(random());
        instrument.vibrato_depth = static_cast<uint8_t>(random() % 16);
        instrument.vibrato_rate = static_cast<uint8_t>(random());
        instrument.fadeout = static_cast<uint16_t>(random() % 4096);
        module.instruments.push_back(instrument);
    }
    return module;
}


ToolRun run_tool(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                 uint64_t file_size_limit) {
    const std::string out_path = folder + "/.tool-stdout", err_path = folder + "/.tool-stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        // Opened before the chdir, so a relative folder still resolves from the parent's
        // directory. The program's own path is used after it, and a relative one would resolve
        // from the folder.
        dup2(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        if (chdir(folder.c_str()) != 0) _exit(126);
        if (file_size_limit) {
            // The limit outlasts execv and covers the two output files too. Writing past it raises
            // SIGXFSZ, which ends a tool that doesn't handle it; a limit of 0 sets none.
            const rlimit limit = {file_size_limit, file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied
        // from the test process.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const std::vector<uint8_t> out = read_file(out_path), err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    // A tool killed by a signal reports 128 plus its number, as shells do: signal 9 gives 137.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), std::string(out.begin(), out.end()),
            std::string(err.begin(), err.end())};
}

bool executable_resource(const std::vector<uint8_t>& executable, const char* name, std::vector<uint8_t>* data) {
    PeFile file;
    std::string error;
    // The search runs only if the file parses. False covers both failures, and the error text is
    // dropped.
    return pe_read(executable, &file, &error) &&
           pe_find_resource(file, pe_resource_name("XM"), pe_resource_name(name), data);
}

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    // One draw per byte, so with the same seed a shorter result is the start of a longer one.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}
