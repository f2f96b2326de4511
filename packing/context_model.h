// The context-mixing coder: one model, run forward by the packer and backward
// by the player's unpacker, so that both sides make exactly the same
// predictions (integer arithmetic only, the same on every machine).
//
// Bytes are coded bit by bit, the top bit first. For each bit every context
// model looks up a probability in one large hashed table: model i hashes the
// bytes its mask selects among the last eight (bit j: the byte j + 1 back)
// with the bits of the current byte seen so far. The probabilities, in the
// logistic domain, are mixed by a weighted sum whose weights are chosen by the
// bits seen so far and by whether the previous byte was 0, 255 or another,
// and learn from each coded bit. A binary arithmetic coder (32-bit, no carry)
// codes the bit with the mixed probability.
//
// A table slot holds a 12-bit probability of a 1 (stored exclusive-or 2048,
// so that an all-zero slot is a fresh one at one half) and a count of the bits
// it has seen, up to a limit that is lower for models of more bytes; each bit
// moves the probability 2 / (2n + 1) of the way toward it. Young slots learn
// fast, old ones average.
//
// Machine code (32-bit x86) has a mode of its own. The coder then follows the
// instructions as it goes, byte by byte, and knows which part of one the next
// byte is: its opcode, the opcode after 0F, the ModRM or SIB byte, or which
// byte of its displacement or immediate. That part chooses the mixer's
// weights in place of the previous byte, and the masks' bits for the fifth to
// eighth bytes back select, in their place, the last ModRM byte, the opcodes
// of the instruction before and of this one, and the part with the place in
// the field. Data that is not code only makes those guesses poorer; it still
// decodes exactly.
//
// The code may end before the data does: from its end on, the coder works as
// in the plain mode.
//
// Songs have a mode of their own, for their sample data: in it the last three
// models are sound models, whose masks only set their count limits. Each
// predicts the next byte as a value of a waveform (signed): the first the
// byte that followed the last match, which it keeps following past a byte
// that differs (a near repeat), the second the line through the last two
// bytes, the third their mean. Its slot for a bit is chosen by how far that
// prediction lies from the middle of the values the bits so far leave open
// (up to 5 either way), by the bit's place and by how far and to which side
// its last prediction missed, not by the bits themselves: so one slot serves every
// level of the waveform, and learns from all of them. Bytes that are not
// sound only make their guesses poorer.
//
// The stream: the number of context models (1 to 15, plus 128 for the code
// mode, plus 64 for the song mode, which has 4 at least), their masks, a
// 32-bit check of the data, in the code mode the code's end (32 bits, 0 for
// the whole data; both little-endian), then the coded bytes. The coder's
// last byte is followed, for the decoder, by three zeros it does not store. The table grows with the data
// (context_table_bits), far below what any table would need to hold every
// context, because a larger one packs only a little better.
//
// A damaged stream is refused, not just decoded safely. Because the decoder's
// code always lies inside its interval, a stream byte can only leave the code
// register when every bit decoded before it agrees with the encoder's, so any
// damage either changes a decoded bit, and with it the data, which the check
// of the data catches (one chance in 2^32 of missing it), or stays in the last
// four bytes read, which the end rules catch: the decoder must read exactly
// the stream's bytes and the three zeros after them, no more, no fewer, and
// the last byte must be the one the encoder writes for its final interval.
//
// Freestanding: no allocation, no globals, no library calls, so that the
// start-up code of the Windows player can run the decoder before it has bound
// any import; the tables live in the caller's work area.
#pragma once

#include <cstdint>
#include <type_traits>

#include "packing.h"  // the work area's size

constexpr uint8_t context_code_mode = 0x80;  // in the stream's first byte
constexpr uint8_t context_song_mode = 0x40;  // also there
constexpr uint32_t context_sound_models = 3;  // the song mode's last models
constexpr uint32_t context_code_end_bytes = 4;
constexpr uint32_t context_check_bytes = 4;

