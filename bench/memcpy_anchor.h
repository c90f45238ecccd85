// The anchor every realtime benchmark is read against: the time of a memcpy of the same bytes,
// measured inside the same benchmark just before its loop, so that a busy machine slows both alike.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tindervox::bench {

// Nanoseconds of `copies` memcpys of `bytes` each, the fastest of several batches (the least
// disturbed by other work on the machine). Out of line so that a profile of a benchmark shows it
// apart from the loop it anchors.
[[gnu::noinline]] inline double memcpy_anchor_ns(std::size_t bytes, std::size_t copies) {
    std::vector<std::byte> source(bytes, std::byte{0x3f});
    std::vector<std::vector<std::byte>> targets(copies, std::vector<std::byte>(bytes));
    constexpr int kBatches = 15;
    constexpr int kRepeats = 200;
    double best = 0;
    for (int batch = 0; batch < kBatches; ++batch) {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < kRepeats; ++r) {
            for (auto& target : targets) {
                std::memcpy(target.data(), source.data(), bytes);
                benchmark::DoNotOptimize(target.data());
            }
            benchmark::ClobberMemory();
        }
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        const double per_repeat = elapsed.count() / kRepeats;
        if (batch == 0 || per_repeat < best) best = per_repeat;
    }
    return best;
}

// Times the benchmark's own loop with the same clock as the anchor and prints, per iteration:
// the anchor, the ratio to it, and what lies beyond the copies divided by `per` (edges, say).
class AnchoredTimer {
public:
    AnchoredTimer(std::size_t bytes, std::size_t copies) : anchor_ns_(memcpy_anchor_ns(bytes, copies)) {}

    void start() { start_ = std::chrono::steady_clock::now(); }

    void report(benchmark::State& state, double per = 1.0) const {
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start_;
        if (state.iterations() == 0) return;
        const double per_iteration = elapsed.count() / static_cast<double>(state.iterations());
        state.counters["memcpy_ns"] = anchor_ns_;
        state.counters["x_memcpy"] = per_iteration / anchor_ns_;
        state.counters["beyond_copy_ns_per"] = (per_iteration - anchor_ns_) / per;
    }

private:
    double anchor_ns_;
    std::chrono::steady_clock::time_point start_;
};

// With TDV_BENCH_ITERATIONS set, a benchmark registered with `->Apply(fixed_iterations_from_env)`
// runs exactly that many iterations once: two runs of different counts under an instruction
// counter then differ by exactly the loop's cost, setup and anchor cancelling out.
inline void fixed_iterations_from_env(benchmark::internal::Benchmark* bench) {
    if (const char* text = std::getenv("TDV_BENCH_ITERATIONS")) {
        const long long iterations = std::atoll(text);
        if (iterations > 0) bench->Iterations(static_cast<benchmark::IterationCount>(iterations));
    }
}

}  // namespace tindervox::bench
