// The two facts about glibc's single-precision functions that the engine's
// shortcuts rest on, checked against the library this build links.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "float_bits.hpp"
#include "libm.hpp"

#if defined(__GLIBC__)

namespace {

float formula_modulus(float re, float im) {
    const double r = re, i = im;
    return static_cast<float>(std::sqrt(r * r + i * i));
}

}  // namespace

// For finite parts cabsf is the single-precision rounding of the double
// root of re² + im²; the kernels compute that, and fall back to cabsf for
// any lane with a part that is not finite.
TEST(LibmFacts, ModulusOfFinitePartsIsTheDoubleFormula) {
    std::vector<float> edges = {0.0f,
                                -0.0f,
                                from_bits(1),
                                from_bits(0x807fffffu),
                                from_bits(0x00800000u),
                                1.0f,
                                -1.0f,
                                std::numeric_limits<float>::max(),
                                -std::numeric_limits<float>::max(),
                                1.8446744e19f,
                                5.421011e-20f,
                                3.4028e38f / 1.41421356f};
    TestRandom random(21);
    auto check = [](float re, float im) {
        ASSERT_EQ(bits(formula_modulus(re, im)), bits(quorlen::libm::complex_abs(re, im)))
            << "|(" << re << ", " << im << ")|, bits " << std::hex << bits(re) << " " << bits(im);
    };
    for (float a : edges)
        for (float b : edges) check(a, b);
    for (int n = 0; n < 4000000; ++n) {
        float re = from_bits(random.next()), im = from_bits(random.next());
        // Random bit patterns, then pairs of similar and of very different size.
        if (n % 3 == 1) im = re * random.uniform(2.0f);
        if (n % 3 == 2) im = edges[random.next() % edges.size()];
        if (!std::isfinite(re) || !std::isfinite(im)) continue;
        check(re, im);
        check(im, re);
    }
}

// glibc's expf is +0 from the bound down and 2^-149 just above it; the filter
// bank skips the call below the bound.
TEST(LibmFacts, ExpfIsZeroAtAndBelowTheBound) {
    const float bound = quorlen::libm::kExpfZeroBound;
    ASSERT_EQ(bits(bound), 0xc2cff1b5u);
    EXPECT_EQ(bits(quorlen::libm::expf(std::nextafter(bound, 0.0f))), 1u);
    EXPECT_EQ(bits(quorlen::libm::expf(-std::numeric_limits<float>::infinity())), 0u);
    // Every float from the bound down to -2^8, then a sample of the rest.
    for (std::uint32_t b = bits(bound); b <= 0xc3800000u; ++b)
        ASSERT_EQ(bits(quorlen::libm::expf(from_bits(b))), 0u) << from_bits(b);
    for (std::uint32_t b = 0xc3800000u; b < 0xff800000u; b += 997)
        ASSERT_EQ(bits(quorlen::libm::expf(from_bits(b))), 0u) << from_bits(b);
    EXPECT_TRUE(std::isnan(quorlen::libm::expf(std::numeric_limits<float>::quiet_NaN())));
}

#else

TEST(LibmFacts, NotGlibc) { GTEST_SKIP() << "the shortcuts are used only with glibc, so the facts are not checked"; }

#endif
