// The hand-written i686 decoder (packing/context_unpack_i686.S) against the
// C++ one, the reference: both decode the same streams, real ones and
// thousands of damaged ones, and must give the same bytes and the same
// refusals. Built for 32-bit x86 (-m32) as a program of its own, since the
// rest of the native tests are 64-bit; it needs no test library. Each decoder
// writes into an output with guard bytes around it and a work area of exactly
// context_work_bytes with guards after it, which must stay as they were.
//
// Usage: context_unpack_i686_test [FILE...]: the files (modules, executables)
// join the built-in data as more real streams. Prints "N passed, N failed".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "packing/context_encoder.h"
#include "packing/context_model.h"
#include "packing/packing.h"

extern "C" bool unpack_context_i686(uint8_t* out, uint32_t out_size, const uint8_t* in, uint32_t in_size,
                                    void* work_area);

namespace {

constexpr uint8_t guard = 0xA5;
constexpr size_t guard_bytes = 64;

struct Result {
    bool accepted;
    std::vector<uint8_t> out;  // the output as written, guards included
    bool guards_kept;
};

// The input is copied into a block of exactly its size, so that a read past
// it differs between the runs or shows under a memory checker.
Result run(bool assembly, const std::vector<uint8_t>& stream, uint32_t out_size) {
    std::vector<uint8_t> out(out_size + 2 * guard_bytes, guard);
    std::vector<uint8_t> work(context_work_bytes(out_size) + guard_bytes + 8);
    // Any contents: each decoder sets up its work area itself.
    uint8_t* area = work.data() + (-reinterpret_cast<uintptr_t>(work.data()) & 7);
    std::memset(area, 0x5A, context_work_bytes(out_size));
    std::memset(area + context_work_bytes(out_size), guard, guard_bytes);
    std::vector<uint8_t> in(stream);
    const uint8_t* in_data = in.empty() ? nullptr : in.data();
    const bool accepted = assembly ? unpack_context_i686(out.data() + guard_bytes, out_size, in_data,
                                                         static_cast<uint32_t>(in.size()), area)
                                   : unpack_context(out.data() + guard_bytes, out_size, in_data,
                                                    static_cast<uint32_t>(in.size()), area);
    bool kept = true;
    for (size_t i = 0; i < guard_bytes; i++) {
        kept = kept && out[i] == guard && out[guard_bytes + out_size + i] == guard &&
               area[context_work_bytes(out_size) + i] == guard;
    }
    return {accepted, out, kept};
}

int passed = 0, failed = 0;

// One stream through both: the same answer, the same bytes, nothing written
// outside. `whole`: a stream of the packer's, which must be accepted and give
// `data`.
void compare(const char* what, const std::vector<uint8_t>& stream, uint32_t out_size,
             const std::vector<uint8_t>* whole = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    const Result reference = run(false, stream, out_size);
    const auto middle = std::chrono::steady_clock::now();
    const Result twin = run(true, stream, out_size);
    const auto end = std::chrono::steady_clock::now();
    // The decoders' times on the packer's larger streams (the work area's
    // set-up included), for a look at the speed.
    if (whole && out_size >= 10000)
        std::printf("%s: %u bytes, C++ %.1f ms, assembly %.1f ms\n", what, out_size,
                    std::chrono::duration<double, std::milli>(middle - start).count(),
                    std::chrono::duration<double, std::milli>(end - middle).count());
    std::string fault;
    if (!twin.guards_kept) fault = "the assembly decoder wrote outside its output or work area";
    else if (!reference.guards_kept) fault = "the C++ decoder wrote outside its output or work area";
    else if (twin.accepted != reference.accepted) fault = twin.accepted ? "only the assembly accepts" : "only the C++ accepts";
    else if (reference.accepted && twin.out != reference.out) fault = "different bytes";
    else if (whole && !(reference.accepted &&
                        std::equal(whole->begin(), whole->end(), reference.out.begin() + guard_bytes)))
        fault = "the packer's stream is not decoded to its data";
    if (fault.empty()) {
        passed++;
        return;
    }
    if (failed++ < 20) {
        std::printf("FAILED %s (%zu stream bytes, %u out): %s\n", what, stream.size(), out_size, fault.c_str());
        // The first byte that differs, when both wrote.
        for (uint32_t i = 0; i < out_size; i++)
            if (twin.out[guard_bytes + i] != reference.out[guard_bytes + i]) {
                std::printf("  first difference at %u: %02x (assembly) vs %02x\n", i, twin.out[guard_bytes + i],
                            reference.out[guard_bytes + i]);
                break;
            }
    }
}

// Damaged copies of a real stream: bit flips (one to three), bytes changed,
// cut or added at the end, the header's count, masks, check and code end
// changed, and a size one off. Most are refused; whatever either decoder
// does, the other must do too.
void mutate(const char* what, const std::vector<uint8_t>& stream, uint32_t size, uint32_t count,
            std::mt19937& random) {
    for (uint32_t n = 0; n < count; n++) {
        std::vector<uint8_t> damaged = stream;
        uint32_t out_size = size;
        switch (n % 8) {
            case 0:
            case 1:
                for (uint32_t k = 0; k <= random() % 3; k++)
                    damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 2: damaged[random() % damaged.size()] = static_cast<uint8_t>(random()); break;
            case 3: damaged.resize(random() % damaged.size()); break;
            case 4:
                for (uint32_t k = 0; k <= random() % 4; k++) damaged.push_back(k ? static_cast<uint8_t>(random()) : 0);
                break;
            case 5: damaged[random() % std::min<size_t>(damaged.size(), 24)] = static_cast<uint8_t>(random()); break;
            case 6: damaged[0] = static_cast<uint8_t>(random()); break;
            default: out_size = size + (random() % 2 ? 1 : -1); if (size == 0) out_size = 1;
        }
        const std::string damage = std::string(what) + ", damage " + std::to_string(n % 8);
        compare(damage.c_str(), damaged, out_size);
    }
}

std::vector<uint8_t> read_file(const char* path) {
    std::vector<uint8_t> bytes;
    if (FILE* file = std::fopen(path, "rb")) {
        uint8_t buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
        std::fclose(file);
    }
    return bytes;
}

// Data with the shapes the models care for: runs, repeats far back, counters,
// a waveform (for the sound models), and this program's own machine code.
std::vector<uint8_t> shaped_bytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes;
    while (bytes.size() < size) {
        switch (random() % 5) {
            case 0: bytes.insert(bytes.end(), random() % 40, static_cast<uint8_t>(random() % 3 ? 0 : 255)); break;
            case 1:
                for (int i = 0; i < 16; i++) bytes.push_back(static_cast<uint8_t>(bytes.size() / 2));
                break;
            case 2:
                for (int i = 0; i < 64; i++)
                    bytes.push_back(static_cast<uint8_t>(40 * __builtin_sin(i * 0.3) + random() % 5));
                break;
            case 3:
                if (bytes.size() > 300) {
                    const size_t from = random() % (bytes.size() - 200);
                    const std::vector<uint8_t> earlier(bytes.begin() + from, bytes.begin() + from + 200);
                    bytes.insert(bytes.end(), earlier.begin(), earlier.end());
                }
                break;
            default: bytes.push_back(static_cast<uint8_t>(random()));
        }
    }
    bytes.resize(size);
    return bytes;
}

