// Which kernel set runs: the widest the CPU supports whose transform takes
// the length (its min_length: W³, or W³/8 for a set of eight lanes or more,
// whose first pass takes shorter rows with fewer rows to a lane's block),
// else a narrower one, down to the scalar set that runs everywhere. The
// CPU's feature bits are read once per process; the table of sets in
// dispatch.cpp says which of them calls pick.
#pragma once

#include <cstddef>
#include <vector>

#include "kernels.hpp"

namespace quorlen {

const KernelSet &kernels_for_length(std::size_t P);

// The set the longest rows get, for work that has no length limit (the
// filter gains' exponentials).
const KernelSet &kernels_for_any_length();

// The set whose batches rows of padded length P take on this CPU (see
// row_batch.hpp), or null where they run one by one: the widest set, for
// every P below its W³. Below it a row alone runs its first pass with fewer
// rows to a lane's block (or runs a narrower set, or the scalar one); from
// it on, one row fills the widest vectors as well as a batch does, in a
// W-th of the batch's buffers.
const KernelSet *kernels_for_batches(std::size_t P);

// Every set this CPU can run, scalar first (for tests and benchmarks).
std::vector<const KernelSet *> supported_kernel_sets();

}  // namespace quorlen
