// The engine's entry: the scattering fingerprint of a 1-D or 2-D float32
// signal under a WSTConfigWrapper.
#pragma once

#include <cstddef>
#include <functional>

#include "config_records.hpp"
#include "interrupt_check.hpp"

namespace quorlen {

// A read-only view of a float32 signal laid out as NumPy describes arrays:
// `ndim` extents and byte strides (strides may be negative or zero). The data
// need not be aligned for float.
struct SignalView {
    const void *data;
    int ndim;
    const std::ptrdiff_t *shape;
    const std::ptrdiff_t *strides;
};

// Creates the output, a C-contiguous float32 block with the signal's shape,
// and returns where it starts. The caller owns what it creates.
using OutputAllocator = std::function<float *()>;

// The memory a call may spend on filter gains beyond its input and output:
// max(this floor, the signal's size) less what a contiguous copy of the
// signal takes. Filters that do not fit are computed when a layer needs them.
constexpr std::size_t kFilterBudgetFloor = std::size_t{64} << 20;

// The bytes of filter gains a call over `rows` rows of N samples may hold,
// `copied` telling whether the signal had to be copied first. A single row
// holds none: each filter it reads serves one run of adjacent layers.
std::size_t filter_hold_budget(std::int32_t rows, std::int32_t N, bool copied) noexcept;

// Fills the output row by row, in the IEEE default floating-point mode
// whatever the caller's (which is restored on every exit). Reads config.J,
// config.Q and config.depth and, once the filter source and the output
// exist, stores the bank's peak into config.l1_norm_psi. An output with no
// elements transforms no row. `interrupt`, when set, is called every so
// often (about a millisecond of work) between passes, layers and rows; an
// exception it throws abandons the call and propagates. Throws std::runtime_error for a signal that is not 1-D
// or 2-D, std::length_error for extents beyond 32 bits or a negative J·Q,
// std::overflow_error when J·Q does not fit in 32 bits, std::invalid_argument
// when J·Q = 0 leaves no filter for a cascade that needs one, and
// std::bad_alloc when memory runs out.
void fingerprint(const SignalView &signal, WSTConfigWrapper &config, const OutputAllocator &allocate_output,
                 const InterruptCheck::Callback &interrupt = {});

}  // namespace quorlen
