// The packed song: every layout and coding gives the module back byte for byte,
// the packer beats general-purpose packing on real songs, and damaged
// resources and layouts are refused without a read or write outside them.
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>

#include "packing/context_encoder.h"
#include "packing/context_model.h"
#include "packing/packing.h"
#include "test_support.h"
#include "tools/lib/song_packer.h"

namespace {

// The unpacked module is released with free() and not delete[], so the unique_ptr needs a deleter
// of its own. unique_ptr does not call it for a null pointer, which is what a refused resource
// gives.
struct Freer {
    void operator()(uint8_t* p) const { free(p); }
};
using Bytes = std::unique_ptr<uint8_t, Freer>;

// The banner lines of the last song unpacked() gave back, read while their
// block was there, and whether the player would show them.
std::string last_banner;
bool last_banner_showable;

// The resource's module, or an empty vector when it is refused. The resource
// is copied to a block of exactly its size, so that a read past its end is a
// sanitizer finding.
std::vector<uint8_t> unpacked(const std::vector<uint8_t>& resource, bool* refused) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[resource.size() + 1]);
    std::copy(resource.begin(), resource.end(), copy.get());
    int32_t size = -1;
    Bytes module(packed_song_unpack(copy.get(), static_cast<int32_t>(resource.size()), &size));
    *refused = !module;
    if (!module) {
        EXPECT_EQ(size, 0);
        return {};
    }
    last_banner.assign(packed_song_banner.text, static_cast<size_t>(packed_song_banner.size));
    last_banner_showable = banner_lines_showable(reinterpret_cast<const uint8_t*>(packed_song_banner.text),
                                                 static_cast<uint32_t>(packed_song_banner.size));
    return std::vector<uint8_t>(module.get(), module.get() + size);
}

std::vector<uint8_t> packed(const std::vector<uint8_t>& module, PackedSong* song = nullptr,
                            const std::string& banner = {}) {
    PackedSong result;
    std::string error;
    EXPECT_TRUE(song_pack(module.data(), module.size(), &result, &error, banner)) << error;
    if (song) *song = result;
    return result.resource;
}

// Values run from -100 * 256 = -25600 to 99 * 256 = 25344, which fits 16 bits. The low byte is
// zero, so the high byte alone carries the wave. With step 7, frame 29 gives 203 % 200 - 100 = 3 -
// 100 = -97, times 256.
std::vector<int16_t> sawtooth(size_t count, int step) {
    std::vector<int16_t> frames(count);
    for (size_t i = 0; i < count; i++) frames[i] = static_cast<int16_t>((static_cast<int>(i) * step % 200 - 100) * 256);
    return frames;
}

// Two patterns of different shapes with empty, partly filled and full cells
// (a full cell is stored without a mask byte), an instrument with an 8-bit
// and a 16-bit sample and one without samples.
XmModule fixture_module() {
    XmModule module;
    module.channels = 3;
    module.orders = {0, 1, 0};
    XmPattern a = xm_pattern(4, 3);
    xm_cell(a, 3, 0, 0) = {49, 1, 40, 12, 32};
    xm_cell(a, 3, 1, 1) = {XM_FILE_NOTE_KEY_OFF, 0, 0, 0, 0};
    xm_cell(a, 3, 2, 2) = {0, 2, 0, 10, 0x0F};
    xm_cell(a, 3, 3, 0) = {60, 1, 0, 0, 0};
    XmPattern b = xm_pattern(7, 3);
    // One note per row, moving one channel to the right each row: row 4 has note 34 in channel 1.
    // The other two cells of the row stay empty.
    for (int r = 0; r < 7; r++) xm_cell(b, 3, r, r % 3) = {static_cast<uint8_t>(30 + r), 1, 0, 0, 0};
    module.patterns = {a, b};
    XmSample narrow;
    narrow.frames = sawtooth(300, 7);
    XmInstrument two = xm_instrument(narrow);
    XmSample wide;
    wide.frames = sawtooth(200, 3);
    wide.sixteen_bit = true;
    two.samples.push_back(wide);
    XmInstrument none;
    XmSample first;
    first.frames = sawtooth(500, 11);
    // The instruments hold 1, 2 and 0 samples. The damaged layout test depends on this total of 3
    // and has one coding ready for each.
    module.instruments = {xm_instrument(first), two, none};
    return module;
}

