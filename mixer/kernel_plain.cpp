// The frame loops in plain C++: one frame at a time, each output sample plus
// the value times its gain, the sum in double precision stored as a float.
// The reference the vector copies are held to, and the only copy in builds
// without them.
#include "mix_kernels.h"

using namespace mix_frames;

namespace {

inline void add_frame(float* out, double a, double left, double right) {
    out[0] = static_cast<float>(out[0] + a * left);
    out[1] = static_cast<float>(out[1] + a * right);
}

}  // namespace

uint64_t mix_ramp_plain(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double* left,
                        double* right, double left_step, double right_step) {
    double l = *left;
    double r = *right;
    for (int32_t i = 0; i < frames; i++) {
        add_frame(out + 2 * i, interpolate(data, p), l, r);
        p = advance(p, step);
        l += left_step;
        r += right_step;
    }
    *left = l;
    *right = r;
    return p;
}

uint64_t mix_steady_plain(const int16_t* data, uint64_t p, uint64_t step, float* out, int32_t frames, double left,
                          double right, double odd_left, double odd_right) {
#if !defined(XM_SPEED_SHORTCUTS)
    // The Windows player's only copy, in its smallest form: one frame at a
    // time, the odd last frame at the odd gains, the same frames as the
    // pairs below.
    for (int32_t i = 0; i < frames; i++) {
        const bool odd_last = (frames & 1) && i == frames - 1;
        add_frame(out + 2 * i, interpolate(data, p), odd_last ? odd_left : left, odd_last ? odd_right : right);
        p = advance(p, step);
    }
    return p;
#else
    const int32_t pairs = frames >> 1;
    for (int32_t i = 0; i < pairs; i++) {
        add_frame(out, interpolate(data, p), left, right);
        p = advance(p, step);
        add_frame(out + 2, interpolate(data, p), left, right);
        p = advance(p, step);
        out += 4;
    }
    if (frames & 1) {
        add_frame(out, interpolate(data, p), odd_left, odd_right);
        p = advance(p, step);
    }
    return p;
#endif
}
