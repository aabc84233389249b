#include "row_batch.hpp"

#include <algorithm>

namespace quorlen {

namespace {

// Parts whose sizes are powers of two would start at the same offset in a
// page and compete for the same cache sets.
constexpr std::size_t kPartGap = 17 * kFloatsPerLine;

// The batches and a gap, so that the parts start at different offsets in a
// page; a whole number of lines, so that each starts on one.
std::size_t part_floats(std::size_t P, std::size_t W, std::size_t batches) noexcept {
    return whole_lines(batches * P * W) + kPartGap;
}

// The batches a transform call takes at most, for `count` rows of W.
std::size_t batches_per_call(std::size_t P, std::size_t W, std::size_t count) noexcept {
    return std::min(std::max<std::size_t>(kPositionsPerCall / P, 1), count / W);
}

bool takes_batches(const KernelSet *batched, std::size_t count) noexcept {
    return batched != nullptr && count >= batched->batch.rows;
}

}  // namespace

RowBatchPlan::RowBatchPlan(const FftPlan &plan, const KernelSet &kernels, std::size_t batches, CallArena *arena)
    : plan_(&plan), kernels_(&kernels.batch), batches_(batches),
      part_floats_(part_floats(plan.size(), kernels.batch.rows, batches)), storage_(4 * part_floats_, arena) {}

float *RowBatchPlan::part(int index) noexcept {
    return storage_.data() + static_cast<std::size_t>(index) * part_floats_;
}

// The row path's steps in its order (see cascade.cpp), on lane order: the
// rows' values in buffer 0, the spectra in buffer 1, the gains and moduli
// riding on the transforms' final stages, the last layer's moduli left in
// buffer 0 for the way back into rows.
void RowBatchPlan::cascade(const float *input, float *output, std::int32_t N, std::size_t batches,
                           FilterSource &filters, InterruptCheck &check) {
    const std::size_t n = static_cast<std::size_t>(N), P = plan_->size(), W = rows();
    const WorkReport report{&add_to_check, &check};
    const SplitComplex values{part(0), part(1)}, spectrum{part(2), part(3)};
    // Rows of one sample are already in lane order (P is 1 too): the first
    // layer then reads the input where it lies and the last one leaves its
    // moduli in the output, with nothing to transpose either way.
    const bool rows_are_lanes = n == 1;
    if (!rows_are_lanes)
        for (std::size_t g = 0; g < batches; ++g) kernels_->gather(input + g * W * n, n, n, P, values.re + g * P * W);
    for (std::int32_t layer = 0;; ++layer) {
        Epilogue then_gains;
        then_gains.kind = Epilogue::kGains;
        then_gains.gains = filters.layer_gains(layer, &check);
        then_gains.count = n;
        const float *source = rows_are_lanes && layer == 0 ? input : values.re;
        kernels_->transform(plan_->tables(false, then_gains), {source, nullptr}, spectrum, batches, report);
        const bool last = layer + 1 == filters.depth();
        Epilogue then_modulus;
        then_modulus.kind = last ? Epilogue::kOutput : Epilogue::kModulus;
        then_modulus.count = n;
        const SplitComplex moduli = rows_are_lanes && last ? SplitComplex{output, values.im} : values;
        kernels_->transform(plan_->tables(true, then_modulus), {spectrum.re, spectrum.im}, moduli, batches, report);
        check.add(batches * W * (2 * P + kUnitsPerLayer));
        if (last) break;
    }
    if (!rows_are_lanes)
        for (std::size_t g = 0; g < batches; ++g) kernels_->scatter(values.re + g * P * W, n, output + g * W * n, n);
}

std::size_t batches_arena_floats(std::int32_t rows, std::size_t P, const KernelSet *batched) noexcept {
    const std::size_t count = static_cast<std::size_t>(std::max<std::int32_t>(rows, 0));
    if (!takes_batches(batched, count)) return 0;
    const std::size_t W = batched->batch.rows;
    return CallArena::room(4 * part_floats(P, W, batches_per_call(P, W, count)));
}

void cascade_rows(const float *input, float *output, std::int32_t rows, std::int32_t N, FftPlan &plan,
                  const KernelSet *batched, FilterSource &filters, InterruptCheck &check, CallArena *arena) {
    const std::size_t row_length = static_cast<std::size_t>(N);
    std::size_t r = 0;
    const std::size_t count = static_cast<std::size_t>(std::max<std::int32_t>(rows, 0));
    if (takes_batches(batched, count)) {
        const std::size_t W = batched->batch.rows, P = plan.size();
        const std::size_t most = batches_per_call(P, W, count);
        RowBatchPlan batch(plan, *batched, most, arena);
        while (r + W <= count) {
            const std::size_t batches = std::min(most, (count - r) / W);
            batch.cascade(input + r * row_length, output + r * row_length, N, batches, filters, check);
            r += batches * W;
        }
    }
    for (; r < count; ++r) {
        const std::size_t offset = r * row_length;
        const float *next = r + 1 < count ? input + offset + row_length : nullptr;
        wavelet_modulus_cascade(input + offset, output + offset, N, plan, filters, check, next);
    }
}

}  // namespace quorlen
