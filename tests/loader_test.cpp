// The XM loader: how the file is read into the song records, and the limits it
// establishes for damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "output/output.h"
#include "source/source.h"
#include "test_support.h"

namespace {

// Builds small XM modules in memory, turns them into file bytes, loads those and compares the
// resulting song records with worked-out values. Most tests start from small_module, change a
// field or two and hand the result to one of the load overloads, whose SongPtr tests false when
// the loader refuses the file. Where a field of the module cannot express the damage, a test
// writes the bytes first and then cuts or overwrites them. The limit tests run tables of cases,
// each applying its own damage to a fresh module or song. The reason for a refusal lives in state
// shared between loads, so it is read right after the load it belongs to.
SongPtr load(const XmModule& module) { return SongPtr(load_module(module)); }
SongPtr load(const std::vector<uint8_t>& bytes) { return SongPtr(load_song_bytes(bytes)); }

// A module of one 4-row pattern in 2 channels and the given instruments.
XmModule small_module(std::vector<XmInstrument> instruments = {}) {
    // Tests that replace the patterns must keep them in step with channels, because the cells are
    // laid out for a given channel count. The song is one position long and plays pattern 0.
    XmModule module;
    module.channels = 2;
    module.patterns.push_back(xm_pattern(4, 2));
    module.instruments = std::move(instruments);
    return module;
}

XmSample sample_of(std::vector<int16_t> frames, bool sixteen_bit = false) {
    XmSample sample;
    sample.frames = std::move(frames);
    sample.sixteen_bit = sixteen_bit;
    return sample;
}

// Each value is a multiple of 256, so a sample stored in 8 bits loses nothing. Frame 0 is -100 *
// 256 = -25600 and frame 1 is (37 - 100) * 256 = -16128. As 37 and 200 share no factor, 200 frames
// in a row all differ, which lets a test tell a frame read from the wrong place.
std::vector<int16_t> wave_frames(size_t count) {
    std::vector<int16_t> frames(count);
    for (size_t i = 0; i < count; i++) frames[i] = static_cast<int16_t>(static_cast<int32_t>(i * 37 % 200) - 100) * 256;
    return frames;
}

// Where the instruments start: right after the last stored pattern.
size_t instruments_offset(XmModule module) {
    // The module is taken by value, so the caller keeps its instruments. What the writer then puts
    // out ends where the first instrument would begin, and the size is that offset.
    module.instruments.clear();
    return xm_write(module).size();
}

// The 17 bytes of "Extended Module: " decide whether the file is looked at further, including the
// blank at the end.
TEST(Loader, MagicIsComparedByteForByte) {
    std::vector<uint8_t> bytes = xm_write(small_module());
    EXPECT_TRUE(load(bytes));
    // The names and the marker byte are never looked at; any version from
    // 1.04 on loads as 1.04.
    std::vector<uint8_t> renamed = bytes;
    // The range covers bytes 17 to 59, so it also sets the version at bytes 58 and 59 to 0xFFFF,
    // which is above 0x0104 and still accepted.
    for (size_t i = 17; i < 60; i++) renamed[i] = 0xFF;
    EXPECT_TRUE(load(renamed));
    std::vector<uint8_t> no_blank = bytes;
    // Byte 16 is the blank that ends the magic, the last byte compared.
    no_blank[16] = 'X';
    EXPECT_FALSE(load(no_blank));
    // Sixteen bytes are one short of the magic: what is there matches, yet the file is refused.
    EXPECT_FALSE(load(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16)));
    EXPECT_FALSE(load(std::vector<uint8_t>{}));
}

