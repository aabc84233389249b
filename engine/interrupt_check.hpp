// Gives the caller of a long computation regular chances to abandon it.
//
// The engine counts its work in units of roughly one complex value touched
// by one pass over memory (a pass over P values adds P). Every `interval`
// units it calls the caller's callback, which may throw: the exception then
// unwinds the computation, releasing everything on the way. Counting work
// instead of reading a clock keeps the engine deterministic and the check
// nearly free.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace quorlen {

class InterruptCheck {
public:
    using Callback = std::function<void()>;

    // About a millisecond of the engine's work between two callbacks.
    static constexpr std::uint64_t kDefaultInterval = std::uint64_t{1} << 21;

    InterruptCheck() = default;
    explicit InterruptCheck(Callback callback, std::uint64_t interval = kDefaultInterval)
        : callback_(std::move(callback)), interval_(interval == 0 ? 1 : interval) {}

    // Records `units` of finished work; may run the callback (and so throw).
    void add(std::uint64_t units) {
        pending_ += units;
        if (pending_ >= interval_) {
            pending_ = 0;
            if (callback_) callback_();
        }
    }

private:
    Callback callback_;
    std::uint64_t interval_ = kDefaultInterval;
    std::uint64_t pending_ = 0;
};

// The fixed cost of a layer or of a row, once for each row it covers: even
// a layer over a single value costs something, or a cascade of millions of
// one-point layers would never be stopped.
constexpr std::uint64_t kUnitsPerLayer = 64;

// InterruptCheck::add for a kernel's WorkReport, whose context is the check.
inline void add_to_check(void *check, std::uint64_t units) { static_cast<InterruptCheck *>(check)->add(units); }

}  // namespace quorlen
