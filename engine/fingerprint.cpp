#include "fingerprint.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "aligned_floats.hpp"
#include "call_arena.hpp"
#include "cascade.hpp"
#include "fft_plan.hpp"
#include "filter_source.hpp"
#include "fp_environment.hpp"
#include "kernels/dispatch.hpp"
#include "row_batch.hpp"

namespace quorlen {

namespace {

struct RowShape {
    std::int32_t rows;
    std::int32_t N;
};

std::int32_t checked_extent(std::ptrdiff_t extent, const char *what) {
    if (extent > std::numeric_limits<std::int32_t>::max())
        throw std::length_error("Input signal has " + std::to_string(extent) + " " + what +
                                "; at most 2147483647 are supported");
    return static_cast<std::int32_t>(extent);
}

RowShape row_shape(const SignalView &signal) {
    if (signal.ndim == 1) return {1, checked_extent(signal.shape[0], "samples")};
    if (signal.ndim == 2)
        return {checked_extent(signal.shape[0], "rows"), checked_extent(signal.shape[1], "samples per row")};
    throw std::runtime_error("Input signal must be 1D or 2D");
}

// A 1-D or 2-D view is C-contiguous when each extent above 1 has the stride
// of a row-major float32 block; extents of 0 or 1 never step.
bool is_c_contiguous(const SignalView &signal, RowShape shape) {
    const int last = signal.ndim - 1;
    if (shape.N > 1 && signal.strides[last] != static_cast<std::ptrdiff_t>(sizeof(float))) return false;
    if (signal.ndim == 2 && shape.rows > 1 && signal.strides[0] != static_cast<std::ptrdiff_t>(sizeof(float)) * shape.N)
        return false;
    return true;
}

std::size_t samples_of(RowShape shape) {
    return static_cast<std::size_t>(shape.rows) * static_cast<std::size_t>(shape.N);
}

bool is_float_aligned(const void *data) { return reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0; }

// Row-major copy of a strided view; strides are in bytes and may be negative.
// Samples are copied byte by byte, so neither the view's alignment nor its
// strides need suit a float. Every sample is written, so the copy starts
// unset.
AlignedFloats contiguous_copy(const SignalView &signal, RowShape shape, InterruptCheck &check, CallArena &arena) {
    AlignedFloats copy(samples_of(shape), &arena);
    const std::ptrdiff_t row_stride = signal.ndim == 2 ? signal.strides[0] : 0;
    const std::ptrdiff_t sample_stride = signal.strides[signal.ndim - 1];
    const char *base = static_cast<const char *>(signal.data);
    float *out = copy.data();
    for (std::int32_t r = 0; r < shape.rows; ++r) {
        const char *row = base + r * row_stride;
        for (std::int32_t k = 0; k < shape.N; ++k, ++out) std::memcpy(out, row + k * sample_stride, sizeof(float));
        check.add(static_cast<std::uint64_t>(shape.N) + 1);
    }
    return copy;
}

// No layer: each row itself, bit for bit.
void copy_rows(const float *samples, float *output, RowShape shape, InterruptCheck &check) {
    const std::size_t n = static_cast<std::size_t>(shape.N);
    for (std::int32_t r = 0; r < shape.rows; ++r) {
        const std::size_t offset = static_cast<std::size_t>(r) * n;
        std::copy(samples + offset, samples + offset + n, output + offset);
        check.add(n + kUnitsPerLayer);
    }
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

std::size_t saturating_sum(std::size_t a, std::size_t b) {
    std::size_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::size_t>::max() : sum;
}

}  // namespace

std::size_t filter_hold_budget(std::int32_t rows, std::int32_t N, bool copied) noexcept {
    if (rows <= 1 || N <= 0) return 0;
    const std::uint64_t input = saturating_product(saturating_product(rows, N), sizeof(float));
    const std::uint64_t budget = std::max<std::uint64_t>(kFilterBudgetFloor, input) - (copied ? input : 0);
    return static_cast<std::size_t>(std::min<std::uint64_t>(budget, std::numeric_limits<std::size_t>::max()));
}

void fingerprint(const SignalView &signal, WSTConfigWrapper &config, const OutputAllocator &allocate_output,
                 const InterruptCheck::Callback &interrupt) {
    const DefaultFloatingPointMode default_mode;
    InterruptCheck check(interrupt);

    const RowShape shape = row_shape(signal);
    const bool empty = shape.rows <= 0 || shape.N <= 0;
    // An empty output reads no sample, so its view needs no copy.
    const bool direct = empty || (is_float_aligned(signal.data) && is_c_contiguous(signal, shape));
    const std::int32_t depth = config.depth;
    // The one place where a call learns whether its rows are transformed at
    // all; with no layer they are copied as they are.
    const bool transforms = !empty && depth >= 1;

    // Only the filters the rows will read are computed, and only as many of
    // them are held as the budget allows; an empty output reads none.
    const FilterPlan filter_plan(config.J, config.Q, shape.N, empty ? 0 : depth,
                                 filter_hold_budget(shape.rows, shape.N, !direct));
    if (filter_plan.num_filters() == 0 && depth >= 1 && shape.N >= 1)
        throw std::invalid_argument("No filters to apply: J*Q is 0 (J = " + std::to_string(config.J) +
                                    ", Q = " + std::to_string(config.Q) + "), but depth " + std::to_string(depth) +
                                    " needs a filter for every layer");

    const std::size_t P = padded_length(shape.N);
    const KernelSet *const batched = kernels_for_batches(P);

    // Everything the call makes comes from this one block (see
    // call_arena.hpp), declared first so that it goes last.
    std::size_t floats = filter_plan.arena_floats();
    if (!direct) floats = saturating_sum(floats, CallArena::room(samples_of(shape)));
    if (transforms) {
        floats = saturating_sum(floats, FftPlan::arena_floats(P));
        floats = saturating_sum(floats, batches_arena_floats(shape.rows, P, batched));
    }
    CallArena arena(floats);

    // The gains' kernels have no length limit: the widest set computes them.
    FilterSource filters(filter_plan, kernels_for_any_length(), check, &arena);

    AlignedFloats copy;
    const float *samples = static_cast<const float *>(signal.data);
    if (!direct) {
        copy = contiguous_copy(signal, shape, check, arena);
        samples = copy.data();
    }

    float *output = allocate_output();
    config.l1_norm_psi = filters.peak();
    if (empty) return;
    if (!transforms) return copy_rows(samples, output, shape, check);
    // One plan serves every row: its twiddles and buffers are made once.
    FftPlan plan(P, kernels_for_length(P), &arena, FftPlan::LongestChain::kWithFirstTransform);
    cascade_rows(samples, output, shape.rows, shape.N, plan, batched, filters, check, &arena);
}

}  // namespace quorlen
