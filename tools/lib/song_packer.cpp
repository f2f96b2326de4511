#include "song_packer.h"

#ifndef XM_NO_LZMA
#include <lzma.h>
#endif

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "render/render.h"
#include "song/song.h"
#include "source/source.h"
#include "format/xm_file.h"
#include "packing/context_encoder.h"
#include "packing/packing.h"

Song* song_load_bytes(const uint8_t* module, size_t size, std::string* error) {
    if (size > 0x7FFFFFFF) {
        *error = "Error loading song (larger than 2 GB)";
        return nullptr;
    }
    file_use_memory_source(module, static_cast<int32_t>(size));
    Song* song = song_load("module");
    if (!song) {
        const std::string why = song_load_error();
        *error = "Error loading song (" + (why.empty() ? std::string("the player's loader refuses it") : why) + ")";
    }
    return song;
}

bool song_check_playable(const uint8_t* module, size_t size, int seconds, std::string* reason) {
    Song* song = song_load_bytes(module, size, reason);
    if (!song) return false;
    if (!render_start(song, RING_ONE_BLOCK)) {
        song_release(song);
        *reason = "out of memory";
        return false;
    }
    const int64_t blocks = (static_cast<int64_t>(seconds) * mix_rate + block_frames - 1) / block_frames;
    for (int64_t i = 0; i < blocks; i++) render_block();
    render_release();
    song_release(song);
    return true;
}

// Without liblzma (the Windows build of xmpack) there is no LZMA stream:
// the song is packed with the context-mixing coder alone, as always.
#ifndef XM_NO_LZMA
bool lzma_pack(const uint8_t* data, size_t size, const LzmaSettings& settings, LzmaStream* stream) {
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME)) return false;
    options.lc = settings.lc;
    options.lp = settings.lp;
    options.pb = settings.pb;
    options.nice_len = settings.nice_length;
    options.depth = settings.depth;
    // The whole input fits the dictionary: the decoder keeps all of it anyway.
    options.dict_size = LZMA_DICT_SIZE_MIN;
    while (options.dict_size < size && options.dict_size < (1u << 30)) options.dict_size *= 2;
    options.ext_flags = 0;  // known size, no end marker
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // A raw stream grows by far less than this on bytes that do not pack.
    std::vector<uint8_t> out(size + size / 8 + 256);
    size_t written = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, data, size, out.data(), &written, out.size()) != LZMA_OK)
        return false;
    out.resize(written);
    stream->properties = static_cast<uint8_t>((settings.pb * 5 + settings.lp) * 9 + settings.lc);
    stream->bytes = std::move(out);
    return true;
}

bool lzma_pack_smallest(const uint8_t* data, size_t size, LzmaStream* stream) {
    // One setting at a time, each kept where it gives fewer bytes: the literal
    // context first (it matters most), then the position bits, then how hard
    // the match finder looks.
    LzmaSettings best_settings{1, 0, 0, 273, 0};
    LzmaStream best;
    if (!lzma_pack(data, size, best_settings, &best)) return false;
    auto attempt = [&](LzmaSettings settings) {
        LzmaStream candidate;
        if (lzma_pack(data, size, settings, &candidate) && candidate.bytes.size() < best.bytes.size()) {
            best = std::move(candidate);
            best_settings = settings;
        }
    };
    for (uint32_t lc = 0; lc <= 4; lc++) attempt({lc, 0, 0, 273, 0});
    for (uint32_t pb = 1; pb <= 4; pb++) attempt({best_settings.lc, 0, pb, 273, 0});
    for (uint32_t lp = 1; best_settings.lc + lp <= 4; lp++) attempt({best_settings.lc, lp, best_settings.pb, 273, 0});
    for (uint32_t nice : {192u, 128u, 96u, 64u})
        attempt({best_settings.lc, best_settings.lp, best_settings.pb, nice, 0});
    attempt({best_settings.lc, best_settings.lp, best_settings.pb, best_settings.nice_length, 1000});
    *stream = std::move(best);
    return true;
}
#endif

