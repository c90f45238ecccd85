// Cost of the process tap's two realtime-side calls per 480-frame stereo buffer (10 ms at 48 kHz):
// the IO proc copying a callback into the ring, and the timed read copying it out with the callback
// time. Each is printed beside a memcpy of the same bytes over the same memory in the same run, with
// the ratio. The tap comes from the simulated host; the IO proc is called directly, as the device's
// IO thread calls it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/shim/process_tap.h"
#include "platform/virtual/virtual_host.h"

namespace {

namespace platform = tindervox::platform;

constexpr std::uint32_t kFrames = 480;
constexpr std::size_t kBytes = kFrames * 2 * sizeof(float);
// Calls per timed batch: 48000 frames, less than the ring holds, so a batch never laps the reader.
constexpr int kBatch = 100;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// A whole-system tap on an emptied simulated host, never started: the benchmark is its IO thread.
class TapRig {
public:
    TapRig() : samples_(2 * kFrames) {
        static_cast<void>(platform::vhost::virtual_host().reset());
        for (std::size_t i = 0; i < samples_.size(); ++i) samples_[i] = static_cast<float>(i) / 1024.0f;
        buffer_ = {2, static_cast<std::uint32_t>(kBytes), samples_.data()};
        list_ = {1, &buffer_};
        tap_ = tdv_create_process_tap(nullptr, 0, nullptr, nullptr);
    }
    TapRig(const TapRig&) = delete;
    TapRig& operator=(const TapRig&) = delete;
    ~TapRig() {
        tdv_destroy_process_tap(tap_);
        static_cast<void>(platform::vhost::virtual_host().reset());
    }

    [[nodiscard]] bool ok() const { return tap_ != nullptr; }
    [[nodiscard]] tdv_process_tap* tap() const { return tap_; }
    [[nodiscard]] const float* samples() const { return samples_.data(); }

    void callback(std::uint64_t host_time) {
        const platform::AudioTimeStamp time{host_time, true};
        tap_io_proc(platform::no_audio_object, time, &list_, time, tdv_tap_io_proc_client_data(tap_));
    }

private:
    std::vector<float> samples_;
    platform::AudioBuffer buffer_{};
    platform::AudioBufferList list_{};
    tdv_process_tap* tap_ = nullptr;
};

void report(benchmark::State& state, double tap_seconds, double memcpy_seconds) {
    const double calls = static_cast<double>(state.iterations()) * kBatch;
    state.SetBytesProcessed(static_cast<std::int64_t>(calls * kBytes));
    state.counters["ns_per_call"] = tap_seconds / calls * 1e9;
    state.counters["memcpy_ns"] = memcpy_seconds / calls * 1e9;
    // Below 1 would be faster than a plain copy; the ring's whole-frame stores cost a little more.
    state.counters["ratio_vs_memcpy"] = tap_seconds / memcpy_seconds;
}

// The IO proc's peer: the same bytes from one callback buffer into consecutive ring-sized spans.
double memcpy_into_ring(const float* source, std::vector<float>& ring) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        std::memcpy(ring.data() + static_cast<std::size_t>(i) * 2 * kFrames, source, kBytes);
        benchmark::DoNotOptimize(ring.data());
    }
    benchmark::ClobberMemory();
    return seconds(start, Clock::now());
}

void BM_TapIoProc480Stereo(benchmark::State& state) {
    TapRig rig;
    if (!rig.ok()) {
        state.SkipWithError("no tap");
        return;
    }
    std::vector<float> ring(static_cast<std::size_t>(kBatch) * 2 * kFrames);
    std::vector<float> drain(2 * 65536);
    double tap_seconds = 0, memcpy_seconds = 0;
    std::uint64_t host_time = 1;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) rig.callback(host_time++);
        const double batch = seconds(start, Clock::now());
        state.SetIterationTime(batch);
        tap_seconds += batch;
        memcpy_seconds += memcpy_into_ring(rig.samples(), ring);
        // Untimed: keep the reader level so that drops never enter the figure.
        while (tdv_tap_read_frames_timed(rig.tap(), drain.data(), 65536, nullptr, nullptr, nullptr) > 0) {
        }
    }
    report(state, tap_seconds, memcpy_seconds);
}

void BM_TapTimedRead480Stereo(benchmark::State& state) {
    TapRig rig;
    if (!rig.ok()) {
        state.SkipWithError("no tap");
        return;
    }
    std::vector<float> destination(2 * kFrames);
    std::vector<float> source(static_cast<std::size_t>(kBatch) * 2 * kFrames, 0.5f);
    double tap_seconds = 0, memcpy_seconds = 0;
    std::uint64_t host_time = 1;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) rig.callback(host_time++);  // untimed
        std::uint64_t first = 0, callback_position = 0, callback_ns = 0;
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            const std::uint32_t n = tdv_tap_read_frames_timed(rig.tap(), destination.data(), kFrames, &first,
                                                              &callback_position, &callback_ns);
            benchmark::DoNotOptimize(n);
        }
        const double batch = seconds(start, Clock::now());
        state.SetIterationTime(batch);
        tap_seconds += batch;
        // The read's peer: consecutive spans of a ring-sized source into one destination.
        const auto copy_start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            std::memcpy(destination.data(), source.data() + static_cast<std::size_t>(i) * 2 * kFrames, kBytes);
            benchmark::DoNotOptimize(destination.data());
        }
        benchmark::ClobberMemory();
        memcpy_seconds += seconds(copy_start, Clock::now());
    }
    if (tdv_tap_drop_count(rig.tap()) != 0) state.SkipWithError("the reader was lapped");
    report(state, tap_seconds, memcpy_seconds);
}

BENCHMARK(BM_TapIoProc480Stereo)->UseManualTime();
BENCHMARK(BM_TapTimedRead480Stereo)->UseManualTime();

}  // namespace