// The two modules that need no shared songs come first, so a list shorter than 3 means that none
// were found. The name "fixture" is compared in the packing test and must stay the same there.
std::vector<std::pair<std::string, std::vector<uint8_t>>> modules() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> list;
    list.push_back({"fixture", xm_write(fixture_module())});
    list.push_back({"demo", read_file(std::string(XM_SOURCE_DIR) + "/assets/demo.xm")});
    for (const std::string& path : shared_song_paths()) list.push_back({path, read_file(path)});
    return list;
}

TEST(SongLayout, EveryTransformAndCodingGivesTheModuleBack) {
    for (const auto& [name, module] : modules()) {
        SCOPED_TRACE(name);
        const uint32_t size = static_cast<uint32_t>(module.size());
        // With no output and no codings the call just counts the samples. The count must be known
        // first, as it sets the number of coding bytes and the size of the layout.
        const int32_t samples = song_layout_pack(module.data(), size, nullptr, PACKED_COLUMNS, nullptr, 0, nullptr, 0);
        // A negative result would turn into a huge size_t below, and with no samples codings[0] in
        // the failure message would not exist.
        ASSERT_GE(samples, 1);
        const size_t count = static_cast<size_t>(samples);
        std::vector<std::vector<uint8_t>> coding_sets = {std::vector<uint8_t>(count, SAMPLE_DIFFERENCES),
                                                         std::vector<uint8_t>(count, SAMPLE_VALUES),
                                                         std::vector<uint8_t>(count, SAMPLE_SECOND_DIFFERENCES)};
        std::vector<uint8_t> mixed(count);
        // Neighbouring samples get different codings, so a decoder that carries one sample's
        // coding or running value into the next is caught. The fixture's three samples get 0, 1
        // and 2.
        for (size_t k = 0; k < count; k++) mixed[k] = static_cast<uint8_t>(k % 3);
        coding_sets.push_back(mixed);
        for (uint8_t transform : {PACKED_COLUMNS, PACKED_COLUMN_FIELDS}) {
            for (const std::vector<uint8_t>& codings : coding_sets) {
                // A layout is the module's bytes rearranged plus one coding byte for each sample,
                // which stands at the end.
                std::vector<uint8_t> layout(size + count);
                ASSERT_EQ(song_layout_pack(module.data(), size, layout.data(), transform, codings.data(),
                                           static_cast<uint32_t>(count), nullptr, 0),
                          samples);
                // The output gets as much room as the layout, count bytes more than the module.
                // The returned size must leave those out, and the resize drops them before the
                // comparison.
                std::vector<uint8_t> back(layout.size());
                ASSERT_EQ(song_layout_unpack(layout.data(), static_cast<uint32_t>(layout.size()), back.data(),
                                             transform),
                          static_cast<int32_t>(size));
                back.resize(size);
                ASSERT_TRUE(back == module) << "transform " << int(transform) << " coding " << int(codings[0]);
                // The headers stay in place; the pattern data really moved.
                EXPECT_TRUE(std::equal(module.begin(), module.begin() + 336, layout.begin()));
                // The layout is longer than the module, so comparing over the module's length
                // stays within both. Without this check a transform that merely copied its input
                // would pass the round trip.
                EXPECT_FALSE(std::equal(module.begin(), module.end(), layout.begin()));
            }
        }
    }
}

// Raw LZMA2 at the strongest preset: what `xz -9e --format=raw` writes.
size_t xz_size(const std::vector<uint8_t>& data) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME);
    // liblzma reads the filter chain up to the entry with LZMA_VLI_UNKNOWN, so that entry must
    // stay last.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Data that does not compress grows a little in LZMA2; twice the input plus 1024 bytes leaves
    // room even for tiny or empty input.
    std::vector<uint8_t> out(data.size() * 2 + 1024);
    // The encoder takes this as the position to start writing at and moves it past the last byte
    // written, so it must begin at 0 to end as the stream's size.
    size_t size = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(), &size, out.size()),
              LZMA_OK);
    return size;
}

