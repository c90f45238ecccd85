// The copy the Python session worker makes of each polled-audio batch: 50 mono 20 ms frames out of
// their lease into owned frames (one byte vector each) with the lease given back, printed beside a
// memcpy of the same bytes into buffers that already exist, measured in the same iterations. The
// ratio stays below 4: one copy, plus an allocation and the identity fields per frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#include "tests/cpp/python/polled_audio_fixture.h"
#include "python/streams/audio_copy.h"

namespace {

using Clock = std::chrono::steady_clock;
using tindervox::python::streams::copy_polled_audio_batch;
using tindervox::python::test::PolledAudioFixture;

constexpr std::size_t kFrames = 50;
constexpr std::size_t kSamples = 960;
constexpr std::size_t kBytes = kSamples * sizeof(float);

double seconds(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

void BM_CopyPolledAudioBatch50Mono960(benchmark::State& state) {
    PolledAudioFixture fixture{kFrames, kFrames, 1, kFrames, kSamples};
    std::vector<float> samples(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) samples[i] = static_cast<float>(i) / kSamples;
    // The peer copies from as many separate blocks as the lease holds, into as many targets.
    std::vector<std::vector<std::byte>> sources(kFrames, std::vector<std::byte>(kBytes, std::byte{0x3f}));
    std::vector<std::vector<std::byte>> targets(kFrames, std::vector<std::byte>(kBytes));

    double copy_seconds = 0;
    double memcpy_seconds = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) fixture.push(i, samples, 1);
        auto lease = fixture.receipt().try_poll();
        if (!lease || lease->len() != kFrames) {
            state.SkipWithError("the lease did not hold the whole batch");
            break;
        }

        const auto copy_start = Clock::now();
        auto copied = copy_polled_audio_batch(std::move(*lease));
        benchmark::DoNotOptimize(copied);
        const double copy = seconds(copy_start, Clock::now());

        const auto memcpy_start = Clock::now();
        for (std::size_t i = 0; i < kFrames; ++i) {
            std::memcpy(targets[i].data(), sources[i].data(), kBytes);
            benchmark::DoNotOptimize(targets[i].data());
        }
        benchmark::ClobberMemory();
        const double peer = seconds(memcpy_start, Clock::now());

        state.SetIterationTime(copy);
        copy_seconds += copy;
        memcpy_seconds += peer;
    }
    const double iterations = static_cast<double>(state.iterations());
    if (iterations == 0) return;
    state.SetBytesProcessed(static_cast<std::int64_t>(iterations * kFrames * kBytes));
    state.counters["copy_ns"] = copy_seconds / iterations * 1e9;
    state.counters["memcpy_ns"] = memcpy_seconds / iterations * 1e9;
    state.counters["x_memcpy"] = copy_seconds / memcpy_seconds;
}

BENCHMARK(BM_CopyPolledAudioBatch50Mono960)->UseManualTime();

}  // namespace
