// An allocator for buffers that are written in full before they are read.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace quorlen {

// Vectors with this allocator leave the values a resize adds unset: a row
// that is written in full before it is read need not be zeroed first.
template <class T>
struct UnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U> &) noexcept {}
    template <class U>
    void construct(U *at) noexcept(noexcept(U())) {
        ::new (static_cast<void *>(at)) U;  // default-initialised: a float is left as it was
    }
    template <class U, class... Args>
    void construct(U *at, Args &&...args) {
        ::new (static_cast<void *>(at)) U(std::forward<Args>(args)...);
    }
};

using UnsetFloats = std::vector<float, UnsetAllocator<float>>;

}  // namespace quorlen