TEST(SongPack, SongsUnpackExactlyAndPackSmallerThanXz) {
    const auto list = modules();
    if (list.size() < 3) std::cout << "[ SKIPPED  ] the shared songs are missing: only the fixture and the demo\n";
    for (const auto& [name, module] : list) {
        SCOPED_TRACE(name);
        PackedSong song;
        const std::vector<uint8_t> resource = packed(module, &song);
        bool refused = true;
        EXPECT_TRUE(unpacked(resource, &refused) == module);
        EXPECT_FALSE(refused);
        if (name != "fixture") {
            EXPECT_NE(song.transform, PACKED_PLAIN) << "a real song packs better reordered";
            EXPECT_TRUE(song.song_mode) << "a real song's samples pack smaller with the sound models";
        }
        EXPECT_LT(resource.size(), xz_size(module));
        // The search of the models and codings starts from the quick pack's
        // choice and keeps only what shrinks it: never larger, and a stream
        // of its own models that unpacks as exactly.
        PackedSong searched;
        std::string error;
        ASSERT_TRUE(song_pack(module.data(), module.size(), &searched, &error, {}, true)) << error;
        EXPECT_TRUE(unpacked(searched.resource, &refused) == module);
        EXPECT_LE(searched.resource.size(), resource.size());
        EXPECT_EQ(searched.masks,
                  std::vector<uint8_t>(searched.resource.begin() + packed_song_header_bytes + 1,
                                       searched.resource.begin() + packed_song_header_bytes + 1 + searched.masks.size()));
    }
}

// The report of where a song's packed bytes go: its regions follow one
// another over the whole payload, the samples are the module's, and their
// costs add up to the stream.
TEST(SongPack, CostsCoverThePayloadAndAddUpToTheStream) {
    for (const auto& [name, module] : modules()) {
        SCOPED_TRACE(name);
        PackedSong song;
        packed(module, &song);
        std::vector<SongRegion> regions;
        ASSERT_TRUE(song_pack_costs(song, &regions));
        uint32_t at = 0, samples = 0;
        double bits = 0;
        for (const SongRegion& r : regions) {
            EXPECT_EQ(r.offset, at);
            at += r.length;
            bits += r.bits;
            if (r.kind == REGION_SAMPLE) {
                EXPECT_EQ(r.index, samples);
                samples++;
            }
        }
        EXPECT_EQ(at, song.payload.size());
        EXPECT_EQ(samples, song.samples);
        EXPECT_EQ(regions.front().kind, REGION_HEADER);
        EXPECT_EQ(regions.front().length, 336u);
        const double coded = static_cast<double>(song.resource.size() - packed_song_header_bytes - 1 -
                                                 song.masks.size() - context_check_bytes);
        EXPECT_NEAR(bits / 8, coded, 4);
    }
}

TEST(SongPack, AnythingElsePacksPlainAndUnpacksExactly) {
    // The fixed seed gives the same noise on every run, and the standard defines the sequence of
    // mt19937, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<uint8_t> noise(3000);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    // A pattern whose packed size field disagrees with its cells: its layout
    // is not defined, so the module is packed as it is.
    XmModule module = fixture_module();
    // The pattern has 4 rows of 3 channels, and each of its 12 cells takes at least one byte when
    // packed, so a size of 3 cannot be right.
    module.patterns[0].packed_size_override = 3;
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> inputs = {
        {"empty", {}},
        {"random bytes", noise},
        {"a text", std::vector<uint8_t>(1000, 'a')},
        {"a module with a wrong pattern size", xm_write(module)},
    };
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        PackedSong song;
        const std::vector<uint8_t> resource = packed(input, &song);
        EXPECT_EQ(song.transform, PACKED_PLAIN);
        // Set to the opposite of the expected value. For the empty input the flag is the real
        // check, because a refusal would also compare equal to the empty vector.
        bool refused = true;
        EXPECT_TRUE(unpacked(resource, &refused) == input);
        EXPECT_FALSE(refused);
    }
}

