// The cascade of cascade.hpp for W short rows at once, lane l of every
// vector from row l (see kernels/row_batch.hpp): a row too short to fill the
// vectors on its own then still runs at full width, and the fixed cost of a
// transform is paid once per W rows. Each row's outputs are the bits the row
// path gives it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aligned_floats.hpp"
#include "call_arena.hpp"
#include "cascade.hpp"
#include "fft_plan.hpp"
#include "filter_source.hpp"
#include "interrupt_check.hpp"

namespace quorlen {

// Rows of padded length below this go several batches to a transform call,
// so that a call has at least this many positions: the call's fixed cost
// would otherwise outweigh the few butterflies of a batch.
constexpr std::size_t kPositionsPerCall = 64;

// The buffers of a call's batches: made once per call, released with it.
class RowBatchPlan {
public:
    // Up to `batches` batches of kernels.batch.rows rows (which must not be
    // 0) at a time, with the twiddles of `plan`, which must outlive this one;
    // the buffers come from `arena` where one is given and has room.
    RowBatchPlan(const FftPlan &plan, const KernelSet &kernels, std::size_t batches, CallArena *arena = nullptr);

    std::size_t rows() const noexcept { return kernels_->rows; }
    std::size_t batches() const noexcept { return batches_; }

    // The cascade of batches·rows() rows (batches at most batches()) of N
    // samples each, consecutive in input and in output, through the
    // filters.depth() >= 1 layers that `filters` serves; N must be at least
    // 1, its padded length the plan's. Reports its work to `check`, whose
    // callback may throw to abandon the call.
    void cascade(const float *input, float *output, std::int32_t N, std::size_t batches, FilterSource &filters,
                 InterruptCheck &check);

private:
    float *part(int index) noexcept;

    const FftPlan *plan_;
    const RowBatchKernels *kernels_;
    std::size_t batches_;
    std::size_t part_floats_;  // floats from one part to the next
    AlignedFloats storage_;  // unset: every position is written before it is read
};

// The cascade of `rows` rows of N >= 1 samples, consecutive in input and
// output, through `plan` and the filters.depth() >= 1 layers that `filters`
// serves: W at a time through `batched`'s batches where that is not null
// (kernels_for_batches, and while whole batches remain), the others one by
// one. The batches' buffers come from `arena` where one is given and has
// room.
void cascade_rows(const float *input, float *output, std::int32_t rows, std::int32_t N, FftPlan &plan,
                  const KernelSet *batched, FilterSource &filters, InterruptCheck &check, CallArena *arena = nullptr);

// The floats cascade_rows takes from an arena for the batches of `rows`
// rows padded to P.
std::size_t batches_arena_floats(std::int32_t rows, std::size_t P, const KernelSet *batched) noexcept;

}  // namespace quorlen
