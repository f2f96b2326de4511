// The musician's map and the trim: each kind of part that playback never
// reaches goes, each part that only a jump, a break, a latched instrument or
// a sample offset reaches stays, and every trim plays exactly as its
// original (checked by the proof xmpack runs, which a changed note fails).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "format/xm_file.h"
#include "test_support.h"
#include "tool_test_support.h"
#include "tools/lib/song_map.h"
#include "tools/programs/trim_proof.h"

namespace {

// Two minutes of frames at 44100 Hz, 5,292,000, handed to each proof as its cap.
constexpr uint64_t pass_cap = uint64_t{44100} * 120;

// A sample of noise: its bytes cost what they are, packed.
XmSample noise_sample(uint32_t frames, uint32_t seed) {
    XmSample sample;
    for (uint32_t i = 0; i < frames; i++) {
        // Unsigned overflow wraps and serves as the generator's modulus. The high 16 bits are kept
        // because the low bits of such a generator repeat after short periods. The same seed gives
        // the same frames on each run.
        seed = seed * 1664525u + 1013904223u;
        sample.frames.push_back(static_cast<int16_t>(seed >> 16));
    }
    sample.sixteen_bit = true;
    return sample;
}

// Takes the sample by value, so the caller's copy keeps its old loop. Start and length count
// frames: 100 and 200 put the loop's end at frame 300.
XmSample looped(XmSample sample, uint32_t start, uint32_t length) {
    sample.loop_type = XM_FILE_SAMPLE_FORWARD_LOOP;
    sample.loop_start = start;
    sample.loop_length = length;
    return sample;
}

// Two channels, one 16-row pattern at speed 2; instrument 1 plays on row 0.
XmModule base_module() {
    XmModule module;
    module.channels = 2;
    module.speed = 2;
    module.patterns.push_back(xm_pattern(16, module.channels));
    module.instruments.push_back(xm_instrument(noise_sample(300, 1)));
    module.instruments[0].name = "lead";
    // The cell fields are note, instrument, volume, effect and parameter. Cells count instruments
    // from 1, so this 1 means instruments[0].
    xm_cell(module.patterns[0], 2, 0, 0) = {49, 1, 0, 0, 0};
    return module;
}

// The reference points into the module's own pattern storage. Adding a pattern can move that
// storage, so write through the reference at once and don't keep it across a push_back.
XmCell& cell(XmModule& module, int32_t pattern, int32_t row, int32_t channel) {
    return xm_cell(module.patterns[static_cast<size_t>(pattern)], module.channels, row, channel);
}

struct Trimmed {
    std::vector<uint8_t> original, module;
    TrimSummary summary;
    SongPtr song;  // the trimmed module, loaded
};

// Reports failures with EXPECT, because ASSERT cannot be used in a function that returns a value.
// It can therefore return a null song, and tests that read the song must assert on it first.
Trimmed trim(const std::vector<uint8_t>& original, TrimSettings settings = TrimSettings()) {
    Trimmed result;
    result.original = original;
    std::string error;
    EXPECT_TRUE(song_trim(original.data(), original.size(), settings, &result.module, &result.summary, &error))
        << error;
    // The checks read counts and cells from the loaded song, so the trimmed bytes have to pass
    // through the real loader and not merely look right.
    result.song.reset(load_song_bytes(result.module));
    EXPECT_NE(result.song, nullptr) << "the trimmed module loads";
    return result;
}

// The proof xmpack runs: the two rendered and compared to the bit.
void expect_same_sound(const std::vector<uint8_t>& original, const std::vector<uint8_t>& trimmed) {
    TrimProof proof;
    std::string error;
    // A true return only says that the comparison could be made; whether the two sound alike is in
    // proof.same. A failed ASSERT leaves this helper alone, and the calling test goes on.
    ASSERT_TRUE(trim_proof(original, trimmed, pass_cap, &proof, &error)) << error;
    EXPECT_TRUE(proof.same) << "differs from frame " << proof.frame << " (order " << proof.order << ", row "
                            << proof.row << ")";
    // Two renders of no frames would also count as equal, so the proof must have compared
    // something.
    EXPECT_GT(proof.frames, 0u);
}

const Cell& loaded_cell(const Song* song, int32_t pattern, int32_t row, int32_t channel) {
    // Cells lie row by row: with 2 channels, row 4 channel 1 is index 9. Nothing is range-checked
    // here, so a test must ask for a row that the trim has kept.
    return song->patterns[pattern].cells[row * song->channel_count + channel];
}

// Each case adds one unreachable part to the base module, and the trim must remove it, make the
// file smaller and leave the sound alone. A second trim must then give back the same bytes, which
// shows that the first one left nothing behind.
TEST(SongTrim, EachKindOfPartNeverPlayedGoes) {
    struct Case {
        const char* what;
        std::function<void(XmModule&)> build;
        std::function<void(const Trimmed&)> check;
    };
    const Case cases[] = {
        {"an instrument no cell names",
         [](XmModule& m) { m.instruments.push_back(xm_instrument(noise_sample(2000, 2))); },
         [](const Trimmed& t) {
             EXPECT_EQ(t.song->instrument_count, 1);
             EXPECT_EQ(t.summary.instruments, 1u);
         }},
        {"an instrument named only on a row no order reaches",
         [](XmModule& m) {
             m.instruments.push_back(xm_instrument(noise_sample(2000, 2)));
             // The break on row 8 ends the pattern there, so rows 9 to 15 never play and the note
             // on row 12 is the only mention of instrument 2. Rows 0 to 8 stay, which makes 9 kept
             // and 7 cut.
             cell(m, 0, 8, 0) = {0, 0, 0, XM_FILE_EFFECT_PATTERN_BREAK, 0};
             cell(m, 0, 12, 1) = {49, 2, 0, 0, 0};
         },
         [](const Trimmed& t) {
             EXPECT_EQ(t.song->instrument_count, 1);
             EXPECT_EQ(t.song->patterns[0].rows, 9) << "the rows past the break go";
             EXPECT_EQ(t.summary.rows_cut, 7u);
         }},
        {"a sample the note map never names",
         [](XmModule& m) { m.instruments[0].samples.push_back(noise_sample(2000, 3)); },
         [](const Trimmed& t) {
             EXPECT_EQ(t.song->instruments[0].sample_count, 1);
             // The length tells which sample survived: 300 frames is the base module's own, 2000
             // would be the added one.
             EXPECT_EQ(t.song->instruments[0].samples[0]->length, 300u);
         }},
        {"a pattern no order plays",
         [](XmModule& m) {
             m.patterns.push_back(xm_pattern(64, m.channels));
             // The note names an instrument that is in use, but a cell in an unplayed pattern must
             // not keep that pattern alive.
             cell(m, 1, 3, 0) = {60, 1, 0, 0, 0};
         },
         [](const Trimmed& t) {
             EXPECT_EQ(t.song->pattern_slots, 1);
             EXPECT_EQ(t.summary.patterns, 1u);
         }},
        {"a pattern only an order past a jump names",
         [](XmModule& m) {
             m.orders = {0, 1};
             m.patterns.push_back(xm_pattern(64, m.channels));
             cell(m, 1, 3, 0) = {60, 1, 0, 0, 0};
             // The jump sits on the last row of order 0 and leads back to order 0, so order 1 is
             // in the list but never starts.
             cell(m, 0, 15, 1) = {0, 0, 0, XM_FILE_EFFECT_POSITION_JUMP, 0};
         },
         [](const Trimmed& t) {
             EXPECT_EQ(t.song->pattern_slots, 1);
             EXPECT_EQ(t.song->song_length, 2) << "the order list keeps its length";
             // Order 1 named the pattern that was dropped. Its entry stays in the list, so it has
             // to be pointed at a pattern that still exists.
             EXPECT_EQ(t.summary.orders_redirected, 1u);
         }},
        {"sample frames past a loop's end",
         [](XmModule& m) { m.instruments[0].samples[0] = looped(noise_sample(3000, 4), 100, 200); },
         [](const Trimmed& t) {
             EXPECT_EQ(t.song->instruments[0].samples[0]->length, 300u);
             // The loop ends at 100 + 200 = 300, and playback from the start never gets past it:
             // 3000 - 300 = 2700 frames go.
             EXPECT_EQ(t.summary.tail_frames, 2700u);
         }},
        {"bytes past the last sample",
         [](XmModule&) {},
         [](const Trimmed& t) { EXPECT_EQ(t.module.size() + 1000, t.original.size()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XmModule module = base_module();
        c.build(module);
        std::vector<uint8_t> bytes = xm_write(module);
        // Trailing bytes are no part of the module description, so they can only be added once it
        // has been written. The string compared here must match the case's name, or the case would
        // run without its extra bytes.
        if (std::string(c.what) == "bytes past the last sample") bytes.resize(bytes.size() + 1000, 0x55);
        const Trimmed trimmed = trim(bytes);
        ASSERT_NE(trimmed.song, nullptr);
        // Strictly smaller, since each case puts in something that can be removed.
        EXPECT_LT(trimmed.module.size(), bytes.size());
        c.check(trimmed);
        expect_same_sound(bytes, trimmed.module);
        // What is left is all reachable: trimming it again changes nothing.
        EXPECT_EQ(trim(trimmed.module).module, trimmed.module);
    }
}

// The counterpart of the test above: each case holds a part that looks unused to a simple scan but
// can be heard, or is still named by the note map. Cutting too much shows up either in the case's
// check or as a difference in sound.
TEST(SongTrim, WhatOnlyAJumpABreakALatchOrAnOffsetReachesStays) {
    struct Case {
        const char* what;
        std::function<void(XmModule&)> build;
        std::function<void(const Trimmed&)> check;
    };
    const Case cases[] = {
        {"frames past a loop's end in a channel with a sample offset",
         [](XmModule& m) {
             m.instruments[0].samples[0] = looped(noise_sample(3000, 4), 100, 200);
             // The offset counts in units of 256 frames, so 8 starts the note at frame 2048, well
             // past the loop's end at 300. The tail can now be heard and the sample must keep all
             // its 3000 frames.
             cell(m, 0, 4, 0) = {49, 1, 0, XM_FILE_EFFECT_SAMPLE_OFFSET, 8};
         },
         [](const Trimmed& t) { EXPECT_EQ(t.song->instruments[0].samples[0]->length, 3000u); }},
        {"a pattern reached only by a jump",
         [](XmModule& m) {
             m.orders = {0, 1, 2};
             m.patterns.push_back(xm_pattern(16, m.channels));
             m.patterns.push_back(xm_pattern(16, m.channels));
             m.instruments.push_back(xm_instrument(noise_sample(500, 5)));
             // The jump on row 6 goes from order 0 straight to order 2. Order 1 is passed over, so
             // its pattern can go while pattern 2 and instrument 2 must stay.
             cell(m, 0, 6, 1) = {0, 0, 0, XM_FILE_EFFECT_POSITION_JUMP, 2};
             cell(m, 2, 2, 0) = {52, 2, 0, 0, 0};
         },
         [](const Trimmed& t) {
             EXPECT_EQ(t.song->instrument_count, 2);
             EXPECT_EQ(t.song->pattern_slots, 2) << "the pattern of the order skipped goes";
             // Dropping a pattern can renumber those after it, so the pattern is looked up through
             // the order list and not by its old number.
             EXPECT_EQ(loaded_cell(t.song.get(), t.song->order_table[2], 2, 0).note, 52);
         }},
        {"a row reached only by a break to it",
         [](XmModule& m) {
             m.orders = {0, 1};
             m.patterns.push_back(xm_pattern(32, m.channels));
             m.instruments.push_back(xm_instrument(noise_sample(500, 5)));
             // The break's parameter is read as two decimal digits, so 0x16 means row 16 and not
             // row 22.
             cell(m, 0, 3, 1) = {0, 0, 0, XM_FILE_EFFECT_PATTERN_BREAK, 0x16};  // row 16 of the next order
             cell(m, 1, 0, 1) = {0, 0, 0, XM_FILE_EFFECT_POSITION_JUMP, 0};
             cell(m, 1, 20, 0) = {55, 2, 0, 0, 0};
             cell(m, 1, 8, 0) = {57, 1, 0, 0, 0};  // between the two: never reached
         },
         [](const Trimmed& t) {
             EXPECT_EQ(t.song->instrument_count, 2);
             // Row 20 is still found at row 20: a break names its target by number, so rows ahead
             // of it can be blanked but not taken out. The unreached note on row 8 therefore reads
             // as 0 while its row remains.
             EXPECT_EQ(loaded_cell(t.song.get(), 1, 20, 0).note, 55);
             EXPECT_EQ(loaded_cell(t.song.get(), 1, 8, 0).note, 0);
         }},
        {"an instrument latched by a cell without a note, played by a note without one",
         [](XmModule& m) {
             m.instruments.push_back(xm_instrument(noise_sample(500, 6)));
             // Both cells are on channel 1. Row 2 only latches instrument 2 and row 6 plays a note
             // that names none, so no single cell holds both the note and the instrument.
             cell(m, 0, 2, 1) = {0, 2, 0, 0, 0};
             cell(m, 0, 6, 1) = {50, 0, 0, 0, 0};
         },
         [](const Trimmed& t) { EXPECT_EQ(t.song->instrument_count, 2); }},
        {"instrument 1, latched before any is named",
         [](XmModule& m) {
             m.instruments.push_back(xm_instrument(noise_sample(500, 6)));
             // Replaces the base module's cell on row 0, so no cell names instrument 1 any more.
             // The note on channel 1 still plays it, because nothing has been latched there yet.
             cell(m, 0, 0, 0) = {49, 2, 0, 0, 0};
             cell(m, 0, 4, 1) = {50, 0, 0, 0, 0};
         },
         [](const Trimmed& t) {
             EXPECT_EQ(t.song->instrument_count, 2);
             // The count alone would also pass if instrument 1 were left as an empty slot; its 300
             // frames show that the sample is still there.
             EXPECT_EQ(t.song->instruments[0].samples[0]->length, 300u);
         }},
        {"a sample named by a note the song never plays",
         [](XmModule& m) {
             m.instruments[0].samples.push_back(noise_sample(400, 7));
             // The song plays only note 49, so this map entry is never used, yet it names the
             // second sample. The trim goes by what the map names and keeps both.
             m.instruments[0].sample_map[90] = 1;
         },
         [](const Trimmed& t) { EXPECT_EQ(t.song->instruments[0].sample_count, 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XmModule module = base_module();
        c.build(module);
        const std::vector<uint8_t> bytes = xm_write(module);
        const Trimmed trimmed = trim(bytes);
        ASSERT_NE(trimmed.song, nullptr);
        c.check(trimmed);
        expect_same_sound(bytes, trimmed.module);
    }
}

// Compares the name fields in the written bytes at their fixed offsets, since what matters is what
// remains in the file.
TEST(SongTrim, NamesGoOnlyWhenAskedAndTheTitleStaysForTheBanner) {
    XmModule module = base_module();
    module.name = "Greetings title";
    module.tracker = "SomeTracker 1.0";
    module.instruments[0].samples[0].name = "hi to the crew";
    const std::vector<uint8_t> bytes = xm_write(module);
    // Copies a field whole, zero bytes included, so that a blanked field can be compared byte for
    // byte.
    auto text = [](const std::vector<uint8_t>& b, size_t at, size_t n) {
        return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
    };
    // The one instrument, after the header and the one pattern.
    auto instrument_at = [](const std::vector<uint8_t>& b) {
        // The header's size counts from its own size field, so the two add up to the first
        // pattern. Bytes 7 and 8 of the pattern header hold the size of its packed cells, low byte
        // first: 0x2C, 0x01 is 300. This holds only for a module with exactly one pattern.
        const size_t pattern = XM_FILE_HEADER_SIZE_OFFSET + XM_FILE_HEADER_SIZE;
        return pattern + XM_FILE_PATTERN_HEADER_SIZE + (b[pattern + 7] | b[pattern + 8] << 8);
    };
    struct Case {
        bool strip, keep_title;
        std::string title, tracker, instrument_name, sample_name;
    };
    // Built from a count, because a literal of zero bytes would end at its first one.
    const std::string blank(20, '\0');
    const Case cases[] = {
        {false, false, text(bytes, 17, 20), text(bytes, 38, 20), "lead", "hi to the crew"},
        {true, false, blank, blank, "", ""},
        {true, true, text(bytes, 17, 20), blank, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.strip) + std::to_string(c.keep_title));
        TrimSettings settings;
        settings.strip_names = c.strip;
        settings.keep_title = c.keep_title;
        const Trimmed t = trim(bytes, settings);
        EXPECT_EQ(text(t.module, 17, 20), c.title);
        EXPECT_EQ(text(t.module, 38, 20), c.tracker);
        const size_t instrument = instrument_at(t.module);
        // Going through c_str() cuts the 22-byte field at its first zero, so the padding after a
        // short name doesn't count.
        EXPECT_EQ(std::string(text(t.module, instrument + 4, 22).c_str()), c.instrument_name);
        // The first sample header follows the instrument header directly, with the sample's name
        // 18 bytes into it.
        EXPECT_EQ(std::string(text(t.module, instrument + XM_FILE_INSTRUMENT_HEADER_SIZE + 18, 22).c_str()),
                  c.sample_name);
        expect_same_sound(bytes, t.module);
    }
}

TEST(SongTrim, WritesTheLayoutTrackersWriteAndKeepsNumbersWhenAsked) {
    // Instrument 2 of 3 plays nothing; sample 1 of instrument 3 neither.
    XmModule module = base_module();
    module.instruments.push_back(xm_instrument(noise_sample(700, 8)));
    XmInstrument third = xm_instrument(noise_sample(900, 9));
    third.samples.push_back(noise_sample(100, 10));
    // All notes are sent to the second sample, so the 900-frame first one can never play.
    third.sample_map.fill(1);
    module.instruments.push_back(third);
    module.instruments.push_back(XmInstrument{});  // no samples
    cell(module, 0, 4, 1) = {60, 3, 0, 0, 0};
    // Instrument 4 has no samples but a played cell names it, so it must survive as an instrument
    // with a count of 0.
    cell(module, 0, 5, 1) = {60, 4, 0, 0, 0};
    module.header_size_override = 300;  // a header longer than trackers write
    const std::vector<uint8_t> bytes = xm_write(module);

    for (bool keep_numbers : {false, true}) {
        SCOPED_TRACE(keep_numbers ? "numbers kept" : "numbered again");
        TrimSettings settings;
        settings.keep_numbers = keep_numbers;
        const Trimmed t = trim(bytes, settings);
        ASSERT_NE(t.song, nullptr);
        const std::vector<uint8_t>& m = t.module;
        EXPECT_EQ(get32(m, XM_FILE_HEADER_SIZE_OFFSET), XM_FILE_HEADER_SIZE);
        // Walk the instruments: 263-byte headers with samples, 29 without,
        // 40-byte sample headers.
        size_t at = XM_FILE_HEADER_SIZE_OFFSET + XM_FILE_HEADER_SIZE;
        at += XM_FILE_PATTERN_HEADER_SIZE + (m[at + 7] | m[at + 8] << 8);
        std::vector<uint32_t> counts;
        for (int i = 0; i < t.song->instrument_count; i++) {
            const uint32_t count = m[at + 27] | m[at + 28] << 8;
            counts.push_back(count);
            EXPECT_EQ(get32(m, at), count ? XM_FILE_INSTRUMENT_HEADER_SIZE : XM_FILE_INSTRUMENT_SHORT_HEADER_SIZE);
            at += get32(m, at);
            uint32_t data = 0;
            // All of an instrument's sample headers come before its sample data. The byte lengths,
            // the first field of each header, are therefore added up before the walk skips both.
            for (uint32_t k = 0; k < count; k++) data += get32(m, at + XM_FILE_SAMPLE_HEADER_SIZE * k);
            at += XM_FILE_SAMPLE_HEADER_SIZE * count + data;
        }
        // Landing exactly on the end shows that the sizes agree with each other and that nothing
        // trails the last sample.
        EXPECT_EQ(at, m.size());
        // With numbers kept, instrument 2 becomes an empty slot and instrument 3 keeps two sample
        // entries. Numbered again, instrument 2 and the unused sample are gone, so old instrument
        // 3 has one sample and its cell on row 4 says 2.
        EXPECT_EQ(counts, keep_numbers ? std::vector<uint32_t>({1, 0, 2, 0}) : std::vector<uint32_t>({1, 1, 0}));
        EXPECT_EQ(loaded_cell(t.song.get(), 0, 4, 1).instrument, keep_numbers ? 3 : 2);
        expect_same_sound(bytes, m);
    }
}

TEST(TrimProof, NamesTheFirstFrameThatDiffersWithItsOrderAndRow) {
    XmModule module = base_module();
    module.orders = {0, 0};
    module.speed = 1;  // every row one tick of 882 frames at 125 BPM
    const std::vector<uint8_t> original = xm_write(module);
    // The second version plays a copy of the pattern at order 1 with one more note on row 5. The
    // two songs agree through the 16 rows of order 0 and the first 5 of order 1, so row 21 from
    // the start is the first that can differ: frames 18,522 to 19,403.
    module.orders = {0, 1};
    module.patterns.push_back(module.patterns[0]);
    cell(module, 1, 5, 1) = {61, 1, 0, 0, 0};
    const std::vector<uint8_t> changed = xm_write(module);
    TrimProof proof;
    std::string error;
    ASSERT_TRUE(trim_proof(original, changed, pass_cap, &proof, &error)) << error;
    ASSERT_FALSE(proof.same);
    EXPECT_EQ(proof.order, 1);
    EXPECT_EQ(proof.row, 5);
    EXPECT_GE(proof.frame, 21u * 882);
    EXPECT_LT(proof.frame, 22u * 882);
}

// Adds an instrument and a pattern that never play, then checks the map's sums, its sorting and
// its list of unplayed parts.
TEST(SongMap, PartsAddUpToThePackedSongAndNameWhatNeverPlays) {
    XmModule module = base_module();
    module.instruments.push_back(xm_instrument(noise_sample(2000, 2)));
    module.instruments[1].name = "unused";
    module.patterns.push_back(xm_pattern(64, module.channels));
    cell(module, 1, 0, 0) = {49, 1, 0, 0, 0};
    const std::vector<uint8_t> bytes = xm_write(module);
    PackedSong packed;
    SongMap map;
    std::string error;
    ASSERT_TRUE(song_map_make(bytes.data(), bytes.size(), &packed, &map, &error)) << error;
    double sum = 0;
    size_t plain = 0;
    std::vector<std::string> never;
    for (size_t i = 0; i < map.parts.size(); i++) {
        const SongPart& part = map.parts[i];
        sum += part.packed_bytes;
        plain += part.plain_bytes;
        if (i) {
            EXPECT_GE(map.parts[i - 1].packed_bytes, part.packed_bytes) << "sorted by cost";
        }
        // Names are never played by their nature, so they are left out of this list.
        if (!part.played && part.kind != PART_NAMES)
            never.push_back(std::to_string(part.kind) + ":" + std::to_string(part.number));
    }
    // Packed costs are fractions of bytes, so their sum may be off by a little; the plain bytes
    // below must add up exactly.
    EXPECT_NEAR(sum, static_cast<double>(map.packed_song_bytes), 4.0);
    EXPECT_EQ(plain, packed.payload.size());
    // Parts arrive sorted by cost, which depends on the packer. Sorting the strings removes that,
    // and the expected list has to be in string order too.
    std::sort(never.begin(), never.end());
    EXPECT_EQ(never, (std::vector<std::string>{std::to_string(PART_PATTERN) + ":1",
                                               std::to_string(PART_INSTRUMENT) + ":2",
                                               std::to_string(PART_SAMPLE) + ":1"}));
    EXPECT_GT(map.trimmed_packed_bytes, 0u);
    // The 2000 frames of noise take 4000 bytes and hardly pack, so trimming must save over 2000.
    // Adding on the left avoids an unsigned subtraction that could wrap.
    EXPECT_LT(map.trimmed_packed_bytes + 2000, map.packed_song_bytes) << "the noise sample was most of it";
    EXPECT_NE(song_map_table(map).find("*instrument 2 \"unused\""), std::string::npos) << song_map_table(map);
}

TEST(SongTrim, EverySharedSongTrimsToTheSameSoundSharedSong) {
    const std::vector<std::string> songs = shared_song_paths();
    if (songs.empty()) GTEST_SKIP() << shared_songs_missing();
    for (const std::string& path : songs) {
        SCOPED_TRACE(path);
        const std::vector<uint8_t> bytes = read_file(path);
        for (bool strip : {false, true}) {
            TrimSettings settings;
            settings.strip_names = strip;
            const Trimmed t = trim(bytes, settings);
            // A shared song may have nothing to trim, so equal size is allowed here.
            EXPECT_LE(t.module.size(), bytes.size());
            expect_same_sound(bytes, t.module);
        }
    }
}

}  // namespace
