// The one owner of the engine's float buffers: plans, scratch rows, filter
// gains, row batches and the copies of strided inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorlen {

class CallArena;

// The alignment of every buffer's start: a cache line, so that no vector
// load or store of a whole line splits into two.
constexpr std::size_t kBufferAlignment = 64;

constexpr std::size_t kFloatsPerLine = kBufferAlignment / sizeof(float);

// `floats` rounded up to whole lines: parts of one buffer that lie this far
// apart all start on a line.
constexpr std::size_t whole_lines(std::size_t floats) noexcept {
    return (floats + kFloatsPerLine - 1) / kFloatsPerLine * kFloatsPerLine;
}

// From this size on a buffer starts on a 2 MiB boundary and the kernel is
// asked to back it with huge pages: the first pass of a long row reads rows
// far apart, each on its own 4 KiB page, more pages per tile than the TLB
// holds. (A hint; without it everything works the same, only slower.)
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks for huge pages behind the whole huge pages of `count` floats from
// `data` (which AlignedFloats does for a buffer of its own); only whole
// ones can be huge, so a tail stays on ordinary pages.
void advise_huge_pages(float *data, std::size_t count) noexcept;

// `count` floats on a cache line (on a huge page boundary from
// kHugePageBytes on), left unset: every user writes a value before it reads
// it, so nothing is zeroed. Move-only; the memory goes with the owner.
//
// The block comes from plain malloc, a little larger than asked and aligned
// inside, not from posix_memalign: glibc serves large aligned requests from
// freshly mapped pages on every call, and fresh pages cost their zeroing (a
// third of a millisecond per 4 MiB), where a plain request of the same size
// is served again from the memory a previous call gave back. Whether glibc
// takes a size from its heap or maps it, and at which offset from a line,
// depends on the size and on the heap's state, so the alignment is never
// left to it.
class AlignedFloats {
public:
    // Made and destroyed out of line, like every other member that touches
    // the block's owner: a kernel unit that holds an AlignedFloats then
    // calls these rather than keeping its own copies of the owner's code,
    // built for that unit's instruction set.
    AlignedFloats() noexcept;
    ~AlignedFloats();
    // Throws std::bad_alloc when the block cannot be had.
    explicit AlignedFloats(std::size_t count);
    // The same floats carved from `arena` where it has room for them (the
    // arena must then outlive this owner, which frees nothing), otherwise a
    // block of their own. A null arena is no arena.
    AlignedFloats(std::size_t count, CallArena *arena);

    // A block aligned as AlignedFloats(count) is, without asking for huge
    // pages: a block that hands out parts asks for each large one alone,
    // so that the small ones beside it stay on ordinary pages.
    static AlignedFloats unadvised(std::size_t count);

    AlignedFloats(AlignedFloats &&other) noexcept;
    AlignedFloats &operator=(AlignedFloats &&other) noexcept;

    float *data() noexcept { return data_; }
    const float *data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    float &operator[](std::size_t k) noexcept { return data_[k]; }
    const float &operator[](std::size_t k) const noexcept { return data_[k]; }
    float *begin() noexcept { return data_; }
    float *end() noexcept { return data_ + size_; }
    const float *begin() const noexcept { return data_; }
    const float *end() const noexcept { return data_ + size_; }

    // The most floats one block can hold with its slack, such that pointers
    // across it still have a difference (as std::vector's limit).
    static constexpr std::size_t max_size() noexcept {
        return (static_cast<std::size_t>(PTRDIFF_MAX) - kHugePageBytes) / sizeof(float);
    }

private:
    struct Unadvised {};
    AlignedFloats(std::size_t count, Unadvised);

    struct Free {
        void operator()(void *block) const noexcept;
    };
    std::unique_ptr<void, Free> block_;  // what malloc gave, data_ inside it; null when data_ is an arena's
    float *data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace quorlen