struct Sample {
    std::string name;
    std::vector<uint8_t> data;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<Sample> samples;
    samples.push_back({"empty", {}});
    samples.push_back({"one byte", {0x42}});
    samples.push_back({"shaped 1500", shaped_bytes(1500, 1)});
    samples.push_back({"shaped 20000", shaped_bytes(20000, 2)});
    // Machine code: the start of this program's own executable, past its
    // headers (the text of a 32-bit x86 program).
    std::vector<uint8_t> self = read_file("/proc/self/exe");
    if (self.size() > 0x3000) samples.push_back({"own code", std::vector<uint8_t>(self.begin() + 0x1000, self.begin() + std::min<size_t>(self.size(), 0x11000))});
    for (int i = 1; i < argc; i++) {
        // "?PATH": a file that may be missing (another build's output, the
        // shared songs beside the repository).
        const bool optional = argv[i][0] == '?';
        const char* path = argv[i] + optional;
        std::vector<uint8_t> bytes = read_file(path);
        if (bytes.empty() && optional) {
            std::printf("not there, left out: %s\n", path);
            continue;
        }
        if (bytes.empty()) {
            std::printf("FAILED: cannot read %s\n", path);
            failed++;
            continue;
        }
        // At most 256 KB of each: the 32-bit encoder is slow.
        if (bytes.size() > (256u << 10)) bytes.resize(256u << 10);
        samples.push_back({path, bytes});
    }

    std::mt19937 random(7);
    for (const Sample& sample : samples) {
        const std::vector<uint8_t>& data = sample.data;
        const uint32_t size = static_cast<uint32_t>(data.size());
        // Each kind of stream: plain, code (all of it, and to its middle,
        // where the coder goes on in the plain mode), song.
        struct Kind {
            const char* name;
            int mode;  // 0 plain, 1 code, 2 code to the middle, 3 song
        } kinds[] = {{"plain", 0}, {"code", 1}, {"code to the middle", 2}, {"song", 3}};
        for (const Kind& kind : kinds) {
            std::vector<uint8_t> stream;
            bool packed;
            if (kind.mode == 3) {
                std::vector<uint8_t> masks = context_masks_for_song_mode;
                masks.insert(masks.end(), context_sound_masks.begin(), context_sound_masks.end());
                packed = context_pack_song(data.data(), data.size(), masks, &stream);
            } else {
                const std::vector<uint8_t>& masks = kind.mode ? context_masks_for_code : context_masks_for_songs;
                packed = context_pack(data.data(), data.size(), masks,
                                      kind.mode == 1 ? size : kind.mode == 2 ? size / 2 : 0, &stream);
            }
            if (!packed) {
                std::printf("FAILED: the packer refused %s (%s)\n", sample.name.c_str(), kind.name);
                failed++;
                continue;
            }
            const std::string what = sample.name + ", " + kind.name;
            compare(what.c_str(), stream, size, &data);
            // Fewer mutations of the large ones: each decodes the whole data, and
            // its work area grows with it.
            mutate(what.c_str(), stream, size, size > 10000 ? 24 : size > 1500 ? 200 : 1000, random);
        }
    }
    // Random streams and headers: mostly refused at once, some decode to the
    // end before their refusal.
    for (uint32_t n = 0; n < 3000; n++) {
        std::vector<uint8_t> stream(random() % 64);
        for (uint8_t& byte : stream) byte = static_cast<uint8_t>(random());
        if (!stream.empty() && n % 2) stream[0] = static_cast<uint8_t>(random() % 16 | (random() % 4) << 6);
        compare("random", stream, random() % 300);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
