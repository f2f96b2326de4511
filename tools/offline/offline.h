// The offline renderer's parts: where a song ends, and the output file with
// its formats. xmrender puts them together; the tests and the fuzz target
// drive them one by one.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "../../song/song.h"

// ---- Where a song ends ----------------------------------------------------

// One pass through the song ends where playback would go on at an (order,
// row) it has already played in that pass; rows repeated by a pattern loop
// do not count. A pass that never gets there is cut at a cap.
struct SongEnd {
    uint64_t* played;          // one bit per (order, row) slot, this pass
    uint32_t slot_words;       // 64-bit words of played
    int32_t order_count;       // orders of the song, 1..256
    uint32_t first_slot[257];  // slot of row 0 of each order; the last slot of an order stands for every row past its pattern's end
    uint64_t next_tick_frame;  // output frame at which the next tick handler call happens
    uint32_t passes_wanted;    // passes to play, at least 1
    uint32_t passes_done;      // passes ended so far
    uint64_t pass_start_frame; // first frame of the pass in progress
    uint64_t cap_frames;       // the longest pass
    uint64_t stop_frame;       // where the render stops: the end of the last pass, or the cap of this one
    bool ended;                // the last pass has ended at stop_frame
};

// The one tracker: the song's tick handler has nowhere else to find it.
extern SongEnd song_end;

// Lays out the slots for the song (after render_start) and forgets any
// earlier song. False when the bits cannot be allocated. cap_frames must stay
// below 2^62.
bool song_end_start(const Song* song, uint32_t passes, uint64_t cap_frames);
void song_end_release();
// Before each block: the output frame at which the block begins.
void song_end_block_starts(const Song* song, uint64_t first_frame);
// The tick handler to install in the song: song_tick, then the watch.
void song_end_tick(Song* song);
// The frames a render of `passes` passes holds, found by running the song's
// ticks from the start without mixing (*ended false: cut at the cap). The
// song's playback changes it (E5y sets a finetune): render a fresh copy
// afterwards. False when memory runs out.
bool song_end_measure(Song* song, uint32_t passes, uint64_t cap_frames, uint64_t* frames, bool* ended);

// ---- The output file ------------------------------------------------------

// Writes to a path without ever destroying what the program did not create
// (xmrender's output, and the executables that the entry tools write).
// A missing target or a regular one (a symlink is followed to its target) is
// written as a temporary file beside it, which replaces it only when complete,
// with the old file's mode; any failure or signal removes the temporary file
// and leaves the target untouched. Anything else (a device, a FIFO, a
// terminal, standard output as "-") is written into directly.
// Samples made in place go out in writes that end on multiples of this in
// the file (but the last), where the file system takes them fastest.
constexpr size_t output_write_alignment = 65536;

struct OutputFile {
    int fd;                  // -1 when nothing is open
    bool replaces;           // a temporary file that takes the target's place at the end
    bool seekable;           // earlier bytes can be rewritten (a regular file)
    bool owns_fd;            // closed at the end (not standard output)
    mode_t mode;             // the finished file's permissions
    bool set_owner;          // give the finished file the old file's owner
    uid_t owner;
    gid_t group;
    char target[4096];       // the file that receives the output, symlinks followed
    char temporary[4096];    // the temporary file's path, or empty
    // Bytes not yet written: two aligned pieces and a page more, so that a
    // block of 884 frames (3536 bytes) that no longer fits leaves only its
    // few bytes past the last boundary behind.
    uint8_t buffer[2 * output_write_alignment + 4096];
    size_t used;             // bytes waiting in buffer
    uint64_t end;            // bytes written and buffered: the file's length
    uint64_t position;       // where the next write goes (below end after a seek back)
    uint64_t reserved;       // bytes set aside by output_reserve
    int error;               // errno of the first failure, 0 while all is well
    const char* refusal;     // why the target was refused, when no errno says it
};

// Opens path ("-": standard output). input, when given, is the module being
// read: writing over it is refused. A file made anew gets new_file_mode less
// the umask (0777 for a program); the temporary file's name starts with
// temporary_prefix, which says whose it is. False on failure (error or refusal
// set; nothing left behind).
bool output_open(OutputFile* output, const char* path, const struct stat* input, mode_t new_file_mode = 0666,
                 const char* temporary_prefix = ".xmrender-");
bool output_write(OutputFile* output, const void* bytes, size_t count);
// Sets aside room for a file expected to grow to `bytes`, on a temporary file
// that will replace its target; elsewhere, or where the file system cannot,
// nothing happens. The length stays what is written: room not filled by the
// commit is given back then.
void output_reserve(OutputFile* output, uint64_t bytes);
// Room for count more bytes at the end of the file, in the buffer, for a
// caller that makes them in place instead of copying them in: fill it, then
// output_add the bytes made (count or fewer). Null when the output has
// failed, stands before its end (after a seek back), or count is more than
// the buffer holds.
uint8_t* output_room(OutputFile* output, size_t count);
bool output_add(OutputFile* output, size_t count);
// Moves the write position; a seekable file only.
bool output_seek(OutputFile* output, uint64_t position);
// Writes what is buffered and moves the finished file into place.
bool output_commit(OutputFile* output);
// Closes and removes what this program created. Safe after any failure.
void output_abandon(OutputFile* output);
// The reason for the first failure, for a message.
const char* output_problem(const OutputFile* output);

// ---- Sample formats -------------------------------------------------------

// 16-bit stereo at 44100 Hz: a WAV file, headerless little-endian samples
// (left, right), or FLAC.
enum SampleFormat : uint8_t { SAMPLE_FORMAT_WAV, SAMPLE_FORMAT_RAW, SAMPLE_FORMAT_FLAC };

// The format a path's extension names: .wav, .raw or .flac in any case; "-"
// and a name without an extension are raw and WAV. False for an unknown one.
bool sample_format_for_path(const char* path, SampleFormat* format);
const char* sample_format_name(SampleFormat format);
// The most frames a file of the format can describe.
uint64_t sample_format_frame_limit(SampleFormat format);

struct SampleWriter {
    OutputFile output;
    SampleFormat format;
    uint64_t frames;           // frames written so far
    uint64_t declared_frames;  // frames the header promised up front, or UINT64_MAX
    void* flac;                // the FLAC encoder, while one is open
    int32_t widened[2 * 1024]; // samples on their way to the FLAC encoder
};

// Opens the output (see output_open).
bool sample_writer_open(SampleWriter* writer, const char* path, SampleFormat format, const struct stat* input);
// Writes the header. known_frames is UINT64_MAX when the length is not known
// yet; the header is then completed at the end, which a WAV file on a FIFO,
// a device or a pipe cannot do: there the length must be known.
bool sample_writer_start(SampleWriter* writer, uint64_t known_frames);
bool sample_writer_write(SampleWriter* writer, const int16_t* samples, uint32_t frame_count);
// Room for frame_count frames made in place, where the samples go out as
// they are (raw or WAV on a little-endian machine): fill it, then
// sample_writer_add the frames made (frame_count or fewer), which counts
// them as sample_writer_write does. Null elsewhere: write them instead.
int16_t* sample_writer_room(SampleWriter* writer, uint32_t frame_count);
bool sample_writer_add(SampleWriter* writer, uint32_t frame_count);
// Completes the header and moves the file into place.
bool sample_writer_finish(SampleWriter* writer);
void sample_writer_abandon(SampleWriter* writer);
