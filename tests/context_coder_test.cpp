// The context-mixing coder: what the packer writes decodes exactly, whatever
// the data and the models; truncated, padded, damaged and random streams are
// refused, and decoded without a write outside the output or a read outside
// the input.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "source/context_model.h"
#include "source/source.h"
#include "test_support.h"
#include "tools/context_pack.h"

namespace {

bool unpack(const std::vector<uint8_t>& packed, uint32_t out_size, std::vector<uint8_t>* out) {
    std::vector<uint64_t> work(context_work_bytes(out_size) / 8 + 1);
    // Any contents: the decoder sets up its work area itself.
    std::fill(work.begin(), work.end(), 0xDEADBEEF);
    return decode_guarded(packed, out_size, out, [&](uint8_t* output, const uint8_t* input, uint32_t input_size) {
        return unpack_context(output, out_size, input, input_size, work.data());
    });
}

// Bytes with the structure of code and tables: repeated short phrases, runs
// of zeros, counters, and a long repeat far back (for the match model).
std::vector<uint8_t> structured_bytes(size_t size) {
    std::mt19937 random(3);
    std::vector<uint8_t> bytes;
    const uint8_t phrases[][6] = {{0x55, 0x89, 0xE5, 0x83, 0xEC, 0x10}, {0x8B, 0x45, 0x08, 0x01, 0xC0, 0xC3},
                                  {0xE8, 0x10, 0x00, 0x00, 0x00, 0x90}};
    while (bytes.size() < size) {
        switch (random() % 4) {
            case 0: {
                const uint8_t* phrase = phrases[random() % 3];
                bytes.insert(bytes.end(), phrase, phrase + 6);
                break;
            }
            case 1: bytes.insert(bytes.end(), random() % 40, 0); break;
            case 2:
                for (int i = 0; i < 16; i++) bytes.push_back(static_cast<uint8_t>(bytes.size() / 2));
                break;
            default:
                if (bytes.size() > 600) {
                    const std::vector<uint8_t> earlier(bytes.begin() + 100, bytes.begin() + 400);
                    bytes.insert(bytes.end(), earlier.begin(), earlier.end());
                }
        }
    }
    bytes.resize(size);
    return bytes;
}

TEST(ContextCoder, WhatThePackerWritesUnpacksExactly) {
    const std::vector<uint8_t> one_mask = {0x01};
    const std::vector<uint8_t> most_masks(context_max_models, 0xFF);  // every model the same: still exact
    const struct {
        const char* name;
        std::vector<uint8_t> data;
        const std::vector<uint8_t>* masks;
    } cases[] = {
        {"empty", {}, &context_masks_for_code},
        {"one byte", {0x42}, &context_masks_for_code},
        {"one byte, all ones", {0xFF}, &one_mask},
        {"zeros", std::vector<uint8_t>(20000, 0), &context_masks_for_code},
        {"ones", std::vector<uint8_t>(3000, 0xFF), &context_masks_for_songs},
        {"noise", random_bytes(5000, 1), &context_masks_for_code},
        {"structured", structured_bytes(30000), &context_masks_for_code},
        {"structured, one model", structured_bytes(3000), &one_mask},
        {"structured, fifteen models", structured_bytes(3000), &most_masks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packed, out;
        ASSERT_TRUE(context_pack(c.data.data(), c.data.size(), *c.masks, &packed));
        EXPECT_EQ(packed[0], c.masks->size());
        EXPECT_TRUE(unpack(packed, static_cast<uint32_t>(c.data.size()), &out));
        EXPECT_TRUE(out == c.data);
    }
    // What a model is for: repeats cost next to nothing, noise about itself.
    std::vector<uint8_t> packed;
    ASSERT_TRUE(context_pack(nullptr, 0, context_masks_for_code, &packed));
    const size_t empty = packed.size();
    ASSERT_TRUE(context_pack(cases[3].data.data(), cases[3].data.size(), context_masks_for_code, &packed));
    EXPECT_LT(packed.size(), empty + 40) << "20000 zeros";
    ASSERT_TRUE(context_pack(cases[5].data.data(), cases[5].data.size(), context_masks_for_code, &packed));
    EXPECT_LT(packed.size(), 5000 * 105 / 100) << "noise";
}

// The most a stream can hold: data the models predict best (one model,
// long runs) stays below context_max_ratio bytes per stream byte, so that a
// caller refusing larger declared sizes never refuses a real stream.
TEST(ContextCoder, NoStreamHoldsMoreThanTheLargestRatio) {
    const std::vector<uint8_t> one_mask = {0x01};
    for (const auto* masks : {&one_mask, &context_masks_for_songs}) {
        for (uint32_t size : {1000u, 100000u}) {
            for (uint8_t value : {uint8_t{0}, uint8_t{0x55}}) {
                const std::vector<uint8_t> data(size, value);
                std::vector<uint8_t> packed;
                ASSERT_TRUE(context_pack(data.data(), size, *masks, &packed));
                EXPECT_LE(size / packed.size(), context_max_ratio)
                    << size << " bytes of " << int{value} << ", " << masks->size() << " models";
            }
        }
    }
}

TEST(ContextCoder, RefusesInvalidModels) {
    const std::vector<uint8_t> data = structured_bytes(4000);
    std::vector<uint8_t> packed, out;
    EXPECT_FALSE(context_pack(data.data(), data.size(), {}, &packed)) << "no model";
    EXPECT_FALSE(context_pack(data.data(), data.size(), std::vector<uint8_t>(context_max_models + 1, 1), &packed))
        << "too many models";
    ASSERT_TRUE(context_pack(data.data(), data.size(), context_masks_for_code, &packed));
    for (uint8_t count : {uint8_t{0}, static_cast<uint8_t>(context_max_models + 1), uint8_t{255}}) {
        std::vector<uint8_t> damaged = packed;
        damaged[0] = count;
        EXPECT_FALSE(unpack(damaged, static_cast<uint32_t>(data.size()), &out)) << "model count " << int{count};
    }
}

// Every damage of a stream is refused: the wrong size declared, a cut
// anywhere, a byte added, any single bit flipped. The data include the kind
// that once slipped through: zeros, where a byte more costs the coder
// nothing, so only the check of the data tells a stream read for one byte
// more than it holds.
TEST(ContextCoder, RefusesEveryDamagedStream) {
    const struct {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {
        {"zeros", std::vector<uint8_t>(3000, 0)},
        {"structured", structured_bytes(4000)},
        {"small", structured_bytes(300)},
        {"noise", random_bytes(200, 5)},
        {"one byte", {0x00}},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packed, out;
        ASSERT_TRUE(context_pack(c.data.data(), c.data.size(), context_masks_for_code, &packed));
        const uint32_t size = static_cast<uint32_t>(c.data.size());
        ASSERT_TRUE(unpack(packed, size, &out));
        for (uint32_t wrong_size : {size + 1, size - 1, size + 2, size * 2 + 5, size / 10}) {
            if (wrong_size != size && wrong_size <= 2 * size + 5) {
                EXPECT_FALSE(unpack(packed, wrong_size, &out)) << "declared size " << wrong_size;
            }
        }
        // Every cut and every bit of a small stream; a sample of a large one.
        const bool small = packed.size() <= 250;
        for (size_t cut = 0; cut < packed.size(); cut += small ? 1 : 13)
            EXPECT_FALSE(unpack(std::vector<uint8_t>(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(cut)),
                                size, &out))
                << "cut to " << cut << " of " << packed.size() << " bytes";
        for (uint8_t added : {uint8_t{0}, uint8_t{1}, uint8_t{255}}) {
            std::vector<uint8_t> longer = packed;
            longer.push_back(added);
            EXPECT_FALSE(unpack(longer, size, &out)) << "a byte " << int{added} << " after the end";
        }
        for (size_t bit = 0; bit < packed.size() * 8; bit += small ? 1 : 37) {
            std::vector<uint8_t> damaged = packed;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(unpack(damaged, size, &out)) << "bit " << bit % 8 << " of byte " << bit / 8 << " of "
                                                      << packed.size() << " flipped";
        }
    }
}

// Random streams: decoded safely (the guard and the sanitizers watch), and
// refused.
TEST(ContextCoder, RandomStreamsStayInBoundsAndAreRefused) {
    std::mt19937 random(11);
    int accepted = 0;
    for (int round = 0; round < 300; round++) {
        std::vector<uint8_t> stream = random_bytes(1 + random() % 300, static_cast<uint32_t>(round));
        stream[0] = static_cast<uint8_t>(1 + random() % 16);
        std::vector<uint8_t> out;
        accepted += unpack(stream, random() % 2000, &out);
    }
    EXPECT_EQ(accepted, 0);
}

}  // namespace
