// Short rows W at a time, one to a lane, through every kernel set with
// batches that this CPU runs: each row's outputs are the bits of the row path
// and of the plain cascade, whatever its neighbours in the batch hold, for
// every padded length from 1 past the longest that takes batches, and for
// row counts that leave rows over after the last whole batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "cascade.hpp"
#include "engine_kernels.hpp"
#include "fft_plan.hpp"
#include "filter_bank.hpp"
#include "filter_source.hpp"
#include "float_bits.hpp"
#include "kernels/dispatch.hpp"
#include "plain_cascade.hpp"
#include "row_batch.hpp"

// The engine under test.
using namespace quorlen;

namespace {

constexpr int kKinds = 6;  // the kinds of test_row

std::vector<const KernelSet *> batch_sets() {
    std::vector<const KernelSet *> sets;
    for (const KernelSet *set : supported_kernel_sets())
        if (set->batch.rows > 0) sets.push_back(set);
    return sets;
}

struct Rows {
    std::vector<float> samples;  // rows × N, row-major
    std::vector<std::vector<float>> each;
};

// Neighbouring rows of different kinds, so that a batch mixes finite rows
// with rows that send it down the careful path.
Rows mixed_rows(std::size_t rows, std::size_t n, TestRandom &random) {
    Rows r;
    for (std::size_t i = 0; i < rows; ++i) {
        r.each.push_back(test_row(n, static_cast<int>((i * 7 + random.next()) % kKinds), random));
        r.samples.insert(r.samples.end(), r.each.back().begin(), r.each.back().end());
    }
    return r;
}

std::vector<float> run_rows(const Rows &rows, std::size_t n, const KernelSet *batched, const KernelSet &row_kernels,
                            std::int32_t J, std::int32_t Q, std::int32_t depth) {
    const auto N = static_cast<std::int32_t>(n);
    const auto count = static_cast<std::int32_t>(rows.each.size());
    FftPlan plan(padded_length(N), row_kernels);
    InterruptCheck check;
    FilterSource filters(J, Q, N, depth, std::numeric_limits<std::size_t>::max(), engine_kernels(), check);
    std::vector<float> out(rows.samples.size(), -1.0f);
    cascade_rows(rows.samples.data(), out.data(), count, N, plan, batched, filters, check);
    return out;
}

struct Case {
    std::size_t n;
    std::int32_t depth;
};

// Twice the longest padded length that the engine would take in batches of
// `set` on a CPU whose widest set it is (its W³, the engine's threshold), and
// at least twice the longest it takes in batches here.
std::size_t past_longest_batched(const KernelSet &set) {
    std::size_t P = 1;
    while (kernels_for_batches(P) == &set) P *= 2;
    return 2 * std::max(P, set.batch_below);
}

// Every padded length up to `top`, as a power of two and as a length just
// past the one below it; deeper cascades on some.
std::vector<Case> cases(std::size_t top) {
    std::vector<Case> all;
    for (std::size_t P = 1; P <= top; P *= 2) {
        all.push_back({P, 2});
        if (P > 2) all.push_back({P / 2 + 1, 1});
        if (P > 4) all.push_back({P - 3, 3});
    }
    return all;
}

}  // namespace

TEST(RowBatch, EveryRowHasTheBitsOfTheRowPathAndThePlainCascade) {
    const std::int32_t J = 2, Q = 3;
    TestRandom random(47);
    for (const KernelSet *set : batch_sets()) {
        const std::size_t W = set->batch.rows;
        for (const Case c : cases(past_longest_batched(*set))) {
            const FilterBank bank = build_filter_bank(J, Q, static_cast<std::int32_t>(c.n), engine_kernels());
            for (const std::size_t count : {std::size_t{1}, W - 1, W, W + 1, 3 * W + 5}) {
                const Rows rows = mixed_rows(count, c.n, random);
                const std::size_t P = padded_length(static_cast<std::int32_t>(c.n));
                const std::vector<float> batched = run_rows(rows, c.n, set, kernels_for_length(P), J, Q, c.depth);
                const std::vector<float> one_by_one = run_rows(rows, c.n, nullptr, kScalarKernels, J, Q, c.depth);
                for (std::size_t r = 0; r < count; ++r) {
                    const std::vector<float> expected = plain_cascade(rows.each[r], bank, c.depth);
                    for (std::size_t i = 0; i < c.n; ++i) {
                        const std::size_t at = r * c.n + i;
                        ASSERT_EQ(bits(one_by_one[at]), bits(expected[i])) << "row path, N " << c.n << ", row " << r;
                        ASSERT_EQ(bits(batched[at]), bits(expected[i]))
                            << set->name << " batches, N " << c.n << ", depth " << c.depth << ", " << count
                            << " rows, row " << r << ", value " << i << ": " << batched[at] << " instead of "
                            << expected[i];
                    }
                }
            }
        }
    }
}

