// The raw LZMA decoder: what a well-kept encoder writes decodes exactly, under
// every properties byte; damaged, truncated, padded and random streams are
// refused without a write outside the output or a read outside the input.
#include <gtest/gtest.h>
#include <lzma.h>

#include <random>
#include <vector>

#include "packing/packing.h"
#include "test_support.h"

namespace {

uint32_t properties_byte(uint32_t lc, uint32_t lp, uint32_t pb) { return (pb * 5 + lp) * 9 + lc; }

// A raw stream as liblzma writes it: no header, no end marker.
std::vector<uint8_t> encode(const std::vector<uint8_t>& data, uint32_t lc, uint32_t lp, uint32_t pb) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.lc = lc;
    options.lp = lp;
    options.pb = pb;
    options.ext_flags = 0;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::vector<uint8_t> packed(data.size() + data.size() / 2 + 64);
    size_t size = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), packed.data(), &size, packed.size()),
              LZMA_OK);
    packed.resize(size);
    return packed;
}

bool unpack(const std::vector<uint8_t>& packed, uint32_t out_size, uint32_t properties,
            std::vector<uint8_t>* out) {
    static std::vector<uint8_t> work(unpack_lzma_work_bytes);
    return decode_guarded(packed, out_size, out, [&](uint8_t* output, const uint8_t* input, uint32_t input_size) {
        return unpack_lzma(output, out_size, input, input_size, properties, work.data());
    });
}

// Inputs that reach every part of the coding: repeats near and far (slots with
// direct bits), repeated distances, long runs, literals that follow matches,
// and bytes that do not compress at all.
std::vector<std::pair<const char*, std::vector<uint8_t>>> sample_inputs() {
    std::vector<std::pair<const char*, std::vector<uint8_t>>> inputs;
    inputs.push_back({"empty", {}});
    inputs.push_back({"one byte", {42}});
    inputs.push_back({"zeros", std::vector<uint8_t>(70000, 0)});
    inputs.push_back({"random", random_bytes(5000, 1)});
    std::vector<uint8_t> far = random_bytes(70000, 2);
    far.insert(far.end(), far.begin(), far.begin() + 30000);  // a repeat 70000 bytes back
    inputs.push_back({"far repeats", far});
    std::vector<uint8_t> text;
    std::mt19937 random(3);
    const char* words[] = {"note ", "instrument ", "volume ", "effect ", "param ", "row\n", "\x01\x02", "\xff"};
    while (text.size() < 40000) {
        const char* word = words[random() % 8];
        text.insert(text.end(), word, word + strlen(word));
        if (random() % 7 == 0) text.push_back(static_cast<uint8_t>(random()));
    }
    inputs.push_back({"words", text});
    inputs.push_back({"demo song", read_file(std::string(XM_SOURCE_DIR) + "/assets/demo.xm")});
    return inputs;
}

TEST(UnpackLzma, DecodesWhatLiblzmaWritesUnderEveryProperties) {
    const auto inputs = sample_inputs();
    ASSERT_GT(inputs.back().second.size(), 1000u) << "assets/demo.xm missing";
    for (uint32_t lc = 0; lc <= 4; lc++) {
        for (uint32_t lp = 0; lc + lp <= 4; lp++) {
            for (uint32_t pb = 0; pb <= 4; pb++) {
                for (const auto& [name, data] : inputs) {
                    // Every properties byte on the two inputs that use the most
                    // of the coding; the usual ones on all.
                    if (std::string(name) != "words" && std::string(name) != "far repeats" && !(lp == 0 && pb <= 2))
                        continue;
                    SCOPED_TRACE(testing::Message() << name << " lc " << lc << " lp " << lp << " pb " << pb);
                    const std::vector<uint8_t> packed = encode(data, lc, lp, pb);
                    std::vector<uint8_t> out;
                    ASSERT_TRUE(unpack(packed, static_cast<uint32_t>(data.size()), properties_byte(lc, lp, pb), &out));
                    ASSERT_TRUE(out == data);
                }
            }
        }
    }
}