namespace context_detail {

constexpr int32_t initial_weight = 10000;  // of 65536: the models start at a third each
constexpr int32_t learning_rate = 16;
constexpr uint32_t count_limit = 32;      // halved per byte of the model's context, 2 to 15

// The logistic function 4096 / (1 + e^-x) at x = -8, -7.5, .. 8 (in units of
// 256 below): squash maps a mixed sum to a probability, and stretch, its
// inverse, a probability to the sum's domain.
// Their own alignment and no more (here and for opcode_maps): the compiler
// would otherwise align them for vector loads, which they never get, and the
// decoder, which is never packed, would carry the padding.
alignas(2) constexpr int16_t logistic_points[33] = {1,    2,    4,    6,    10,   17,   27,   45,   74,   120,  194,
                                         311,  488,  747,  1102, 1546, 2048, 2550, 2994, 3349, 3608, 3785,
                                         3902, 3976, 4022, 4051, 4069, 4079, 4086, 4090, 4092, 4094, 4095};

// Not inlined: it is called once a bit, and one copy keeps the decoder small.
// On i686 its argument comes in a register and it sets up no frame, which
// saves bytes at both calls and in it. (The i686 build of the tests with
// clang, which knows neither the attribute nor its place, goes without.)
#if defined(__i386__) && !defined(__clang__)
__attribute__((regparm(1), optimize("omit-frame-pointer")))
#endif
[[gnu::noinline]] constexpr int32_t squash(int32_t x) {
    if (x > 2047) x = 2047;
    if (x < -2047) x = -2047;
    // Between two points, a + (b - a) * w / 128, rounded: the same value as
    // (a * (128 - w) + b * w + 64) >> 7, since a * 128 leaves the shift whole.
    const int32_t i = (x >> 7) + 16;
    const int32_t a = logistic_points[i];
    return a + (((logistic_points[i + 1] - a) * (x & 127) + 64) >> 7);
}

// Four bytes, little-endian: the order of the machines this runs on, where
// it is one load.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a little-endian machine");
inline uint32_t load32(const uint8_t* bytes) {
    uint32_t value;
    __builtin_memcpy(&value, bytes, 4);
    return value;
}

// The coder's state, in the work area: reached through one pointer with short
// offsets, which keeps the decoder small.
struct Model {
    uint32_t hash;   // of the model's context bytes, for the byte being coded
    uint32_t limit;  // of the slots' count
    uint16_t* slot;  // for the bit being coded
    int32_t input;   // its probability, stretched
};
enum InstructionPart : uint32_t {
    part_opcode,
    part_escaped,  // the opcode byte after 0F
    part_modrm,
    part_sib,
    part_displacement,
    part_immediate,
};
struct State {
    uint32_t high;
    uint32_t at;  // the next stream byte to write or read
    uint32_t models;
    uint32_t sound_from;  // the first sound model: `models` but in the song mode
    uint32_t code_mode;  // nonzero: the data is machine code, up to code_end
    uint32_t code_end;   // in bytes; 0 for all of it
    uint32_t table_shift;
    uint16_t* table;
    uint32_t* last_seen;  // by hash of four bytes: the position after them
    // From here on zeros at the start. The fields used most come first, at
    // offsets that take one byte in i686 code.
    uint16_t history[4];  // bytes: the last eight, the latest first, zeros before the data
    uint32_t low, code;
    uint32_t match;         // where the data repeats what precedes the byte being coded
    uint32_t match_length;  // in bytes, 0 for none
    uint32_t near;          // where the last match would go on; 0 before the first
    // Where the next byte stands in its instruction (code mode).
    uint8_t part;
    uint8_t immediate;   // bytes of the current instruction's immediate
    uint8_t field_left;  // bytes left in its displacement and immediate
    uint8_t field_at;    // the next byte's place in its displacement or immediate
    // What the models see of the instruction in place of the fifth to eighth
    // bytes back, in that order.
    uint8_t modrm;            // the last ModRM byte
    uint8_t previous_opcode;  // of the instruction before
    uint8_t opcode;           // of the current one (after 0F: the byte after it)
    uint8_t place;            // the part and the place in the field
    uint8_t weight_set;       // the mixer's weights for the next byte
    uint16_t match_slots[32];  // by length (up to 15) and the bit the match predicts
    Model model[context_max_models + 1];
};
static_assert(sizeof(State) <= context_state_bytes, "state size");
// The weights and the stretch table follow the state at fixed offsets, which
// the code reaches from the state's pointer without loading another.
// Inlined at once, even into the inlined phases of context_code below: the
// compiler would leave them calls there until those phases are inlined in
// turn, and work the addresses out in another order, which changes the
// decoder's code.
[[gnu::always_inline]] inline int32_t* weights_of(State* s) {
    return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(s) + context_state_bytes);
}
[[gnu::always_inline]] inline int16_t* stretch_of(State* s) {
    return reinterpret_cast<int16_t*>(weights_of(s) + context_weight_sets * 16);
}
// The last eight bytes, the latest first.
[[gnu::always_inline]] inline uint8_t* history_of(State* s) { return reinterpret_cast<uint8_t*>(s->history); }

