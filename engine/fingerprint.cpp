#include "fingerprint.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cascade.hpp"
#include "filter_bank.hpp"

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
    if (signal.ndim == 2 && shape.rows > 1 &&
        signal.strides[0] != static_cast<std::ptrdiff_t>(sizeof(float)) * shape.N)
        return false;
    return true;
}

// Row-major copy of a strided view; strides are in bytes and may be negative.
std::vector<float> contiguous_copy(const SignalView &signal, RowShape shape) {
    std::vector<float> copy(static_cast<std::size_t>(shape.rows) * static_cast<std::size_t>(shape.N));
    const std::ptrdiff_t row_stride = signal.ndim == 2 ? signal.strides[0] : 0;
    const std::ptrdiff_t sample_stride = signal.strides[signal.ndim - 1];
    const char *base = reinterpret_cast<const char *>(signal.data);
    float *out = copy.data();
    for (std::int32_t r = 0; r < shape.rows; ++r) {
        const char *row = base + r * row_stride;
        for (std::int32_t k = 0; k < shape.N; ++k, ++out) std::memcpy(out, row + k * sample_stride, sizeof(float));
    }
    return copy;
}

}  // namespace

void fingerprint(const SignalView &signal, WSTConfigWrapper &config, const OutputAllocator &allocate_output) {
    const RowShape shape = row_shape(signal);
    const std::int32_t num_filters = filter_count(config.J, config.Q);
    const std::int32_t depth = config.depth;
    if (num_filters == 0 && depth >= 1 && shape.N >= 1)
        throw std::invalid_argument("No filters to apply: J*Q is 0 (J = " + std::to_string(config.J) +
                                    ", Q = " + std::to_string(config.Q) + "), but depth " +
                                    std::to_string(depth) + " needs a filter for every layer");

    // Only the filters the rows will read are computed: each comes out exactly
    // as in the complete bank, and a deep bank of long filters costs nothing
    // for the layers that never use it.
    const bool reads_gains = shape.rows > 0 && shape.N > 0 && depth > 0;
    const FilterBank bank =
        !reads_gains               ? build_filter_bank(config.J, config.Q, shape.N, {})
        : depth >= num_filters     ? build_filter_bank(config.J, config.Q, shape.N)
                                   : build_filter_bank(config.J, config.Q, shape.N, filters_read(num_filters, depth));

    std::vector<float> copy;
    const float *samples = signal.data;
    if (!is_c_contiguous(signal, shape)) {
        copy = contiguous_copy(signal, shape);
        samples = copy.data();
    }

    float *output = allocate_output();
    const std::size_t P = padded_length(shape.N);
    config.l1_norm_psi = bank.peak;

    const std::size_t row_length = static_cast<std::size_t>(shape.N);
    for (std::int32_t r = 0; r < shape.rows; ++r) {
        const std::size_t offset = static_cast<std::size_t>(r) * row_length;
        wavelet_modulus_cascade(samples + offset, output + offset, shape.N, P, bank, depth);
    }
}
