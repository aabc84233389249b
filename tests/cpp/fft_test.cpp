/*
 * Pins the exact output of cpu_fft and of quorlen::multiply on inputs small enough to work by
 * hand. The transform tests load complex values into a buffer, run cpu_fft on it in place and
 * compare the same buffer with the expected results, mostly bit for bit, so a change in rounding
 * or operation order can fail them. The last test calls the product directly, covering the
 * infinity and NaN rules that two of the transform results depend on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "complex_buffer.hpp"
#include "complex_multiply.hpp"
#include "float_bits.hpp"
#include "plain_fft.hpp"

namespace {

using quorlen::Complex;

ComplexBuffer make_buffer(const std::vector<Complex> &values) {
    ComplexBuffer buffer(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        buffer.re(k) = values[k].re;
        buffer.im(k) = values[k].im;
    }
    return buffer;
}

// Comparing bits tells -0 from +0 and catches a difference of one unit in the last place. A size
// mismatch leaves only this helper, before any element is read; the calling test goes on.
void expect_values(ComplexBuffer &buffer, const std::vector<Complex> &expected) {
    ASSERT_EQ(buffer.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(bits(buffer.re(k)), bits(expected[k].re)) << "re of element " << k << ": " << buffer.re(k);
        EXPECT_EQ(bits(buffer.im(k)), bits(expected[k].im)) << "im of element " << k << ": " << buffer.im(k);
    }
}

constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(CpuFft, RefusesLengthsThatAreNotPowersOfTwo) {
    for (std::size_t n : {0, 3, 5, 6, 12, 1000}) {
        ComplexBuffer buffer(n);
        // Nonzero contents make any write before the refusal visible in the comparison below.
        // Length 0 has nothing to fill and must still throw.
        for (std::size_t k = 0; k < n; ++k) buffer.re(k) = static_cast<float>(k + 1);
        const std::vector<float> before = buffer.values;
        try {
            cpu_fft(buffer, false);
            ADD_FAILURE() << "length " << n << " was accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "cpu_fft: length must be a power of 2");
        }
        EXPECT_EQ(buffer.values, before) << "length " << n;
    }
}

TEST(CpuFft, SingleElementIsUnchangedInBothDirections) {
    for (bool inverse : {false, true}) {
        ComplexBuffer buffer = make_buffer({{-3.5f, 0.25f}});
        cpu_fft(buffer, inverse);
        expect_values(buffer, {{-3.5f, 0.25f}});
    }
}

TEST(CpuFft, LengthTwo) {
    ComplexBuffer buffer = make_buffer({{1, 0}, {2, 0}});
    cpu_fft(buffer, false);
    // Both directions scale by 1/sqrt(2) here: (1 + 2) x 0.70710677 = 2.1213202 and (1 - 2) x
    // 0.70710677 = -0.70710677.
    expect_values(buffer, {{2.1213202f, 0}, {-0.70710677f, 0}});
}

struct LengthFourCase {
    std::vector<Complex> input;
    bool inverse;
    std::vector<Complex> expected;
};

TEST(CpuFft, LengthFourTable) {
    // Scaled by 1/2, so bin 0 is 10 / 2 = 5. Bin 1 is exactly (-1, 1) on paper; -0.99999994 is the
    // rounding the test holds fixed. The table also feeds this row back through the inverse, which
    // returns 1, 2, 3, 4 with tiny imaginary residues.
    const std::vector<Complex> forward_1234 = {{5, 0}, {-0.99999994f, 1}, {-1, 0}, {-1, -1}};
    const std::vector<LengthFourCase> cases = {
        {{{1, 0}, {0, 0}, {0, 0}, {0, 0}}, false, {{0.5f, 0}, {0.5f, 0}, {0.5f, 0}, {0.5f, 0}}},
        {{{1, 0}, {2, 0}, {3, 0}, {4, 0}}, false, forward_1234},
        {{{1, 0}, {2, 0}, {3, 0}, {4, 0}}, true, {{5, 0}, {-0.99999994f, -1}, {-1, 0}, {-1, 1}}},
        {forward_1234, true, {{1, 0}, {2, -1.3909066e-8f}, {3, 0}, {4, 1.3909066e-8f}}},
    };
    for (const LengthFourCase &c : cases) {
        SCOPED_TRACE(c.inverse ? "inverse" : "forward");
        ComplexBuffer buffer = make_buffer(c.input);
        cpu_fft(buffer, c.inverse);
        expect_values(buffer, c.expected);
    }
}

TEST(CpuFft, InfinitiesFollowTheProductRule) {
    // (inf, 0) x (1, 0) has one NaN part, which stands.
    ComplexBuffer one_nan = make_buffer({{0, 0}, {kInf, 0}});
    cpu_fft(one_nan, false);
    EXPECT_EQ(one_nan.re(0), kInf);
    // The imaginary part is inf x 0 + 0 x 1, a NaN, while the real part stays infinite, so nothing
    // is recovered. isnan is used because the NaN's bits are not fixed.
    EXPECT_TRUE(std::isnan(one_nan.im(0)));
    EXPECT_EQ(one_nan.re(1), -kInf);
    EXPECT_TRUE(std::isnan(one_nan.im(1)));
    // (inf, inf) x (1, 0) first gives NaN in both parts; the infinities are recovered.
    ComplexBuffer both = make_buffer({{0, 0}, {kInf, kInf}});
    cpu_fft(both, false);
    expect_values(both, {{kInf, kInf}, {-kInf, -kInf}});
}

TEST(ComplexMultiply, RecoversInfinitiesOnlyWhenBothPartsAreNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char *what;
        Complex x, y, expected;  // a NaN in `expected` means "NaN of any sign"
    };
    // In the overflow row, 3e38 x 3e38 exceeds float and both parts come out NaN. With the NaN
    // operand taken as 0, the signs come from 0 x 1 - 3e38 x 3e38 and 0 x 3e38 + 3e38 x 1, giving
    // (-inf, inf).
    const std::vector<Case> cases = {
        {"infinite left operand", {kInf, kInf}, {1, 0}, {kInf, kInf}},
        {"infinite right operand", {1, 0}, {kInf, kInf}, {kInf, kInf}},
        {"left NaN part becomes 0", {kInf, nan}, {2, 0}, {kInf, nan}},
        {"right NaN part becomes 0", {2, 0}, {nan, -kInf}, {nan, -kInf}},
        {"overflowed product with a NaN operand", {nan, 3e38f}, {1, 3e38f}, {-kInf, kInf}},
        {"NaN with nothing infinite stays NaN", {nan, 1}, {2, 3}, {nan, nan}},
        {"one NaN part is kept as it is", {kInf, 0}, {0, 1}, {nan, kInf}},
        {"overflow to inf - inf in one part only", {3e38f, 3e38f}, {3e38f, -3e38f}, {kInf, nan}},
        {"finite values take the plain path", {1.5f, -2}, {0.25f, 4}, {8.375f, 5.5f}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Complex got = quorlen::multiply(c.x, c.y);
        // NaN compares unequal to itself, so an expected NaN needs its own check.
        if (std::isnan(c.expected.re)) EXPECT_TRUE(std::isnan(got.re)) << got.re;
        else EXPECT_EQ(got.re, c.expected.re);
        if (std::isnan(c.expected.im)) EXPECT_TRUE(std::isnan(got.im)) << got.im;
        else EXPECT_EQ(got.im, c.expected.im);
    }
}