// Which one-byte opcodes have a ModRM byte, an 8-bit or a 32-bit immediate:
// bit b & 31 of word b >> 5 of each map in turn. Prefixes and rare forms
// count as opcodes without operands, 16-bit immediates as 32-bit ones, and
// F6/F7 get their immediate from the ModRM byte: a wrong guess only costs a
// little in size.
alignas(4) constexpr uint32_t opcode_maps[3 * 8] = {
    0x0F0F0F0F, 0x0F0F0F0F, 0x00000000, 0x00000A0C, 0x0000FFFF, 0x00000000, 0xFF0F00F3, 0xC0C00000,  // ModRM
    0x10101010, 0x10101010, 0x00000000, 0xFFFF0C00, 0x0000000D, 0x00FF0100, 0x00302043, 0x000008FF,  // imm8
    0x20202020, 0x20202020, 0x00000000, 0x00000300, 0x00000002, 0xFF00020F, 0x00000484, 0x00000300,  // imm32
};
constexpr uint32_t map_modrm = 0, map_imm8 = 8, map_imm32 = 16;
inline uint32_t opcode_has(uint32_t map, uint32_t byte) { return opcode_maps[map + (byte >> 5)] >> (byte & 31) & 1; }

// Follows the instructions by one byte. Not inlined, for the decoder's size.
#if defined(__i386__) && !defined(__clang__)
__attribute__((regparm(2), optimize("omit-frame-pointer", "no-thread-jumps")))
#endif
[[gnu::noinline, gnu::flatten]] inline void follow_instruction(State* s, uint32_t byte) {
    uint32_t part = s->part;
    if (part >= part_displacement) {
        s->field_at++;
        // Past the displacement, its place counts from the immediate's start.
        if (!--s->field_left) {
            part = part_opcode;
        } else if (s->field_left == s->immediate) {
            part = part_immediate;
            s->field_at = 0;
        }
    } else {
        uint32_t displacement = 0;
        if (part == part_opcode) s->previous_opcode = s->opcode;
        if (part < part_modrm) s->opcode = static_cast<uint8_t>(byte);
        if (part == part_opcode) {
            s->field_at = 0;
            part = part_escaped;
            if (byte != 0x0F) {
                s->immediate = static_cast<uint8_t>(opcode_has(map_imm8, byte) + 4 * opcode_has(map_imm32, byte));
                part = opcode_has(map_modrm, byte) ? part_modrm : part_displacement;
            }
        } else if (part == part_escaped) {
            // Conditional jumps take a 32-bit offset; the rest a ModRM byte.
            const bool jump = (byte & 0xF0) == 0x80;
            s->immediate = jump * 4;
            part = jump ? part_displacement : part_modrm;
        } else {
            // The ModRM byte, or the SIB byte after it: the ModRM's mode, and
            // the r/m field or the SIB's base, tell the displacement.
            if (part == part_modrm) {
                s->modrm = static_cast<uint8_t>(byte);
                // TEST, the F6/F7 form whose reg field is 0, has an immediate.
                if ((s->opcode | 1) == 0xF7 && !(byte & 0x38))
                    s->immediate = static_cast<uint8_t>((s->opcode & 1) * 3 + 1);
            }
            const uint32_t mode = s->modrm >> 6;
            displacement = mode == 1 ? 1 : mode == 2 || (mode == 0 && (byte & 7) == 5) ? 4 : 0;
            part = part == part_modrm && mode != 3 && (byte & 7) == 4 ? part_sib : part_displacement;
        }
        // part_displacement here: the fields follow, if any.
        if (part == part_displacement) {
            s->field_left = static_cast<uint8_t>(displacement + s->immediate);
            part = !s->field_left ? part_opcode : displacement ? part_displacement : part_immediate;
        }
    }
    s->part = static_cast<uint8_t>(part);
    // The instruction takes the place of the bytes five to eight back for
    // the models (the match model reads only the last four).
    s->place = static_cast<uint8_t>(part << 3 | s->field_at);
    __builtin_memcpy(reinterpret_cast<uint8_t*>(s->history) + 4, &s->modrm, 4);
    s->weight_set = static_cast<uint8_t>(part + (part >= part_displacement && s->field_at) * 2);
}

