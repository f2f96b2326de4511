// The offline renderer's parts: where a song ends, and the sample formats
// written through the output file (tools/lib/output_file.h). xmrender puts
// them together; the tests, a benchmark and the fuzz target drive them one by
// one.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "song/song.h"
#include "tools/lib/output_file.h"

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
// afterwards. It starts a render of its own and releases it again. False
// when memory runs out.
bool song_end_measure(Song* song, uint32_t passes, uint64_t cap_frames, uint64_t* frames, bool* ended);

// What a measure found, when it may stop early.
struct SongLength {
    uint64_t frames;    // where a render stops; beyond_limit: where measuring stopped, past the limit
    bool ended;         // the last pass ended (false: cut at the cap, or beyond the limit)
    bool beyond_limit;  // the render would hold more than frame_limit frames
    uint32_t pass;      // the pass measured last, from 1
};
// The same, stopping as soon as the render is known to hold more than
// frame_limit frames (a format's limit: then no more is worth knowing,
// however many passes are left). progress, when given, hears now and then
// how many frames are measured so far.
bool song_end_measure(Song* song, uint32_t passes, uint64_t cap_frames, uint64_t frame_limit,
                      void (*progress)(uint64_t frames), SongLength* length);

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
