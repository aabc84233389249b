/*
 * Buffers come either from a padded malloc block or from a caller's arena, behind one move-only
 * owner. The owning pointer keeps the address malloc returned, while the data pointer marks the
 * aligned start inside that block. For arena memory the owning pointer stays null, so destruction
 * frees nothing.
 */
#include "aligned_floats.hpp"

#include <cstdlib>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "call_arena.hpp"

namespace quorlen {

namespace {

#if defined(__unix__) || defined(__APPLE__)
constexpr bool kHugePagesAligned = true;
#else
constexpr bool kHugePagesAligned = false;
#endif

}  // namespace

AlignedFloats::AlignedFloats(std::size_t count) : AlignedFloats(count, Unadvised{}) {
    if (size_ * sizeof(float) >= kHugePageBytes) advise_huge_pages(data_, size_);
}

AlignedFloats AlignedFloats::unadvised(std::size_t count) { return AlignedFloats(count, Unadvised{}); }

void advise_huge_pages(float *data, std::size_t count) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // The length rounds down to whole huge pages: 5 MiB advises 4 MiB, and less than 2 MiB advises
    // nothing.
    madvise(data, count * sizeof(float) / kHugePageBytes * kHugePageBytes, MADV_HUGEPAGE);
#else
    (void)data;
    (void)count;
#endif
}

AlignedFloats::AlignedFloats(std::size_t count, Unadvised) {
    if (count == 0) return;
    // Checked before the multiplication, so neither the byte count nor the added slack can wrap
    // around.
    if (count > max_size()) throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(float);
    const bool huge = kHugePagesAligned && bytes >= kHugePageBytes;
    const std::size_t alignment = huge ? kHugePageBytes : kBufferAlignment;
    block_.reset(std::malloc(bytes + alignment));
    if (!block_) throw std::bad_alloc();
    // Rounding up moves the start by at most alignment - 1 bytes, which the slack covers: with
    // alignment 64, a block at 4112 starts at 4160.
    const std::uintptr_t start =
        (reinterpret_cast<std::uintptr_t>(block_.get()) + alignment - 1) & ~std::uintptr_t{alignment - 1};
    data_ = reinterpret_cast<float *>(start);
    size_ = count;
}

AlignedFloats::AlignedFloats(std::size_t count, CallArena *arena) {
    float *const carved = arena != nullptr ? arena->carve(count) : nullptr;
    if (carved == nullptr) {
        *this = AlignedFloats(count);
        return;
    }
    data_ = carved;
    size_ = count;
}

AlignedFloats::AlignedFloats() noexcept = default;

AlignedFloats::~AlignedFloats() = default;

AlignedFloats::AlignedFloats(AlignedFloats &&other) noexcept
    : block_(std::move(other.block_)), data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

AlignedFloats &AlignedFloats::operator=(AlignedFloats &&other) noexcept {
    // Frees the block held until now, so pointers into it die here.
    block_ = std::move(other.block_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
}

void AlignedFloats::Free::operator()(void *block) const noexcept { std::free(block); }

}  // namespace quorlen