namespace {

// How small the context-mixing coder packs bytes, in the song mode.
size_t packed_size(const uint8_t* data, size_t size) {
    std::vector<uint8_t> stream;
    std::vector<uint8_t> masks = context_masks_for_song_mode;
    masks.insert(masks.end(), context_sound_masks.begin(), context_sound_masks.end());
    return context_pack_song(data, size, masks, &stream) ? stream.size() : SIZE_MAX;
}

// Each sample in the coding that packs it smallest on its own, judged by the
// coder that packs the song (a coding that suits LZMA may not suit it: one
// song packs 9% smaller so). The bytes of every sample in one coding come
// from a layout with all samples so coded; the three codings are judged in
// parallel.
std::vector<uint8_t> choose_codings(const uint8_t* module, uint32_t size, const std::vector<SampleBytes>& samples) {
    const uint32_t count = static_cast<uint32_t>(samples.size());
    const uint8_t codings_tried[3] = {SAMPLE_DIFFERENCES, SAMPLE_VALUES, SAMPLE_SECOND_DIFFERENCES};
    std::vector<size_t> sizes[3];
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++) {
        threads.emplace_back([&, i] {
            sizes[i].assign(count, SIZE_MAX);
            std::vector<uint8_t> layout(size + count);
            const std::vector<uint8_t> all(count, codings_tried[i]);
            if (song_layout_pack(module, size, layout.data(), PACKED_COLUMNS, all.data(), count, nullptr, 0) !=
                static_cast<int32_t>(count))
                return;
            for (uint32_t k = 0; k < count; k++)
                if (samples[k].length >= 16)
                    sizes[i][k] = packed_size(layout.data() + samples[k].offset, samples[k].length);
        });
    }
    for (std::thread& t : threads) t.join();
    // The first coding that packs smallest: differences unless another wins.
    std::vector<uint8_t> codings(count, SAMPLE_DIFFERENCES);
    for (uint32_t k = 0; k < count; k++) {
        size_t best = SIZE_MAX;
        for (int i = 0; i < 3; i++)
            if (sizes[i][k] < best) {
                best = sizes[i][k];
                codings[k] = codings_tried[i];
            }
    }
    return codings;
}

// Runs trial(0) to trial(count - 1) on the machine's cores (at most 8).
void run_parallel(size_t count, const std::function<void(size_t)>& trial) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned t = 0; t < threads; t++)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < count;) trial(i);
        });
    for (std::thread& t : pool) t.join();
}

// A stream of the payload with the given models; empty when they do not pack it.
std::vector<uint8_t> pack_with(const std::vector<uint8_t>& payload, const std::vector<uint8_t>& masks, bool song) {
    std::vector<uint8_t> stream;
    const bool packed = song ? context_pack_song(payload.data(), payload.size(), masks, &stream)
                             : context_pack(payload.data(), payload.size(), masks, 0, &stream);
    if (!packed) stream.clear();
    return stream;
}

// The masks of the packer's own sets: what the search below tries in each
// model's place. Masks of one set suit other songs' data far more often than
// a mask chosen at random, and trying all 256 in every place would take a
// song of 100 kB half a minute.
std::vector<uint8_t> mask_pool() {
    std::vector<uint8_t> pool = context_masks_for_songs;
    pool.insert(pool.end(), context_masks_for_song_mode.begin(), context_masks_for_song_mode.end());
    for (const std::vector<uint8_t>& other : context_other_masks_for_song_mode)
        pool.insert(pool.end(), other.begin(), other.end());
    // And every context of at most two of the last eight bytes.
    for (int m = 0; m < 256; m++)
            if (__builtin_popcount(m) <= 2) pool.push_back(static_cast<uint8_t>(m));
    std::sort(pool.begin(), pool.end());
    pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
    return pool;
}

// The models of a stream, as its header names them.
std::vector<uint8_t> masks_of(const std::vector<uint8_t>& stream) {
    return {stream.begin() + 1, stream.begin() + 1 + (stream[0] & 0x3F)};
}

