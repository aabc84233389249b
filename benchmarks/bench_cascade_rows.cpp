// Time the engine's rows loop on one shape (not a test), for comparing two
// builds of the engine taking turns: the plan and the filters are made once,
// outside the clock, so that only the cascade is timed. Prints the best and
// the median of the calls in nanoseconds per sample and layer, and a digest
// of the outputs' bytes, which two builds that keep the bits share.
//
//   cmake -S . -B build/bench -DQUORLEN_BUILD_MODULE=OFF -DQUORLEN_BUILD_BENCHMARKS=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target bench_cascade_rows
//   taskset -c 1 build/bench/benchmarks/bench_cascade_rows ROWS N [CALLS [DEPTH [SET]]]
//
// SET names a kernel set this CPU runs (scalar, sse2, avx2, avx512) to take
// the rows one by one with it instead of the dispatched one, without batches.
//
// The input is standard-normal-like noise from a fixed seed; J = 8, Q = 12.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cascade.hpp"
#include "fft_plan.hpp"
#include "filter_source.hpp"
#include "kernels/dispatch.hpp"
#include "row_batch.hpp"

using namespace quorlen;

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROWS N [CALLS [DEPTH [SET]]]\n", argv[0]);
        return 2;
    }
    const std::int32_t rows = std::atoi(argv[1]), N = std::atoi(argv[2]);
    const int calls = argc > 3 ? std::atoi(argv[3]) : 9;
    const std::int32_t depth = argc > 4 ? std::atoi(argv[4]) : 2;
    if (rows < 1 || N < 1 || calls < 1 || depth < 1) {
        std::fprintf(stderr, "ROWS, N, CALLS and DEPTH must be at least 1\n");
        return 2;
    }
    std::vector<float> input(static_cast<std::size_t>(rows) * N), output(input.size());
    std::mt19937 random(1);
    std::normal_distribution<float> normal;
    for (float &x : input) x = normal(random);

    InterruptCheck check;
    FilterSource filters(8, 12, N, depth, std::numeric_limits<std::size_t>::max(), kernels_for_any_length(), check);
    const std::size_t P = padded_length(N);
    const KernelSet *chosen = &kernels_for_length(P);
    const KernelSet *batched = kernels_for_batches(P);
    if (argc > 5) {
        chosen = nullptr;
        for (const KernelSet *set : supported_kernel_sets())
            if (std::strcmp(set->name, argv[5]) == 0 && P >= set->min_length) chosen = set;
        if (chosen == nullptr) {
            std::fprintf(stderr, "no kernel set %s here for P = %zu\n", argv[5], P);
            return 2;
        }
        batched = nullptr;
    }
    FftPlan plan(P, *chosen);
    std::vector<double> took;
    for (int c = 0; c < calls; ++c) {
        const auto start = std::chrono::steady_clock::now();
        cascade_rows(input.data(), output.data(), rows, N, plan, batched, filters, check);
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        took.push_back(elapsed.count() / (static_cast<double>(rows) * N * depth));
    }
    std::sort(took.begin(), took.end());
    // FNV-1a over the outputs' bytes.
    std::uint64_t digest = 1469598103934665603ull;
    for (const float x : output) {
        std::uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        digest = (digest ^ bits) * 1099511628211ull;
    }
    const bool in_batches = batched != nullptr && static_cast<std::size_t>(rows) >= batched->batch.rows;
    std::printf("%d x %d, depth %d, %s %s: best %.3f, median %.3f ns per sample and layer; digest %016llx\n", rows, N,
                depth, in_batches ? batched->name : chosen->name, in_batches ? "batches" : "rows", took.front(),
                took[took.size() / 2], static_cast<unsigned long long>(digest));
}