// What each coded byte cost, for the packer's reports (the encoder only; the
// decoder has none): a bit the model gave probability q (of 4096) costs
// bit_cost[q], in units the caller chooses, and adds it to the byte's entry
// in byte_cost (which the caller zeroes).
struct Costs {
    const uint32_t* bit_cost;  // 4096 entries, by the probability of the coded bit
    uint32_t* byte_cost;       // by position in the data
};

// The phases of context_code, in its order. Each is inlined: the decoder's
// code is never packed, and a call, with its arguments and the state they
// carry, would cost it bytes that one body does not.

// The stream's side that context_code's caller chose: written by the encoder,
// read by the decoder.
template <bool encode>
using Stream = std::conditional_t<encode, uint8_t*, const uint8_t*>;

// The header: the model count with the code mode, the masks, the check and
// the code's end. The encoder's caller has written all but the check, so both
// sides read it the same way. Returns false for a header that is refused; the
// next stream byte to write or read is then past the header.
[[gnu::always_inline]] inline bool read_header(State* s, const uint8_t* stream, uint32_t capacity) {
    // An empty stream has no model count to read; 0 models is refused below.
    s->models = capacity ? stream[0] : 0;
    s->code_mode = s->models & context_code_mode;
    const uint32_t song_mode = s->models & context_song_mode;
    s->models &= ~static_cast<uint32_t>(context_code_mode | context_song_mode);
    s->sound_from = s->models - (song_mode ? context_sound_models : 0);
    // One unsigned test for both ends: 0 models wraps past the limit, and so
    // does a song mode without a model before its sound models.
    if (s->models - 1 >= context_max_models || s->sound_from - 1 >= context_max_models) return false;
    s->at = s->models + 1 + context_check_bytes + (s->code_mode ? context_code_end_bytes : 0);
    // Room for the models, the check, the code's end and the coder's last
    // byte (a capacity of 2^31 or more, where the end rules could wrap, is
    // refused too).
    if (capacity - (s->at + 1) >= 0x7FFFFFFF) return false;
    s->code_end = s->code_mode ? load32(stream + s->models + 1 + context_check_bytes) : 0;
    return true;
}

