// A reversible transform of x86 code that packs better: the targets of
// relative calls (E8), jumps (E9) and conditional jumps (0F 80..8F) are stored
// as offsets from the start of the code instead of from the next instruction,
// so that every call of one function carries the same four bytes. It is
// applied to the code before packing and undone after unpacking; it needs no
// knowledge of instruction boundaries, because both directions skip the same
// bytes (the opcodes themselves are never changed).
//
// At byte i of an n-byte range, with c the offset of the next instruction, a
// target inside the range is stored as c + rel, which lies in [0, n). The few
// other values that also lie in [0, n) would then be ambiguous; they are moved
// to [-c, 0), the values that converted targets left free. Everything else is
// kept, so the transform is a bijection of 32-bit values for every c.
#pragma once

#include <cstdint>

// Inlined: its one call in the start-up code is 28 bytes smaller so.
template <bool encode>
__attribute__((always_inline)) inline void code_filter(uint8_t* code, uint32_t size) {
    uint32_t i = 0;
    while (i + 5 <= size) {
        uint32_t field;
        if (code[i] == 0xE8 || code[i] == 0xE9) {
            field = i + 1;
        } else if (code[i] == 0x0F && i + 6 <= size && (code[i + 1] & 0xF0) == 0x80) {
            field = i + 2;
        } else {
            i++;
            continue;
        }
        uint32_t next = field + 4;
        uint8_t* p = code + field;
        uint32_t value = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        if (encode) {
            if (value + next < size)
                value += next;
            else if (value - (size - next) < next)
                value -= size;
        } else {
            if (value < size)
                value -= next;
            else if (value + next < next)
                value += size;
        }
        p[0] = static_cast<uint8_t>(value);
        p[1] = static_cast<uint8_t>(value >> 8);
        p[2] = static_cast<uint8_t>(value >> 16);
        p[3] = static_cast<uint8_t>(value >> 24);
        i = next;
    }
}