// Every refusal says why, in a few words with the place; a load that succeeds
// clears the reason of the one before.
TEST(LoaderRefusals, EachNamesItsReason) {
    // The damage is a plain function pointer, which the lambdas in the table convert to because
    // they capture nothing.
    auto module_bytes = [](void (*damage)(XmModule&)) {
        XmModule module = small_module({xm_instrument(sample_of(wave_frames(300)))});
        damage(module);
        return xm_write(module);
    };
    // The version is stored low byte first, so 0x0102 becomes the bytes 02 01 and is reported as
    // 1.02.
    auto version = [](uint16_t value) {
        std::vector<uint8_t> bytes = xm_write(small_module());
        bytes[58] = static_cast<uint8_t>(value);
        bytes[59] = static_cast<uint8_t>(value >> 8);
        return bytes;
    };
    std::vector<uint8_t> good = xm_write(small_module());
    std::vector<uint8_t> no_blank = good;
    no_blank[16] = 'X';
    XmInstrument many;
    // The overfull instrument is placed second, so the message has to show that instruments are
    // counted from 1 and that the first one was accepted.
    for (int j = 0; j < 23; j++) many.samples.push_back(sample_of({1}));
    XmModule second_instrument = small_module({xm_instrument(sample_of({1})), many});

    struct Case {
        std::vector<uint8_t> bytes;
        const char* reason;
    };
    // The texts are compared whole, so a change of wording in the loader must be repeated here.
    // Patterns are numbered from 0 in these messages and instruments from 1.
    const Case cases[] = {
        {{}, "not an XM module (it does not begin with \"Extended Module: \")"},
        {no_blank, "not an XM module (it does not begin with \"Extended Module: \")"},
        {version(0x0102), "format version 1.02 is not supported (1.04 needed)"},
        {version(0x0103), "format version 1.03 is not supported (1.04 needed)"},
        {version(0x0000), "format version 0.00 is not supported (1.04 needed)"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 40), "the file ends inside the module header (at byte 40)"},
        {std::vector<uint8_t>(good.begin(), good.begin() + 66), "the file ends inside the module header (at byte 66)"},
        {module_bytes([](XmModule& m) { m.channel_count_override = 0; }), "the header declares 0 channels (1 to 32)"},
        {module_bytes([](XmModule& m) { m.channel_count_override = 33; }),
         "the header declares 33 channels (1 to 32)"},
        {module_bytes([](XmModule& m) { m.song_length_override = 0; }), "the song length is 0 (at least 1)"},
        {module_bytes([](XmModule& m) {
             // Pattern 0 has 65535 * 32 = 2097120 cells, 32 below the limit. The 2 rows of pattern
             // 1 add 64, giving 2097184, so the refusal falls on pattern 1.
             m.channels = 32;
             m.patterns = {xm_pattern(65535, 32), xm_pattern(2, 32)};
             // With the cells cleared the patterns still declare their rows. The limit has to act
             // on the declared size, not on the data stored.
             for (XmPattern& p : m.patterns) p.cells.clear();
         }),
         "pattern 1 brings the patterns to 2097184 cells (at most 2097152)"},
        // Patterns that the order table names and the file lacks count too.
        {module_bytes([](XmModule& m) {
             // The file stores pattern 0 alone, and order 3 calls for patterns 1 to 3. A created
             // pattern has 64 rows, so pattern 1 adds 64 * 32 = 2048 cells to 2097120, giving
             // 2099168.
             m.channels = 32;
             m.patterns = {xm_pattern(65535, 32)};
             m.patterns[0].cells.clear();
             m.orders = {0, 3};
         }),
         "pattern 1 brings the patterns to 2099168 cells (at most 2097152)"},
        {xm_write(second_instrument), "instrument 2 has 23 samples (at most 16)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_FALSE(load(c.bytes));
        EXPECT_STREQ(song_load_error(), c.reason);
    }
    // This load follows a run of refusals, so an empty reason proves that success clears the old
    // text.
    EXPECT_TRUE(load(good));
    EXPECT_STREQ(song_load_error(), "");

    // The module cannot even be opened.
    file_set_callbacks([](const char*) -> void* { return nullptr; }, resource_close, resource_read, resource_seek,
                       resource_tell);
    // The open callback set above returns null whatever the name, so the load ends before a byte
    // is read.
    EXPECT_EQ(song_load("missing"), nullptr);
    EXPECT_STREQ(song_load_error(), "cannot be opened");
}

TEST(Loader, HeaderFieldsAndTheTickHandler) {
    XmModule module = small_module();
    module.speed = 3;
    module.bpm = 140;
    module.flags = 1;
    module.orders = {0, 0, 0};
    // The order table has three entries, so 2 is the highest restart position that is kept; 3
    // would already lie past the end.
    module.restart_position = 2;
    SongPtr song = load(module);
    ASSERT_TRUE(song);
    EXPECT_EQ(song->song_length, 3);
    EXPECT_EQ(song->restart_position, 2);
    EXPECT_EQ(song->channel_count, 2);
    EXPECT_EQ(song->default_speed, 3);
    EXPECT_EQ(song->default_bpm, 140);
    EXPECT_EQ(song->flags, 1);
    // Nothing set in this module supplies the global volume or the tick handler: the loader fills
    // in both.
    EXPECT_EQ(song->default_global_volume, 64);
    EXPECT_EQ(song->tick_handler, &song_tick);
    EXPECT_EQ(song->instrument_count, 0);
}