// The tables for `size` bytes of data, laid out after the state and filled:
// every slot fresh, every weight at its start, the stretch table made from
// squash, so that both sides start from the same values whatever the work
// area held.
[[gnu::always_inline]] inline void set_up_tables(State* s, uint32_t size) {
    const uint32_t bits = context_table_bits(size);
    s->table_shift = 32 - bits;
    s->last_seen = reinterpret_cast<uint32_t*>(stretch_of(s) + 4096);
    s->table = reinterpret_cast<uint16_t*>(s->last_seen + (1u << (bits - 4)));
    // Zeros from the history, the coder's low end and code, the match and the
    // models, the state's last fields, to the end of the table (one loop: the
    // weights and the stretch table between are set below), then the weights.
    for (uint16_t* slot = s->history; slot < s->table + (1u << bits); slot++) *slot = 0;
    for (uint32_t i = 0; i < context_weight_sets * 16; i++) weights_of(s)[i] = initial_weight;
    int32_t p = 0;
    // squash(2047) is 4095: every probability gets its entry.
    static_assert(squash(2047) == 4095, "the stretch table is filled");
    for (int32_t x = -2047; x <= 2047; x++)
        for (int32_t end = squash(x); p <= end; p++) stretch_of(s)[p] = static_cast<int16_t>(x);
}

// One step of the check, FNV-1a.
[[gnu::always_inline]] inline uint32_t add_to_check(uint32_t check, uint32_t value) {
    return (check ^ value) * 16777619u;
}

// Each model's count limit from its mask, and the match model's. Returns the
// check so far: it starts from the mode and the code's end and takes in the
// masks, since zeros decode the same under any models, and a damaged mask,
// mode or code end must not pass for whole because of that. The data's bytes
// follow, each with a leading 1 bit.
[[gnu::always_inline]] inline uint32_t set_up_models(State* s, const uint8_t* masks) {
    uint32_t check = 2166136261u ^ s->code_mode ^ s->code_end ^ s->sound_from;
    for (uint32_t i = 0; i < s->models; i++) {
        // The more bytes a model's context has, the lower its limit: its
        // slots keep following the data rather than settle on an average.
        uint32_t limit = count_limit;
        for (uint32_t m = masks[i]; m; m >>= 1)
            if (m & 1) limit >>= 1;
        // At most what the slot's four bits hold. At least 2: a limit of 0
        // would move a fresh slot twice the way to the bit, past it.
        s->model[i].limit = limit < 2 ? 2 : limit > 15 ? 15 : limit;
        check = add_to_check(check, masks[i]);
    }
    s->model[s->models].limit = 15;
    return check;
}

// The coder's interval at the start: all of it. The decoder's code register
// takes the first four coded bytes (zeros past the stream).
template <bool encode>
[[gnu::always_inline]] inline void start_interval(State* s, Stream<encode> stream, uint32_t capacity) {
    s->high = 0xFFFFFFFF;
    if constexpr (!encode)
        for (int i = 0; i < 4; i++, s->at++) s->code = s->code << 8 | (s->at < capacity ? stream[s->at] : 0);
}

// Each model's hash of its context bytes for the byte about to be coded; the
// bits of the byte are added to it bit by bit. A sound model's instead: its
// prediction plus 384 in the low ten bits (it may lie past a byte's range),
// above them the model's number, the bit length of its last miss (at most 4,
// of the miss less one below the prediction), which tells how wide the
// waveform's noise is, and the miss's side.
[[gnu::always_inline]] inline void hash_contexts(State* s, const uint8_t* data, const uint8_t* masks) {
    const uint8_t* history = history_of(s);
    const int32_t a = static_cast<int8_t>(history[0]), b = static_cast<int8_t>(history[1]);
    const int32_t predictions[context_sound_models] = {s->near ? static_cast<int8_t>(data[s->near]) : 0, 2 * a - b,
                                                       (a + b) >> 1};
    for (uint32_t i = s->sound_from; i < s->models; i++) {
        Model& m = s->model[i];
        const int32_t miss = a + 384 - static_cast<int32_t>(m.hash & 1023);
        uint32_t level = 31 - static_cast<uint32_t>(__builtin_clz(static_cast<uint32_t>(miss ^ miss >> 31) | 1));
        if (level > 4) level = 4;
        m.hash = ((i | level << 4) << 10 | static_cast<uint32_t>(predictions[i - s->sound_from] + 384)) ^
                 static_cast<uint32_t>(miss >> 31 & 1 << 17);
    }
    for (uint32_t i = 0; i < s->sound_from; i++) {
        // Its own start for each model: the models share one table, and
        // this keeps their slots apart where their context bytes are equal.
        uint32_t h = (i + 1) * 0x9E3779B1u;
        for (uint32_t j = 0; j < 8; j++) {
            if (!(masks[i] >> j & 1)) continue;
            h = (h + history[j] + 1) * 0x2F0F3F25u;
            h ^= h >> 15;
        }
        s->model[i].hash = h;
    }
}

