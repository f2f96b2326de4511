// The context-mixing coder: what the packer writes decodes exactly, whatever
// the data and the models; truncated, padded, damaged and random streams are
// refused, and decoded without a write outside the output or a read outside
// the input.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "packing/context_model.h"
#include "test_support.h"
#include "packing/context_encoder.h"
#include "packing/packing.h"

namespace {

constexpr uint32_t all_code = UINT32_MAX;  // code to the end of the data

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

// 32-bit x86 code as a compiler writes it: a random run of common
// instructions with every form of operand (ModRM with and without SIB, 8- and
// 32-bit displacements and immediates, 0F escapes, prefixes, TEST with its
// immediate), the registers and small offsets a function uses most.
std::vector<uint8_t> x86_like_code(size_t size) {
    std::mt19937 random(7);
    std::vector<uint8_t> code;
    auto small = [&] { return static_cast<uint8_t>(4 * (random() % 8)); };
    auto value32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) code.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    while (code.size() < size) {
        const uint8_t reg = static_cast<uint8_t>(random() % 8 << 3);
        switch (random() % 12) {
            case 0: code.insert(code.end(), {0x8B, static_cast<uint8_t>(0x45 | reg), small()}); break;  // mov
            case 1: code.insert(code.end(), {0x89, static_cast<uint8_t>(0x44 | reg), 0x24, small()}); break;  // SIB
            case 2: code.push_back(0xE8); value32(static_cast<uint32_t>(random() % 16) * 0x40); break;  // call
            case 3: code.insert(code.end(), {0x83, static_cast<uint8_t>(0xC0 | reg | random() % 8), small()}); break;
            case 4: code.insert(code.end(), {0xC7, 0x05}); value32(0x408000 + small()); value32(random() % 3); break;
            case 5: code.insert(code.end(), {0x0F, static_cast<uint8_t>(0x84 + random() % 2)}); value32(small()); break;
            case 6: code.insert(code.end(), {0x66, 0x0F, 0x6F, static_cast<uint8_t>(0x40 | reg), small()}); break;
            case 7: code.insert(code.end(), {0xF7, 0x45, small()}); value32(1u << (random() % 32)); break;  // test
            case 8: code.insert(code.end(), {0x8D, static_cast<uint8_t>(0x04 | reg), uint8_t(random())}); break;
            case 9: code.push_back(static_cast<uint8_t>(0x50 + random() % 8)); break;  // push r
            case 10: code.insert(code.end(), {0x6A, small()}); break;                  // push imm8
            default: code.insert(code.end(), {0x85, static_cast<uint8_t>(0xC0 | reg | random() % 8)}); break;
        }
    }
    code.resize(size);
    return code;
}