TEST(Loader, HeaderSizeMovesThePatternsButNotTheOrderTable) {
    // A larger header skips its extra bytes.
    XmModule larger = small_module();
    // The size counts from byte 60, where the field itself stands. The order table ends at 80 +
    // 256 = 336, which a size of 276 would reach, so 300 moves the first pattern 24 bytes further,
    // to 360.
    larger.header_size_override = 300;
    // Seven rows instead of the usual four show that the pattern header was read from the moved
    // place.
    larger.patterns[0].rows = 7;
    SongPtr song = load(larger);
    ASSERT_TRUE(song);
    EXPECT_EQ(song->patterns[0].rows, 7);

    // A header size of 20 puts the first pattern at offset 80, inside the order
    // table, which is still read whole. Those order bytes spell a pattern header:
    // length 9, packing 0, 2 rows, no packed data.
    XmModule smaller = small_module();
    smaller.patterns.clear();
    // No pattern is stored, but the header claims one, so the loader looks for it at the offset
    // the header size gives.
    smaller.pattern_count_override = 1;
    smaller.header_size_override = 20;
    // Read as a pattern header these are 9 0 0 0 for the length, 0 for the packing, 2 0 for the
    // rows and 0 0 for the packed size. The 77 at index 33 lies past those nine bytes and shows
    // that the table was read beyond them.
    smaller.orders = {9, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 77};
    smaller.song_length_override = 1;
    song = load(smaller);
    ASSERT_TRUE(song);
    EXPECT_EQ(song->patterns[0].rows, 2);
    EXPECT_EQ(song->order_table[33], 77);
    // The song is one position long, so only order 0 counts towards the patterns needed. Its value
    // 9 calls for patterns 0 to 9, which makes 10; the 77 at index 33 is outside the song and adds
    // nothing.
    EXPECT_EQ(song->used_pattern_count, 10);
}

TEST(Loader, PatternsTheOrderTableNeedsAreCreatedEmpty) {
    XmModule module = small_module();
    module.patterns.push_back(xm_pattern(8, 2));
    // Two patterns are stored, but order 5 needs slots 0 to 5. Patterns 2 to 5 have to be created,
    // including 2, 3 and 4, which no order names.
    module.orders = {0, 1, 5};
    SongPtr song = load(module);
    ASSERT_TRUE(song);
    EXPECT_EQ(song->used_pattern_count, 6);
    EXPECT_EQ(song->pattern_slots, 6);
    for (int p = 2; p < 6; p++) {
        // A created pattern gets 64 rows whatever the stored ones have, and real zeroed cells
        // rather than a null pointer.
        EXPECT_EQ(song->patterns[p].rows, 64);
        ASSERT_NE(song->patterns[p].cells, nullptr);
        for (int c = 0; c < 64 * 2; c++) EXPECT_EQ(song->patterns[p].cells[c].note, 0);
    }
}

TEST(Loader, PackedCells) {
    XmModule module = small_module();
    module.patterns.clear();
    // An all-empty pattern is stored with packed size 0 and consumes only its
    // 9 header bytes; the next pattern must still decode from the right place.
    module.patterns.push_back(xm_pattern(3, 2));
    XmPattern pattern = xm_pattern(4, 2);
    xm_cell(pattern, 2, 0, 0) = {49, 1, 0x40, 12, 0x20};  // all five fields: plain bytes
    xm_cell(pattern, 2, 0, 1) = {XM_FILE_NOTE_KEY_OFF, 0, 0, 0, 0};
    // Instrument numbers run to 128. A higher one becomes 0, which means no instrument, while the
    // 128 in the next cell is the last value kept.
    xm_cell(pattern, 2, 1, 0) = {0, 200, 0, 0, 0};
    xm_cell(pattern, 2, 1, 1) = {0, 128, 0, 0, 0};
    xm_cell(pattern, 2, 3, 1) = {0, 0, 0, 15, 0x7F};
    module.patterns.push_back(pattern);
    module.orders = {0, 1};
    SongPtr song = load(module);
    ASSERT_TRUE(song);
    EXPECT_EQ(song->patterns[0].rows, 3);
    ASSERT_NE(song->patterns[0].cells, nullptr);
    // Cells are stored row by row, so with 2 channels the index is row * 2 + channel: row 1
    // channel 0 is cell 2, and row 3 channel 1 is cell 7.
    const Cell* cells = song->patterns[1].cells;
    EXPECT_EQ(cells[0].note, 49);
    EXPECT_EQ(cells[0].instrument, 1);
    EXPECT_EQ(cells[0].volume, 0x40);
    EXPECT_EQ(cells[0].effect, 12);
    EXPECT_EQ(cells[0].param, 0x20);
    EXPECT_EQ(cells[1].note, NOTE_KEY_OFF);
    EXPECT_EQ(cells[2].instrument, 0);    // above 128
    EXPECT_EQ(cells[3].instrument, 128);  // kept
    EXPECT_EQ(cells[4].note, 0);          // 0x80: an empty cell
    EXPECT_EQ(cells[7].effect, 15);
    EXPECT_EQ(cells[7].param, 0x7F);
}

