// Tests that run once with each copy of the frame loops (plain C++, SSE2,
// AVX2), forced in turn whichever the processor would get by default. A copy
// this build or processor lacks is skipped with a visible reason.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "mixer/mixer.h"

struct KernelCase {
    MixKernel kernel;
    const char* name;
};

inline void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class EveryKernel : public testing::TestWithParam<KernelCase> {
  protected:
    void SetUp() override {
        const KernelCase& c = GetParam();
        if (!mix_kernel_built(c.kernel)) GTEST_SKIP() << "this build has no " << c.name << " mixing code";
        if (!mix_kernel_runs(c.kernel)) GTEST_SKIP() << "this processor lacks " << c.name;
        saved_ = mix_kernel_selected();
        ASSERT_TRUE(mix_kernel_select(c.kernel));
    }
    void TearDown() override { mix_kernel_select(saved_); }
    MixKernel saved_ = MIX_KERNEL_PLAIN;
};

inline std::string kernel_test_name(const testing::TestParamInfo<KernelCase>& info) {
    return info.param.kernel == MIX_KERNEL_PLAIN ? "Plain" : info.param.kernel == MIX_KERNEL_SSE2 ? "Sse2" : "Avx2";
}

// Instantiates the tests of `fixture` (a class derived from EveryKernel) for
// every copy.
#define INSTANTIATE_FOR_EVERY_KERNEL(fixture)                                                              \
    INSTANTIATE_TEST_SUITE_P(EveryKernel, fixture,                                                         \
                             testing::Values(KernelCase{MIX_KERNEL_PLAIN, "plain C++"},                    \
                                             KernelCase{MIX_KERNEL_SSE2, "SSE2"},                          \
                                             KernelCase{MIX_KERNEL_AVX2, "AVX2"}),                         \
                             kernel_test_name)
