// The sse2 kernel set: the shared kernel source over the sse2 lanes.
#include "simd/lanes_sse2.hpp"
#include "simd/kernel_body.hpp"

namespace quorlen {

// Constant-initialised: no code of this unit runs before dispatch picks it.
extern constexpr KernelSet kSse2Kernels = Kernels<simd_sse2::Lanes>::set("sse2");

}  // namespace quorlen
