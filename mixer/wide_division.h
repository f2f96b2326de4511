// A 64-bit dividend over a 32-bit divisor, for quotients known to fit 32
// bits. The 32-bit x86 build has no 64-bit divide instruction, and the
// compiler's general helpers for one cost the Windows player more than a
// kilobyte; the processor's own 64-by-32 divide does this case in one
// instruction. Elsewhere it is the plain division.
#pragma once

#include <cstdint>

// n / d and n % d. Requires d > 0 and n / 2^32 < d, so the quotient fits.
inline uint32_t divide_wide(uint64_t n, uint32_t d, uint32_t* remainder) {
#if defined(__i386__) && defined(__GNUC__)
    uint32_t quotient, rest;
    __asm__("divl %4" : "=a"(quotient), "=d"(rest) : "a"(static_cast<uint32_t>(n)), "d"(static_cast<uint32_t>(n >> 32)), "rm"(d));
    *remainder = rest;
    return quotient;
#else
    *remainder = static_cast<uint32_t>(n % d);
    return static_cast<uint32_t>(n / d);
#endif
}
