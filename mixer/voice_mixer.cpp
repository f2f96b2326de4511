// The voice mixer: resamples every sounding voice with linear interpolation
// into the float mix buffer, follows forward and ping-pong loops, ends voices
// whose sample has no loop, and ramps the applied gains towards the targets.
// Each voice is mixed in runs (voice_runs.h) by the copy of the frame loops
// chosen at start-up.
#include "voice_runs.h"

int32_t ramp_length;
float inverse_ramp_length;

namespace {

// Chosen once at start-up; only tests and benchmarks change it, while
// nothing renders. Builds with one copy need no start-up code for it.
#if defined(XM_MIX_AVX2)
// The AVX2 copy also uses BMI2's shifts and fused multiply-adds, which every
// processor with AVX2 has had so far; all three are checked. The check runs
// from a static initialiser, which may come before the runtime's own set-up
// of the processor's features.
bool runs_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma");
}
MixKernel selected_kernel = runs_avx2() ? MIX_KERNEL_AVX2 : MIX_KERNEL_SSE2;
#elif defined(XM_MIX_SSE2)
MixKernel selected_kernel = MIX_KERNEL_SSE2;
#else
MixKernel selected_kernel = MIX_KERNEL_PLAIN;
#endif

uint64_t mix_ramp(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double* left,
                  double* right, double left_step, double right_step) {
    switch (selected_kernel) {
#if defined(XM_MIX_SSE2)
        case MIX_KERNEL_SSE2: return mix_ramp_sse2(data, p, step, out, frames, left, right, left_step, right_step);
#endif
        default: return mix_ramp_plain(data, p, step, out, frames, left, right, left_step, right_step);
    }
}

uint64_t mix_steady(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double left,
                    double right, double odd_left, double odd_right) {
    switch (selected_kernel) {
#if defined(XM_MIX_SSE2)
        case MIX_KERNEL_SSE2: return mix_steady_sse2(data, p, step, out, frames, left, right, odd_left, odd_right);
#endif
        default: return mix_steady_plain(data, p, step, out, frames, left, right, odd_left, odd_right);
    }
}

// The copy chosen at start-up, looked up on every run (the AVX2 copy has a
// run loop of its own).
struct ChosenFrames {
    static constexpr bool carries = false;
    static uint64_t ramp(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double* left,
                         double* right, double left_step, double right_step) {
        return mix_ramp(data, p, step, out, frames, left, right, left_step, right_step);
    }
    static uint64_t steady(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double left,
                           double right, double odd_left, double odd_right) {
        return mix_steady(data, p, step, out, frames, left, right, odd_left, odd_right);
    }
};

}  // namespace

bool mix_kernel_built(MixKernel kernel) {
    switch (kernel) {
        case MIX_KERNEL_PLAIN: return true;
#if defined(XM_MIX_SSE2)
        case MIX_KERNEL_SSE2: return true;
#endif
#if defined(XM_MIX_AVX2)
        case MIX_KERNEL_AVX2: return true;
#endif
        default: return false;
    }
}

bool mix_kernel_runs(MixKernel kernel) {
    if (!mix_kernel_built(kernel)) return false;
#if defined(XM_MIX_AVX2)
    if (kernel == MIX_KERNEL_AVX2) return runs_avx2();
#endif
    return true;
}

bool mix_kernel_select(MixKernel kernel) {
    if (!mix_kernel_runs(kernel)) return false;
    selected_kernel = kernel;
    return true;
}

MixKernel mix_kernel_selected() { return selected_kernel; }

void mix_voices(float* destination, int32_t frame_count) {
    if (frame_count <= 0) return;
#if defined(XM_MIX_AVX2)
    if (selected_kernel == MIX_KERNEL_AVX2) {
        mix_voices_avx2(destination, frame_count);
        return;
    }
#endif
    mix_every_voice<ChosenFrames>(destination, frame_count);
}

// A call of its own in the Windows player, like the run loop (smaller code).
XM_KEPT_APART void mix_voices_over(float* destination, int32_t frame_count) {
    if (frame_count <= 0) return;
#if defined(XM_MIX_AVX2)
    if (selected_kernel == MIX_KERNEL_AVX2) {
        mix_voices_over_avx2(destination, frame_count);
        return;
    }
#endif
    clear_frames(destination, frame_count);
    mix_every_voice<ChosenFrames>(destination, frame_count);
}