// The match model: while the data repeats an earlier stretch, the byte that
// followed it there is the prediction. A match grows while its bytes agree
// and ends at the first that does not; a new one starts where the last four
// bytes were last seen. `previous` is the byte last coded, passed as a byte
// so that the comparison stays one of bytes, the shorter code.
[[gnu::always_inline]] inline void follow_match(State* s, const uint8_t* data, uint32_t position, uint8_t previous) {
    // The near repeat goes on with the data, matching or not.
    if (s->near) s->near++;
    if (s->match_length && data[s->match] == previous) {
        s->match_length++;
        s->match++;
    } else {
        s->match_length = 0;
    }
    // Before four bytes there are no four to look up.
    if (position >= 4) {
        // The last four bytes, the latest lowest.
        const uint32_t h = load32(history_of(s)) * 0x9E3779B1u >> (s->table_shift + 4);
        if (!s->match_length && s->last_seen[h]) {
            s->match = s->last_seen[h];
            s->near = s->match;
            s->match_length = 1;
        }
        s->last_seen[h] = position;
    }
}

// The mixer's weights for the byte about to be coded: set 0 after another
// byte, 1 after a 0, 2 after a 255; for code, the part of the instruction, and 6 and 7 for the bytes of a
// displacement or immediate after its first.
[[gnu::always_inline]] inline int32_t* weights_for_byte(State* s, uint32_t previous) {
    const uint32_t set = s->code_mode ? s->weight_set : (previous + 1) >> 8 << 1 | (previous == 0);
    return weights_of(s) + set * 256 * 16;
}

// The match model's slot for the bit being coded: by the match's length and
// predicted bit, while the bits so far agree with the predicted byte; slot 0,
// that of no match, once they differ.
[[gnu::always_inline]] inline void choose_match_slot(State* s, const uint8_t* data, uint32_t partial, int32_t shift) {
    const uint32_t expected = s->match_length ? data[s->match] | 256u : 0;
    uint32_t index = 0;
    if ((expected >> (shift + 1)) == partial)
        index = (s->match_length > 15 ? 15 : s->match_length) * 2 + (expected >> shift & 1);
    s->model[s->models].slot = s->match_slots + index;
}

// Every model's probability for the bit being coded, looked up in its slot
// and stretched, mixed by the weights: returns the probability of a 1.
[[gnu::always_inline]] inline int32_t mix(State* s, const int32_t* weight, uint32_t partial, int32_t shift) {
    uint32_t sum = 0;  // wraps, without harm, only on hostile streams
    // The middle of the values the bits so far leave open, as a sound
    // model's prediction is kept (signed, plus 384).
    int32_t middle = static_cast<int32_t>(partial << (shift + 1) & 255);
    if (shift < 7) middle ^= 128;
    middle += 256 + (1 << shift);
    for (uint32_t i = 0; i <= s->models; i++) {
        Model& m = s->model[i];
        uint32_t key = partial;
        if (i >= s->sound_from) {
            int32_t d = static_cast<int32_t>(m.hash & 1023) - middle;
            if (d > 5) d = 5;
            if (d < -5) d = -5;
            key = static_cast<uint32_t>(d * 8 + shift) - (m.hash & 1023);
        }
        // The match model's slot is already chosen (choose_match_slot).
        if (i < s->models) m.slot = s->table + ((m.hash + key) * 0x6F4F2A35u >> s->table_shift);
        m.input = stretch_of(s)[(*m.slot >> 4) ^ 2048];
        sum += static_cast<uint32_t>(weight[i]) * static_cast<uint32_t>(m.input);
    }
    return squash(static_cast<int32_t>(sum) >> 16);
}