std::vector<uint8_t> concatenated(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ContextCoder, WhatThePackerWritesUnpacksExactly) {
    const std::vector<uint8_t> one_mask = {0x01};
    const std::vector<uint8_t> most_masks(context_max_models, 0xFF);  // every model the same: still exact
    const struct {
        const char* name;
        std::vector<uint8_t> data;
        const std::vector<uint8_t>* masks;
        uint32_t code_bytes;  // of code at the start (0: none)
    } cases[] = {
        {"empty", {}, &context_masks_for_code, all_code},
        {"one byte", {0x42}, &context_masks_for_code, all_code},
        {"one byte, all ones", {0xFF}, &one_mask, 0},
        {"zeros", std::vector<uint8_t>(20000, 0), &context_masks_for_code, all_code},
        {"ones", std::vector<uint8_t>(3000, 0xFF), &context_masks_for_songs, 0},
        {"noise", random_bytes(5000, 1), &context_masks_for_code, all_code},
        {"structured", structured_bytes(30000), &context_masks_for_code, 0},
        {"structured, code mode", structured_bytes(30000), &context_masks_for_code, all_code},
        {"code", x86_like_code(20000), &context_masks_for_code, all_code},
        {"code, one model", x86_like_code(3000), &one_mask, all_code},
        {"structured, one model", structured_bytes(3000), &one_mask, 0},
        {"structured, fifteen models", structured_bytes(3000), &most_masks, 0},
        {"noise, fifteen models in code mode", random_bytes(3000, 2), &most_masks, all_code},
        {"code, then data", concatenated(x86_like_code(6000), structured_bytes(6000)), &context_masks_for_code, 6000},
        {"code ending at the first byte", x86_like_code(3000), &context_masks_for_code, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packed, out;
        ASSERT_TRUE(context_pack(c.data.data(), c.data.size(), *c.masks, c.code_bytes, &packed));
        EXPECT_EQ(packed[0], c.masks->size() | (c.code_bytes ? context_code_mode : 0));
        EXPECT_TRUE(unpack(packed, static_cast<uint32_t>(c.data.size()), &out));
        EXPECT_TRUE(out == c.data);
    }
    // What a model is for: repeats cost next to nothing, noise about itself.
    std::vector<uint8_t> packed;
    ASSERT_TRUE(context_pack(nullptr, 0, context_masks_for_code, all_code, &packed));
    const size_t empty = packed.size();
    ASSERT_TRUE(context_pack(cases[3].data.data(), cases[3].data.size(), context_masks_for_code, all_code, &packed));
    EXPECT_LT(packed.size(), empty + 40) << "20000 zeros";
    ASSERT_TRUE(context_pack(cases[5].data.data(), cases[5].data.size(), context_masks_for_code, all_code, &packed));
    EXPECT_LT(packed.size(), 5000 * 105 / 100) << "noise";
}

// A waveform as a sample holds it (8-bit, each byte the difference from the
// one before, or the values themselves): a tone whose pitch and loudness
// drift, with some noise, so that it repeats only nearly.
std::vector<uint8_t> waveform_bytes(size_t size, bool differences, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    int32_t phase = 0, last = 0;
    for (size_t i = 0; i < size; i++) {
        phase += 2600 + static_cast<int32_t>(i % 5000);
        const int32_t t = phase >> 8 & 1023;  // a triangle, 1024 steps a period
        const int32_t tone = (t < 512 ? t - 256 : 768 - t) * (40 + static_cast<int32_t>(i * 60 / size)) / 256;
        const int32_t value = tone + static_cast<int32_t>(random() % 3) - 1;
        bytes[i] = static_cast<uint8_t>(differences ? value - last : value);
        last = value;
    }
    return bytes;
}

// The song mode decodes exactly whatever the data and the number of masks
// before its sound models, and its sound models pay where they should: a
// waveform's values pack a tenth smaller than with the same masks in the
// plain mode.
TEST(ContextCoder, SongModeUnpacksExactlyAndPacksSoundSmaller) {
    std::vector<uint8_t> song_masks = context_masks_for_song_mode;
    song_masks.insert(song_masks.end(), context_sound_masks.begin(), context_sound_masks.end());
    std::vector<uint8_t> fewest = {0x01};
    fewest.insert(fewest.end(), context_sound_masks.begin(), context_sound_masks.end());
    std::vector<uint8_t> most(context_max_models, 0x03);
    const struct {
        const char* name;
        std::vector<uint8_t> data;
        const std::vector<uint8_t>* masks;
    } cases[] = {
        {"empty", {}, &song_masks},
        {"one byte", {0x80}, &song_masks},
        {"zeros", std::vector<uint8_t>(5000, 0), &song_masks},
        {"noise", random_bytes(5000, 3), &song_masks},
        {"structured", structured_bytes(20000), &song_masks},
        {"waveform values", waveform_bytes(20000, false, 1), &song_masks},
        {"waveform differences", waveform_bytes(20000, true, 2), &song_masks},
        {"waveform, one mask", waveform_bytes(4000, false, 3), &fewest},
        {"waveform, fifteen models", waveform_bytes(4000, false, 4), &most},
        {"code, then a waveform", concatenated(x86_like_code(3000), waveform_bytes(3000, false, 5)), &song_masks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packed, out;
        ASSERT_TRUE(context_pack_song(c.data.data(), c.data.size(), *c.masks, &packed));
        EXPECT_EQ(packed[0], c.masks->size() | context_song_mode);
        EXPECT_TRUE(unpack(packed, static_cast<uint32_t>(c.data.size()), &out));
        EXPECT_TRUE(out == c.data);
        if (std::string(c.name) == "waveform values") {
            std::vector<uint8_t> plain;
            ASSERT_TRUE(context_pack(c.data.data(), c.data.size(), *c.masks, 0, &plain));
            EXPECT_LT(packed.size(), plain.size() * 90 / 100) << plain.size() << " bytes in the plain mode";
        }
    }
}

// The instructions as the code mode follows them: the part each byte is
// taken for, one letter a byte (o opcode, e the opcode after 0F, m ModRM,
// s SIB, d displacement, i immediate), for each form of operand it tells.
TEST(ContextCoder, CodeModeFollowsInstructions) {
    using namespace context_detail;
    const struct {
        const char* name;
        std::vector<uint8_t> code;
        const char* parts;
    } cases[] = {
        {"push, ret", {0x55, 0xC3}, "oo"},
        {"register to register", {0x89, 0xE5}, "om"},
        {"8-bit displacement", {0x8B, 0x45, 0x08}, "omd"},
        {"32-bit displacement", {0x8B, 0x85, 1, 2, 3, 4}, "omdddd"},
        {"absolute address", {0xA1, 1, 2, 3, 4}, "oiiii"},
        {"absolute through ModRM", {0x8B, 0x05, 1, 2, 3, 4}, "omdddd"},
        {"SIB", {0x89, 0x44, 0x24, 0x10}, "omsd"},
        {"SIB without a base", {0x8B, 0x04, 0x85, 1, 2, 3, 4}, "omsdddd"},
        {"SIB, no displacement", {0x8B, 0x04, 0x24}, "oms"},
        {"8-bit immediate", {0x83, 0xEC, 0x1C}, "omi"},
        {"displacement and immediate", {0xC7, 0x45, 0xF8, 1, 2, 3, 4}, "omdiiii"},
        {"call", {0xE8, 1, 2, 3, 4}, "oiiii"},
        {"conditional jump", {0x0F, 0x84, 1, 2, 3, 4}, "oeiiii"},
        {"short jump", {0x75, 0x10}, "oi"},
        {"escaped, ModRM", {0x0F, 0xB6, 0x45, 0x08}, "oemd"},
        {"prefixed", {0x66, 0x0F, 0x6F, 0x45, 0x10}, "ooemd"},
        {"test with an immediate", {0xF7, 0xC1, 1, 2, 3, 4}, "omiiii"},
        {"8-bit test", {0xF6, 0x45, 0x08, 0x01}, "omdi"},
        {"not (F7 without one)", {0xF7, 0xD0}, "om"},
    };
    const char letters[] = "oemsdi";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> work(context_state_bytes / 8);  // a zero state: an instruction starts
        State* s = reinterpret_cast<State*>(work.data());
        std::string parts;
        // Twice over: the second copy shows that the first one ended where it should.
        for (int copy = 0; copy < 2; copy++)
            for (uint8_t byte : c.code) {
                parts += letters[s->part];
                follow_instruction(s, byte);
            }
        EXPECT_EQ(parts, std::string(c.parts) + c.parts);
    }
}

// The code mode is worth its place only while it follows the instructions:
// one that loses track of where they start packs code no better than the
// plain mode does.
TEST(ContextCoder, CodeModePacksCodeSmaller) {
    const std::vector<uint8_t> code = x86_like_code(20000);
    std::vector<uint8_t> plain, as_code;
    ASSERT_TRUE(context_pack(code.data(), code.size(), context_masks_for_code, 0, &plain));
    ASSERT_TRUE(context_pack(code.data(), code.size(), context_masks_for_code, all_code, &as_code));
    EXPECT_LT(as_code.size(), plain.size() * 92 / 100) << plain.size() << " bytes in the plain mode";
}

// The most a stream can hold: data the models predict best (one model,
// long runs) stays below context_max_ratio bytes per stream byte, so that a
// caller refusing larger declared sizes never refuses a real stream.
// What the packer reports each byte cost adds up to the coded bytes: the
// stream less its models and check, within the few bytes the coder's last
// byte and rounding take, on data that packs well, poorly and not at all.
TEST(ContextCoder, ByteCostsAddUpToTheStream) {
    std::mt19937 random(5);
    std::vector<uint8_t> noise(4000);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {{"structured", structured_bytes(20000)}, {"noise", noise}, {"zeros", std::vector<uint8_t>(9000)},
                 {"one byte", {42}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> stream, plain_stream;
        std::vector<double> bits;
        ASSERT_TRUE(context_pack(c.data.data(), c.data.size(), context_masks_for_songs, 0, &stream, &bits));
        ASSERT_EQ(bits.size(), c.data.size());
        // Recording the costs changes nothing in the stream.
        ASSERT_TRUE(context_pack(c.data.data(), c.data.size(), context_masks_for_songs, 0, &plain_stream));
        EXPECT_TRUE(stream == plain_stream);
        double sum = 0;
        for (double b : bits) {
            EXPECT_GE(b, 0);
            sum += b;
        }
        const double coded = static_cast<double>(stream.size() - 1 - context_masks_for_songs.size() - context_check_bytes);
        EXPECT_NEAR(sum / 8, coded, 4);
    }
}

TEST(ContextCoder, NoStreamHoldsMoreThanTheLargestRatio) {
    const std::vector<uint8_t> one_mask = {0x01};
    for (const auto* masks : {&one_mask, &context_masks_for_songs}) {
        for (uint32_t size : {1000u, 100000u}) {
            for (uint8_t value : {uint8_t{0}, uint8_t{0x55}}) {
                const std::vector<uint8_t> data(size, value);
                std::vector<uint8_t> packed;
                ASSERT_TRUE(context_pack(data.data(), size, *masks, 0, &packed));
                EXPECT_LE(size / packed.size(), context_max_ratio)
                    << size << " bytes of " << int{value} << ", " << masks->size() << " models";
            }
        }
    }
}

TEST(ContextCoder, RefusesInvalidModels) {
    const std::vector<uint8_t> data = structured_bytes(4000);
    std::vector<uint8_t> packed, out;
    EXPECT_FALSE(context_pack(data.data(), data.size(), {}, all_code, &packed)) << "no model";
    EXPECT_FALSE(context_pack(data.data(), data.size(), std::vector<uint8_t>(context_max_models + 1, 1), all_code, &packed))
        << "too many models";
    // The song mode needs a mask before its sound models.
    EXPECT_FALSE(context_pack_song(data.data(), data.size(), context_sound_masks, &packed)) << "only sound models";
    ASSERT_TRUE(context_pack(data.data(), data.size(), context_masks_for_code, all_code, &packed));
    for (uint8_t count : {uint8_t{0}, static_cast<uint8_t>(context_max_models + 1), uint8_t{255}, context_code_mode,
                          static_cast<uint8_t>(context_code_mode | (context_max_models + 1)), context_song_mode,
                          static_cast<uint8_t>(context_song_mode | context_sound_models),
                          static_cast<uint8_t>(context_song_mode | (context_max_models + 1)),
                          static_cast<uint8_t>(context_song_mode | context_code_mode | 2)}) {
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
    // Zeros in every mode: a flipped mode bit must not pass there either.
    const struct {
        const char* name;
        std::vector<uint8_t> data;
        uint32_t code_bytes;  // of code at the start (0: none)
        bool song = false;    // in the song mode
    } cases[] = {
        {"zeros, song mode", std::vector<uint8_t>(3000, 0), 0, true},
        {"waveform, song mode", waveform_bytes(3000, false, 6), 0, true},
        {"small, song mode", waveform_bytes(300, true, 7), 0, true},
        {"zeros", std::vector<uint8_t>(3000, 0), 0},
        {"zeros, code mode", std::vector<uint8_t>(3000, 0), all_code},
        {"structured", structured_bytes(4000), 0},
        {"code", x86_like_code(4000), all_code},
        {"zeros, code to the middle", std::vector<uint8_t>(3000, 0), 1500},
        {"small", structured_bytes(300), all_code},
        {"noise", random_bytes(200, 5), 0},
        {"one byte", {0x00}, all_code},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> packed, out;
        std::vector<uint8_t> song_masks = context_masks_for_song_mode;
        song_masks.insert(song_masks.end(), context_sound_masks.begin(), context_sound_masks.end());
        ASSERT_TRUE(c.song ? context_pack_song(c.data.data(), c.data.size(), song_masks, &packed)
                           : context_pack(c.data.data(), c.data.size(), context_masks_for_code, c.code_bytes, &packed));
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
        stream[0] = static_cast<uint8_t>((1 + random() % 16) | (round % 2 ? context_code_mode : 0) |
                                         (round % 3 ? 0 : context_song_mode));
        std::vector<uint8_t> out;
        accepted += unpack(stream, random() % 2000, &out);
    }
    EXPECT_EQ(accepted, 0);
}

}  // namespace
