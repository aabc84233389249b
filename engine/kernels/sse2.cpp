// The sse2 kernel set: the shared kernel source over the sse2 lanes.
#define QUORLEN_KERNEL_TARGET sse2
#include "kernel_set.hpp"
#include "lanes_sse2.hpp"

namespace quorlen {

// Constant-initialised: no code of this unit runs before dispatch picks it.
extern constexpr KernelSet kSse2Kernels = kernels::sse2::Kernels<kernels::sse2::Sse2Lanes>::set("sse2");

}  // namespace quorlen
