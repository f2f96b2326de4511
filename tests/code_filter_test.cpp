// The code transform that the packed player's image goes through before it is
// packed and that the start-up code undoes: it gives back any bytes, and
// makes calls of one function alike.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "packing/code_filter.h"
#include "tool_test_support.h"

namespace {

TEST(CodeFilter, RoundTripsAnyBytesAndMakesCallsToOneTargetAlike) {
    std::mt19937 random(7);
    // Sizes around the shortest field, and bytes dense with call, jump and
    // conditional-jump opcodes; fields that hold the values the transform
    // swaps (just below 0 and just below the size).
    for (uint32_t size : {0u, 1u, 4u, 5u, 6u, 7u, 64u, 1000u, 4099u}) {
        for (int round = 0; round < 20; round++) {
            std::vector<uint8_t> code(size);
            const uint8_t opcodes[] = {0xE8, 0xE9, 0x0F, 0x85, 0x00, 0xFF};
            for (uint8_t& byte : code) byte = random() % 3 ? opcodes[random() % 6] : static_cast<uint8_t>(random());
            for (uint32_t i = 0; i + 5 <= size; i += 1 + random() % 16) {
                const uint32_t near_values[] = {size - 1, size - 5, 0xFFFFFFFFu, 0xFFFFFFFBu, 0, size};
                if (random() % 2) put32(&code, i + 1 <= size - 4 ? i + 1 : i, near_values[random() % 6]);
            }
            std::vector<uint8_t> filtered = code;
            code_filter<true>(filtered.data(), size);
            code_filter<false>(filtered.data(), size);
            ASSERT_EQ(filtered, code) << "size " << size << " round " << round;
        }
    }
    // Two calls of the function at offset 0x40, from 0x10 and from 0x100.
    std::vector<uint8_t> code(0x200, 0x90);
    code[0x10] = 0xE8;
    put32(&code, 0x11, 0x40 - 0x15);
    code[0x100] = 0xE8;
    put32(&code, 0x101, static_cast<uint32_t>(0x40 - 0x105));
    code_filter<true>(code.data(), 0x200);
    EXPECT_EQ(get32(code, 0x11), 0x40u);
    EXPECT_EQ(get32(code, 0x101), 0x40u);
}

}  // namespace
