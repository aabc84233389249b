// The avx2 kernel set: the shared kernel source over the avx2 lanes.
#define QUORLEN_KERNEL_TARGET avx2
#include "kernel_set.hpp"
#include "set_names.hpp"
#include "lanes_avx2.hpp"

namespace quorlen {

// Constant-initialised: no code of this unit runs before dispatch picks it.
extern constexpr KernelSet kAvx2Kernels =
    kernels::avx2::Kernels<kernels::avx2::Avx2Lanes>::set(kernel_set_names::kAvx2);

}  // namespace quorlen
