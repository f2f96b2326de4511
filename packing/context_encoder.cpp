#include "context_encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "context_model.h"

const std::vector<uint8_t> context_masks_for_code = {0xC0, 0x80, 0x81, 0xE0, 0x00, 0xD0,
                                                     0x03, 0x80, 0x2A, 0x84, 0x01, 0xB5};
const std::vector<uint8_t> context_masks_for_songs = {0x01, 0x02, 0x80, 0x05, 0x10, 0x03, 0x88,
                                                      0x0A, 0x04, 0x08, 0x52, 0xA0, 0x7F, 0x20};

// Found by a search like context_choose_masks over the songs' payloads, in the
// song mode: beside the sound models, fewer masks of history pack smaller.
const std::vector<uint8_t> context_masks_for_song_mode = {0x00, 0x01, 0x61, 0x10, 0x03, 0x08, 0x02, 0x84};
// The same search on one song at a time finds sets that suit some songs
// better (long patterns over many channels, dense short ones, the most sample
// data): the packer tries them too.
const std::vector<std::vector<uint8_t>> context_other_masks_for_song_mode = {
    {0x00, 0x01, 0xFB, 0xA0, 0x03, 0x02, 0x04},
    {0x00, 0x01, 0x05, 0x4A, 0x90, 0x19, 0x02, 0x84},
    {0x00, 0x01, 0x61, 0x10, 0x00, 0x18, 0x02, 0x84, 0x07},
};
// A count limit of 15 for each: sound keeps its statistics.
const std::vector<uint8_t> context_sound_masks = {0x00, 0x00, 0x00};

namespace {

// Costs in 1/65536 bit: a byte's eight bits stay far inside 32 bits.
constexpr double cost_unit = 65536.0;

// The cost of a bit by the probability (of 4096) the model gave it.
const std::vector<uint32_t>& bit_costs() {
    static const std::vector<uint32_t> costs = [] {
        std::vector<uint32_t> table(4096, 0);
        for (uint32_t q = 1; q < 4096; q++)
            table[q] = static_cast<uint32_t>(std::lround(-std::log2(q / 4096.0) * cost_unit));
        return table;
    }();
    return costs;
}

// The stream in the code mode (code_bytes), the song mode or neither.
bool pack(const uint8_t* data, size_t size, const std::vector<uint8_t>& masks, uint32_t code_bytes, bool song,
          std::vector<uint8_t>* stream, std::vector<double>* byte_bits) {
    stream->clear();
    // Far more than any stream needs: a bit costs at most 12 bits.
    const size_t least = song ? context_sound_models + 1 : 1;
    if (masks.size() < least || masks.size() > context_max_models || size > (1u << 26)) return false;
    std::vector<uint8_t> out(size * 2 + masks.size() + 64);
    out[0] = static_cast<uint8_t>(masks.size() | (code_bytes ? context_code_mode : 0) | (song ? context_song_mode : 0));
    std::copy(masks.begin(), masks.end(), out.begin() + 1);
    // The code's end, after the check (0: all of the data).
    const uint32_t code_end = code_bytes < size ? code_bytes : 0;
    if (code_bytes)
        for (uint32_t i = 0; i < context_code_end_bytes; i++)
            out[1 + masks.size() + context_check_bytes + i] = static_cast<uint8_t>(code_end >> (8 * i));
    // The work area may hold anything: one per thread, kept for its next
    // stream, spares the allocation and the zeroing of up to 9 MB a stream
    // (the packers' searches code the same data hundreds of times).
    thread_local std::vector<uint64_t> work;
    const size_t work_words = context_work_bytes(static_cast<uint32_t>(size)) / 8 + 1;
    if (work.size() < work_words) work.resize(work_words);
    // The encoder reads the data only; the one template serves both ways.
    std::vector<uint8_t> copy(data, data + size);
    std::vector<uint32_t> byte_cost(byte_bits ? size : 0, 0);
    const context_detail::Costs costs{bit_costs().data(), byte_cost.data()};
    const uint32_t length = context_code<true>(copy.data(), static_cast<uint32_t>(size), out.data(),
                                               static_cast<uint32_t>(out.size()), work.data(),
                                               byte_bits ? &costs : nullptr);
    if (!length) return false;
    if (byte_bits) {
        byte_bits->resize(size);
        for (size_t i = 0; i < size; i++) (*byte_bits)[i] = byte_cost[i] / cost_unit;
    }
    out.resize(length);
    *stream = std::move(out);
    return true;
}

}  // namespace

