// The embedded demo song: the committed file is exactly what the composing
// tool writes, it loads, it carries the features it is meant to show off, and
// it plays for one to two minutes before looping, without clipping and
// without silent stretches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "render/render.h"
#include "test_support.h"

namespace {

// Checks the demo module from three sides: the bytes on disk, the loaded structure and the
// rendered sound. The tool tests run the compose_demo executable through the shell and judge it by
// its exit status and the files it leaves. The other tests each load the committed module afresh,
// so the playback state of one never reaches another. Feature checks walk the song data without
// playing it, while the playback test drives the block renderer and measures its PCM output.
const std::string committed_path = std::string(XM_SOURCE_DIR) + "/assets/demo.xm";

SongPtr load_demo() { return SongPtr(load_song_bytes(read_file(committed_path))); }

TEST(DemoSong, CommittedFileIsWhatTheToolWrites) {
    const std::string tool = std::string(XM_BINARY_DIR) + "/compose_demo";
    // Checked before the shell runs it, so an unbuilt tool stops the test with a message naming
    // the target to build.
    ASSERT_EQ(access(tool.c_str(), X_OK), 0) << "build the compose_demo target first: " << tool;
    char scratch[] = "/tmp/demo_song_XXXXXX";
    // mkstemp rewrites the X characters in place, so the template must be a writable array. It
    // also creates the file; the descriptor is closed at once because the tool is given only the
    // name.
    int fd = mkstemp(scratch);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string command = "'" + tool + "' '" + scratch + "'";
    int status = std::system(command.c_str());
    // Read and removed before the status is asserted: a failed ASSERT returns from the test and
    // would leave the scratch file behind.
    std::vector<uint8_t> written = read_file(scratch);
    std::remove(scratch);
    ASSERT_EQ(status, 0) << command;

    std::vector<uint8_t> committed = read_file(committed_path);
    ASSERT_FALSE(committed.empty()) << committed_path;
    ASSERT_EQ(written.size(), committed.size()) << "re-run compose_demo and commit assets/demo.xm";
    // Compared as one bool so that a mismatch prints the hint instead of dumping both byte
    // vectors.
    EXPECT_TRUE(written == committed) << "re-run compose_demo and commit assets/demo.xm";
    // Small enough to sit in the player's executable beside the code.
    EXPECT_LE(committed.size(), 10u * 1024u);
}

TEST(DemoSong, ToolHelpWritesNoFile) {
    // Once, --help was taken for the output path and a file of that name was
    // written.
    const std::string tool = std::string(XM_BINARY_DIR) + "/compose_demo";
    char folder[] = "/tmp/demo_help_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // Runs inside the new empty folder, so a file written under a relative name such as --help
    // lands where the checks below look.
    const std::string in_folder = std::string("cd '") + folder + "' && '" + tool + "'";
    EXPECT_EQ(std::system((in_folder + " --help >/dev/null").c_str()), 0);
    EXPECT_EQ(std::system((in_folder + " -h >/dev/null").c_str()), 0);
    EXPECT_NE(std::system((in_folder + " --bogus 2>/dev/null").c_str()), 0);
    EXPECT_NE(access((std::string(folder) + "/--help").c_str(), F_OK), 0);
    EXPECT_NE(access((std::string(folder) + "/--bogus").c_str(), F_OK), 0);
    // rmdir succeeds only on an empty folder, so this catches a stray file of any name as well as
    // cleaning up.
    EXPECT_EQ(rmdir(folder), 0) << "the tool left something in " << folder;
}

// Every cell of every pattern the order table plays.
void for_each_played_cell(const Song* song, const std::function<void(const Cell&, int32_t channel)>& visit) {
    // Follows the order table as a plain list: a pattern listed twice is visited twice, one not
    // listed is never visited, and breaks and loops inside patterns are not acted on.
    for (int32_t i = 0; i < song->song_length; i++) {
        const Pattern& p = song->patterns[song->order_table[i]];
        // Cells lie row by row, so the remainder is the channel: with 6 channels, cell 13 is row
        // 2, channel 1.
        for (int32_t c = 0; c < p.rows * song->channel_count; c++) visit(p.cells[c], c % song->channel_count);
    }
}

TEST(DemoSong, LoadsWithTheFeaturesItShowsOff) {
    SongPtr song = load_demo();
    ASSERT_TRUE(song);
    EXPECT_TRUE(song->flags & SONG_LINEAR_FREQUENCIES);
    EXPECT_EQ(song->channel_count, 6);
    EXPECT_GT(song->song_length, 1);
    // Above zero means that the repeat skips at least the first order, so the song has an opening
    // heard once.
    EXPECT_GT(song->restart_position, 0);
    EXPECT_LT(song->restart_position, song->song_length);

    bool forward = false, ping_pong = false, eight_bit = false, sixteen_bit = false;
    bool volume_sustain = false, volume_loop = false, panning_sustain = false, panning_loop = false;
    bool fadeout = false, auto_vibrato = false, multi_sample = false;
    for (int32_t i = 0; i < song->instrument_count; i++) {
        const Instrument& in = song->instruments[i];
        multi_sample |= in.sample_count > 1;
        for (int32_t s = 0; s < in.sample_count; s++) {
            const Sample* sample = in.samples[s];
            ASSERT_NE(sample->data, nullptr);
            forward |= sample->loop_mode == LOOP_FORWARD;
            ping_pong |= sample->loop_mode == LOOP_PING_PONG;
            // Widened 8-bit data leaves every low byte 0; 16-bit data does not.
            bool low_bytes_zero = true;
            // One nonzero low byte settles it: 0x1200 keeps the flag true, 0x1234 clears it for
            // the whole sample.
            for (uint32_t f = 0; f < sample->length; f++) low_bytes_zero &= (sample->data[f] & 0xFF) == 0;
            eight_bit |= low_bytes_zero;
            sixteen_bit |= !low_bytes_zero;
        }
        // A sustain or loop bit counts only when the envelope itself is on; otherwise the bit has
        // no audible effect.
        auto has = [](uint8_t flags, uint8_t bit) { return (flags & ENVELOPE_ON) && (flags & bit); };
        volume_sustain |= has(in.volume.flags, ENVELOPE_SUSTAIN);
        volume_loop |= has(in.volume.flags, ENVELOPE_LOOP);
        panning_sustain |= has(in.panning.flags, ENVELOPE_SUSTAIN);
        panning_loop |= has(in.panning.flags, ENVELOPE_LOOP);
        fadeout |= in.fadeout > 0;
        auto_vibrato |= in.vibrato_depth > 0 && in.vibrato_rate > 0;
    }
    EXPECT_TRUE(forward);
    EXPECT_TRUE(ping_pong);
    EXPECT_TRUE(eight_bit);
    EXPECT_TRUE(sixteen_bit);
    EXPECT_TRUE(multi_sample);
    EXPECT_TRUE(volume_sustain);
    EXPECT_TRUE(volume_loop);
    EXPECT_TRUE(panning_sustain);
    EXPECT_TRUE(panning_loop);
    EXPECT_TRUE(fadeout);
    EXPECT_TRUE(auto_vibrato);

    struct Feature {
        const char* name;
        std::function<bool(const Cell&)> present;
        bool seen;
    };
    // Effects are numbered as in the file, with letters continuing after 9, so D is 13 and R is
    // 27. Effect 14 keeps its subcommand in the high nibble: 0x93 gives 9 with value 3. Arpeggio
    // needs a nonzero parameter because effect 0 with parameter 0 is an empty effect column,
    // whereas 8 and D accept zero as a real position or row.
    std::vector<Feature> features = {
        {"arpeggio 0xy", [](const Cell& c) { return c.effect == 0 && c.param != 0; }, false},
        {"portamento up 1xx", [](const Cell& c) { return c.effect == 1 && c.param != 0; }, false},
        {"portamento down 2xx", [](const Cell& c) { return c.effect == 2 && c.param != 0; }, false},
        {"tone portamento 3xx", [](const Cell& c) { return c.effect == 3 && c.param != 0; }, false},
        {"vibrato 4xy", [](const Cell& c) { return c.effect == 4 && c.param != 0; }, false},
        {"tremolo 7xy", [](const Cell& c) { return c.effect == 7 && c.param != 0; }, false},
        {"set panning 8xx", [](const Cell& c) { return c.effect == 8; }, false},
        {"pattern break Dxy", [](const Cell& c) { return c.effect == 13; }, false},
        {"pattern loop start E60", [](const Cell& c) { return c.effect == 14 && c.param == 0x60; }, false},
        {"pattern loop E6y", [](const Cell& c) { return c.effect == 14 && (c.param >> 4) == 6 && (c.param & 15); },
         false},
        {"retrigger E9y", [](const Cell& c) { return c.effect == 14 && (c.param >> 4) == 9 && (c.param & 15); }, false},
        {"note delay EDy", [](const Cell& c) { return c.effect == 14 && (c.param >> 4) == 13 && c.note; }, false},
        {"tempo Fxx >= 32", [](const Cell& c) { return c.effect == 15 && c.param >= 32; }, false},
        {"multi retrig Rxy", [](const Cell& c) { return c.effect == 27 && c.param != 0; }, false},
        {"key-off", [](const Cell& c) { return c.note == 255; }, false},
        {"volume column set", [](const Cell& c) { return c.volume >= 0x10 && c.volume <= 0x50; }, false},
        {"volume column slide down", [](const Cell& c) { return (c.volume >> 4) == 6; }, false},
        {"volume column slide up", [](const Cell& c) { return (c.volume >> 4) == 7; }, false},
        {"volume column panning", [](const Cell& c) { return (c.volume >> 4) == 0xC; }, false},
        {"volume column panning slide", [](const Cell& c) { return (c.volume >> 4) == 0xD || (c.volume >> 4) == 0xE; },
         false},
    };
    // One matching cell anywhere is enough, and seen never goes back to false.
    for_each_played_cell(song.get(), [&](const Cell& cell, int32_t) {
        for (Feature& f : features) f.seen |= f.present(cell);
    });
    for (const Feature& f : features) EXPECT_TRUE(f.seen) << f.name;
}

// Plays the song through the block renderer until it comes back to its
// restart position after the last order, and measures what it rendered.
TEST(DemoSong, PlaysOneToTwoMinutesWithoutClippingOrSilence) {
    SongPtr song = load_demo();
    ASSERT_TRUE(song);
    ASSERT_TRUE(render_start(song.get(), RING_PLAYER));
    const int32_t last_order = song->song_length - 1;
    const int32_t second = mix_rate;
    bool reached_last = false;
    uint64_t frames = 0;
    int32_t peak = 0;
    double second_energy = 0;
    int32_t second_frames = 0;
    double quietest_second = 1e30;
    // The bound lies beyond the 120 seconds allowed below, so a song that never comes round fails
    // the length check instead of hanging the test.
    while (frames < static_cast<uint64_t>(150 * second)) {
        // Taken before the call, because the block about to be rendered is the one measured below.
        const int32_t index = write_block.load();
        render_block();
        if (song->order == last_order) reached_last = true;
        // The restart position is also passed on the first time through, so it counts only after
        // the last order was reached. Leaving here keeps the block that has already wrapped out of
        // the measurements.
        if (reached_last && song->order == song->restart_position) break;
        // Two interleaved samples make a frame: with blocks of 1024 frames, block 3 would start at
        // sample 6144.
        const int16_t* pcm = pcm_buffer + 2 * static_cast<size_t>(index) * block_frames;
        for (int32_t i = 0; i < block_frames; i++) {
            for (int32_t c = 0; c < 2; c++) {
                int32_t v = pcm[2 * i + c];
                peak = std::max(peak, std::abs(v));
                second_energy += static_cast<double>(v) * v;
            }
            // Seconds are counted in frames and may span blocks. An unfinished second at the end
            // is never judged, so a short tail cannot pass for silence.
            if (++second_frames == second) {
                // Mean square over both channels, hence twice the frame count; the root is taken
                // only when reporting and checking.
                quietest_second = std::min(quietest_second, second_energy / (2.0 * second));
                second_energy = 0;
                second_frames = 0;
            }
        }
        frames += static_cast<uint64_t>(block_frames);
    }
    const double seconds = static_cast<double>(frames) / second;
    std::printf("demo song: %.2f s before it loops, peak %d, quietest second RMS %.0f\n", seconds, peak,
                std::sqrt(quietest_second));
    EXPECT_GE(seconds, 60.0);
    EXPECT_LE(seconds, 120.0);
    // Headroom: the loudest sample stays well below the 16-bit limit.
    EXPECT_LT(peak, 28000);
    // A floor of about a quarter of full scale, so that a very faint rendering cannot pass merely
    // by not clipping.
    EXPECT_GT(peak, 8000);
    // Every second holds music: an RMS above about -40 dBFS.
    EXPECT_GT(std::sqrt(quietest_second), 330.0);
}

}  // namespace
