// The engine's entry: the scattering fingerprint of a 1-D or 2-D float32
// signal under a WSTConfigWrapper.
#pragma once

#include <cstddef>
#include <functional>

#include "config_records.hpp"

// A read-only view of a float32 signal laid out as NumPy describes arrays:
// `ndim` extents and byte strides (strides may be negative or zero).
struct SignalView {
    const float *data;
    int ndim;
    const std::ptrdiff_t *shape;
    const std::ptrdiff_t *strides;
};

// Creates the output, a C-contiguous float32 block with the signal's shape,
// and returns where it starts. The caller owns what it creates.
using OutputAllocator = std::function<float *()>;

// Fills the output row by row. Reads config.J, config.Q and config.depth and,
// once the filter bank and the output exist, stores the bank's peak into
// config.l1_norm_psi. Throws std::runtime_error for a signal that is not 1-D
// or 2-D, std::length_error for extents beyond 32 bits or a negative J·Q,
// std::overflow_error when J·Q does not fit in 32 bits, std::invalid_argument
// when J·Q = 0 leaves no filter for a cascade that needs one, and
// std::bad_alloc when memory runs out.
void fingerprint(const SignalView &signal, WSTConfigWrapper &config, const OutputAllocator &allocate_output);
