// Mixing cost per voice-frame (one voice mixed into one output frame), for
// each copy of the frame loops this build holds, beside a floor: a loop that
// does the same arithmetic per frame (two sample values widened, the weight
// converted, one interpolation, two gains, two float sums) on frames that
// lie one after another, with nothing else to do. The gap between the two
// is what positions, runs, boundaries and ramps cost.
//
// Each song is played tick by tick in this process: the tick handler runs,
// then every voice is mixed over the tick's frames, and only the mixing is
// timed. Minimum of several passes. The last column is the whole render
// (ticks, mixing, clipping) of the same stretch, as times real time.
//
// Usage: mix_bench [--passes N] [--seconds S] [--copy plain|sse2|avx2] [SONG.xm ...]
// Without songs: ../shared/songs/*.xm and assets/demo.xm (run from the
// repository root).
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "mixer/mixer.h"
#include "bench_songs.h"
#include "render/render.h"
#include "song/song.h"
#include "source/source.h"

namespace {

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

const char* kernel_name(MixKernel kernel) {
    return kernel == MIX_KERNEL_PLAIN ? "plain" : kernel == MIX_KERNEL_SSE2 ? "sse2" : "avx2";
}

struct SongCost {
    double mixing_seconds = 0;
    uint64_t voice_frames = 0;  // voices with a sample x frames
    uint64_t mixed_frames = 0;  // of them, voices the mixer mixes
};

// One pass over `seconds` of the song: ticks untimed, mixing timed.
SongCost song_pass(const std::vector<uint8_t>& module, double seconds) {
    SongCost cost;
    file_use_memory_source(module.data(), static_cast<int32_t>(module.size()));
    Song* song = song_load("bench");
    if (!song) return cost;
    if (!render_start(song, RING_ONE_BLOCK)) {
        song_release(song);
        return cost;
    }
    std::vector<float> buffer;
    const uint64_t wanted = static_cast<uint64_t>(seconds * mix_rate);
    uint64_t frames = 0;
    while (frames < wanted) {
        song->tick_handler(song);
        const int32_t tick = song->samples_per_tick < 1 ? 1 : song->samples_per_tick;
        if (buffer.size() < 2 * static_cast<size_t>(tick)) buffer.resize(2 * static_cast<size_t>(tick));
        memset(buffer.data(), 0, 2 * sizeof(float) * static_cast<size_t>(tick));
        for (const Voice& voice : voice_table) {
            if (!voice.sample) continue;
            cost.voice_frames += static_cast<uint64_t>(tick);
            if (voice_is_mixed(&voice)) cost.mixed_frames += static_cast<uint64_t>(tick);
        }
        const double start = now_seconds();
        mix_voices(buffer.data(), tick);
        cost.mixing_seconds += now_seconds() - start;
        frames += static_cast<uint64_t>(tick);
    }
    render_release();
    song_release(song);
    return cost;
}

// The whole render of the same stretch (ticks, mixing, clipping), in
// audio seconds per second: what xmrender does without writing.
double render_speed(const std::vector<uint8_t>& module, double seconds, int passes) {
    double best = 0;
    for (int i = 0; i < passes; i++) {
        file_use_memory_source(module.data(), static_cast<int32_t>(module.size()));
        Song* song = song_load("bench");
        if (!song) return 0;
        if (!render_start(song, RING_ONE_BLOCK)) {
            song_release(song);
            return 0;
        }
        const int64_t blocks = static_cast<int64_t>(seconds * mix_rate / block_frames) + 1;
        const double start = now_seconds();
        for (int64_t b = 0; b < blocks; b++) render_block();
        const double spent = now_seconds() - start;
        render_release();
        song_release(song);
        if (spent > 0) best = std::max(best, static_cast<double>(blocks) * block_frames / mix_rate / spent);
    }
    return best;
}

SongCost best_pass(const std::vector<uint8_t>& module, double seconds, int passes) {
    SongCost best;
    for (int i = 0; i < passes; i++) {
        SongCost c = song_pass(module, seconds);
        if (i == 0 || c.mixing_seconds < best.mixing_seconds) best = c;
    }
    return best;
}

// The floor: frame k reads samples k and k + 1 and a weight from a counter
// that steps like a position's fraction; the same conversions, products and
// float sums as the mixer, four frames per pass where the processor has
// 256-bit lanes.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void floor_loop_avx2(const int16_t* data, float* out, int32_t frames, uint32_t fraction,
                                                     uint32_t fraction_step, double left, double right) {
    const __m256d gains = _mm256_set_pd(right, left, right, left);
    const __m256d weight = _mm256_set1_pd(1.0 / 2147483648.0);
    __m128i weights = _mm_set_epi32(static_cast<int32_t>(fraction + 3 * fraction_step),
                                    static_cast<int32_t>(fraction + fraction_step),
                                    static_cast<int32_t>(fraction + 2 * fraction_step), static_cast<int32_t>(fraction));
    const __m128i weight_step = _mm_set1_epi32(static_cast<int32_t>(4 * fraction_step));
    for (int32_t i = 0; i + 4 <= frames; i += 4) {
        const __m128i first = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + i)));
        const __m128i next = _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(data + i + 1)));
        // Lanes 0, 2, 1, 3, as the mixer orders them.
        const __m128i s0 = _mm_shuffle_epi32(first, _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i s1 = _mm_shuffle_epi32(next, _MM_SHUFFLE(3, 1, 2, 0));
        const __m256d t = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_srli_epi32(weights, 1)), weight);
        weights = _mm_add_epi32(weights, weight_step);
        const __m256d a = _mm256_add_pd(_mm256_cvtepi32_pd(s0), _mm256_mul_pd(t, _mm256_cvtepi32_pd(_mm_sub_epi32(s1, s0))));
        const __m256d o0 = _mm256_cvtps_pd(_mm_loadu_ps(out + 2 * i));
        const __m256d o1 = _mm256_cvtps_pd(_mm_loadu_ps(out + 2 * i + 4));
        _mm_storeu_ps(out + 2 * i, _mm256_cvtpd_ps(_mm256_add_pd(o0, _mm256_mul_pd(_mm256_unpacklo_pd(a, a), gains))));
        _mm_storeu_ps(out + 2 * i + 4,
                      _mm256_cvtpd_ps(_mm256_add_pd(o1, _mm256_mul_pd(_mm256_unpackhi_pd(a, a), gains))));
    }
}
#endif

