// Every kernel set this CPU runs, against the plain transform and the C
// library: the plan's transform must give cpu_fft's bits for every length it
// takes, in both directions, with every kind of awkward value mixed in.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "complex_buffer.hpp"
#include "fft_plan.hpp"
#include "float_bits.hpp"
#include "kernel_probes.hpp"
#include "kernels/dispatch.hpp"
#include "libm.hpp"
#include "plain_fft.hpp"

namespace {

using quorlen::KernelSet;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Values that take the unusual paths: infinities, NaN, the extremes of the
// range, signed zeros, subnormals.
float special_value(TestRandom &random) {
    const float specials[] = {0.0f,
                              -0.0f,
                              kInf,
                              -kInf,
                              kNaN,
                              -kNaN,
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::denorm_min(),
                              -1e-40f,
                              1e30f,
                              -3e38f};
    return specials[random.next() % (sizeof specials / sizeof specials[0])];
}

// kind 0: plain finite data; 1: a few special values; 2: wide range with
// overflow to infinity; 3: many specials in both parts.
std::vector<float> test_values(std::size_t P, int kind, TestRandom &random) {
    std::vector<float> v(2 * P);
    for (std::size_t k = 0; k < P; ++k) {
        float re = random.uniform(kind == 2 ? 3e38f : 100.0f), im = random.uniform(kind == 2 ? 3e38f : 100.0f);
        if (kind == 1 && random.next() % 64 == 0) re = special_value(random);
        if (kind == 1 && random.next() % 128 == 0) im = special_value(random);
        if (kind == 3 && random.next() % 8 == 0) {
            re = special_value(random);
            im = special_value(random);
        }
        v[2 * k] = re;
        v[2 * k + 1] = im;
    }
    return v;
}

// Any NaN matches any NaN (which NaN an operation on two of them returns
// depends on operand order); every other value must match bit for bit.
bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

std::string describe(const KernelSet &k) { return std::string(k.name) + " kernels"; }

void check_length(const KernelSet &kernels, std::size_t P, TestRandom &random, int kinds) {
    quorlen::FftPlan plan(P, kernels);
    for (int kind = 0; kind < kinds; ++kind) {
        for (bool inverse : {false, true}) {
            const std::vector<float> input = test_values(P, kind, random);
            ComplexBuffer expected(P);
            expected.values = input;
            cpu_fft(expected, inverse);

            quorlen::SplitComplex from = plan.buffer(0), to = plan.buffer(1);
            for (std::size_t k = 0; k < P; ++k) {
                from.re[k] = input[2 * k];
                from.im[k] = input[2 * k + 1];
            }
            plan.transform({from.re, from.im}, to, inverse, {});
            for (std::size_t k = 0; k < P; ++k) {
                ASSERT_TRUE(same(to.re[k], expected.re(k)) && same(to.im[k], expected.im(k)))
                    << describe(kernels) << ", P " << P << ", kind " << kind << (inverse ? ", inverse" : ", forward")
                    << ", value " << k << ": (" << to.re[k] << ", " << to.im[k] << ") instead of (" << expected.re(k)
                    << ", " << expected.im(k) << ")";
                // The source is left as it was.
                ASSERT_EQ(bits(from.re[k]), bits(input[2 * k]));
            }
        }
    }
}

}  // namespace

TEST(FftPlan, EveryKernelSetMatchesCpuFftUpTo4096) {
    TestRandom random(11);
    for (const KernelSet *kernels : quorlen::supported_kernel_sets()) {
        for (std::size_t P = kernels->min_length; P <= 4096; P *= 2) check_length(*kernels, P, random, 4);
    }
}

TEST(FftPlan, EveryKernelSetMatchesCpuFftOnLongRows) {
    TestRandom random(12);
    for (const KernelSet *kernels : quorlen::supported_kernel_sets()) {
        for (std::size_t P = 8192; P <= (std::size_t{1} << 20); P *= 4) check_length(*kernels, P, random, 2);
        check_length(*kernels, std::size_t{1} << 17, random, 4);
        // The shortest rows whose first-pass tiles go out block by block,
        // and the first that take their first pass with the cache blocks.
        check_length(*kernels, 16384, random, 4);
        check_length(*kernels, 65536, random, 4);
        // The shortest rows whose first pass stages its cache blocks apart
        // from the row (AVX-512), with values that send it to the careful run.
        check_length(*kernels, std::size_t{1} << 21, random, 2);
        // The shortest that ask for the next tiles' input into the
        // second-level cache.
        check_length(*kernels, std::size_t{1} << 22, random, 2);
    }
}

TEST(FftPlan, DispatchTakesOnlyLengthsTheSetAccepts) {
    for (std::size_t P = 1; P <= (std::size_t{1} << 22); P *= 2) {
        const KernelSet &k = quorlen::kernels_for_length(P);
        EXPECT_LE(k.min_length, P) << k.name;
    }
    EXPECT_STREQ(quorlen::kernels_for_length(1).name, "scalar");
}