bool context_pack(const uint8_t* data, size_t size, const std::vector<uint8_t>& masks, uint32_t code_bytes,
                  std::vector<uint8_t>* stream, std::vector<double>* byte_bits) {
    return pack(data, size, masks, code_bytes, false, stream, byte_bits);
}

bool context_pack_song(const uint8_t* data, size_t size, const std::vector<uint8_t>& masks,
                       std::vector<uint8_t>* stream, std::vector<double>* byte_bits) {
    return pack(data, size, masks, 0, true, stream, byte_bits);
}

namespace {

// The stream's size for each of 257 trials (256 for a deletion, where
// `trial` gives an empty list for trials it skips), on all cores.
std::vector<size_t> trial_sizes(const uint8_t* data, size_t size, uint32_t code_bytes,
                                const std::function<std::vector<uint8_t>(int)>& trial) {
    std::vector<size_t> sizes(257, SIZE_MAX);
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < threads; t++)
        pool.emplace_back([&] {
            for (int i; (i = next++) < 257;) {
                const std::vector<uint8_t> masks = trial(i);
                std::vector<uint8_t> stream;
                if (!masks.empty() && context_pack(data, size, masks, code_bytes, &stream)) sizes[i] = stream.size();
            }
        });
    for (std::thread& t : pool) t.join();
    return sizes;
}

}  // namespace

std::vector<uint8_t> context_choose_masks(const uint8_t* data, size_t size, uint32_t code_bytes) {
    std::vector<uint8_t> masks;
    size_t best_size = SIZE_MAX;
    // Each round adds the mask that helps most, while one helps.
    while (masks.size() < context_max_models) {
        const std::vector<size_t> sizes = trial_sizes(data, size, code_bytes, [&](int mask) {
            std::vector<uint8_t> trial = masks;
            if (mask < 256) trial.push_back(static_cast<uint8_t>(mask));
            return mask < 256 ? trial : std::vector<uint8_t>();
        });
        const size_t best = static_cast<size_t>(std::min_element(sizes.begin(), sizes.end()) - sizes.begin());
        if (sizes[best] >= best_size) break;
        best_size = sizes[best];
        masks.push_back(static_cast<uint8_t>(best));
    }
    // Then each model in turn is replaced by the mask that helps most, or
    // left out, or one is added, until nothing helps.
    for (bool improved = true; improved;) {
        improved = false;
        for (size_t k = 0; k <= masks.size() && k < context_max_models; k++) {
            const std::vector<size_t> sizes = trial_sizes(data, size, code_bytes, [&](int mask) {
                std::vector<uint8_t> trial = masks;
                if (mask == 256 && k < masks.size())
                    trial.erase(trial.begin() + static_cast<ptrdiff_t>(k));
                else if (mask == 256)
                    trial.clear();
                else if (k < masks.size())
                    trial[k] = static_cast<uint8_t>(mask);
                else
                    trial.push_back(static_cast<uint8_t>(mask));
                return trial;
            });
            const size_t best = static_cast<size_t>(std::min_element(sizes.begin(), sizes.end()) - sizes.begin());
            if (sizes[best] >= best_size) continue;
            best_size = sizes[best];
            improved = true;
            if (best == 256)
                masks.erase(masks.begin() + static_cast<ptrdiff_t>(k));
            else if (k < masks.size())
                masks[k] = static_cast<uint8_t>(best);
            else
                masks.push_back(static_cast<uint8_t>(best));
        }
    }
    return masks;
}