TEST(UnpackLzma, RefusesWrongSizesAndProperties) {
    const std::vector<uint8_t> data = sample_inputs()[5].second;  // words
    const uint32_t size = static_cast<uint32_t>(data.size());
    const std::vector<uint8_t> packed = encode(data, 3, 0, 2);
    const uint32_t properties = properties_byte(3, 0, 2);
    std::vector<uint8_t> longer = packed;
    longer.push_back(0);
    std::vector<uint8_t> out;
    struct Case {
        const char* name;
        const std::vector<uint8_t>* packed;
        uint32_t out_size;
        uint32_t properties;
    } cases[] = {
        {"one byte short of the size", &packed, size - 1, properties},
        {"a tenth of the size", &packed, size / 10, properties},
        {"one byte more than the stream holds", &packed, size + 1, properties},
        {"a stream with a byte after its end", &longer, size, properties},
        {"other properties", &packed, size, properties_byte(0, 0, 0)},
        {"properties byte 225", &packed, size, 225},
        {"lc + lp of 5", &packed, size, properties_byte(4, 1, 0)},
        {"lc of 8", &packed, size, properties_byte(8, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(unpack(*c.packed, c.out_size, c.properties, &out));
    }
    // Streams too short to hold the coder's first five bytes, or to give ten.
    for (const std::vector<uint8_t>& stub : {std::vector<uint8_t>{}, std::vector<uint8_t>{0, 0, 0, 0},
                                             std::vector<uint8_t>{1, 0, 0, 0, 0}}) {
        EXPECT_FALSE(unpack(stub, 10, properties, &out));
    }
    EXPECT_TRUE(unpack({0, 0, 0, 0, 0}, 0, properties, &out)) << "the empty stream";
}

TEST(UnpackLzma, RefusesEveryTruncationAndNearlyEveryBitFlip) {
    const std::vector<uint8_t> data = read_file(std::string(XM_SOURCE_DIR) + "/assets/demo.xm");
    ASSERT_FALSE(data.empty());
    const uint32_t size = static_cast<uint32_t>(data.size());
    const std::vector<uint8_t> packed = encode(data, 1, 0, 0);
    const uint32_t properties = properties_byte(1, 0, 0);
    std::vector<uint8_t> out;
    for (size_t cut = 0; cut < packed.size(); cut++) {
        const std::vector<uint8_t> truncated(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(cut));
        ASSERT_FALSE(unpack(truncated, size, properties, &out)) << "cut to " << cut << " bytes";
    }
    // A flipped bit desynchronises the coder; it then almost never ends with
    // the exact length and a zero code. Every flip must at least stay in
    // bounds (the guard and the sanitizers check that).
    size_t accepted = 0;
    size_t flips = 0;
    for (size_t i = 0; i < packed.size(); i += 3) {
        for (int bit = 0; bit < 8; bit++) {
            std::vector<uint8_t> damaged = packed;
            damaged[i] ^= static_cast<uint8_t>(1 << bit);
            flips++;
            if (unpack(damaged, size, properties, &out)) accepted++;
        }
    }
    EXPECT_LE(accepted, flips / 200) << accepted << " of " << flips << " bit flips accepted";
}

TEST(UnpackLzma, RandomStreamsEndWithinTheirBounds) {
    // Garbage into a large output: every pass writes a byte or fails, so this
    // ends; the output is never written past its size.
    std::vector<uint8_t> out;
    size_t accepted = 0;
    for (uint32_t seed = 0; seed < 300; seed++) {
        std::vector<uint8_t> garbage = random_bytes(1 + seed * 7 % 600, seed + 100);
        garbage[0] = 0;  // past the first check, into the coder
        const uint32_t out_size = seed % 3 == 0 ? 1 << 20 : seed % 500;
        if (unpack(garbage, out_size, seed % 225, &out)) accepted++;
    }
    EXPECT_EQ(accepted, 0u);
}

}  // namespace
