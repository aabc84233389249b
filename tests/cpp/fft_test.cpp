#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "complex_buffer.hpp"
#include "complex_multiply.hpp"
#include "fft.hpp"
#include "float_bits.hpp"
#include "libm.hpp"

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

void expect_values(ComplexBuffer &buffer, const std::vector<Complex> &expected) {
    ASSERT_EQ(buffer.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(bits(buffer.re(k)), bits(expected[k].re)) << "re of element " << k << ": " << buffer.re(k);
        EXPECT_EQ(bits(buffer.im(k)), bits(expected[k].im)) << "im of element " << k << ": " << buffer.im(k);
    }
}

// The transform written the plain way: block by block, each block running its
// own twiddle from (1, 0). The engine's sweep order must agree with it bit for bit.
void reference_fft(ComplexBuffer &buffer, bool inverse) {
    const std::size_t n = buffer.size();
    std::size_t j = 0;
    for (std::size_t i = 1; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(buffer.re(i), buffer.re(j));
            std::swap(buffer.im(i), buffer.im(j));
        }
    }
    for (std::size_t length = 2; length <= n; length *= 2) {
        const float theta = (inverse ? 6.2831855f : -6.2831855f) / static_cast<float>(length);
        Complex root;
        quorlen::libm::sincosf(theta, &root.im, &root.re);
        for (std::size_t b = 0; b < n; b += length) {
            Complex w{1.0f, 0.0f};
            for (std::size_t k = 0; k < length / 2; ++k) {
                const Complex u{buffer.re(b + k), buffer.im(b + k)};
                const Complex t = quorlen::multiply({buffer.re(b + k + length / 2), buffer.im(b + k + length / 2)}, w);
                buffer.re(b + k) = u.re + t.re;
                buffer.im(b + k) = u.im + t.im;
                buffer.re(b + k + length / 2) = u.re - t.re;
                buffer.im(b + k + length / 2) = u.im - t.im;
                w = quorlen::multiply(w, root);
            }
        }
    }
    const float s = 1.0f / std::sqrt(static_cast<float>(n));
    for (std::size_t k = 0; k < n; ++k) {
        buffer.re(k) = buffer.re(k) * s;
        buffer.im(k) = buffer.im(k) * s;
    }
}

constexpr float kInf = std::numeric_limits<float>::infinity();

}  // namespace

TEST(CpuFft, RefusesLengthsThatAreNotPowersOfTwo) {
    for (std::size_t n : {0, 3, 5, 6, 12, 1000}) {
        ComplexBuffer buffer(n);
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
    expect_values(buffer, {{2.1213202f, 0}, {-0.70710677f, 0}});
}

struct LengthFourCase {
    std::vector<Complex> input;
    bool inverse;
    std::vector<Complex> expected;
};

TEST(CpuFft, LengthFourTable) {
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
        if (std::isnan(c.expected.re)) EXPECT_TRUE(std::isnan(got.re)) << got.re;
        else EXPECT_EQ(got.re, c.expected.re);
        if (std::isnan(c.expected.im)) EXPECT_TRUE(std::isnan(got.im)) << got.im;
        else EXPECT_EQ(got.im, c.expected.im);
    }
}

// The engine produces twiddles in runs and pairs its butterflies; every
// length and data kind must give the plain transform's bits exactly.
TEST(CpuFft, MatchesThePlainTransformBitForBit) {
    const float specials[] = {0.0f, -0.0f, kInf, -kInf, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                              -1e-40f, 1e30f};
    TestRandom random(7);
    for (std::size_t n = 1; n <= (std::size_t{1} << 14); n *= 2) {
        // 0: real data; 1: some real parts special; 2: wide range, some
        // imaginary parts special; 3: many values with both parts special.
        for (int kind = 0; kind < 4; ++kind) {
            for (bool inverse : {false, true}) {
                ComplexBuffer engine(n), plain(n);
                for (std::size_t k = 0; k < n; ++k) {
                    float re = random.uniform(kind == 2 ? 1e30f : 100.0f);
                    float im = kind == 0 ? 0.0f : random.uniform(100.0f);
                    if (kind == 1 && random.next() % 16 == 0) re = specials[random.next() % 9];
                    if (kind == 2 && random.next() % 64 == 0) im = specials[random.next() % 9];
                    if (kind == 3 && random.next() % 8 == 0) {
                        re = specials[random.next() % 9];
                        im = specials[random.next() % 9];
                    }
                    engine.re(k) = plain.re(k) = re;
                    engine.im(k) = plain.im(k) = im;
                }
                cpu_fft(engine, inverse);
                reference_fft(plain, inverse);
                for (std::size_t k = 0; k < 2 * n; ++k) {
                    const float a = engine.values[k], b = plain.values[k];
                    // Which NaN comes out of an operation on two NaNs depends on
                    // operand order, which the compiler may swap in a sum; any
                    // NaN matches any NaN, every other value bit for bit.
                    const bool same = bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
                    ASSERT_TRUE(same) << "n " << n << " kind " << kind << " inverse " << inverse
                                      << " float " << k << ": " << a << " vs " << b;
                }
            }
        }
    }
}