// Codes the bit with probability p of a 1: the interval keeps the part for
// the bit, the low one for a 1. The encoder takes the bit from the data, the
// decoder from where its code register lies. Returns the bit.
template <bool encode>
[[gnu::always_inline]] inline uint32_t code_bit(State* s, const uint8_t* data, uint32_t position, int32_t shift,
                                                int32_t p) {
    const uint32_t middle =
        s->low + static_cast<uint32_t>(static_cast<uint64_t>(s->high - s->low) * static_cast<uint32_t>(p) >> 12);
    uint32_t bit;
    if constexpr (encode)
        bit = data[position] >> shift & 1;
    else
        bit = s->code <= middle;
    if (bit)
        s->high = middle;
    else
        s->low = middle + 1;
    return bit;
}

// Once the interval's ends share their top byte, that byte is settled: the
// encoder writes it, the decoder moves the next stream byte into its code
// register, and the interval widens by a byte. Returns false when the encoder
// has no room for it or the decoder would read a fourth byte past the stream,
// which no stream of the encoder's needs.
template <bool encode>
[[gnu::always_inline]] inline bool shift_settled_bytes(State* s, Stream<encode> stream, uint32_t capacity) {
    while ((s->low ^ s->high) < (1u << 24)) {
        if constexpr (encode) {
            if (s->at >= capacity) return false;
            stream[s->at] = static_cast<uint8_t>(s->high >> 24);
        } else {
            // The stream and three zeros after it, and not a byte more.
            if (s->at >= capacity + 3) return false;
            s->code = s->code << 8 | (s->at < capacity ? stream[s->at] : 0);
        }
        s->at++;
        s->low <<= 8;
        s->high = s->high << 8 | 255;
    }
    return true;
}

// Every model learns the coded bit: its weight moves by its error times its
// input, so the models that were right gain; its slot moves toward the bit by
// 2 / (2n + 1) of the way, n counting the slot's bits up to the model's limit.
[[gnu::always_inline]] inline void learn_bit(State* s, int32_t* weight, uint32_t bit, int32_t p) {
    const int32_t target = static_cast<int32_t>(bit) << 12;
    const int32_t error = (target - p) * learning_rate;
    for (uint32_t i = 0; i <= s->models; i++) {
        Model& m = s->model[i];
        weight[i] =
            static_cast<int32_t>(static_cast<uint32_t>(weight[i]) + static_cast<uint32_t>((m.input * error) >> 14));
        uint32_t count = *m.slot & 15;
        if (count < m.limit) count++;
        int32_t q = (*m.slot >> 4) ^ 2048;
        q += (target - q) * 2 / static_cast<int32_t>(2 * count + 1);
        *m.slot = static_cast<uint16_t>((q ^ 2048) << 4 | count);
    }
}

// The coded byte (`partial`, below its leading 1 bit) joins the history and,
// for code, moves the instruction on.
[[gnu::always_inline]] inline void end_byte(State* s, uint32_t position, uint32_t partial) {
    uint8_t* history = history_of(s);
    for (uint32_t k = 7; k; k--) history[k] = history[k - 1];
    history[0] = static_cast<uint8_t>(partial);
    // Past the code, the data is coded as any other.
    if (position + 1 == s->code_end) s->code_mode = 0;
    if (s->code_mode) follow_instruction(s, partial & 255);
}

