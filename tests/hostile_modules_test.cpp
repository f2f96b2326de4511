// Hand-made damaged and hostile modules: each one is either refused by the
// loader or loads into a song that the limits of song_invariants.h hold for,
// and then renders two seconds through the player's own calls. The sanitizer
// build turns any read or write outside the records into a failure.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "song_invariants.h"
#include "test_support.h"

namespace {

constexpr int32_t two_seconds = 100;  // blocks of 20 ms

std::vector<int16_t> wave(size_t count) {
    std::vector<int16_t> frames(count);
    // i * 29 % 128 runs through all of 0 to 127 before it repeats, as 29 is odd. Frame 0 is -64 *
    // 256 = -16384 and frame 1 is (29 - 64) * 256 = -8960. Each value is a multiple of 256, so its
    // high byte alone holds it. Frame 0 is not zero, so even a wave of one frame can sound.
    for (size_t i = 0; i < count; i++)
        frames[i] = static_cast<int16_t>((static_cast<int32_t>(i * 29 % 128) - 64) * 256);
    return frames;
}

// The loop starts a tenth into the sample and lasts half of it: 1000 frames loop from 100 for 500,
// and the checks below count on these numbers. Integer division makes both 0 for a sample of one
// frame. These fields count frames, while the overrides used in the cases count bytes.
XmSample looped_sample(size_t frames, bool sixteen_bit, uint8_t loop_type) {
    XmSample sample;
    sample.frames = wave(frames);
    sample.sixteen_bit = sixteen_bit;
    sample.loop_type = loop_type;
    sample.loop_start = static_cast<uint32_t>(frames / 10);
    sample.loop_length = static_cast<uint32_t>(frames / 2);
    return sample;
}

// Four channels, one 8-row pattern with a note of instrument 1 on row 0 and a
// key-off on row 4, and one instrument of one 1000-frame looping sample: a
// song that sounds, so that damage to any part of it shows.
XmModule base_module() {
    XmModule module;
    module.channels = 4;
    XmPattern pattern = xm_pattern(8, 4);
    // A cell is note, instrument, volume column, effect and effect parameter. The key-off on row 4
    // is for channel 0 only, so channel 1 has no key-off of its own.
    xm_cell(pattern, 4, 0, 0) = {49, 1, 0, 0, 0};
    xm_cell(pattern, 4, 0, 1) = {61, 1, 0x30, 0, 0};
    xm_cell(pattern, 4, 4, 0) = {XM_FILE_NOTE_KEY_OFF, 0, 0, 0, 0};
    module.patterns = {pattern};
    module.instruments = {xm_instrument(looped_sample(1000, false, XM_FILE_SAMPLE_FORWARD_LOOP))};
    return module;
}

// Offset of the first instrument: right after the last stored pattern.
size_t instruments_offset(XmModule module) {
    // Instruments come last in the file, so the length of the module written without them is where
    // they begin. The module is taken by value, which leaves the caller's instruments in place.
    module.instruments.clear();
    return xm_write(module).size();
}

// Low byte first, as the format stores its numbers: 20000, which is 0x4E20, becomes 20 4E 00 00.
// The four bytes must already exist, because nothing here grows the vector.
void put_u32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
    for (int k = 0; k < 4; k++) bytes[offset + k] = static_cast<uint8_t>(value >> (8 * k));
}

// Each call starts from a fresh base module, so no case sees another's damage. The change is made
// before writing: the writer lays out the rest of the file around it, and the override fields make
// it store a number that does not match the data.
std::vector<uint8_t> with(const std::function<void(XmModule&)>& damage) {
    XmModule module = base_module();
    damage(module);
    return xm_write(module);
}

// Changes four bytes of the finished file, so all the other bytes stay where the writer put them.
std::vector<uint8_t> patched(size_t offset, uint32_t value) {
    std::vector<uint8_t> bytes = xm_write(base_module());
    put_u32(bytes, offset, value);
    return bytes;
}

// Needs a song whose first instrument has at least one sample, so only checks of such cases may
// call it.
const Sample& first_sample(const Song& song) { return *song.instruments[0].samples[0]; }

// With either, the output is rendered but not judged. Refused cases carry it too, as they never
// get as far as rendering.
enum class Plays { silence, sound, either };