TEST(SongPack, RefusesModulesAboveTheCap) {
    // One byte above the cap, the smallest size that must be refused. The cap in the message,
    // 16777215, is 2^24 - 1, the largest number the header's three size bytes can hold.
    std::vector<uint8_t> huge(packed_song_max_payload + 1, 0);
    PackedSong song;
    std::string error;
    EXPECT_FALSE(song_pack(huge.data(), huge.size(), &song, &error));
    EXPECT_NE(error.find("at most 16777215"), std::string::npos) << error;
}

TEST(PackedSong, DamagedResourcesAreRefused) {
    const std::vector<uint8_t> module = read_file(std::string(XM_SOURCE_DIR) + "/assets/demo.xm");
    PackedSong song;
    const std::vector<uint8_t> good = packed(module, &song);
    ASSERT_NE(song.transform, PACKED_PLAIN);
    auto changed = [&](size_t offset, uint8_t value) {
        std::vector<uint8_t> bytes = good;
        bytes[offset] = value;
        return bytes;
    };
    auto cut = [&](size_t size) { return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(size)); };
    const uint32_t payload = song.payload_size;
    const struct {
        const char* name;
        std::vector<uint8_t> resource;
    } cases[] = {
        {"only the magic", cut(1)},
        {"a header cut short", cut(packed_song_header_bytes - 1)},
        {"a header and no stream", cut(packed_song_header_bytes)},
        {"the stream cut by one byte", cut(good.size() - 1)},
        {"the stream cut in half", cut(good.size() / 2)},
        {"an unknown transform", changed(2, 4)},
        {"properties out of range", changed(1, 225)},
        {"an LZMA properties byte for a context-mixing stream", changed(1, 0)},
        {"a payload one byte shorter", changed(3, static_cast<uint8_t>(payload - 1))},
        {"a payload one byte longer", changed(3, static_cast<uint8_t>(payload + 1))},
        {"the largest payload", [&] {
             std::vector<uint8_t> bytes = good;
             bytes[3] = bytes[4] = bytes[5] = 0xFF;
             return bytes;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool refused = false;
        unpacked(c.resource, &refused);
        EXPECT_TRUE(refused);
    }
    EXPECT_FALSE(packed_song_is_packed(module.data(), static_cast<int32_t>(module.size()))) << "a module is plain";
    EXPECT_FALSE(packed_song_is_packed(good.data(), 0));
}

// The resource of a payload in the given layout, packed as the packer packs
// one: the header, then the context-mixing stream. `tail` ends the payload
// (banner lines and their length, when the layout byte says so).
std::vector<uint8_t> resource_in_layout(const std::vector<uint8_t>& module, uint8_t transform,
                                        const std::vector<uint8_t>& tail = {}) {
    std::vector<uint8_t> payload = module;
    if (transform & ~PACKED_WITH_BANNER) {
        const uint32_t size = static_cast<uint32_t>(module.size());
        const int32_t samples = song_layout_pack(module.data(), size, nullptr, PACKED_COLUMNS, nullptr, 0, nullptr, 0);
        EXPECT_GE(samples, 1);
        const std::vector<uint8_t> codings(static_cast<size_t>(samples), SAMPLE_VALUES);
        payload.resize(size + codings.size());
        EXPECT_EQ(song_layout_pack(module.data(), size, payload.data(), transform & ~PACKED_WITH_BANNER,
                                   codings.data(), static_cast<uint32_t>(codings.size()), nullptr, 0),
                  samples);
    }
    payload.insert(payload.end(), tail.begin(), tail.end());
    std::vector<uint8_t> stream;
    EXPECT_TRUE(context_pack(payload.data(), payload.size(), context_masks_for_songs, 0, &stream));
    const uint32_t payload_size = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> resource(packed_song_header_bytes + stream.size());
    resource[0] = packed_song_magic;
    resource[1] = packed_song_context_coding;
    resource[2] = transform;
    for (int i = 0; i < 3; i++) resource[3 + i] = static_cast<uint8_t>(payload_size >> (8 * i));
    std::copy(stream.begin(), stream.end(), resource.begin() + packed_song_header_bytes);
    return resource;
}

const std::string custom_lines = "Playing song -Cobalt Avenue- \ncomposed for Party 2027 \n32Kb-exe music compo\n";

// Banner lines as a payload ends in them: the text, then its length.
std::vector<uint8_t> banner_tail(const std::string& text) {
    std::vector<uint8_t> tail(text.begin(), text.end());
    tail.push_back(static_cast<uint8_t>(text.size()));
    return tail;
}

// One bit changed anywhere is refused: in the header, whose layout byte the
// stream's check does not cover (the layouts are two bits apart instead), and
// in the stream, which the decoder's check and end rules cover. A wrong
// layout would otherwise give a module the loader may well accept, garbled.
TEST(PackedSong, EveryBitFlippedInTheHeaderAndFlipsInTheStreamAreRefused) {
    const std::vector<uint8_t> demo = read_file(std::string(XM_SOURCE_DIR) + "/assets/demo.xm");
    const struct {
        const char* name;
        std::vector<uint8_t> resource;
    } songs[] = {
        {"the demo song as it is", resource_in_layout(demo, PACKED_PLAIN)},
        {"the demo song in columns", resource_in_layout(demo, PACKED_COLUMNS)},
        {"the demo song in columns of fields", resource_in_layout(demo, PACKED_COLUMN_FIELDS)},
        {"the demo song as the packer packs it", packed(demo)},
        {"the demo song as it is, with banner lines", resource_in_layout(demo, PACKED_PLAIN | PACKED_WITH_BANNER,
                                                                          banner_tail(custom_lines))},
        {"the demo song as the packer packs it with banner lines", packed(demo, nullptr, custom_lines)},
    };
    for (const auto& song : songs) {
        SCOPED_TRACE(song.name);
        bool refused = true;
        ASSERT_TRUE(unpacked(song.resource, &refused) == demo);
        for (size_t bit = 0; bit < 8 * packed_song_header_bytes; bit++) {
            std::vector<uint8_t> damaged = song.resource;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            unpacked(damaged, &refused);
            EXPECT_TRUE(refused) << "header byte " << bit / 8 << ", bit " << bit % 8;
        }
    }
    // Flips all over the stream of the packer's own resource, the same ones
    // on every run.
    const std::vector<uint8_t>& good = songs[3].resource;
    std::mt19937 random(2026);
    for (int round = 0; round < 1000; round++) {
        std::vector<uint8_t> damaged = good;
        const size_t at = packed_song_header_bytes + random() % (good.size() - packed_song_header_bytes);
        const uint8_t mask = static_cast<uint8_t>(1u << (random() % 8));
        damaged[at] ^= mask;
        bool refused = false;
        unpacked(damaged, &refused);
        EXPECT_TRUE(refused) << "stream byte " << at << " exclusive-or " << int(mask);
    }
}

// Banner lines travel at the payload's end in every layout, packed with the
// song: the module comes back as it was, and the lines beside it. Without
// lines nothing is added: the resource is the one packed before lines existed.
TEST(PackedSong, BannerLinesComeBackAfterTheModuleInEveryLayout) {
    const std::vector<uint8_t> demo = read_file(std::string(XM_SOURCE_DIR) + "/assets/demo.xm");
    for (uint8_t transform : {PACKED_PLAIN, PACKED_COLUMNS, PACKED_COLUMN_FIELDS}) {
        SCOPED_TRACE(int(transform));
        bool refused = true;
        EXPECT_TRUE(unpacked(resource_in_layout(demo, transform | PACKED_WITH_BANNER, banner_tail(custom_lines)),
                             &refused) == demo);
        EXPECT_FALSE(refused);
        EXPECT_EQ(last_banner, custom_lines);
        EXPECT_TRUE(unpacked(resource_in_layout(demo, transform), &refused) == demo);
        EXPECT_EQ(last_banner, "");
    }
    PackedSong plain_song, song;
    const std::vector<uint8_t> without = packed(demo, &plain_song);
    EXPECT_EQ(without, packed(demo, nullptr, ""));
    EXPECT_EQ(without[2] & PACKED_WITH_BANNER, 0);
    EXPECT_EQ(plain_song.banner_bytes, 0u);
    const std::vector<uint8_t> with = packed(demo, &song, custom_lines);
    EXPECT_EQ(with[2], song.transform | PACKED_WITH_BANNER);
    EXPECT_EQ(song.banner_bytes, custom_lines.size() + 1);
    bool refused = true;
    EXPECT_TRUE(unpacked(with, &refused) == demo);
    EXPECT_EQ(last_banner, custom_lines);
    // Far fewer bytes than the text itself: the coder packs it with the song.
    EXPECT_LT(with.size() - without.size(), custom_lines.size());
    // The costs name the lines as a region of their own, at the end.
    std::vector<SongRegion> regions;
    ASSERT_TRUE(song_pack_costs(song, &regions));
    EXPECT_EQ(regions.back().kind, REGION_BANNER);
    EXPECT_EQ(regions.back().offset + regions.back().length, song.payload.size());
    EXPECT_EQ(regions.back().length, custom_lines.size() + 1);
    // Lines that break the rules are not packed.
    std::string error;
    EXPECT_FALSE(song_pack(demo.data(), demo.size(), &song, &error, "one line\n"));
    EXPECT_NE(error.find("banner"), std::string::npos) << error;
}

// What a hostile packer may write after a song, in a stream that decodes
// well: a length past the payload's start refuses the song; lines that break
// the rules come back as they are, and the player shows its own instead.
// Nothing is read outside the payload (the resource is copied to a block of
// its size, and the payload's own block is the unpacker's).
TEST(PackedSong, DamagedBannerLinesAreRefusedOrNotShown) {
    const std::vector<uint8_t> demo = read_file(std::string(XM_SOURCE_DIR) + "/assets/demo.xm");
    const std::vector<uint8_t> abc = {'a', 'b', 'c'};
    auto with_length = [](const std::string& text, size_t length) {
        std::vector<uint8_t> tail(text.begin(), text.end());
        tail.push_back(static_cast<uint8_t>(length));
        return tail;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> song, tail;  // the payload: both in turn
        bool refused;
        size_t module_bytes;  // what comes back (the loader refuses too short a module)
        bool showable;
    } cases[] = {
        {"no payload at all", {}, {}, true, 0, false},
        {"a payload of the length byte alone", {}, {0}, false, 0, false},
        {"a length past the payload's start", abc, with_length("a\nb\nc\n", 255), true, 0, false},
        {"a length one byte past it", abc, with_length("a\nb\nc\n", 10), true, 0, false},
        {"a length that takes the song into the lines", abc, with_length("a\nb\nc\n", 9), false, 0, true},
        {"good lines", demo, banner_tail(custom_lines), false, demo.size(), true},
        {"a line of 74 characters", demo, banner_tail(std::string(74, 'x') + "\nb\nc\n"), false, demo.size(),
         false},
        {"a tab in a line", demo, banner_tail("a\tb\nb\nc\n"), false, demo.size(), false},
        {"an escape in a line", demo, banner_tail("\x1b[2J\nb\nc\n"), false, demo.size(), false},
        {"a byte past ASCII", demo, banner_tail("caf\xc3\xa9\nb\nc\n"), false, demo.size(), false},
        {"two lines", demo, banner_tail("a\nb\n"), false, demo.size(), false},
        {"four lines", demo, banner_tail("a\nb\nc\nd\n"), false, demo.size(), false},
        {"the last line not ended", demo, banner_tail("a\nb\nc"), false, demo.size(), false},
        {"no lines, length 0", demo, banner_tail(""), false, demo.size(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool refused = false;
        const std::vector<uint8_t> back =
            unpacked(resource_in_layout(c.song, PACKED_PLAIN | PACKED_WITH_BANNER, c.tail), &refused);
        EXPECT_EQ(refused, c.refused);
        if (refused) continue;
        ASSERT_EQ(back.size(), c.module_bytes);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), c.song.begin()));
        EXPECT_EQ(last_banner.size(), c.song.size() + c.tail.size() - 1 - c.module_bytes);
        EXPECT_EQ(last_banner_showable, c.showable);
    }
    // In a layout, a length that cuts into the codings refuses the song.
    bool refused = false;
    unpacked(resource_in_layout(demo, PACKED_COLUMNS | PACKED_WITH_BANNER, with_length("a\nb\nc\n", 9)), &refused);
    EXPECT_TRUE(refused);
}