// Codes the byte at `position`, bit by bit from the top, and adds it to the
// check. Returns false when the encoder's stream has no room for it or the
// decoder's ran out (shift_settled_bytes).
template <bool encode>
[[gnu::always_inline]] inline bool code_byte(State* s, uint8_t* data, uint32_t position, const uint8_t* masks,
                                             Stream<encode> stream, uint32_t capacity, uint32_t& check,
                                             const Costs* costs) {
    // Read once, for the match model and the weights: as far as the compiler
    // knows, the match model's store into its table could change the
    // history, and a second read would cost the decoder bytes. The match
    // comes first: the near repeat is a sound model's prediction.
    const uint32_t previous = history_of(s)[0];
    follow_match(s, data, position, previous);
    hash_contexts(s, data, masks);
    int32_t* weight_sets = weights_for_byte(s, previous);
    uint32_t partial = 1;  // the bits seen so far, below a leading 1
    int32_t shift = 7;     // of the bit being coded
    do {
        int32_t* weight = weight_sets + partial * 16;
        choose_match_slot(s, data, partial, shift);
        const int32_t p = mix(s, weight, partial, shift);
        const uint32_t bit = code_bit<encode>(s, data, position, shift, p);
        if constexpr (encode)
            if (costs) costs->byte_cost[position] += costs->bit_cost[bit ? p : 4096 - p];
        if (!shift_settled_bytes<encode>(s, stream, capacity)) return false;
        learn_bit(s, weight, bit, p);
        partial = partial * 2 + bit;
        shift--;
    } while (partial < 256);
    if constexpr (!encode) data[position] = static_cast<uint8_t>(partial);
    end_byte(s, position, partial);
    check = add_to_check(check, partial);
    return true;
}

// The check of the data, after the masks in the header: the encoder writes
// it there once it has coded the data, the decoder accepts only data that
// matches it.
template <typename Byte>
inline Byte* check_field(const State* s, Byte* stream) {
    return stream + s->models + 1;
}
inline void store_check(const State* s, uint8_t* stream, uint32_t check) {
    for (uint32_t i = 0; i < context_check_bytes; i++)
        check_field(s, stream)[i] = static_cast<uint8_t>(check >> (8 * i));
}

// The end rules, then the check. One byte inside the final interval
// (followed by zeros) ends it: the smallest one whose value lies above the
// interval's low end. A decoder that read the same bits holds the same
// interval, so it knows that byte. The encoder writes it and the check, and
// returns the stream's length, or 0 without room for the byte. The decoder
// accepts (returns nonzero) only a stream that ends with that byte, read with
// exactly the three zeros after it, so that no damage can hide in the last
// bytes read, and data that matches the check.
template <bool encode>
[[gnu::always_inline]] inline uint32_t end_stream(State* s, Stream<encode> stream, uint32_t capacity,
                                                 uint32_t check) {
    const uint32_t last = (s->low >> 24) + 1;
    if constexpr (encode) {
        if (s->at >= capacity) return 0;
        stream[s->at++] = static_cast<uint8_t>(last);
        store_check(s, stream, check);
        return s->at;
    } else {
        const uint8_t* stored = check_field(s, stream);
        return s->at == capacity + 3 && s->code == last << 24 && check == load32(stored);
    }
}

}  // namespace context_detail

// Encoding: `data` holds `size` bytes, `stream` has room for `capacity` bytes
// and already holds the model count and masks; returns the stream's length,
// or 0 when it would not fit. Decoding: fills `data` with `size` bytes from
// the `capacity` bytes of `stream`; returns nonzero only when the models are
// valid, the stream ends exactly where the coder's last byte was, that byte
// is the encoder's and the data matches its check. It stops, refusing, as
// soon as it would read a fourth byte past the stream. Either way `work`
// holds context_work_bytes(size) bytes, aligned for a pointer, any contents.
// The encoder records what each byte cost in `costs` when given.
template <bool encode>
uint32_t context_code(uint8_t* data, uint32_t size, context_detail::Stream<encode> stream, uint32_t capacity,
                      void* work, const context_detail::Costs* costs = nullptr) {
    using namespace context_detail;
    State* s = static_cast<State*>(work);
    if (!read_header(s, stream, capacity)) return 0;
    const uint8_t* masks = stream + 1;
    set_up_tables(s, size);
    uint32_t check = set_up_models(s, masks);
    start_interval<encode>(s, stream, capacity);
    for (uint32_t position = 0; position < size; position++) {
        if (!code_byte<encode>(s, data, position, masks, stream, capacity, check, costs)) return 0;
    }
    return end_stream<encode>(s, stream, capacity, check);
}