// A batch whose every row is of one kind, each kind in turn: all finite, or
// every lane down the careful path together.
TEST(RowBatch, BatchesOfOneKind) {
    const std::int32_t J = 3, Q = 4, depth = 3;
    TestRandom random(53);
    for (const KernelSet *set : batch_sets()) {
        const std::size_t W = set->batch.rows;
        for (const std::size_t n :
             {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{16}, std::size_t{100}, std::size_t{2000}}) {
            const FilterBank bank = build_filter_bank(J, Q, static_cast<std::int32_t>(n), engine_kernels());
            for (int kind = 0; kind < kKinds; ++kind) {
                Rows rows;
                for (std::size_t r = 0; r < W; ++r) {
                    rows.each.push_back(test_row(n, kind, random));
                    rows.samples.insert(rows.samples.end(), rows.each.back().begin(), rows.each.back().end());
                }
                const std::vector<float> out = run_rows(rows, n, set, kScalarKernels, J, Q, depth);
                for (std::size_t r = 0; r < W; ++r) {
                    const std::vector<float> expected = plain_cascade(rows.each[r], bank, depth);
                    for (std::size_t i = 0; i < n; ++i)
                        ASSERT_EQ(bits(out[r * n + i]), bits(expected[i]))
                            << set->name << ", N " << n << ", kind " << kind << ", row " << r << ", value " << i;
                }
            }
        }
    }
}

// Any NaN matches any NaN (which NaN an operation on two of them returns
// depends on operand order); every other value must match bit for bit.
bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// The transform alone, with no epilogue: every bit counts there, zeros'
// signs included, and each lane must give the row transform's bits.
TEST(RowBatch, TransformsWithoutEpilogueMatchTheRowTransform) {
    TestRandom random(59);
    for (const KernelSet *set : batch_sets()) {
        const std::size_t W = set->batch.rows;
        for (std::size_t P = 1; P <= past_longest_batched(*set); P *= 2) {
            FftPlan plan(P, kScalarKernels);
            for (const bool inverse : {false, true}) {
                std::vector<float> in_re(P * W), in_im(P * W), out_re(P * W), out_im(P * W);
                std::vector<std::vector<float>> rows_re(W), rows_im(W);
                for (std::size_t l = 0; l < W; ++l) {
                    rows_re[l] = test_row(P, static_cast<int>(l % kKinds), random);
                    rows_im[l] = test_row(P, static_cast<int>((l + 3) % kKinds), random);
                    for (std::size_t j = 0; j < P; ++j) {
                        in_re[j * W + l] = rows_re[l][j];
                        in_im[j * W + l] = rows_im[l][j];
                    }
                }
                set->batch.transform(plan.tables(inverse), {in_re.data(), in_im.data()}, {out_re.data(), out_im.data()},
                                     1, WorkReport{nullptr, nullptr});
                for (std::size_t l = 0; l < W; ++l) {
                    std::vector<float> re(P), im(P);
                    plan.transform({rows_re[l].data(), rows_im[l].data()}, {re.data(), im.data()}, inverse,
                                   WorkReport{nullptr, nullptr});
                    for (std::size_t j = 0; j < P; ++j) {
                        ASSERT_TRUE(same(out_re[j * W + l], re[j]) && same(out_im[j * W + l], im[j]))
                            << set->name << ", P " << P << ", lane " << l << ", value " << j << ": ("
                            << out_re[j * W + l] << ", " << out_im[j * W + l] << ") instead of (" << re[j] << ", "
                            << im[j] << ")";
                    }
                }
            }
        }
    }
}

// The engine takes batches on this CPU exactly where a set with them runs,
// and only for rows too short for the widest set's first pass to fill its
// vectors (W³), even where that set takes shorter rows one by one.
TEST(RowBatch, BatchesAreTakenForShortRowsAlone) {
    const KernelSet &widest = kernels_for_any_length();
    const bool any = !batch_sets().empty();
    EXPECT_LE(widest.min_length, widest.batch_below);
    EXPECT_EQ(kernels_for_batches(1) != nullptr, any);
    EXPECT_EQ(kernels_for_batches(widest.batch_below / 2) != nullptr, any && widest.batch_below > 1);
    EXPECT_EQ(kernels_for_batches(widest.batch_below), nullptr);
}