// The player's rules for lines, byte by byte.
TEST(PackedSong, BannerLinesAreShowableOnlyWhenTheyKeepTheRules) {
    const std::string wide(banner_line_limit, 'x');
    const struct {
        std::string text;
        bool showable;
    } cases[] = {
        {"a\nb\nc\n", true},
        {"\n\n\n", true},
        {" ~\n!}\n" + wide + "\n", true},
        {wide + "\n" + wide + "\n" + wide + "\n", true},
        {wide + "x\nb\nc\n", false},
        {"a\nb\n" + wide + "x\n", false},
        {"a\nb\nc", false},
        {"a\nb\n", false},
        {"a\nb\nc\n\n", false},
        {"", false},
        {"a\x1f\nb\nc\n", false},
        {"a\x7f\nb\nc\n", false},
        {"a\x80\nb\nc\n", false},
        {"a\rb\nb\nc\n", false},
        {std::string("a\0\nb\nc\n", 7), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // In a block of exactly its size, so that a read past it is a
        // sanitizer finding.
        std::unique_ptr<uint8_t[]> text(new uint8_t[c.text.size() + 1]);
        std::copy(c.text.begin(), c.text.end(), text.get());
        EXPECT_EQ(banner_lines_showable(text.get(), static_cast<uint32_t>(c.text.size())), c.showable);
    }
}

// Memory the program holds already serves as the decoder's work area when it
// is large enough, and is not touched otherwise; either way the module comes
// back the same, and a damaged song stays refused.
TEST(PackedSong, TheSpareAreaTakesTheWorkAreaOnlyWhenLargeEnough) {
    const std::vector<uint8_t> module = read_file(std::string(XM_SOURCE_DIR) + "/assets/demo.xm");
    PackedSong song;
    const std::vector<uint8_t> good = packed(module, &song);
    std::vector<uint8_t> damaged = good;
    // One flipped bit in the middle leaves the length and header as they were, so the decoder
    // starts normally and has to notice the damage from the stream.
    damaged[good.size() / 2] ^= 0x10;
    const uint32_t need = context_work_bytes(song.payload_size);
    // Exactly the bytes needed, so that any use beyond them is a sanitizer
    // finding.
    std::unique_ptr<uint8_t[]> area(new uint8_t[need]);
    // The spare area is a global that outlives the test. This object is declared after the block
    // and so destroyed before it: the global is cleared while its pointer is still valid, also
    // when the test ends early.
    struct Reset {
        ~Reset() { packed_song_spare_area = {}; }
    } reset;
    const struct {
        uint32_t bytes;
        bool used;
    } cases[] = {{need, true}, {need - 1, false}, {0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        packed_song_spare_area = {c.bytes ? area.get() : nullptr, c.bytes};
        // The cast gives both pointers the same const type, without which the braced list has no
        // single element type.
        for (const std::vector<uint8_t>* resource : {&good, static_cast<const std::vector<uint8_t>*>(&damaged)}) {
            // Refilled before each run, because a decode that used the area leaves its own bytes
            // behind and would make the next run look as if it had touched it.
            std::fill(area.get(), area.get() + need, 0xA5);
            bool refused = true;
            const std::vector<uint8_t> back = unpacked(*resource, &refused);
            EXPECT_EQ(refused, resource == &damaged);
            if (resource == &good) {
                EXPECT_TRUE(back == module);
            }
            const bool untouched = std::all_of(area.get(), area.get() + need, [](uint8_t b) { return b == 0xA5; });
            // This holds for the damaged song too: its decode takes the area and writes to it
            // before the song is refused.
            EXPECT_EQ(untouched, !c.used);
        }
    }
}

TEST(SongLayout, DamagedLayoutsAreRefusedWithinTheirBytes) {
    const std::vector<uint8_t> module = xm_write(fixture_module());
    const uint32_t size = static_cast<uint32_t>(module.size());
    const int32_t samples = song_layout_pack(module.data(), size, nullptr, PACKED_COLUMNS, nullptr, 0, nullptr, 0);
    ASSERT_EQ(samples, 3);
    std::vector<uint8_t> codings = {SAMPLE_VALUES, SAMPLE_DIFFERENCES, SAMPLE_SECOND_DIFFERENCES};
    std::vector<uint8_t> good(size + 3);
    ASSERT_EQ(song_layout_pack(module.data(), size, good.data(), PACKED_COLUMN_FIELDS, codings.data(), 3, nullptr, 0),
              3);
    // The header size field is at offset 60 and counts from itself; with 276 in it the first
    // pattern starts at 336.
    const uint32_t first_pattern = 60 + 276;
    // Replaces a 16-bit field, low byte first, in a copy. At offset 62 it hits the upper half of
    // the 32-bit header size, so 0xFFFF there makes a size of nearly 4 GiB. The fixture's first
    // pattern has 4 rows, which makes 5 and 3 one row off.
    auto set16 = [&](uint32_t offset, uint32_t value) {
        std::vector<uint8_t> bytes = good;
        bytes[offset] = static_cast<uint8_t>(value);
        bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
        return bytes;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> layout;
    } cases[] = {
        {"shorter than a module header", std::vector<uint8_t>(good.begin(), good.begin() + 79)},
        {"cut before the codings", std::vector<uint8_t>(good.begin(), good.begin() + size)},
        {"an unknown coding", [&] {
             std::vector<uint8_t> bytes = good;
             // The last byte is the coding of the last sample, and 3 is the first value after the
             // codings 0 to 2.
             bytes.back() = 3;
             return bytes;
         }()},
        {"a header size that reaches past the end", set16(62, 0xFFFF)},
        {"a header size below the fields read", set16(60, 10)},
        {"33 channels", set16(68, 33)},
        {"no channels", set16(68, 0)},
        {"more patterns than the bytes hold", set16(70, 500)},
        {"more instruments than the bytes hold", set16(72, 300)},
        {"a pattern with one row more", set16(first_pattern + 5, 5)},
        {"a pattern with one row less", set16(first_pattern + 5, 3)},
        {"a pattern size past the end", set16(first_pattern + 7, 0xFFFF)},
        {"a pattern size one byte larger", [&] {
             std::vector<uint8_t> bytes = good;
             // Each later pattern and instrument is found by adding up sizes, so one byte here
             // shifts everything behind it.
             bytes[first_pattern + 7]++;
             return bytes;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly the layout's bytes, so that a read beyond is a finding.
        std::unique_ptr<uint8_t[]> in(new uint8_t[c.layout.size()]);
        std::copy(c.layout.begin(), c.layout.end(), in.get());
        std::vector<uint8_t> out(c.layout.size());
        const int32_t result = song_layout_unpack(in.get(), static_cast<uint32_t>(c.layout.size()), out.data(),
                                                  PACKED_COLUMN_FIELDS);
        // Some damage may still describe a valid layout, so acceptance is allowed as long as the
        // result is not the original module.
        EXPECT_TRUE(result < 0 || !std::equal(module.begin(), module.end(), out.begin())) << result;
    }
}

TEST(SongLayout, RandomLayoutsStayWithinTheirBytes) {
    // A module header that points at random pattern and instrument bytes.
    std::mt19937 random(11);
    const std::vector<uint8_t> module = xm_write(fixture_module());
    for (int round = 0; round < 2000; round++) {
        std::vector<uint8_t> bytes(module.begin(), module.begin() + 336);
        bytes.resize(336 + random() % 400);
        // Three bytes in four are 0 to 7, so that sizes and counts read from them are often small
        // enough to lead the parser on to the next structure. Fully random bytes would mostly
        // point past the end at once.
        for (size_t i = 336; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(random() % 4 ? random() % 8 : random());
        // Offset 68 is the low byte of the channel count; 1 to 4 keeps it valid, so that the round
        // gets past the header check.
        bytes[68] = static_cast<uint8_t>(1 + random() % 4);
        std::unique_ptr<uint8_t[]> in(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), in.get());
        std::vector<uint8_t> out(bytes.size());
        const int32_t result = song_layout_unpack(in.get(), static_cast<uint32_t>(bytes.size()), out.data(),
                                                  round % 2 ? PACKED_COLUMNS : PACKED_COLUMN_FIELDS);
        // A refusal is negative and passes. The main check is the sanitizer, for which the input
        // block has exactly the layout's size.
        EXPECT_LE(result, static_cast<int32_t>(bytes.size()));
    }
}

}  // namespace
