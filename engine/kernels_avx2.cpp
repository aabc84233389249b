// The avx2 kernel set: the shared kernel source over the avx2 lanes.
#include "simd/lanes_avx2.hpp"
#include "simd/kernel_body.hpp"

namespace quorlen {

// Constant-initialised: no code of this unit runs before dispatch picks it.
extern constexpr KernelSet kAvx2Kernels = Kernels<simd_avx2::Lanes>::set("avx2");

}  // namespace quorlen
