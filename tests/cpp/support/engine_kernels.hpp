// The kernel set the engine hands its filter bank on this CPU, for tests
// that build banks and sources as the engine does.
#pragma once

#include "kernels/dispatch.hpp"

inline const quorlen::KernelSet &engine_kernels() { return quorlen::kernels_for_any_length(); }
