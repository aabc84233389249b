// A kernel set assembled from the shared kernel source, written once over a
// lane trait L (see lanes_*.hpp) and included by one translation unit per
// vector width, each compiled with that width's flags and never with FMA.
//
// Everything here lives in the set's own namespace (see target.hpp): a
// vector unit's copy of a helper must never be what the linker picks for
// code that runs on any CPU. That is also why nothing here calls an inline
// function of another header, whose copies share one name across units; the
// rare scalar recovery goes through quorlen::multiply_with_recovery instead.
// tests/cpp/check_no_fma.sh holds the built units to both.
#pragma once

#include <cstddef>

#include "exponentials.hpp"
#include "filter_gains.hpp"
#include "kernels.hpp"
#include "row_batch.hpp"
#include "target.hpp"
#include "transform.hpp"

namespace quorlen::kernels::QUORLEN_KERNEL_TARGET {

template <class L>
struct Kernels {
    static constexpr std::size_t W = L::width;

    static constexpr KernelSet set(const char *name) noexcept {
        return {name,
                W,
                shortest_transform<L>(),
                W * W * W,
                &Transform<L>::run,
                &Exponentials<W>::run,
                FilterGains<L>::set(),
                RowBatch<L>::set()};
    }
};

}  // namespace quorlen::kernels::QUORLEN_KERNEL_TARGET
