// A transform plan for one padded length, made once per fingerprint call and
// released with it: the exact twiddle chain of every stage (the same repeated
// products the plain transform forms, so the results are its bits), the
// kernel set picked for this CPU and length, and the two split buffers a
// row's layers work in. Nothing of it outlives the call.
#pragma once

#include <cstddef>

#include "aligned_floats.hpp"
#include "call_arena.hpp"
#include "complex_multiply.hpp"
#include "kernels/kernels.hpp"

namespace quorlen {

// The root of unity of the stage of length L: (cos θ, sin θ) as the C
// library's sincosf gives them for θ = ∓kTwoPi / L in single precision, the
// minus sign forward. Each stage's twiddles are its powers, by repeated
// products.
Complex stage_root(std::size_t length, bool inverse) noexcept;

class FftPlan {
public:
    // When the longest twiddle chain is formed: in full by the constructor,
    // or, for rows of at most 4096 values, its last P/4 links by the first
    // transform, during the stages before its last (see ChainInProgress).
    // The tables are the same bits either way; a call of one short row
    // waits for the serial chain about half as long.
    enum class LongestChain { kInFull, kWithFirstTransform };

    // P must be a power of two. Allocates 8·P bytes of twiddles (twice that
    // only where the library's sine is not odd) and 16·P bytes of buffers,
    // from `arena` where one is given and has room.
    FftPlan(std::size_t P, const KernelSet &kernels, CallArena *arena = nullptr,
            LongestChain longest = LongestChain::kInFull);
    FftPlan(const FftPlan &) = delete;
    FftPlan &operator=(const FftPlan &) = delete;

    // The most floats a plan for P takes from an arena (CallArena::room of
    // its storage, the inverse chains counted).
    static std::size_t arena_floats(std::size_t P) noexcept;

    std::size_t size() const noexcept { return size_; }
    const KernelSet &kernels() const noexcept { return *kernels_; }

    // The two work buffers (0 and 1), P values each.
    SplitComplex buffer(int which) noexcept { return {part(2 * which), part(2 * which + 1)}; }

    // The scaled transform of `from` into `to`; the two must not overlap,
    // and `from` is left unchanged. A null from.im means imaginary parts
    // that are all +0 (and is not read).
    void transform(ConstSplitComplex from, SplitComplex to, bool inverse, const WorkReport &report,
                   const Epilogue &epilogue = {}) const;

    // What a kernel reads for that transform, for kernels that take the
    // plan's twiddles but not its buffers (batches of rows); the chain's
    // links still pending are formed first.
    TransformTables tables(bool inverse, const Epilogue &epilogue = {}) const noexcept;

private:
    TransformTables tables_as_they_are(bool inverse, const Epilogue &epilogue) const noexcept;
    float *part(int index) noexcept;
    const float *part(int index) const noexcept;

    std::size_t size_;
    const KernelSet *kernels_;
    bool own_inverse_;  // the inverse chains are stored, not the conjugates of the forward ones
    float scale_;
    // Parts, each P floats: buffer 0 (re, im), buffer 1 (re, im), forward
    // twiddles (re, im) and, with own_inverse_, inverse twiddles (re, im).
    // Not zero-filled: every part is written before it is read. A plan of
    // 2 MiB or more sits on huge pages (see aligned_floats.hpp).
    AlignedFloats storage_;
    // The longest forward chain's links left to the first transform; done
    // once that transform (or tables()) has formed them.
    mutable ChainInProgress pending_;
};

}  // namespace quorlen