// The bytes come from a function, so a module is built only when its case runs. Where loads is
// false, the test moves on before it looks at plays or check, and a null check is skipped.
struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    bool loads;
    // Whether the two seconds must hold sound (the notes still find a sample)
    // or silence (nothing playable is left); either where the damage leaves
    // it to chance or to the replayer's choice.
    Plays plays;
    // What plays, checked on the loaded song.
    std::function<void(const Song&)> check;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // Module header.
        {"255 channels are refused", [] { return with([](XmModule& m) { m.channel_count_override = 255; }); },
         false, Plays::either, nullptr},
        {"song length 0 is refused", [] { return with([](XmModule& m) { m.song_length_override = 0; }); }, false,
         Plays::either, nullptr},
        {"song length 65535 is refused (negative as signed)",
         [] { return with([](XmModule& m) { m.song_length_override = 65535; }); }, false, Plays::either, nullptr},
        {"restart position past the end restarts at order 0",
         [] { return with([](XmModule& m) { m.restart_position = 200; }); }, true, Plays::sound,
         [](const Song& s) { EXPECT_EQ(s.restart_position, 0); }},
        {"header size 0: the patterns are read from the header itself (one of 0 rows), "
         "the instrument from the pattern fields (no samples)",
         [] { return with([](XmModule& m) { m.header_size_override = 0; }); }, true, Plays::silence,
         [](const Song& s) {
             // The pattern header now lies over the module header at offset 60. Its row count, 5
             // bytes in, falls on bytes 65 and 66: the high byte of the song length 1 and the low
             // byte of the restart position, both 0.
             EXPECT_EQ(s.patterns[0].rows, 0);
             EXPECT_EQ(s.instruments[0].sample_count, 0);
         }},
        {"header size 0xFFFFFFFF wraps to offset 59: one empty row, no samples",
         [] { return patched(60, 0xFFFFFFFF); }, true, Plays::silence,
         [](const Song& s) {
             // 60 + 0xFFFFFFFF wraps to 59, one byte lower than in the case above. The row count
             // then falls on bytes 64 and 65, which are the song length, and that is 1.
             EXPECT_EQ(s.patterns[0].rows, 1);
             EXPECT_EQ(s.instruments[0].sample_count, 0);
         }},
        {"header size 0x7FFFFFFF seeks below 0: nothing more is read, all empty",
         [] { return patched(60, 0x7FFFFFFF); }, true, Plays::silence,
         [](const Song& s) {
             // 60 + 0x7FFFFFFF is 0x8000003B, which is negative as a signed offset.
             EXPECT_EQ(s.patterns[0].rows, 0);
             EXPECT_EQ(s.instruments[0].sample_count, 0);
         }},
        {"tempo 0", [] { return with([](XmModule& m) { m.bpm = 0; }); }, true, Plays::sound, nullptr},
        {"tempo 65535 (negative as signed)", [] { return with([](XmModule& m) { m.bpm = 65535; }); }, true, Plays::sound,
         nullptr},
        {"tempo 1", [] { return with([](XmModule& m) { m.bpm = 1; }); }, true, Plays::sound, nullptr},
        {"tempo 32767", [] { return with([](XmModule& m) { m.bpm = 32767; }); }, true, Plays::sound, nullptr},
        {"speed 0", [] { return with([](XmModule& m) { m.speed = 0; }); }, true, Plays::sound, nullptr},
        {"speed 65535 (negative as signed)", [] { return with([](XmModule& m) { m.speed = 65535; }); }, true, Plays::sound,
         nullptr},
        {"65535 instruments (negative as signed) are none: cells name the empty instrument",
         [] { return with([](XmModule& m) { m.instrument_count_override = 65535; }); }, true, Plays::silence,
         [](const Song& s) { EXPECT_EQ(s.instrument_count, 0); }},
        {"65535 stored patterns in a file that ends after the header: all empty",
         [] {
             return with([](XmModule& m) {
                 // The override changes only the declared count. With the patterns and instruments
                 // cleared, the file holds nothing after the header that could be read as a
                 // pattern.
                 m.pattern_count_override = 65535;
                 m.patterns.clear();
                 m.instruments.clear();
             });
         },
         true, Plays::silence,
         [](const Song& s) {
             EXPECT_EQ(s.pattern_slots, 65535);
             // The last slot, 65534, shows that the loader set up the whole range. Patterns that
             // the header declares but the file lacks have 0 rows.
             EXPECT_EQ(s.patterns[65534].rows, 0);
         }},
        {"order entry 255 with one stored pattern: patterns 1 to 255 are 64 empty rows",
         [] { return with([](XmModule& m) { m.orders = {0, 255, 0}; }); }, true, Plays::sound,
         [](const Song& s) {
             // The highest order entry, 255, needs slots 0 to 255, which makes 256. Patterns past
             // the declared count get 64 rows, unlike the declared but absent ones of the case
             // above, which get none.
             EXPECT_EQ(s.pattern_slots, 256);
             EXPECT_EQ(s.patterns[255].rows, 64);
         }},

        // Patterns.
        {"a 0-row pattern plays as one empty row, then the next order",
         [] {
             return with([](XmModule& m) {
                 // Inserting at the front moves the sounding pattern to index 1. The song can
                 // sound only if playback gets past order 0.
                 m.patterns.insert(m.patterns.begin(), xm_pattern(0, 4));
                 m.orders = {0, 1};
             });
         },
         true, Plays::sound,
         [](const Song& s) {
             EXPECT_EQ(s.patterns[0].rows, 0);
             // A pattern without rows has no cell array, so code that reads cells must look at the
             // row count first.
             EXPECT_EQ(s.patterns[0].cells, nullptr);
         }},
        {"only 0-row patterns", [] { return with([](XmModule& m) { m.patterns = {xm_pattern(0, 4)}; }); }, true, Plays::silence,
         nullptr},
        {"a 65535-row pattern with its cells",
         [] {
             return with([](XmModule& m) {
                 XmPattern& p = m.patterns[0];
                 p.rows = 65535;
                 xm_cell(p, 4, 65534, 3) = {30, 1, 0, 0, 0};
             });
         },
         true, Plays::sound,
         [](const Song& s) {
             EXPECT_EQ(s.patterns[0].rows, 65535);
             EXPECT_EQ(s.patterns[0].cells[0].note, 49);
             // Cells lie row by row, so a cell's index is row * channels + channel. Here that is
             // 65534 * 4 + 3 = 262139, the last of 262140 cells.
             EXPECT_EQ(s.patterns[0].cells[65534 * 4 + 3].note, 30);
         }},
        {"a 65535-row, 32-channel pattern whose packed data is missing loads empty",
         [] {
             return with([](XmModule& m) {
                 m.channels = 32;
                 m.patterns[0].rows = 65535;
                 m.patterns[0].cells.clear();
                 // The pattern header promises 0xFFFF bytes, but none are written, and no
                 // instruments follow that could be taken for them. The loader must still provide
                 // the full grid of 65535 * 32 = 2097120 cells, all zero, and the check reads the
                 // last one.
                 m.patterns[0].packed_size_override = 0xFFFF;
                 m.patterns[0].write_data = false;
                 m.instruments.clear();
             });
         },
         true, Plays::silence, [](const Song& s) { EXPECT_EQ(s.patterns[0].cells[65535 * 32 - 1].note, 0); }},
        {"notes 98 to 254 play nothing and do not index past the sample map",
         [] {
             return with([](XmModule& m) {
                 // One row for each note: 254 - 98 + 1 = 157. Note 97 is the key-off, so 98 is the
                 // first value without a meaning. Note n stands on row n - 98.
                 XmPattern p = xm_pattern(157, 4);
                 for (int note = 98; note <= 254; note++) {
                     xm_cell(p, 4, note - 98, 0) = {static_cast<uint8_t>(note), 1, 0, 0, 0};
                     // Without an instrument the note must still not index the map.
                     xm_cell(p, 4, note - 98, 1) = {static_cast<uint8_t>(note), 0, 0, 0, 0};
                     // Tone portamento towards such a note.
                     xm_cell(p, 4, note - 98, 2) = {static_cast<uint8_t>(note), 1, 0, 3, 0x20};
                 }
                 m.patterns = {p};
             });
         },
         true, Plays::silence,
         [](const Song& s) {
             // The loader keeps the odd notes as they are, so it is up to the replayer to turn
             // them away before it uses a note as an index.
             EXPECT_EQ(s.patterns[0].cells[0].note, 98);
             EXPECT_EQ(s.patterns[0].cells[156 * 4].note, 254);
         }},
        {"cells naming instruments beyond the song's play the empty instrument",
         [] {
             return with([](XmModule& m) {
                 // The song has one instrument, so 2 is the first number beyond it, and 128 is the
                 // first that would be negative as a signed byte. The notes on row 0 still name
                 // instrument 1, which is why sound is expected.
                 xm_cell(m.patterns[0], 4, 1, 0) = {49, 2, 0, 0, 0};
                 xm_cell(m.patterns[0], 4, 2, 0) = {49, 128, 0, 0, 0};
             });
         },
         true, Plays::sound, nullptr},
        {"every effect with parameter 0 and with parameter 0xFF, extended ones with 0 and F",
         [] {
             return with([](XmModule& m) {
                 // Two rows for each of 36 effects and two for each of 16 extended ones, 104 in
                 // all. Effect e has its rows at 2 * e and 2 * e + 1, and extended effect x at 72
                 // + 2 * x and 73 + 2 * x.
                 XmPattern p = xm_pattern(36 * 2 + 16 * 2, 4);
                 int row = 0;
                 for (int effect = 0; effect < 36; effect++)
                     for (uint8_t param : {0x00, 0xFF}) {
                         // Channels 0 to 2 start notes 49 to 51 together with the effect. Channel
                         // 3 has no note, so there the effect meets a channel that has not been
                         // given one.
                         for (int ch = 0; ch < 4; ch++)
                             xm_cell(p, 4, row, ch) = {static_cast<uint8_t>(ch == 3 ? 0 : 49 + ch), 1, 0,
                                                       static_cast<uint8_t>(effect), param};
                         row++;
                     }
                 for (int x = 0; x < 16; x++)
                     for (uint8_t y : {0x0, 0xF}) {
                         // Effect 14 keeps the extended effect in the high four bits of its
                         // parameter and the value in the low four: x = 13 with y = 15 gives 0xDF.
                         for (int ch = 0; ch < 4; ch++)
                             xm_cell(p, 4, row, ch) = {static_cast<uint8_t>(ch == 3 ? 0 : 49 + ch), 1, 0, 14,
                                                       static_cast<uint8_t>(x << 4 | y)};
                         row++;
                     }
                 m.patterns = {p};
             });
         },
         true, Plays::sound, nullptr},
        {"every volume-column byte",
         [] {
             return with([](XmModule& m) {
                 // The row number is the volume-column byte. Notes stand on every fifth row only,
                 // so the bytes between them act on notes that are already playing.
                 XmPattern p = xm_pattern(256, 4);
                 for (int v = 0; v < 256; v++)
                     for (int ch = 0; ch < 4; ch++)
                         xm_cell(p, 4, v, ch) = {static_cast<uint8_t>(v % 5 == 0 ? 49 + ch : 0), 1,
                                                 static_cast<uint8_t>(v), 0, 0};
                 m.patterns = {p};
             });
         },
         true, Plays::sound, nullptr},
        {"extreme pitches: note 96 with relative note +127, note 1 with relative note -128",
         [] {
             return with([](XmModule& m) {
                 XmSample high = looped_sample(64, false, XM_FILE_SAMPLE_PING_PONG_LOOP);
                 high.relative_note = 127;
                 high.finetune = 127;
                 XmSample low = looped_sample(64, true, XM_FILE_SAMPLE_FORWARD_LOOP);
                 low.relative_note = -128;
                 low.finetune = -128;
                 XmInstrument both;
                 both.samples = {high, low};
                 // The map is indexed by note - 1. Note 96 reads entry 95 and gets sample 0, the
                 // high one; note 1 reads entry 0 and gets sample 1, the low one. Both extremes
                 // thus push the pitch further the same way.
                 for (int n = 0; n < 96; n++) both.sample_map[n] = static_cast<uint8_t>(n < 48 ? 1 : 0);
                 m.instruments = {both};
                 XmPattern p = xm_pattern(16, 4);
                 xm_cell(p, 4, 0, 0) = {96, 1, 0, 0, 0};
                 xm_cell(p, 4, 0, 1) = {1, 1, 0, 0, 0};
                 // Portamento far beyond either end of the period range.
                 for (int r = 1; r < 16; r++) {
                     // Effect 1 slides the high note further up and effect 2 the low note further
                     // down, at the largest parameter on each of 15 rows.
                     xm_cell(p, 4, r, 0) = {0, 0, 0, 1, 0xFF};
                     xm_cell(p, 4, r, 1) = {0, 0, 0, 2, 0xFF};
                 }
                 m.patterns = {p};
                 m.flags = 0;  // Amiga periods, where pitch goes through a division
             });
         },
         true, Plays::either, nullptr},

        // Instruments.
        {"17 samples in an instrument are refused",
         [] { return with([](XmModule& m) { m.instruments[0].sample_count_override = 17; }); }, false, Plays::either, nullptr},
        {"instrument header size 0 without samples: the next instrument is read at the same place",
         [] {
             return with([](XmModule& m) {
                 // An instrument of size 0 does not move the read position, so all three are read
                 // from the same bytes. The check on the third shows that the loader still counts
                 // to the end.
                 XmInstrument none;
                 none.header_size_override = 0;
                 m.instruments = {none, none, none};
             });
         },
         true, Plays::silence, [](const Song& s) { EXPECT_EQ(s.instruments[2].sample_count, 0); }},
        {"instrument header size 4, smaller than its fields: the sample header is read from inside it",
         [] { return with([](XmModule& m) { m.instruments[0].header_size_override = 4; }); }, true, Plays::either, nullptr},
        {"instrument header size 29 with a sample",
         [] { return with([](XmModule& m) { m.instruments[0].header_size_override = 29; }); }, true, Plays::either, nullptr},
        {"instrument header size 0xFFFFFFFF wraps to one byte before the instrument",
         [] { return with([](XmModule& m) { m.instruments[0].header_size_override = 0xFFFFFFFF; }); }, true, Plays::either,
         nullptr},
        {"envelope point counts of 255 with sustain and loop points past them: 12 points, no sustain, no loop",
         [] {
             return with([](XmModule& m) {
                 for (XmEnvelope* e : {&m.instruments[0].volume_envelope, &m.instruments[0].panning_envelope}) {
                     e->points = {{0, 64}, {5, 20}, {9, 60}};
                     e->point_count_override = 255;
                     // Flags 7 sets all three bits: on, sustain and loop. The loader must clear
                     // the last two, as their points lie past the 12 that an envelope can hold,
                     // and leave only ENVELOPE_ON.
                     e->flags = 7;
                     e->sustain_point = 200;
                     e->loop_start = 100;
                     e->loop_end = 254;
                 }
             });
         },
         true, Plays::sound,
         [](const Song& s) {
             const Instrument& i = s.instruments[0];
             EXPECT_EQ(i.volume.point_count, 12);
             EXPECT_EQ(i.volume.flags, ENVELOPE_ON);
             EXPECT_EQ(i.panning.point_count, 12);
             EXPECT_EQ(i.panning.flags, ENVELOPE_ON);
         }},
        {"envelope points all at tick 0, loop start after loop end",
         [] {
             return with([](XmModule& m) {
                 for (XmEnvelope* e : {&m.instruments[0].volume_envelope, &m.instruments[0].panning_envelope}) {
                     // Neighbouring points are 0 ticks apart, so a slope between them would have a
                     // zero divisor. The loop also runs backwards, from point 3 to point 1.
                     e->points = {{0, 64}, {0, 0}, {0, 64}, {0, 10}};
                     e->flags = 7;
                     e->sustain_point = 3;
                     e->loop_start = 3;
                     e->loop_end = 1;
                 }
             });
         },
         true, Plays::either, nullptr},
        {"envelope of 2 points at ticks 65535, loop from the last point to itself",
         [] {
             return with([](XmModule& m) {
                 XmEnvelope& e = m.instruments[0].volume_envelope;
                 e.points = {{65535, 64}, {65535, 0}};
                 // Flags 5 is on and loop without sustain. The loop has a length of 0 ticks, so a
                 // replayer that steps back by the loop's length makes no progress. Both points
                 // stand at the highest tick that 16 bits can hold.
                 e.flags = 5;
                 e.loop_start = 1;
                 e.loop_end = 1;
                 m.instruments[0].fadeout = 0xFFFF;
             });
         },
         true, Plays::either, nullptr},
        {"auto-vibrato of waveform 255 at full depth, rate and no sweep",
         [] {
             return with([](XmModule& m) {
                 // The waveform number is far past the ones the format defines, while depth and
                 // rate are the largest a byte holds. The note must still sound.
                 m.instruments[0].vibrato_type = 255;
                 m.instruments[0].vibrato_depth = 255;
                 m.instruments[0].vibrato_rate = 255;
             });
         },
         true, Plays::sound, nullptr},
        {"sample map naming slot 200 plays the empty sample",
         [] { return with([](XmModule& m) { m.instruments[0].sample_map.fill(200); }); }, true, Plays::silence,
         [](const Song& s) { EXPECT_EQ(s.instruments[0].sample_map[48], 200); }},

        // Samples.
        {"declared 8-bit length 0xFFFFFFFF is cut to the 1000 bytes present; the loop stays",
         [] { return with([](XmModule& m) { m.instruments[0].samples[0].length_bytes_override = 0xFFFFFFFF; }); },
         true, Plays::sound,
         [](const Song& s) {
             // This sample is the last thing in the file, so the bytes left are exactly its 1000
             // frames. The loop ends at 100 + 500 = 600, inside the shortened sample, and so needs
             // no change.
             EXPECT_EQ(first_sample(s).length, 1000u);
             EXPECT_EQ(first_sample(s).loop_mode, LOOP_FORWARD);
             EXPECT_EQ(first_sample(s).loop_start, 100u);
             EXPECT_EQ(first_sample(s).loop_length, 500u);
         }},
        {"declared 16-bit length 0xFFFFFFFF is cut to the frames present",
         [] {
             return with([](XmModule& m) {
                 m.instruments[0].samples[0] = looped_sample(1000, true, XM_FILE_SAMPLE_PING_PONG_LOOP);
                 // The override must come after the assignment above, which replaces the whole
                 // sample and would wipe it out. The file holds 2000 bytes of data, which is 1000
                 // frames of 16 bits.
                 m.instruments[0].samples[0].length_bytes_override = 0xFFFFFFFF;
             });
         },
         true, Plays::sound, [](const Song& s) { EXPECT_EQ(first_sample(s).length, 1000u); }},
        {"a sample that claims the rest of the file leaves the next instrument without samples",
         [] {
             return with([](XmModule& m) {
                 // The bytes of the second instrument, its header included, are taken as frames of
                 // this sample. That makes it longer than 1000 and leaves nothing to read the
                 // second instrument from, though the instrument still has its place in the song.
                 m.instruments[0].samples[0].length_bytes_override = 0xFFFFFFFF;
                 m.instruments.push_back(xm_instrument(looped_sample(500, false, XM_FILE_SAMPLE_NO_LOOP)));
             });
         },
         true, Plays::sound,
         [](const Song& s) {
             EXPECT_EQ(s.instruments[1].sample_count, 0);
             EXPECT_GT(first_sample(s).length, 1000u);
         }},
        {"16 samples each claiming 0xFFFFFFFF bytes",
         [] {
             return with([](XmModule& m) {
                 XmSample sample = looped_sample(100, false, XM_FILE_SAMPLE_FORWARD_LOOP);
                 sample.length_bytes_override = 0xFFFFFFFF;
                 m.instruments[0].samples.assign(16, sample);
                 // The note on channel 0 decides the expected sound: note 49 reads entry 48, and
                 // 48 % 16 = 0 is the one sample that gets data. Note 61 reads entry 60 and gets
                 // sample 12, which is empty.
                 for (int n = 0; n < 96; n++) m.instruments[0].sample_map[n] = static_cast<uint8_t>(n % 16);
             });
         },
         true, Plays::sound,
         [](const Song& s) {
             // The data of 16 samples at 100 bytes each is 1600 bytes. The first sample takes all
             // of it, and the others are left with a length of 0.
             EXPECT_EQ(first_sample(s).length, 1600u);
             EXPECT_EQ(s.instruments[0].samples[1]->length, 0u);
         }},
        {"instruments whose header size seeks back over their own sample data: all samples together "
         "hold no more frames than the file has bytes",
         [] {
             // An instrument without samples whose header ends after 29 bytes
             // plus what follows: a 40-byte sample header declaring 20000
             // bytes, those bytes, and then an instrument header whose size
             // points back at that sample header. Its sample data ends where
             // it began, so each of 127 instruments would read the same 20000
             // bytes again.
             XmModule module = base_module();
             module.instruments.clear();
             module.instrument_count_override = 128;
             std::vector<uint8_t> bytes = xm_write(module);
             // With no instruments written, the file ends where the first one belongs, although
             // the header declares 128. Everything from here on is laid by hand.
             const size_t first = bytes.size();
             const uint32_t length = 20000;
             const size_t sample_header = first + 29;
             const size_t instrument = sample_header + XM_FILE_SAMPLE_HEADER_SIZE + length;
             // Filling with 0x11 gives the sample data a nonzero value. The fields that matter in
             // the headers are overwritten below.
             bytes.resize(instrument + XM_FILE_INSTRUMENT_HEADER_SIZE, 0x11);
             // The size covers the 29 bytes, the sample header and its data, 29 + 40 + 20000 =
             // 20069, so the second instrument is read at the hand-made header.
             put_u32(bytes, first, static_cast<uint32_t>(instrument - first));
             bytes[first + 27] = 0;  // no samples
             bytes[first + 28] = 0;
             put_u32(bytes, sample_header, length);
             put_u32(bytes, sample_header + 4, 0);
             put_u32(bytes, sample_header + 8, 0);
             bytes[sample_header + 14] = 0;  // 8-bit, no loop
             // The difference is negative and wraps: 29 - 20069 = -20040 is stored as 4294947256.
             // Added to the instrument's offset in 32 bits, it leads back to the sample header.
             put_u32(bytes, instrument, static_cast<uint32_t>(sample_header - instrument));
             bytes[instrument + 27] = 1;  // one sample
             bytes[instrument + 28] = 0;
             // Clears the rest of the instrument header, so its sample map names sample 0 for each
             // note and its envelopes are off.
             std::fill(bytes.begin() + static_cast<long>(instrument) + 29, bytes.end(), 0);
             return bytes;
         },
         true, Plays::either,
         [](const Song& s) {
             EXPECT_EQ(s.instruments[1].samples[0]->length, 20000u);
             // The first reading uses 20000 of the frames that the file size allows. What is left
             // is only the size of the headers and the pattern, under 1000 bytes. The third
             // instrument may take no more than that, and the fourth gets nothing.
             EXPECT_LT(s.instruments[2].samples[0]->length, 1000u);
             EXPECT_EQ(s.instruments[3].samples[0]->length, 0u);
         }},
        {"a forward loop starting past the end is dropped",
         [] { return with([](XmModule& m) { m.instruments[0].samples[0].loop_start_bytes_override = 5000; }); },
         true, Plays::sound,
         [](const Song& s) {
             // A sample without a loop carries its whole range in the loop fields: start 0 and a
             // length of all 1000 frames.
             EXPECT_EQ(first_sample(s).loop_mode, LOOP_NONE);
             EXPECT_EQ(first_sample(s).loop_start, 0u);
             EXPECT_EQ(first_sample(s).loop_length, 1000u);
         }},
        {"a ping-pong loop starting at 0xFFFFFFFF is dropped",
         [] {
             return with([](XmModule& m) {
                 m.instruments[0].samples[0].loop_type = XM_FILE_SAMPLE_PING_PONG_LOOP;
                 // In 32 bits, 0xFFFFFFFF + 500 wraps to 499, which looks like an end inside the
                 // sample. Checking the end alone would let this loop through.
                 m.instruments[0].samples[0].loop_start_bytes_override = 0xFFFFFFFF;
             });
         },
         true, Plays::sound, [](const Song& s) { EXPECT_EQ(first_sample(s).loop_mode, LOOP_NONE); }},
        {"a loop whose start and length wrap past 2^32 is dropped",
         [] {
             return with([](XmModule& m) {
                 // Here the end wraps to 0x100, or 256, again inside the 1000 frames. The start
                 // has to be compared with the sample length by itself.
                 m.instruments[0].samples[0].loop_start_bytes_override = 0xFFFFFF00;
                 m.instruments[0].samples[0].loop_length_bytes_override = 0x200;
             });
         },
         true, Plays::sound, [](const Song& s) { EXPECT_EQ(first_sample(s).loop_mode, LOOP_NONE); }},
        {"a loop running past the end is shortened to end with the sample",
         [] {
             return with([](XmModule& m) {
                 m.instruments[0].samples[0].loop_type = XM_FILE_SAMPLE_PING_PONG_LOOP;
                 m.instruments[0].samples[0].loop_length_bytes_override = 0xFFFFFFFF;
             });
         },
         true, Plays::sound,
         [](const Song& s) {
             // Only the length is at fault, so the loop keeps its mode and its start, and gets the
             // 1000 - 100 = 900 frames that remain. A start past the end, as in the cases above,
             // drops the loop altogether.
             EXPECT_EQ(first_sample(s).loop_mode, LOOP_PING_PONG);
             EXPECT_EQ(first_sample(s).loop_start, 100u);
             EXPECT_EQ(first_sample(s).loop_length, 900u);
         }},
        {"a one-frame loop at the last frame",
         [] {
             return with([](XmModule& m) {
                 // 999 + 1 is exactly the sample length, the last place where a loop is still
                 // valid. Taking the limit one frame too low would drop or change it.
                 m.instruments[0].samples[0].loop_start = 999;
                 m.instruments[0].samples[0].loop_length = 1;
             });
         },
         true, Plays::sound, [](const Song& s) { EXPECT_EQ(first_sample(s).loop_length, 1u); }},
        {"a one-frame sample played with an offset beyond it (9xx)",
         [] {
             return with([](XmModule& m) {
                 m.instruments[0].samples[0] = looped_sample(1, false, XM_FILE_SAMPLE_NO_LOOP);
                 // The offset counts in steps of 256 frames, so 0xFF asks for frame 65280 of a
                 // sample that has one. The parameter 0 on the next row asks for the previous
                 // offset again. The sound comes from the notes of row 0.
                 xm_cell(m.patterns[0], 4, 2, 2) = {49, 1, 0, 9, 0xFF};
                 xm_cell(m.patterns[0], 4, 3, 2) = {49, 1, 0, 9, 0x00};
             });
         },
         true, Plays::sound, [](const Song& s) { EXPECT_EQ(first_sample(s).length, 1u); }},
        {"a 16-bit sample of 1 byte has no frames",
         [] {
             return with([](XmModule& m) {
                 m.instruments[0].samples[0] = looped_sample(1, true, XM_FILE_SAMPLE_FORWARD_LOOP);
                 // One byte is half a 16-bit frame, and it rounds down to none. The line below
                 // writes just that byte, so the declared length and the data agree.
                 m.instruments[0].samples[0].length_bytes_override = 1;
                 m.instruments[0].samples[0].data_bytes_written = 1;
             });
         },
         true, Plays::silence,
         [](const Song& s) {
             EXPECT_EQ(first_sample(s).length, 0u);
             EXPECT_EQ(first_sample(s).data, nullptr);
         }},
    };
    return table;
}

