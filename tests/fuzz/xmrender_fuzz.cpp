// Fuzz target for the offline renderer's parts: one input is one module
// file. Whatever loads is measured for its length by the song-end watch (1 to
// 3 passes, under a short cap), rendered with the watch as its tick handler,
// and written through the output file in one of the three formats into a
// private folder. The input's size picks the passes and the format, so the
// module corpus serves as it is. A crash, an out-of-range access, a leak, a
// hang or a runaway allocation is a finding; so is a watch that stops where
// the measure did not, an output file whose size is not what was written, or
// a temporary file left behind.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "render/render.h"
#include "song/song.h"
#include "source/source.h"
#include "tools/programs/offline/offline.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

const std::string& folder() {
    static std::string path;
    if (path.empty()) {
        // A folder of this process's own, made anew (fuzzers run side by
        // side, each in its own process), where the user keeps temporary files.
        const char* temporary = getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/xmrender_fuzz.XXXXXX";
        require(mkdtemp(&pattern[0]) != nullptr);
        path = pattern;
        // Every input leaves the folder empty; the folder goes at the end.
        atexit([] { rmdir(folder().c_str()); });
    }
    return path;
}

// Nothing but the finished file may be in the folder.
int entries_in_folder() {
    int count = 0;
    DIR* dir = opendir(folder().c_str());
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' || strncmp(entry->d_name, ".xmrender-", 10) == 0;
    closedir(dir);
    return count;
}

// Five seconds a pass at most, and a quarter of a second written: enough to reach
// every part, quick enough to fuzz.
const uint64_t cap_frames = 5 * 44100;
const uint64_t written_frames = 11025;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    const uint32_t passes = 1 + static_cast<uint32_t>(size % 3);
    const SampleFormat format = static_cast<SampleFormat>(size / 3 % 3);
    file_use_memory_source(data, static_cast<int32_t>(size));
    Song* song = song_load("fuzz");
    if (!song) return 0;

    uint64_t frames = 0;
    bool ended = false;
    require(song_end_measure(song, passes, cap_frames, &frames, &ended));
    require(frames <= passes * cap_frames);
    require(ended || frames >= cap_frames);
    song_release(song);

    // The render, watched as xmrender's first version watched it: the stop
    // it finds must be the measured one.
    song = song_load("fuzz");
    require(song != nullptr);
    require(render_start(song, RING_ONE_BLOCK));
    require(song_end_start(song, passes, cap_frames));
    song->tick_handler = song_end_tick;
    const uint64_t wanted = frames < written_frames ? frames : written_frames;
    const std::string path = folder() + "/out." + (format == SAMPLE_FORMAT_WAV ? "wav" : format == SAMPLE_FORMAT_RAW ? "raw" : "flac");
    static SampleWriter writer;
    require(sample_writer_open(&writer, path.c_str(), format, nullptr));
    require(sample_writer_start(&writer, size % 2 ? wanted : UINT64_MAX));
    const uint64_t block = static_cast<uint64_t>(block_frames);
    for (uint64_t done = 0; done < wanted;) {
        const int32_t index = write_block.load();
        song_end_block_starts(song, done);
        render_block();
        const uint64_t take = wanted - done < block ? wanted - done : block;
        require(sample_writer_write(&writer, pcm_buffer + 2 * size_t(index) * block, static_cast<uint32_t>(take)));
        done += take;
    }
    if (song_end.stop_frame <= wanted) require(song_end.stop_frame == frames);
    song_end_release();
    render_release();
    song_release(song);

    if (size % 7 == 0) {
        // Given up half way: nothing of it may stay.
        sample_writer_abandon(&writer);
        require(entries_in_folder() == 0);
        return 0;
    }
    require(sample_writer_finish(&writer));
    struct stat status;
    require(stat(path.c_str(), &status) == 0);
    if (format == SAMPLE_FORMAT_WAV) require(uint64_t(status.st_size) == 44 + 4 * wanted);
    if (format == SAMPLE_FORMAT_RAW) require(uint64_t(status.st_size) == 4 * wanted);
    if (format == SAMPLE_FORMAT_FLAC) require(uint64_t(status.st_size) == writer.output.end);
    require(entries_in_folder() == 1);
    unlink(path.c_str());
    return 0;
}
