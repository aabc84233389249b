// The kernel sets' names, in one place for the sets themselves and for
// quorlen._build_facts, which reports them without holding their code.
#pragma once

namespace quorlen::kernel_set_names {

// constexpr at namespace scope has internal linkage: each unit keeps a
// private copy, so a vector unit holds no shared symbol from outside its
// namespace (see kernel_set.hpp).
constexpr char kScalar[] = "scalar";
constexpr char kSse2[] = "sse2";
constexpr char kAvx2[] = "avx2";
constexpr char kAvx512[] = "avx512";

}  // namespace quorlen::kernel_set_names