// The most bytes the search of the models of history packs in all its
// trials (some 400 for a set of eight): about 8 s of one core. A larger song
// searches only its sound models' limits (and its codings): the search of
// the models of history gave the two largest shared songs (75 and 95 kB)
// 1 byte and none, and took them 15 and 30 s of one core.
constexpr size_t history_search_bytes = size_t{16} << 20;

// From the stream packed best so far, one model at a time: each model of
// history in turn replaced by another mask of the pool or dropped, then one
// added (where the song is small enough for it), in the song mode also each
// sound model's count limit changed; each change kept where the stream
// shrinks. The sets above were chosen over all the songs; one song often
// packs a little smaller with a set of its own.
void refine_masks(const std::vector<uint8_t>& payload, bool song, std::vector<uint8_t>* stream) {
    static const std::vector<uint8_t> pool = mask_pool();
    // The count limits a sound model's mask can give: 15, 8, 4 and 2.
    static const std::vector<uint8_t> sound_limits = {0x00, 0x03, 0x07, 0x0F};
    std::vector<uint8_t> masks = masks_of(*stream);
    const size_t sound = song ? context_sound_masks.size() : 0;
    // Places 0 to history - 1 take a mask of the pool or none; place
    // `history` is a model added; the sound models' places take a limit.
    for (size_t place = 0; place < masks.size() + 1; place++) {
        const size_t history = masks.size() - sound;
        if (place == history && masks.size() == context_max_models) continue;
        const bool sound_place = place > history;
        if (!sound_place && payload.size() * (history + 1) * pool.size() > history_search_bytes) continue;
        const size_t at = sound_place ? place - 1 : place;
        const std::vector<uint8_t>& choices = sound_place ? sound_limits : pool;
        // The trials: each choice, then (for a model of history) none.
        const size_t trials = choices.size() + (place < history && history > 1);
        std::vector<std::vector<uint8_t>> streams(trials);
        run_parallel(trials, [&](size_t i) {
            std::vector<uint8_t> trial = masks;
            if (i == choices.size())
                trial.erase(trial.begin() + static_cast<ptrdiff_t>(at));
            else if (place == history)
                trial.insert(trial.begin() + static_cast<ptrdiff_t>(history), choices[i]);
            else if (trial[at] != choices[i])
                trial[at] = choices[i];
            else
                return;
            streams[i] = pack_with(payload, trial, song);
        });
        for (std::vector<uint8_t>& candidate : streams)
            if (!candidate.empty() && candidate.size() < stream->size()) *stream = std::move(candidate);
        const std::vector<uint8_t> kept = masks_of(*stream);
        // A model dropped or added moves the places after it: the next place
        // is the one after the model now in this place.
        if (kept.size() < masks.size()) place--;
        masks = kept;
    }
}

struct Candidate {
    uint8_t transform;
    std::vector<uint8_t> codings;  // a layout's
    std::vector<uint8_t> payload;
    std::vector<uint8_t> stream;
    bool packed;
    bool song_mode;
};

// The header, then the stream.
std::vector<uint8_t> resource_of(uint8_t transform, uint32_t payload_size, const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> resource(packed_song_header_bytes + stream.size());
    resource[0] = packed_song_magic;
    resource[1] = packed_song_context_coding;
    resource[2] = transform;
    resource[3] = static_cast<uint8_t>(payload_size);
    resource[4] = static_cast<uint8_t>(payload_size >> 8);
    resource[5] = static_cast<uint8_t>(payload_size >> 16);
    std::copy(stream.begin(), stream.end(), resource.begin() + packed_song_header_bytes);
    return resource;
}

// The unpacker leaves the lines it found in one global, as the player needs
// no more; songs packed side by side take turns at checking theirs.
std::mutex unpack_turn;

bool unpacks_to(const std::vector<uint8_t>& resource, const uint8_t* module, size_t size, const std::string& banner) {
    const std::lock_guard<std::mutex> turn(unpack_turn);
    int32_t unpacked_size = 0;
    uint8_t* unpacked =
        packed_song_unpack(resource.data(), static_cast<int32_t>(resource.size()), &unpacked_size);
    const bool same = unpacked && static_cast<size_t>(unpacked_size) == size &&
                      std::equal(module, module + size, unpacked) &&
                      std::string(packed_song_banner.text ? packed_song_banner.text : "",
                                  static_cast<size_t>(packed_song_banner.size)) == banner;
    free(unpacked);
    return same;
}

}  // namespace

