// The plain configuration records the engine reads (and the Python classes
// bind).
//
// They hold exactly what a caller assigned: nothing is validated here. The
// engine reads WSTConfigWrapper's J, Q and depth at every call and writes
// l1_norm_psi; nothing reads jtfs or the JTFSConfigWrapper fields.
#pragma once

#include <cstdint>

namespace quorlen {

struct WSTConfigWrapper {
    std::int32_t J;
    std::int32_t Q;
    std::int32_t depth;
    bool jtfs = false;
    float l1_norm_psi = 0.0f;
};

struct JTFSConfigWrapper {
    std::int32_t J_fr;
    std::int32_t Q_fr;
};

}  // namespace quorlen
