// The avx512 kernel set: the shared kernel source over the avx512 lanes.
#define QUORLEN_KERNEL_TARGET avx512
#include "kernel_set.hpp"
#include "set_names.hpp"
#include "lanes_avx512.hpp"

namespace quorlen {

// Constant-initialised: no code of this unit runs before dispatch picks it.
extern constexpr KernelSet kAvx512Kernels =
    kernels::avx512::Kernels<kernels::avx512::Lanes>::set(kernel_set_names::kAvx512);

}  // namespace quorlen