TEST(HostileModules, RefusedOrPlayedSafely) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = c.bytes();
        SongPtr song(load_song_bytes(bytes));
        // An ASSERT, as the lines below use the song. It ends the whole test at the first case
        // with the wrong outcome, and SongPtr releases the song even then.
        ASSERT_EQ(song != nullptr, c.loads);
        if (!song) continue;
        // The limits and the case's own check come before rendering, so a song that the loader got
        // wrong is reported in those terms even if playing it would then fail.
        expect_song_invariants(*song, bytes.size());
        if (c.check) c.check(*song);
        std::vector<int16_t> output = render_blocks(song.get(), two_seconds);
        if (c.plays != Plays::either) {
            EXPECT_EQ(any_sound(output), c.plays == Plays::sound);
        }
    }
}

// A well-formed module cut short at each boundary between its parts, and at
// every byte up to its first sample data: each prefix is refused only when
// the channel count or song length is missing, and otherwise loads what is
// there and plays.
TEST(HostileModules, TruncatedAtEverySectionBoundary) {
    XmModule module = base_module();
    // The second pattern is a copy of the first, so both take the same number of bytes. That lets
    // pattern_bytes below be half of the pattern section.
    module.patterns.push_back(module.patterns[0]);
    module.orders = {0, 1};
    XmInstrument second;
    // 300 frames of 16 bits are 600 bytes and 200 frames of 8 bits are 200, so this instrument
    // ends with 800 bytes of data.
    second.samples = {looped_sample(300, true, XM_FILE_SAMPLE_PING_PONG_LOOP),
                      looped_sample(200, false, XM_FILE_SAMPLE_NO_LOOP)};
    second.sample_map.fill(1);
    module.instruments.push_back(second);
    std::vector<uint8_t> whole = xm_write(module);

    const size_t patterns = XM_FILE_HEADER_SIZE_OFFSET + XM_FILE_HEADER_SIZE;
    // Size of one pattern with its header: the space between the module header and the first
    // instrument, split between two equal patterns.
    const size_t pattern_bytes = (instruments_offset(module) - patterns) / 2;
    const size_t first = instruments_offset(module);
    const size_t first_data = first + XM_FILE_INSTRUMENT_HEADER_SIZE + XM_FILE_SAMPLE_HEADER_SIZE;
    const size_t second_start = first_data + 1000;
    const size_t second_headers = second_start + XM_FILE_INSTRUMENT_HEADER_SIZE;
    // Both sample headers of an instrument come before the data of either sample, so the data
    // starts two headers further on.
    const size_t second_data = second_headers + 2 * XM_FILE_SAMPLE_HEADER_SIZE;
    // Cuts fall on the edges between parts and also inside them: second_data + 300 is halfway
    // through the 600 bytes of the first sample, + 600 is the edge between the two, and + 700 is
    // halfway through the second.
    std::vector<size_t> boundaries = {0,        17,
                                      60,       64,
                                      68,       69,
                                      70,       80,
                                      patterns, patterns + XM_FILE_PATTERN_HEADER_SIZE,
                                      patterns + pattern_bytes, patterns + pattern_bytes + XM_FILE_PATTERN_HEADER_SIZE,
                                      first,    first + 4,
                                      first + 27, first + 29,
                                      first + XM_FILE_INSTRUMENT_HEADER_SIZE, first_data,
                                      first_data + 500, second_start,
                                      second_headers, second_headers + XM_FILE_SAMPLE_HEADER_SIZE,
                                      second_data, second_data + 300,
                                      second_data + 600, second_data + 700,
                                      whole.size() - 1};
    // Proves that the offsets worked out above match what the writer produced. If the writer's
    // layout or the module changes, this fails first, before the cuts land in the wrong places.
    ASSERT_EQ(second_data + 800, whole.size());

    for (size_t cut : boundaries) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<long>(cut));
        SongPtr song(load_song_bytes(prefix));
        // The song length ends at 66, the low byte of the channel count at 69.
        ASSERT_EQ(song != nullptr, cut >= 69);
        if (!song) continue;
        // The limits are checked against the size of the prefix, not of the whole module, so a
        // song that claims more than the cut file can hold fails.
        expect_song_invariants(*song, prefix.size());
        render_blocks(song.get(), two_seconds / 2);
    }
    // Tries the offsets between the chosen boundaries too, but only loads and checks the limits,
    // without rendering. Here either outcome of the load is accepted.
    for (size_t cut = 0; cut < first_data; cut++) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<long>(cut));
        SongPtr song(load_song_bytes(prefix));
        if (song) expect_song_invariants(*song, prefix.size());
    }
}

}  // namespace