void floor_loop_plain(const int16_t* data, float* out, int32_t frames, uint32_t fraction, uint32_t fraction_step,
                      double left, double right) {
    for (int32_t i = 0; i < frames; i++) {
        const int32_t s0 = data[i], s1 = data[i + 1];
        const double t = static_cast<double>(static_cast<int32_t>(fraction >> 1)) * (1.0 / 2147483648.0);
        fraction += fraction_step;
        const double a = s0 + t * (s1 - s0);
        out[2 * i] = static_cast<float>(out[2 * i] + a * left);
        out[2 * i + 1] = static_cast<float>(out[2 * i + 1] + a * right);
    }
}

// ns per frame of the floor loop, and of one voice mixed by the selected
// kernel over the same frames (steady gains, no boundary in reach).
void kernel_costs(double* floor_ns, double* voice_ns, bool wide_floor) {
    constexpr int32_t frames = 4096;
    constexpr int repeats = 2000;
    std::vector<int16_t> storage(frames + 16);
    std::mt19937 rng(7);
    for (int16_t& s : storage) s = static_cast<int16_t>(rng());
    std::vector<float> out(2 * frames, 0.0f);
    const double left = static_cast<float>(100 / 255.0), right = static_cast<float>(27 / 255.0);
    double best = 1e9;
    for (int pass = 0; pass < 5; pass++) {
        const double start = now_seconds();
        for (int r = 0; r < repeats; r++) {
#if defined(__x86_64__)
            if (wide_floor)
                floor_loop_avx2(storage.data() + 1, out.data(), frames, 0x12345678u, 0x9E3779B9u, left, right);
            else
#endif
                floor_loop_plain(storage.data() + 1, out.data(), frames, 0x12345678u, 0x9E3779B9u, left, right);
        }
        best = std::min(best, (now_seconds() - start) / (static_cast<double>(frames) * repeats));
    }
    *floor_ns = best * 1e9;

    // The same frames through the mixer: a sample long enough that a call of
    // `frames` frames at a step of about 1 never reaches its end.
    std::vector<int16_t> long_storage(4 * frames + 16);
    for (int16_t& s : long_storage) s = static_cast<int16_t>(rng());
    Sample sample{};
    sample.data = long_storage.data() + 1;
    sample.length = 4 * frames;
    sample.loop_mode = LOOP_FORWARD;
    sample.loop_start = 0;
    sample.loop_length = 4 * frames;
    sample.bits = 16;
    best = 1e9;
    for (int pass = 0; pass < 5; pass++) {
        voice_table_reset();
        Voice* voice = &voice_table[0];
        voice->sample = &sample;
        voice->step = 1;
        voice->step_fraction = 0x9E3779B9u;
        voice->target_left = 100;
        voice->target_right = 27;
        voice->current_left = 100 * 256;
        voice->current_right = 27 * 256;
        voice->ramp_target_left = 100;
        voice->ramp_target_right = 27;
        voice->direction = 1;
        const double start = now_seconds();
        for (int r = 0; r < repeats; r++) {
            voice->position = 0;
            voice->position_fraction = 0x12345678u;
            mix_voices(out.data(), frames);
        }
        best = std::min(best, (now_seconds() - start) / (static_cast<double>(frames) * repeats));
    }
    *voice_ns = best * 1e9;
    voice_table_reset();
}

}  // namespace

