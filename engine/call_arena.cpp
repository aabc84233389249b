/*
 * Serves parts from one block by aligning the next free address and moving used_ past each part.
 */
#include "call_arena.hpp"

#include <cstdint>

namespace quorlen {

CallArena::CallArena(std::size_t floats) : block_(AlignedFloats::unadvised(floats <= kMostFloats ? floats : 0)) {}

float *CallArena::carve(std::size_t count) noexcept {
    if (count == 0) return nullptr;
    const std::size_t alignment = count * sizeof(float) >= kHugePageBytes ? kHugePageBytes : kBufferAlignment;
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(block_.data());
    const std::uintptr_t next = base + used_ * sizeof(float);
    // Rounds the address, not the offset: in a block starting 1 MiB past a huge page, a first 2
    // MiB part gets start = 1 MiB.
    const std::size_t start = ((next + alignment - 1) & ~std::uintptr_t{alignment - 1}) - base;
    const std::size_t offset = start / sizeof(float);
    // Alignment can push offset past the end, where the subtraction would wrap; a refusal leaves
    // used_ unchanged, so a smaller part may still fit.
    if (offset > block_.size() || block_.size() - offset < count) {
        overflowed_ = true;
        return nullptr;
    }
    used_ = offset + whole_lines(count);
    float *const part = block_.data() + offset;
    if (alignment == kHugePageBytes) advise_huge_pages(part, count);
    return part;
}

}  // namespace quorlen
