// The transform, exponential and filter-gain kernels, one set per vector
// width. Every set gives exactly the bits of the scalar set; they differ
// only in speed and in which CPUs can run them (see dispatch.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorlen {

// P single-precision complex values as two arrays of P parts each.
struct SplitComplex {
    float *re;
    float *im;
};

struct ConstSplitComplex {
    const float *re;
    const float *im;
};

// What follows the final stage of a transform, on the scaled values while
// they are at hand, with exactly the operations a separate pass would do.
struct Epilogue {
    enum Kind { kNone, kGains, kModulus, kOutput };
    Kind kind = kNone;
    const float *gains = nullptr;  // kGains: times gains[k] for k < count, times 0 beyond
    std::size_t count = 0;         // kGains: the gains; kOutput: the values written
    float *out = nullptr;          // kOutput: out[k] = |z_k| for k < count (NaN canonical), the buffer untouched
    // kModulus: each real part becomes |z|; the imaginary parts are left
    // unwritten, for a next transform that takes the real parts alone.
};

// The last links of a plan's longest twiddle chain, formed while the first
// transform that the plan serves runs its earlier stages, which read other
// chains only: the chain is serial (each link waits for the product before),
// so its links take little of the core beside a pass's independent
// butterflies. Each link is the one before times the root, its two parts
// formed as the plan forms them (four products, each rounded, then a
// difference and a sum), so the table holds the same bits either way.
struct ChainInProgress {
    float *re = nullptr;  // link k goes to re[k], im[k]
    float *im = nullptr;
    float w_re = 1.0f, w_im = 0.0f;  // link `next`
    float root_re = 1.0f, root_im = 0.0f;
    std::size_t next = 0, end = 0;

    // Always inlined, as inline functions called from a vector unit must be
    // (see kernel_set.hpp): an out-of-line copy would be compiled for its
    // vector width.
    [[gnu::always_inline]] inline bool done() const noexcept { return next >= end; }

    // Up to `steps` more links.
    [[gnu::always_inline]] inline void advance(std::size_t steps) noexcept {
        // Local copies: the links' stores could alias the fields otherwise.
        float *const out_re = re, *const out_im = im;
        const float c = root_re, d = root_im;
        float a = w_re, b = w_im;
        std::size_t k = next;
        const std::size_t stop = end - k > steps ? k + steps : end;
        for (; k < stop; ++k) {
            out_re[k] = a;
            out_im[k] = b;
            const float r = a * c - b * d, i = a * d + b * c;
            a = r;
            b = i;
        }
        w_re = a;
        w_im = b;
        next = k;
    }

    [[gnu::always_inline]] inline void finish() noexcept { advance(end - next); }
};

// The fewest lanes of a kernel set whose transforms form a pending chain's
// links beside their first pass; narrower sets form them first.
constexpr std::size_t kFewestLanesChained = 16;

// What a transform reads from the plan. The twiddles of the stage with half
// length h sit at positions h … 2h - 1 of each table (position 0 is unused).
struct TransformTables {
    std::size_t size;        // P, a power of two
    const float *twiddle_re;
    const float *twiddle_im;
    bool conjugate;          // use (re, -im) of each twiddle
    float scale;             // 1 / sqrtf(P)
    Epilogue epilogue;
    // The longest chain's links still to be formed, or null: the transform
    // forms them before its final stage, the only one that reads them.
    ChainInProgress *chain = nullptr;
};

// Counts work for the caller between passes over memory; `add` may throw.
struct WorkReport {
    void (*add)(void *context, std::uint64_t units);
    void *context;
    void operator()(std::uint64_t units) const {
        if (add != nullptr) add(context, units);
    }
};

// Each of the n values x becomes expf(x), with the C library's bits.
using ExponentialKernel = void (*)(float *values, std::size_t n);

// The filter gains' arithmetic around their exponentials.
struct GainKernels {
    // The angular frequency of each of the N bins of an N-point DFT,
    // (j·kTwoPi)/N folded into (-π, π].
    void (*bin_grid)(float *omega, std::int32_t N);
    // out[j] = d·(factor·d) with d = (omega[j] - centre)·scale, for j < n.
    void (*exponents)(const float *omega, float *out, std::size_t n, float centre, float scale, float factor);
    // The largest of the n values, 0 if none is larger; a NaN never wins.
    float (*largest)(const float *values, std::size_t n);
    // Each of the n values times k.
    void (*scale)(float *values, std::size_t n, float k);
};

// W short rows at a time, lane l of every vector from row l (see
// row_batch.hpp): position j of row l at lanes[j·W + l].
struct RowBatchKernels {
    std::size_t rows = 0;  // W; 0 where the set has no batches (one lane)
    // W rows of n samples, `stride` floats apart, into lane order, zero
    // from position n to P.
    void (*gather)(const float *input, std::size_t stride, std::size_t n, std::size_t P, float *lanes) = nullptr;
    // The transforms of `batches` batches, each P·W floats after the one
    // before, each lane's bits those of KernelSet::transform on its row
    // alone, for any power of two P. Buffers and tables as there, in lane
    // order; the epilogue's gains are the same for every lane, and kOutput
    // leaves the first `count` moduli (NaN canonical) in to.re instead of
    // writing them out.
    void (*transform)(const TransformTables &tables, ConstSplitComplex from, SplitComplex to, std::size_t batches,
                      const WorkReport &report) = nullptr;
    // Positions 0 … n - 1 of lane order back into W rows, `stride` floats apart;
    // the lanes' values are overwritten.
    void (*scatter)(float *lanes, std::size_t n, float *output, std::size_t stride) = nullptr;
};

struct KernelSet {
    const char *name;
    std::size_t width;       // lanes per vector
    std::size_t min_length;  // the smallest P `transform` accepts
    // Rows of P below this take the batches where there are enough of them
    // (see row_batch.hpp); W³, where a row's first pass fills the vectors.
    std::size_t batch_below;

    // The scaled transform of `from` into `to` (which must not overlap):
    // bit reversal, every butterfly stage, then the factor 1/sqrt(P) and the
    // tables' epilogue. `from` is left as it was; a null from.im stands for
    // imaginary parts that are all +0, and is not read.
    void (*transform)(const TransformTables &tables, ConstSplitComplex from, SplitComplex to, const WorkReport &report);
    ExponentialKernel exponentials;
    GainKernels gains;
    RowBatchKernels batch;
};

extern const KernelSet kScalarKernels;
#if defined(QUORLEN_X86_KERNELS)
extern const KernelSet kSse2Kernels;
extern const KernelSet kAvx2Kernels;
extern const KernelSet kAvx512Kernels;
#endif

}  // namespace quorlen