bool song_pack(const uint8_t* module, size_t size, PackedSong* packed, std::string* error,
               const std::string& banner, bool search_models) {
    const uint8_t* banner_data = reinterpret_cast<const uint8_t*>(banner.data());
    if (!banner.empty() && !banner_lines_showable(banner_data, static_cast<uint32_t>(banner.size()))) {
        *error = "the banner lines break the banner's rules";
        return false;
    }
    // The lines' text and its length, at the payload's end.
    std::vector<uint8_t> banner_end(banner_data, banner_data + banner.size());
    if (!banner.empty()) banner_end.push_back(static_cast<uint8_t>(banner.size()));
    if (size > packed_song_max_payload - banner_end.size()) {
        *error = "the module has " + std::to_string(size) + " bytes; a packed song holds at most " +
                 std::to_string(packed_song_max_payload - banner_end.size());
        return false;
    }
    std::vector<Candidate> candidates;
    candidates.push_back({PACKED_PLAIN, {}, std::vector<uint8_t>(module, module + size), {}, false, false});

    // The layouts, where the module's structure allows them.
    std::vector<uint8_t> codings;
    std::vector<SampleBytes> samples;
    const uint32_t size32 = static_cast<uint32_t>(size);
    const int32_t sample_count = song_layout_pack(module, size32, nullptr, PACKED_COLUMNS, nullptr, 0, nullptr, 0);
    if (sample_count >= 0 &&
        size + static_cast<size_t>(sample_count) <= packed_song_max_payload - banner_end.size()) {
        samples.resize(static_cast<size_t>(sample_count));
        song_layout_pack(module, size32, nullptr, PACKED_COLUMNS, nullptr, 0, samples.data(),
                         static_cast<uint32_t>(samples.size()));
        codings = choose_codings(module, size32, samples);
        for (uint8_t transform : {PACKED_COLUMNS, PACKED_COLUMN_FIELDS}) {
            std::vector<uint8_t> payload(size + codings.size());
            if (song_layout_pack(module, size32, payload.data(), transform, codings.data(),
                                 static_cast<uint32_t>(codings.size()), nullptr, 0) == sample_count)
                candidates.push_back({transform, codings, std::move(payload), {}, false, false});
        }
    }

    // Every payload ends in the lines, which the coder packs with the song.
    for (Candidate& c : candidates) c.payload.insert(c.payload.end(), banner_end.begin(), banner_end.end());

    // Each packed by the context-mixing coder, in parallel.
    std::vector<std::thread> threads;
    for (Candidate& c : candidates) {
        threads.emplace_back([&c] {
            // Every model costs a byte and learns from scratch: a small module
            // may pack smaller with the first few of a set. The song mode
            // suits sample data; a module with little of it may pack smaller
            // without. Each set is tried whole and with its first six, the
            // song mode's other sets whole.
            std::vector<std::pair<std::vector<uint8_t>, bool>> trials;
            for (bool song : {false, true}) {
                const std::vector<uint8_t>& all = song ? context_masks_for_song_mode : context_masks_for_songs;
                for (size_t count : {all.size(), size_t{6}})
                    trials.push_back({{all.begin(), all.begin() + static_cast<ptrdiff_t>(count)}, song});
            }
            for (const std::vector<uint8_t>& other : context_other_masks_for_song_mode) trials.push_back({other, true});
            for (auto& [masks, song] : trials) {
                if (song) masks.insert(masks.end(), context_sound_masks.begin(), context_sound_masks.end());
                std::vector<uint8_t> stream;
                const bool packed = song ? context_pack_song(c.payload.data(), c.payload.size(), masks, &stream)
                                         : context_pack(c.payload.data(), c.payload.size(), masks, 0, &stream);
                if (packed && (!c.packed || stream.size() < c.stream.size())) {
                    c.stream = std::move(stream);
                    c.packed = true;
                    c.song_mode = song;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();

    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.packed != b.packed) return a.packed;
        return a.stream.size() < b.stream.size();
    });
    // The smallest searched further: its models, then a layout's codings,
    // each sample's judged in the whole payload (beside the other samples
    // the coder has learnt from, a coding can pack smaller than it did on
    // its own). Searching the models once more after the codings changed
    // gave no byte on the shared songs.
    Candidate& best = candidates.front();
    if (best.packed && search_models) {
        refine_masks(best.payload, best.song_mode, &best.stream);
        if (best.transform != PACKED_PLAIN) {
            const std::vector<uint8_t> masks = masks_of(best.stream);
            for (size_t k = 0; k < best.codings.size(); k++) {
                if (samples[k].length < 16) continue;
                std::vector<uint8_t> streams[3];
                std::vector<uint8_t> payloads[3];
                run_parallel(3, [&](size_t coding) {
                    if (coding == best.codings[k]) return;
                    std::vector<uint8_t> trial = best.codings;
                    trial[k] = static_cast<uint8_t>(coding);
                    payloads[coding].resize(size + trial.size());
                    if (song_layout_pack(module, size32, payloads[coding].data(), best.transform, trial.data(),
                                         static_cast<uint32_t>(trial.size()), nullptr, 0) != sample_count)
                        return;
                    payloads[coding].insert(payloads[coding].end(), banner_end.begin(), banner_end.end());
                    streams[coding] = pack_with(payloads[coding], masks, best.song_mode);
                });
                for (uint8_t coding = 0; coding < 3; coding++) {
                    if (streams[coding].empty() || streams[coding].size() >= best.stream.size()) continue;
                    best.stream = std::move(streams[coding]);
                    best.payload = std::move(payloads[coding]);
                    best.codings[k] = coding;
                }
            }
        }
    }
    for (const Candidate& c : candidates) {
        if (!c.packed) break;
        const uint8_t layout = banner.empty() ? c.transform : c.transform | PACKED_WITH_BANNER;
        std::vector<uint8_t> resource = resource_of(layout, static_cast<uint32_t>(c.payload.size()), c.stream);
        if (!unpacks_to(resource, module, size, banner)) continue;
        packed->resource = std::move(resource);
        packed->transform = c.transform;
        packed->banner_bytes = static_cast<uint32_t>(banner_end.size());
        packed->coding = packed_song_context_coding;
        packed->payload_size = static_cast<uint32_t>(c.payload.size());
        packed->samples = sample_count > 0 ? static_cast<uint32_t>(sample_count) : 0;
        packed->recoded_samples = 0;
        if (c.transform != PACKED_PLAIN)
            for (uint8_t coding : c.codings) packed->recoded_samples += coding != SAMPLE_DIFFERENCES;
        packed->masks.assign(c.stream.begin() + 1, c.stream.begin() + 1 + (c.stream[0] & 0x3F));
        packed->song_mode = c.song_mode;
        packed->payload = c.payload;
        return true;
    }
    *error = "the module could not be packed";
    return false;
}

namespace {

uint32_t read_u16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t read_u32(const uint8_t* p) { return read_u16(p) | read_u16(p + 2) << 16; }

// The module's regions, as the player's loader walks it (the layout keeps
// every header in place, so the same walk serves a layout). False when a
// region would pass the module's end.
bool module_regions(const uint8_t* module, uint32_t size, std::vector<SongRegion>* regions) {
    regions->clear();
    if (size < XM_FILE_HEADER_SIZE_OFFSET + XM_FILE_HEADER_FIELDS_SIZE) return false;
    const uint32_t header_size = read_u32(module + XM_FILE_HEADER_SIZE_OFFSET);
    if (header_size > size - XM_FILE_HEADER_SIZE_OFFSET) return false;
    uint32_t at = XM_FILE_HEADER_SIZE_OFFSET + header_size;
    regions->push_back({REGION_HEADER, 0, 0, at, 0, false, 0, 0});
    const uint32_t patterns = read_u16(module + XM_FILE_PATTERN_COUNT_OFFSET);
    const uint32_t instruments = read_u16(module + XM_FILE_INSTRUMENT_COUNT_OFFSET);
    for (uint32_t p = 0; p < patterns; p++) {
        if (size - at < XM_FILE_PATTERN_HEADER_SIZE) return false;
        const uint32_t length =
            XM_FILE_PATTERN_HEADER_SIZE + read_u16(module + at + XM_FILE_PATTERN_DATA_SIZE_OFFSET);
        if (size - at < length) return false;
        regions->push_back({REGION_PATTERN, p, at, length, 0, false, 0, 0});
        at += length;
    }
    uint32_t sample = 0;
    for (uint32_t i = 0; i < instruments; i++) {
        if (size - at < XM_FILE_INSTRUMENT_SAMPLE_COUNT_OFFSET + 2) return false;
        const uint32_t instrument_size = read_u32(module + at + XM_FILE_INSTRUMENT_SIZE_OFFSET);
        const uint32_t count = read_u16(module + at + XM_FILE_INSTRUMENT_SAMPLE_COUNT_OFFSET);
        if (instrument_size > size - at || XM_FILE_SAMPLE_HEADER_SIZE * count > size - at - instrument_size)
            return false;
        const uint32_t headers = at + instrument_size;
        regions->push_back({REGION_INSTRUMENT, i, at, instrument_size + XM_FILE_SAMPLE_HEADER_SIZE * count, 0,
                            false, 0, 0});
        at = headers + XM_FILE_SAMPLE_HEADER_SIZE * count;
        for (uint32_t k = 0; k < count; k++, sample++) {
            const uint8_t* header = module + headers + XM_FILE_SAMPLE_HEADER_SIZE * k;
            const uint32_t length = read_u32(header + XM_FILE_SAMPLE_LENGTH_OFFSET);
            if (length > size - at) return false;
            const uint8_t type = header[14];
            regions->push_back({REGION_SAMPLE, sample, at, length, 0, (type & XM_FILE_SAMPLE_16_BIT) != 0,
                                static_cast<uint8_t>(type & 3), SAMPLE_DIFFERENCES});
            at += length;
        }
    }
    return true;
}

}  // namespace

bool song_pack_costs(const PackedSong& packed, std::vector<SongRegion>* regions, std::vector<double>* byte_bits) {
    const std::vector<uint8_t>& payload = packed.payload;
    std::vector<double> bits;
    std::vector<uint8_t> stream;
    const bool coded = packed.song_mode ? context_pack_song(payload.data(), payload.size(), packed.masks, &stream, &bits)
                                        : context_pack(payload.data(), payload.size(), packed.masks, 0, &stream, &bits);
    if (!coded) bits.assign(payload.size(), 0);
    // A layout ends in one coding byte per sample, the last sample's first;
    // any banner lines come after them.
    const uint32_t codings = packed.transform == PACKED_PLAIN ? 0 : packed.samples;
    const uint32_t song_size = static_cast<uint32_t>(payload.size()) - packed.banner_bytes;
    const uint32_t module_size = song_size - codings;
    bool walked = module_regions(payload.data(), module_size, regions);
    if (walked) {
        uint32_t end = regions->back().offset + regions->back().length;
        if (end < module_size)  // bytes past the last sample, which the loader ignores
            regions->push_back({REGION_REST, 0, end, module_size - end, 0, false, 0, 0});
        if (codings) regions->push_back({REGION_CODINGS, 0, module_size, codings, 0, false, 0, 0});
        for (SongRegion& r : *regions)
            if (r.kind == REGION_SAMPLE && codings) r.coding = payload[song_size - 1 - r.index];
    } else {
        regions->assign(1, {REGION_HEADER, 0, 0, song_size, 0, false, 0, 0});
    }
    if (packed.banner_bytes)
        regions->push_back({REGION_BANNER, 0, song_size, packed.banner_bytes, 0, false, 0, 0});
    for (SongRegion& r : *regions)
        for (uint32_t i = r.offset; i < r.offset + r.length; i++) r.bits += bits[i];
    if (byte_bits) *byte_bits = std::move(bits);
    return walked;
}
