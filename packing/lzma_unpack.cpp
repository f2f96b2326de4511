// A small decoder of raw LZMA streams (the "LZMA1" coding: a binary range coder
// over adaptive bit probabilities, literals and matches with four repeated
// distances), for streams whose unpacked size is known and that carry no end
// marker.
//
// It is freestanding so that a start-up stub that has not yet bound a single
// import can run it: no allocation, no globals, no library calls (no loop here
// is a plain fill or copy that a compiler would turn into one); the bit
// probabilities live in the caller's work area and the rest on the stack. The
// whole output is the dictionary, so the stream needs no dictionary size.
//
// Hostile streams are safe: nothing is written outside out[0, out_size),
// nothing is read outside in[0, in_size) (past its end the range coder is fed
// zeros, and the stream is then refused at the end), a match may not reach
// before the first byte nor past the end, and every pass of the main loop
// writes at least one byte, so the loop ends after at most out_size passes. A stream is
// accepted only when it fills the output exactly, ends exactly at its last
// byte and leaves the range coder's code at 0, which is how an encoder that
// flushes its range coder ends a stream; damage almost always breaks one of
// those.
#include "packing.h"

namespace {

// Probabilities are 11-bit fractions of 1 (2048) that the next bit is 0; each
// decoded bit moves its probability a 32nd of the way toward what it saw.
constexpr uint32_t probability_one = 1u << 11;
constexpr uint32_t adapt_shift = 5;
constexpr uint32_t range_top = 1u << 24;

// The probabilities, by offset. Twelve coder states and up to 16 position
// states make 192 match flags; each length coder has two choice bits, a low
// and a middle tree of 8 values per position state and a high tree of 256.
enum : uint32_t {
    is_match = 0,                         // [state][position state]
    is_rep = is_match + 192,              // [state]
    is_rep0 = is_rep + 12,                // [state], then is_rep1 and is_rep2
    is_rep0_long = is_rep0 + 3 * 12,      // [state][position state]
    distance_slot = is_rep0_long + 192,   // [length class 0..3][64]
    distance_special = distance_slot + 256,   // reverse trees of slots 4..13
    distance_align = distance_special + 114,  // low 4 bits of slots 14..63
    match_length = distance_align + 16,
    rep_length = match_length + 514,
    literal_coders = rep_length + 514,  // 0x300 per literal context
};
static_assert(literal_coders + (0x300 << 4) == unpack_lzma_work_bytes / 2, "work area size");

struct Unpacker {
    uint32_t range;
    uint32_t code;
    uint16_t* probabilities;
    const uint8_t* in;
    uint32_t in_size;
    uint32_t in_position;  // may run past in_size: those bytes read as 0
    uint8_t* out;
    uint32_t position;  // bytes written
    uint32_t state;     // 0..6 after a literal, 7..11 after a match
    uint32_t reps[4];   // the last four distances less 1, the latest first
};

// Renormalised before each bit, as late as possible: an encoder that flushes
// its range coder then ends the stream exactly where one more renormalisation
// after the last bit would.
void normalize(Unpacker* u) {
    if (u->range >= range_top) return;
    u->range <<= 8;
    const uint32_t at = u->in_position++;
    u->code = u->code << 8 | (at < u->in_size ? u->in[at] : 0);
}

uint32_t decode_bit(Unpacker* u, uint32_t index) {
    normalize(u);
    uint16_t* probability = u->probabilities + index;
    const int32_t p = *probability;
    const uint32_t bound = (u->range >> 11) * static_cast<uint32_t>(p);
    uint32_t bit = 0;
    int32_t target = probability_one;
    if (u->code < bound) {
        u->range = bound;
    } else {
        u->range -= bound;
        u->code -= bound;
        bit = 1;
        // Toward 31 rather than 0: the same step, p - p / 32, for every p.
        target = 31;
    }
    *probability = static_cast<uint16_t>(p + ((target - p) >> adapt_shift));
    return bit;
}

// A bit tree read from the top bit down; node m's children are 2m and 2m + 1.
// Returns the last node, which stands 1 << bits above the value. A literal
// after a match passes `match`, the byte at the last distance with 0x100 set:
// while the bits agree with that byte's, they have probabilities of their own,
// chosen by its bits; `matched` is 0x100 while they do, 0 from the first
// difference on.
__attribute__((noinline)) uint32_t decode_tree(Unpacker* u, uint32_t base, uint32_t bits, uint32_t match = 0) {
    uint32_t matched = match ? 0x100 : 0;
    uint32_t node = 1;
    do {
        match <<= 1;
        const uint32_t match_bit = match & matched;
        const uint32_t bit = decode_bit(u, base + matched + match_bit + node);
        node = node * 2 + bit;
        matched &= bit ? match_bit : ~match_bit;
    } while (--bits);
    return node;
}

// Match length less 2: 0..7 from the low tree of the position state, 8..15
// from its middle tree, 16..271 from the high tree.
uint32_t decode_length(Unpacker* u, uint32_t base, uint32_t position_state) {
    uint32_t tree = base + 2 + position_state * 8;
    uint32_t bits = 3;
    uint32_t low = 0;
    if (decode_bit(u, base)) {
        tree += 128;
        low = 8;
        if (decode_bit(u, base + 1)) {
            tree = base + 258;
            bits = 8;
            low = 16;
        }
    }
    return decode_tree(u, tree, bits) - (1u << bits) + low;
}

// A new distance, less 1. A 6-bit slot per length class (lengths 2, 3, 4, 5
// and more) gives the distance's top two bits and its bit count; slots 4..13
// code the bits below in a reverse tree, longer ones as direct bits (each
// equally likely) above 4 reverse-tree bits.
__attribute__((noinline)) uint32_t decode_distance(Unpacker* u, uint32_t length) {
    const uint32_t slot = decode_tree(u, distance_slot + (length < 3 ? length : 3) * 64, 6) - 64;
    if (slot < 4) return slot;
    uint32_t bits = (slot >> 1) - 1;
    uint32_t distance = (2 | (slot & 1)) << bits;
    uint32_t tree = distance_special + distance - slot - 1;
    if (slot >= 14) {
        for (bits -= 4; bits; bits--) {
            normalize(u);
            u->range >>= 1;
            if (u->code >= u->range) {
                u->code -= u->range;
                distance += 1u << (bits + 3);
            }
        }
        tree = distance_align;
        bits = 4;
    }
    // The same tree, its bits taken as the value's lowest first.
    uint32_t node = decode_tree(u, tree, bits);
    uint32_t low = 0;
    for (; bits; bits--) {
        low = low * 2 + (node & 1);
        node >>= 1;
    }
    return distance + low;
}

}  // namespace