int main(int argc, char** argv) {
    int passes = 5;
    double seconds = 120;
    std::string only;  // one copy of the frame loops, by name
    std::vector<std::string> songs;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--passes" && i + 1 < argc) {
            passes = std::max(1, atoi(argv[++i]));
        } else if (a == "--copy" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::max(1.0, atof(argv[++i]));
        } else if (a == "--help") {
            printf("Usage: %s [--passes N] [--seconds S] [--copy plain|sse2|avx2] [SONG.xm ...]\n", argv[0]);
            return 0;
        } else {
            songs.push_back(a);
        }
    }
    if (songs.empty()) songs = default_bench_songs();

    const MixKernel chosen = mix_kernel_selected();
    const MixKernel kernels[] = {MIX_KERNEL_PLAIN, MIX_KERNEL_SSE2, MIX_KERNEL_AVX2};

    printf("Mixing cost, ns per voice-frame (default copy here: %s)\n", kernel_name(chosen));
    printf("%-8s %10s %12s\n", "copy", "floor", "one voice");
    for (MixKernel kernel : kernels) {
        if ((!only.empty() && only != kernel_name(kernel)) || !mix_kernel_select(kernel)) continue;
        double floor_ns = 0, voice_ns = 0;
        kernel_costs(&floor_ns, &voice_ns, kernel == MIX_KERNEL_AVX2);
        printf("%-8s %10.3f %12.3f\n", kernel_name(kernel), floor_ns, voice_ns);
    }

    printf("\n%.0f s of each song, mixing alone, minimum of %d passes; ns per voice-frame of every\n"
           "voice with a sample (all) and of the voices the mixer mixes (mixed)\n",
           seconds, passes);
    printf("%-28s %-6s %12s %9s %8s %8s %10s\n", "song", "copy", "voice-frames", "mixed %", "all", "mixed",
           "render xRT");
    for (const std::string& path : songs) {
        const std::vector<uint8_t> module = read_all(path);
        if (module.empty()) {
            printf("%-28s cannot read\n", base_name(path).c_str());
            continue;
        }
        for (MixKernel kernel : kernels) {
            if ((!only.empty() && only != kernel_name(kernel)) || !mix_kernel_select(kernel)) continue;
            const SongCost c = best_pass(module, seconds, passes);
            if (!c.voice_frames) {
                printf("%-28s %-6s did not load\n", base_name(path).c_str(), kernel_name(kernel));
                break;
            }
            printf("%-28s %-6s %12llu %9.1f %8.3f %8.3f %10.0f\n", base_name(path).c_str(), kernel_name(kernel),
                   static_cast<unsigned long long>(c.voice_frames), 100.0 * c.mixed_frames / c.voice_frames,
                   c.mixing_seconds * 1e9 / c.voice_frames,
                   c.mixed_frames ? c.mixing_seconds * 1e9 / c.mixed_frames : 0.0,
                   render_speed(module, seconds, passes));
            fflush(stdout);
        }
    }
    mix_kernel_select(chosen);
    return 0;
}
