// The numbers the engine's results are defined by, each written once.
//
// Only constexpr values live here, no function: the kernel source may
// include this header, and a vector unit must never hold a copy of an
// inline function that other code could be linked to.
#pragma once

namespace quorlen {

// π rounded to single precision: the filters' centres and the fold of the
// bin grid.
constexpr float kPi = 3.1415927f;

// 2π rounded to single precision (6.28318548202514648…): the angles of the
// transform's stage roots and the filters' bin grid are taken from it.
constexpr float kTwoPi = 6.2831855f;

// The one NaN a computed output holds. Which NaN an operation returns from
// two NaN operands depends on their order, which compilers and vector widths
// are free to change; a single pattern keeps every build's bytes the same.
constexpr float kCanonicalNaN = __builtin_nanf("");

}  // namespace quorlen