TEST(Loader, SampleTypesLoopsAndLengths) {
    struct Case {
        const char* name;
        uint8_t type;
        bool sixteen_bit;
        uint32_t frames, loop_start, loop_length;  // as written, in frames
        uint8_t expect_mode;
        uint32_t expect_loop_start, expect_loop_length;
    };
    // A sample without a usable loop is expected to report start 0 and its full length as the loop
    // length. In the shortened case the loop would end at 90 + 50 = 140, so 100 - 90 = 10 frames
    // remain.
    const Case cases[] = {
        {"no loop plays the whole sample", 0, false, 100, 10, 20, LOOP_NONE, 0, 100},
        {"forward loop", 1, false, 100, 10, 20, LOOP_FORWARD, 10, 20},
        {"type 3 is ping-pong", 3, false, 100, 10, 20, LOOP_PING_PONG, 10, 20},
        {"forward loop of length 0 is no loop", 1, false, 100, 10, 0, LOOP_NONE, 0, 100},
        {"16-bit lengths are halved", 1, true, 500, 100, 50, LOOP_FORWARD, 100, 50},
        {"loop starting past the end is dropped", 1, false, 100, 150, 20, LOOP_NONE, 0, 100},
        {"loop running past the end is shortened", 2, false, 100, 90, 50, LOOP_PING_PONG, 90, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XmSample sample = sample_of(wave_frames(c.frames), c.sixteen_bit);
        sample.loop_start = c.loop_start;
        sample.loop_length = c.loop_length;
        // The low bits of the type byte hold the loop type and the bit of value 16 marks 16-bit
        // data. Overriding the whole byte allows type 3 to be written too.
        sample.type_override = c.type | (c.sixteen_bit ? 16 : 0);
        SongPtr song = load(small_module({xm_instrument(sample)}));
        ASSERT_TRUE(song);
        const Sample* s = song->instruments[0].samples[0];
        EXPECT_EQ(s->length, c.frames);
        // Samples read from 8-bit data are widened, so both kinds report 16 bits in memory.
        EXPECT_EQ(s->bits, 16);
        EXPECT_EQ(s->loop_mode, c.expect_mode);
        EXPECT_EQ(s->loop_start, c.expect_loop_start);
        EXPECT_EQ(s->loop_length, c.expect_loop_length);
    }
}

TEST(Loader, DeltaDecodingAndWidening) {
    // 8-bit differences 10, 5, -20; 16-bit differences 30000, 10000.
    XmSample eight = sample_of({10 << 8, 15 << 8, -5 * 256});
    // The second difference overflows on purpose: 30000 + 10000 = 40000, which wraps to 40000 -
    // 65536 = -25536.
    XmSample sixteen = sample_of({30000, -25536}, true);
    XmInstrument instrument = xm_instrument(eight);
    instrument.samples.push_back(sixteen);
    SongPtr song = load(small_module({instrument}));
    ASSERT_TRUE(song);
    const int16_t* a = song->instruments[0].samples[0]->data;
    EXPECT_EQ(a[0], 2560);
    EXPECT_EQ(a[1], 3840);
    // The running sum is 10 + 5 - 20 = -5, and widening multiplies it by 256.
    EXPECT_EQ(a[2], -1280);
    const int16_t* b = song->instruments[0].samples[1]->data;
    // The first sample ended on a sum of -5. Getting exactly 30000 here shows that the sum starts
    // again from 0 for each sample.
    EXPECT_EQ(b[0], 30000);
    EXPECT_EQ(b[1], -25536);
}

TEST(Loader, GuardFramesAndPadding) {
    for (uint8_t type : {XM_FILE_SAMPLE_NO_LOOP, XM_FILE_SAMPLE_FORWARD_LOOP, XM_FILE_SAMPLE_PING_PONG_LOOP}) {
        SCOPED_TRACE(type);
        XmSample sample = sample_of(wave_frames(200), true);
        sample.loop_type = type;
        // The loop covers frames 100 to 149, so the guard goes to frame 150. The same loop points
        // are given to the unlooped type, where they must have no effect. Frames 100, 149 and 150
        // hold 0, 3328 and 12800, so copying the wrong one shows.
        sample.loop_start = 100;
        sample.loop_length = 50;
        SongPtr song = load(small_module({xm_instrument(sample)}));
        ASSERT_TRUE(song);
        const Sample* s = song->instruments[0].samples[0];
        const int16_t* data = s->data;
        std::vector<int16_t> original = wave_frames(200);
        // Frame 150 is overwritten by the guard even though the sample goes on.
        int16_t expected = type == XM_FILE_SAMPLE_FORWARD_LOOP     ? original[100]
                           : type == XM_FILE_SAMPLE_PING_PONG_LOOP ? original[149]
                                                       : original[150];
        EXPECT_EQ(data[150], expected);
        EXPECT_EQ(data[149], original[149]);
        // Reading index -1 is valid because the data pointer lies inside its allocation, not at
        // its start. Code that frees or copies the block must allow for this.
        EXPECT_EQ(data[-1], 0);  // the zero frame before the first
        // Eight zero frames follow the last real one, at index 200 to 207, whatever the loop type.
        for (int k = 200; k < 208; k++) EXPECT_EQ(data[k], 0);
    }
}

TEST(Loader, OddSixteenBitLengthKeepsTheNextSampleIntact) {
    // A 16-bit sample stored with 1001 bytes has 500 frames; all 1001 bytes are
    // consumed, so the sample after it is read from where it really starts.
    XmSample odd = sample_of(wave_frames(501), true);
    // The 501 frames are written as 1002 bytes while the header declares 1001, so the file has to
    // be trimmed below to agree with its header.
    odd.length_bytes_override = 1001;
    XmSample next = sample_of({1 << 8, 2 << 8, 3 << 8});
    XmInstrument instrument = xm_instrument(odd);
    instrument.samples.push_back(next);
    std::vector<uint8_t> bytes = xm_write(small_module({instrument}));
    // The writer wrote 1002 data bytes for the first sample: drop the last one.
    size_t first_data = bytes.size() - 3 - 1002;
    // The last 3 bytes are the second sample's and the 1002 before them the first's. Offset 1001
    // within those is the odd byte to drop.
    bytes.erase(bytes.begin() + static_cast<long>(first_data + 1001));
    SongPtr song = load(bytes);
    ASSERT_TRUE(song);
    const Sample* first = song->instruments[0].samples[0];
    EXPECT_EQ(first->length, 500u);
    // 1001 / 2 leaves 500 whole frames; the byte left over must not become part of a frame.
    EXPECT_EQ(first->data[500], 0);
    const Sample* second = song->instruments[0].samples[1];
    ASSERT_EQ(second->length, 3u);
    // Had the loader skipped just the 1000 bytes it uses, this sample would start on the leftover
    // byte and its differences would decode to other values.
    EXPECT_EQ(second->data[0], 256);
    EXPECT_EQ(second->data[2], 768);
}

TEST(Loader, InstrumentFieldsFadeoutAndEnvelopeFlags) {
    XmInstrument instrument = xm_instrument(sample_of(wave_frames(10)));
    instrument.fadeout = 4095;
    instrument.volume_envelope.points = {{0, 64}};
    instrument.volume_envelope.flags = 1;
    instrument.panning_envelope.points = {{0, 32}, {10, 0}, {20, 64}};
    // All three bits are set: on, sustain and loop. With three points and every index below 3,
    // none of them has to be dropped.
    instrument.panning_envelope.flags = 7;
    instrument.panning_envelope.sustain_point = 1;
    instrument.panning_envelope.loop_start = 0;
    instrument.panning_envelope.loop_end = 2;
    instrument.vibrato_type = 1;
    instrument.vibrato_sweep = 2;
    instrument.vibrato_depth = 3;
    instrument.vibrato_rate = 4;
    // The map names slot 3 although the instrument has one sample. The number is kept as it is,
    // which works because unused slots point to empty_sample and not to null.
    instrument.sample_map[5] = 3;
    XmInstrument second = instrument;
    second.fadeout = 40000;
    SongPtr song = load(small_module({instrument, second}));
    ASSERT_TRUE(song);
    const Instrument& a = song->instruments[0];
    // The fadeout is stored doubled: 4095 * 2 = 8190. For 40000 the double is 80000, which keeps
    // 80000 - 65536 = 14464 in 16 bits.
    EXPECT_EQ(a.fadeout, 8190);
    EXPECT_EQ(song->instruments[1].fadeout, 14464);  // doubled, kept to 16 bits
    EXPECT_EQ(a.volume.flags, 0);          // one point: off
    EXPECT_EQ(a.panning.flags, 7);
    EXPECT_EQ(a.panning.point_count, 3);
    EXPECT_EQ(a.panning.points[2].tick, 20);
    EXPECT_EQ(a.panning.points[2].value, 64);
    EXPECT_EQ(a.panning.sustain_point, 1);
    EXPECT_EQ(a.panning.loop_end, 2);
    EXPECT_EQ(a.vibrato_type, 1);
    EXPECT_EQ(a.vibrato_rate, 4);
    EXPECT_EQ(a.sample_map[5], 3);
    EXPECT_EQ(a.sample_count, 1);
    EXPECT_EQ(a.samples[0]->volume, 64);
    EXPECT_EQ(a.samples[0]->panning, 128);
    // The slots are compared by address: unused ones share the single empty_sample object, so code
    // that releases samples must leave it alone.
    for (int j = 1; j < 16; j++) EXPECT_EQ(a.samples[j], &empty_sample);
}

TEST(Loader, InstrumentWithoutSamplesEndsAtItsHeaderSize) {
    // The empty instrument's header is 29 bytes; the next one starts right there.
    XmInstrument empty;
    empty.header_size_override = 29;
    XmSample sample = sample_of({5 << 8, 6 << 8});
    XmModule module = small_module({empty, xm_instrument(sample)});
    std::vector<uint8_t> bytes = xm_write(module);
    size_t start = instruments_offset(module);
    // The writer puts out a header of full size even when a smaller one is declared. The bytes
    // from 29 on are removed, so that the next instrument really begins where the declared size
    // says.
    bytes.erase(bytes.begin() + static_cast<long>(start + 29),
                bytes.begin() + static_cast<long>(start + XM_FILE_INSTRUMENT_HEADER_SIZE));
    SongPtr song = load(bytes);
    ASSERT_TRUE(song);
    EXPECT_EQ(song->instruments[0].sample_count, 0);
    for (Sample* slot : song->instruments[0].samples) EXPECT_EQ(slot, &empty_sample);
    ASSERT_EQ(song->instruments[1].sample_count, 1);
    // The right second frame shows that the instrument after the short header was found at its
    // true start.
    EXPECT_EQ(song->instruments[1].samples[0]->data[1], 6 << 8);
}

TEST(Loader, SixteenSamplesLoadSeventeenFail) {
    XmInstrument sixteen;
    // Each sample is one frame holding its own index times 256, so slot 15 must read 15 * 256 =
    // 3840 and a mix-up of the order would show.
    for (int j = 0; j < 16; j++) sixteen.samples.push_back(sample_of({static_cast<int16_t>(j << 8)}));
    SongPtr song = load(small_module({sixteen}));
    ASSERT_TRUE(song);
    EXPECT_EQ(song->instruments[0].sample_count, 16);
    EXPECT_EQ(song->instruments[0].samples[15]->data[0], 15 << 8);

    // A failure at the second instrument releases the first one's samples
    // (the sanitizer build reports any leak).
    XmInstrument seventeen = sixteen;
    seventeen.samples.push_back(sample_of({1}));
    EXPECT_FALSE(load(small_module({sixteen, seventeen})));
}

TEST(SongFree, NullAndPartlyBuiltSongs) {
    // Null is accepted by both functions and answered with false, while the zeroed songs below
    // give true.
    EXPECT_FALSE(song_free(nullptr));
    EXPECT_FALSE(song_release(nullptr));
    // The release alone takes a partly built song as well.
    EXPECT_TRUE(song_release(static_cast<Song*>(calloc(1, sizeof(Song)))));
    // A song that never got past the header frees with nothing else allocated.
    Song* bare = static_cast<Song*>(calloc(1, sizeof(Song)));
    // calloc leaves every pointer null and every count 0, the state of a load that stopped before
    // allocating its records.
    EXPECT_TRUE(song_free(bare));
    // A song loaded but never played: song_free stops a player that never ran.
    Song* loaded = load_module(small_module({xm_instrument(sample_of(wave_frames(50)))}));
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(song_free(loaded));
}

// Each limit the loader sets on a damaged file, and what it does there.
TEST(LoaderLimits, RefusedOrClamped) {
    // A null check means there is nothing to look at after the load, as with the refused files.
    // The damage works on the module before it is written, so the loader meets it as file content.
    struct Case {
        const char* name;
        void (*damage)(XmModule&);
        bool loads;
        void (*check)(const Song&);
    };
    const Case cases[] = {
        {"0 channels are refused", [](XmModule& m) { m.channel_count_override = 0; }, false, nullptr},
        {"33 channels are refused", [](XmModule& m) { m.channel_count_override = 33; }, false, nullptr},
        {"32 channels load",
         [](XmModule& m) {
             // The 2-channel pattern has to be replaced as well, since its cells do not fit 32
             // channels.
             m.channels = 32;
             m.patterns = {xm_pattern(4, 32)};
         },
         true, [](const Song& s) { EXPECT_EQ(s.channel_count, 32); }},
        {"song length 0 is refused", [](XmModule& m) { m.song_length_override = 0; }, false, nullptr},
        {"song length 65535 is refused (negative as signed)", [](XmModule& m) { m.song_length_override = 65535; },
         false, nullptr},
        {"song length 300 is clamped to the order table", [](XmModule& m) { m.song_length_override = 300; }, true,
         [](const Song& s) { EXPECT_EQ(s.song_length, 256); }},
        {"restart past the end becomes 0", [](XmModule& m) { m.restart_position = 5; }, true,
         [](const Song& s) { EXPECT_EQ(s.restart_position, 0); }},
        {"negative restart becomes 0", [](XmModule& m) { m.restart_position = 0xFFFF; }, true,
         [](const Song& s) { EXPECT_EQ(s.restart_position, 0); }},
        {"more than 128 instruments are cut to 128", [](XmModule& m) { m.instrument_count_override = 300; }, true,
         [](const Song& s) { EXPECT_EQ(s.instrument_count, 128); }},
        {"envelope of 13 points keeps 12; values above 64 and falling ticks are mended",
         [](XmModule& m) {
             XmInstrument& i = m.instruments[0];
             // Three points are given and 13 are declared. The value 200 is expected to drop to
             // 64, and tick 5, which falls behind 10, to rise to 10.
             i.volume_envelope.points = {{0, 64}, {10, 200}, {5, 32}};
             i.volume_envelope.point_count_override = 13;
             i.volume_envelope.flags = 7;
             // Twelve points are kept, with indices 0 to 11, so sustain point 12 is the first that
             // does not exist. Its flag is dropped while the loop from 1 to 2 stays.
             i.volume_envelope.sustain_point = 12;
             i.volume_envelope.loop_start = 1;
             i.volume_envelope.loop_end = 2;
         },
         true,
         [](const Song& s) {
             const Instrument& i = s.instruments[0];
             EXPECT_EQ(i.volume.point_count, 12);
             EXPECT_EQ(i.volume.points[1].value, 64);
             EXPECT_EQ(i.volume.points[2].tick, 10);
             EXPECT_EQ(i.volume.flags, ENVELOPE_ON | ENVELOPE_LOOP);  // sustain point 12 does not exist
         }},
        {"point count 255 with loop points past it",
         [](XmModule& m) {
             XmInstrument& i = m.instruments[0];
             i.panning_envelope.points = {{0, 0}, {4, 64}};
             i.panning_envelope.point_count_override = 255;
             i.panning_envelope.flags = 7;
             // Sustain, loop start and loop end all lie past the 12 points kept, so both flags go
             // and the envelope itself stays on.
             i.panning_envelope.sustain_point = 200;
             i.panning_envelope.loop_start = 250;
             i.panning_envelope.loop_end = 255;
         },
         true,
         [](const Song& s) {
             EXPECT_EQ(s.instruments[0].panning.point_count, 12);
             EXPECT_EQ(s.instruments[0].panning.flags, ENVELOPE_ON);
         }},
        {"declared sample length 0xFFFFFFFF is cut to the bytes present",
         [](XmModule& m) { m.instruments[0].samples[0].length_bytes_override = 0xFFFFFFFF; }, true,
         [](const Song& s) {
             // The sample holds 300 frames of 8 bits, so 300 bytes are present. The loop length
             // follows the shortened length and not the declared one.
             EXPECT_EQ(s.instruments[0].samples[0]->length, 300u);
             EXPECT_EQ(s.instruments[0].samples[0]->loop_length, 300u);
         }},
        {"patterns declaring more cells than any tracker song are refused",
         [](XmModule& m) {
             m.channels = 32;
             m.patterns.clear();
             // Forty patterns of 65535 * 32 cells declare 83884800 cells, about forty times the
             // limit, in a file that stores none of them.
             for (int p = 0; p < 40; p++) m.patterns.push_back(xm_pattern(65535, 32));
             for (XmPattern& p : m.patterns) p.cells.clear();
         },
         false, nullptr},
        {"one 65535-row pattern loads", [](XmModule& m) { m.patterns[0] = xm_pattern(65535, 2); }, true,
         [](const Song& s) {
             // The greatest row count is allowed by itself: 65535 * 2 = 131070 cells is well below
             // the limit on cells.
             EXPECT_EQ(s.patterns[0].rows, 65535);
             EXPECT_NE(s.patterns[0].cells, nullptr);
         }},
        {"a 0-row pattern has no cells", [](XmModule& m) { m.patterns[0] = xm_pattern(0, 2); }, true,
         [](const Song& s) {
             EXPECT_EQ(s.patterns[0].rows, 0);
             // With 0 rows the cell pointer is null, so a reader has to look at the row count
             // before it touches the cells.
             EXPECT_EQ(s.patterns[0].cells, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The module is built anew for each case, so damage does not pile up. Its one sample has
        // 300 frames, the number some checks rely on.
        XmModule module = small_module({xm_instrument(sample_of(wave_frames(300)))});
        c.damage(module);
        SongPtr song = load(module);
        EXPECT_EQ(static_cast<bool>(song), c.loads);
        if (song && c.check) c.check(*song);
    }
}

// The check that tests and the fuzz target hold every loaded song to: it
// passes what the loader builds and names each broken limit.
TEST(LoaderLimits, CheckNamesTheBrokenLimit) {
    XmInstrument instrument = xm_instrument(sample_of(wave_frames(300)));
    instrument.volume_envelope.points = {{0, 64}, {10, 0}};
    instrument.volume_envelope.flags = ENVELOPE_ON;
    std::vector<uint8_t> bytes = xm_write(small_module({instrument}));
    struct Case {
        // The damage is done to the loaded song and not to the file, because the loader would
        // refuse or mend most of these values before the check saw them.
        void (*damage)(Song&);
        const char* reason;
    };
    // The loop case moves the start to 1 while the length stays 300, so the loop ends at 301, one
    // past the sample. Instruments, samples and slots are counted from 1 in the texts, so
    // samples[3] is slot 4, whereas orders and patterns count from 0.
    const Case cases[] = {
        {[](Song&) {}, nullptr},
        {[](Song& s) { s.channel_count = 33; }, "33 channels (1 to 32)"},
        {[](Song& s) { s.restart_position = s.song_length; }, "restart position 1 outside the song"},
        {[](Song& s) { s.order_table[0] = 7; }, "order 0 names pattern 7 of 1"},
        {[](Song& s) { s.instruments[0].volume.points[1].tick = 0xFFFF; },
         "instrument 1: volume envelope: ticks that fall"},
        {[](Song& s) { s.instruments[0].samples[3] = nullptr; }, "instrument 1: slot 4 is null"},
        {[](Song& s) { s.instruments[0].samples[0]->loop_start = 1; },
         "instrument 1 sample 1: the loop runs past the end"},
        {[](Song& s) { s.instruments[0].samples[0]->loop_mode = 3; }, "instrument 1 sample 1: loop mode 3"},
    };
    for (const Case& c : cases) {
        SongPtr song = load(bytes);
        ASSERT_TRUE(song);
        c.damage(*song);
        const char* reason = song_check_limits(song.get(), static_cast<int64_t>(bytes.size()));
        if (!c.reason) {
            // The reason is streamed only when the expectation fails, and then it is not null.
            EXPECT_EQ(reason, nullptr) << reason;
        } else {
            EXPECT_STREQ(reason, c.reason);
        }
    }
    // More frames than the file has bytes: the load would have cost more than
    // the file justifies.
    SongPtr song = load(bytes);
    // A stored frame takes at least one byte, so a song cannot have more frames than its file has
    // bytes. Passing 299 for a song of 300 frames breaks that by one.
    EXPECT_STREQ(song_check_limits(song.get(), 299), "300 sample frames from a file of 299 bytes");
}

TEST(LoaderLimits, TruncatedFilesLoadWhatIsThere) {
    XmModule module = small_module();
    XmPattern pattern = xm_pattern(4, 2);
    for (int r = 0; r < 4; r++) xm_cell(pattern, 2, r, 0) = {static_cast<uint8_t>(49 + r), 1, 0, 0, 0};
    module.patterns = {pattern};
    module.instruments = {xm_instrument(sample_of(wave_frames(1000)))};
    std::vector<uint8_t> whole = xm_write(module);
    SongPtr complete = load(whole);
    ASSERT_TRUE(complete);

    // Cut in the sample data: the sample keeps the frames that are there.
    std::vector<uint8_t> cut(whole.begin(), whole.end() - 400);
    SongPtr song = load(cut);
    ASSERT_TRUE(song);
    // The sample data is the last thing in the file at one byte per frame, so cutting 400 bytes
    // from 1000 frames leaves 600.
    EXPECT_EQ(song->instruments[0].samples[0]->length, 600u);
    EXPECT_EQ(song->instruments[0].samples[0]->loop_length, 600u);
    // The 1200 bytes are 600 frames of 16 bits. As the data is stored as differences, cutting the
    // end must leave the earlier frames unchanged.
    EXPECT_EQ(0, memcmp(song->instruments[0].samples[0]->data, complete->instruments[0].samples[0]->data, 1200));

    // Cut at every byte: each prefix either is refused or loads, never more.
    for (size_t length = 0; length < whole.size(); length += 7) {
        // The prefix lengths go up in steps of 7 from 0, so the cuts fall in the header, the
        // pattern, the instrument and the sample data.
        SCOPED_TRACE(length);
        SongPtr prefix = load(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(length)));
        if (!prefix) continue;
        // A prefix can load without an instrument table, so the pointer is tested before the first
        // sample is looked up.
        const Sample* sample = prefix->instruments ? prefix->instruments[0].samples[0] : nullptr;
        if (sample) {
            EXPECT_LE(sample->length, 1000u);
        }
    }
}

TEST(Loader, SharedSongsLoadWithPlausibleCounts) {
    std::vector<std::string> paths = shared_song_paths();
    // Without the shared songs the test is reported as skipped and ends here, so a missing folder
    // does not count as a pass.
    if (paths.empty()) GTEST_SKIP() << shared_songs_missing();
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::vector<uint8_t> bytes = read_file(path);
        SongPtr song = load(bytes);
        ASSERT_TRUE(song);
        // Stricter than the loader, which accepts a single channel: these bounds describe real
        // songs and can catch a header read from the wrong place.
        EXPECT_GE(song->channel_count, 2);
        EXPECT_LE(song->channel_count, 32);
        EXPECT_GE(song->song_length, 1);
        EXPECT_GE(song->instrument_count, 1);
        EXPECT_GE(song->default_bpm, 32);
        int64_t sample_frames = 0;
        for (int i = 0; i < song->instrument_count; i++)
            for (int j = 0; j < song->instruments[i].sample_count; j++) {
                const Sample* s = song->instruments[i].samples[j];
                // The sum is widened to 64 bits before adding, so a huge start and length cannot
                // wrap round to a small value and pass.
                EXPECT_LE(static_cast<uint64_t>(s->loop_start) + s->loop_length, s->length);
                sample_frames += s->length;
            }
        EXPECT_GT(sample_frames, 0);
        // The same rule as in song_check_limits: each frame costs at least one byte of the file.
        EXPECT_LE(sample_frames, static_cast<int64_t>(bytes.size()));
    }
}

}  // namespace
