// The sse2 kernel set: the shared kernel source over the sse2 lanes.
#define QUORLEN_KERNEL_TARGET sse2
#include "kernel_set.hpp"
#include "set_names.hpp"
#include "lanes_sse2.hpp"

namespace quorlen {

// Constant-initialised: no code of this unit runs before dispatch picks it.
extern constexpr KernelSet kSse2Kernels =
    kernels::sse2::Kernels<kernels::sse2::Sse2Lanes>::set(kernel_set_names::kSse2);

}  // namespace quorlen
