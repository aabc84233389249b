// The avx512 kernel set: the shared kernel source over the avx512 lanes.
#include "simd/lanes_avx512.hpp"
#include "simd/kernel_body.hpp"

namespace quorlen {

// Constant-initialised: no code of this unit runs before dispatch picks it.
extern constexpr KernelSet kAvx512Kernels = Kernels<simd_avx512::Lanes>::set("avx512");

}  // namespace quorlen