// The gains and moduli of every set against the plain operations and the
// C library's cabsf, on awkward values and on lengths with ragged tails.
TEST(FftPlan, GainAndModulusKernelsMatchTheLibrary) {
    TestRandom random(13);
    for (const KernelSet *kernels : quorlen::supported_kernel_sets()) {
        for (std::size_t P : {1, 2, 8, 64, 1000, 4096}) {
            for (std::size_t N : {std::size_t{0}, P / 2 + 1, P}) {
                if (N > P) continue;
                const std::vector<float> input = test_values(P, 3, random);
                std::vector<float> gains(N);
                for (float &g : gains) g = random.next() % 16 == 0 ? special_value(random) : random.uniform(1.0f);
                quorlen::FftPlan plan(P, *kernels);
                quorlen::SplitComplex v = plan.buffer(0);
                for (std::size_t k = 0; k < P; ++k) {
                    v.re[k] = input[2 * k];
                    v.im[k] = input[2 * k + 1];
                }
                const KernelProbes &probes = probes_of(*kernels);
                probes.apply_gains(v, gains.data(), N, P);
                for (std::size_t k = 0; k < P; ++k) {
                    const float g = k < N ? gains[k] : 0.0f;
                    ASSERT_TRUE(same(v.re[k], input[2 * k] * g) && same(v.im[k], input[2 * k + 1] * g))
                        << describe(*kernels) << " gains, P " << P << ", N " << N << ", bin " << k;
                }
                std::vector<float> out(N);
                probes.write_modulus({v.re, v.im}, out.data(), N);
                for (std::size_t k = 0; k < N; ++k)
                    ASSERT_TRUE(same(out[k], quorlen::libm::complex_abs(v.re[k], v.im[k])))
                        << describe(*kernels) << " modulus, value " << k << ": |(" << v.re[k] << ", " << v.im[k]
                        << ")|";
                std::vector<float> expected(P);
                for (std::size_t k = 0; k < P; ++k) expected[k] = quorlen::libm::complex_abs(v.re[k], v.im[k]);
                probes.take_modulus(v, P);
                for (std::size_t k = 0; k < P; ++k)
                    ASSERT_TRUE(same(v.re[k], expected[k]) && bits(v.im[k]) == 0u)
                        << describe(*kernels) << " modulus in place, P " << P << ", value " << k;
            }
        }
    }
}

namespace {

// The transforms of a plan whose longest chain is finished by its first
// transform, against a plan formed in full: the same output bits, and
// afterwards the same twiddle tables.
void check_chain_with_first_transform(const KernelSet &kernels, std::size_t P, int kind, int first,
                                      TestRandom &random) {
    using quorlen::FftPlan;
    FftPlan full(P, kernels), later(P, kernels, nullptr, FftPlan::LongestChain::kWithFirstTransform);
    const std::vector<float> input = test_values(P, kind, random);
    std::vector<float> gains(P);
    for (float &g : gains) g = random.uniform(1.0f);
    quorlen::Epilogue then_gains;
    then_gains.kind = quorlen::Epilogue::kGains;
    then_gains.gains = gains.data();
    then_gains.count = first == 1 ? P / 2 + 1 : P;
    const std::string what = describe(kernels) + ", P " + std::to_string(P) + ", kind " + std::to_string(kind) +
                             ", first " + std::to_string(first);
    std::vector<float> results[2];
    FftPlan *plans[2] = {&full, &later};
    for (int which = 0; which < 2; ++which) {
        FftPlan &plan = *plans[which];
        quorlen::SplitComplex from = plan.buffer(0), to = plan.buffer(1);
        for (std::size_t k = 0; k < P; ++k) {
            from.re[k] = input[2 * k];
            from.im[k] = input[2 * k + 1];
        }
        // 0: a forward transform of real values with gains (the one that
        // forms the links); 1: the same with complex values and fewer
        // gains; 2: an inverse transform; 3: the tables asked for first.
        if (first == 3) static_cast<void>(plan.tables(false));
        if (first == 0) plan.transform({from.re, nullptr}, to, false, {}, then_gains);
        else if (first == 2) plan.transform({from.re, from.im}, to, true, {});
        else plan.transform({from.re, from.im}, to, false, {}, then_gains);
        results[which].assign(to.re, to.re + P);
        results[which].insert(results[which].end(), to.im, to.im + P);
    }
    for (std::size_t k = 0; k < 2 * P; ++k) ASSERT_TRUE(same(results[0][k], results[1][k])) << what << ", value " << k;
    const quorlen::TransformTables a = full.tables(false), b = later.tables(false);
    for (std::size_t k = 1; k < P; ++k)
        ASSERT_TRUE(bits(a.twiddle_re[k]) == bits(b.twiddle_re[k]) && bits(a.twiddle_im[k]) == bits(b.twiddle_im[k]))
            << what << ", twiddle " << k;
}

}  // namespace

TEST(FftPlan, LongestChainFormedByTheFirstTransformKeepsTheBits) {
    TestRandom random(14);
    for (const KernelSet *kernels : quorlen::supported_kernel_sets()) {
        for (std::size_t P = kernels->min_length; P <= 8192; P *= 2)
            for (int kind : {0, 1, 3})
                for (int first = 0; first < 4; ++first)
                    check_chain_with_first_transform(*kernels, P, kind, first, random);
    }
}