bool unpack_lzma(uint8_t* out, uint32_t out_size, const uint8_t* in, uint32_t in_size, uint32_t properties,
                 void* work_area) {
    // lc high bits of the previous byte and lp low bits of the position choose
    // the literal coder; pb low bits of the position choose the match flags.
    if (properties >= 9 * 5 * 5) return false;
    uint32_t pb = 0, lp = 0;
    for (; properties >= 45; properties -= 45) pb++;
    for (; properties >= 9; properties -= 9) lp++;
    const uint32_t lc = properties;
    if (lc + lp > 4) return false;
    const uint32_t lp_mask = (1u << lp) - 1;
    const uint32_t pb_mask = (1u << pb) - 1;

    Unpacker u = {};
    u.in = in;
    u.in_size = in_size;
    u.probabilities = static_cast<uint16_t*>(work_area);
    u.out = out;
    for (uint32_t i = 0; i < literal_coders + (0x300u << (lc + lp)); i++) u.probabilities[i] = probability_one / 2;
    // The first byte is the encoder's initial carry, always 0, and shifts out
    // of the code, which is the next four.
    for (int i = 0; i < 5; i++) {
        u.range = 0;
        normalize(&u);
    }
    u.range = 0xFFFFFFFF;

    while (u.position < out_size) {
        const uint32_t position_state = u.position & pb_mask;
        const uint32_t state = u.state;
        if (!decode_bit(&u, is_match + (state << 4) + position_state)) {
            const uint32_t previous = u.position ? out[u.position - 1] : 0;
            const uint32_t context = (((u.position & lp_mask) << 8) + previous) >> (8 - lc);
            const uint32_t match = state >= 7 ? 0x100 | out[u.position - u.reps[0] - 1] : 0;
            out[u.position++] = static_cast<uint8_t>(decode_tree(&u, literal_coders + 0x300 * context, 8, match));
            u.state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
            continue;
        }

        // A match at a new distance, at one of the last four, or a single byte
        // at the last one. The state after it: 7, 8 or 9 after a literal, 10,
        // 11 or 11 after a match.
        const uint32_t late = state < 7 ? 0 : 3;
        uint32_t length;
        uint32_t distance;
        uint32_t index = 3;
        if (decode_bit(&u, is_rep + state)) {
            index = 0;
            while (index < 3 && decode_bit(&u, is_rep0 + index * 12 + state)) index++;
            if (index == 0 && !decode_bit(&u, is_rep0_long + (state << 4) + position_state)) {
                u.state = 9 + (late & 2);
                length = 1;
                goto copy;
            }
            distance = u.reps[index];
            length = decode_length(&u, rep_length, position_state);
            u.state = 8 + late;
        } else {
            length = decode_length(&u, match_length, position_state);
            u.state = 7 + late;
            distance = decode_distance(&u, length);
        }
        // The distance moves to the front and pushes the others back, up to
        // the slot it came from (a new one pushes the oldest out). Swaps, so
        // that no block move is made of it.
        for (uint32_t i = 0; i <= index; i++) {
            const uint32_t pushed = u.reps[i];
            u.reps[i] = distance;
            distance = pushed;
        }
        length += 2;
    copy:
        // A distance before the first byte (the end marker's among them) or a
        // length past the end is damage.
        if (u.reps[0] >= u.position || length > out_size - u.position) return false;
        do {
            out[u.position] = out[u.position - u.reps[0] - 1];
            u.position++;
        } while (--length);
    }
    normalize(&u);
    return u.code == 0 && u.in_position == in_size;
}
