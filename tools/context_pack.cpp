/*
 * Compresses a buffer with the context model and searches for the masks that compress it best. The
 * stream starts with a count byte and the masks themselves, followed by the coded data. The search
 * is greedy: each round packs the whole input once per candidate mask added to the list so far,
 * spread over threads, and keeps the smallest result. Any change to the packing therefore also
 * shifts which masks get chosen.
 */
#include "context_pack.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "../source/context_model.h"

const std::vector<uint8_t> context_masks_for_code = {0x01, 0x06, 0x03, 0x04, 0x49, 0x02, 0x09,
                                                     0x62, 0x01, 0x10, 0x05, 0xA1, 0x0C, 0x40};
const std::vector<uint8_t> context_masks_for_songs = {0x01, 0x02, 0x80, 0x05, 0x10, 0x03, 0x88,
                                                      0x0A, 0x04, 0x08, 0x52, 0xA0, 0x7F, 0x20};

bool context_pack(const uint8_t* data, size_t size, const std::vector<uint8_t>& masks, std::vector<uint8_t>* stream) {
    stream->clear();
    // Far more than any stream needs: a bit costs at most 12 bits.
    if (masks.empty() || masks.size() > context_max_models || size > (1u << 26)) return false;
    std::vector<uint8_t> out(size * 2 + masks.size() + 64);
    out[0] = static_cast<uint8_t>(masks.size());
    std::copy(masks.begin(), masks.end(), out.begin() + 1);
    // Counted in 64-bit words, rounded up: 20 bytes would give 3 words.
    std::vector<uint64_t> work(context_work_bytes(static_cast<uint32_t>(size)) / 8 + 1);
    // The encoder reads the data only; the one template serves both ways.
    std::vector<uint8_t> copy(data, data + size);
    const uint32_t length = context_code<true>(copy.data(), static_cast<uint32_t>(size), out.data(),
                                               static_cast<uint32_t>(out.size()), work.data());
    if (!length) return false;
    out.resize(length);
    *stream = std::move(out);
    return true;
}

std::vector<uint8_t> context_choose_masks(const uint8_t* data, size_t size) {
    std::vector<uint8_t> masks;
    size_t best_size = SIZE_MAX;
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    while (masks.size() < context_max_models) {
        std::vector<size_t> sizes(256, SIZE_MAX);
        // Starts at 1, so mask 0 is never tried and its slot stays at SIZE_MAX.
        std::atomic<int> next{1};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; t++)
            pool.emplace_back([&] {
                // The atomic counter hands each mask to one thread, which writes only that slot,
                // so no lock is needed; masks changes only after the join.
                for (int mask; (mask = next++) < 256;) {
                    std::vector<uint8_t> trial = masks, stream;
                    trial.push_back(static_cast<uint8_t>(mask));
                    if (context_pack(data, size, trial, &stream)) sizes[mask] = stream.size();
                }
            });
        for (std::thread& t : pool) t.join();
        // The first minimum wins, so ties go to the lowest mask whatever the thread timing.
        const size_t best = static_cast<size_t>(std::min_element(sizes.begin() + 1, sizes.end()) - sizes.begin());
        if (sizes[best] >= best_size) break;
        best_size = sizes[best];
        masks.push_back(static_cast<uint8_t>(best));
    }
    return masks;
}
