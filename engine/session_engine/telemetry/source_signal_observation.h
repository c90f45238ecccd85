// The signal statistics of one capture source: written by the runtime worker for every frame it
// takes from the capture, read lock-free by metrics snapshots on any thread through a sequence
// lock, so that a reader never mixes the window of one frame with that of another.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/session_engine/observations/source_signal_observations.h"

namespace tindervox::session::lifecycle::telemetry {

// The shared record. Every field is an atomic so that a reader racing the writer reads torn
// values only in the way the sequence check catches.
struct SourceSignalStatistics {
    // Even while stable, odd while an update is being written.
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint64_t> samples_observed_total{0};
    std::atomic<std::uint64_t> exact_zero_samples_observed_total{0};
    std::atomic<std::uint64_t> nonzero_samples_observed_total{0};
    std::atomic<std::uint64_t> nonfinite_samples_observed_total{0};
    std::atomic<std::uint64_t> window_timestamp_start_ns{0};
    std::atomic<std::uint64_t> window_duration_ns{0};
    std::atomic<std::uint64_t> window_observed_at_ns{0};
    std::atomic<std::uint64_t> window_sequence_number{0};
    std::atomic<std::uint64_t> window_discontinuity_epoch{0};
    std::atomic<std::uint32_t> window_source_generation{0};
    std::atomic<std::uint64_t> window_samples_total{0};
    std::atomic<std::uint64_t> window_exact_zero_samples_total{0};
    std::atomic<std::uint64_t> window_nonzero_samples_total{0};
    std::atomic<std::uint64_t> window_nonfinite_samples_total{0};
    std::atomic<double> window_mean_square{0.0};
    std::atomic<float> window_peak{0.0f};
    std::atomic<std::uint64_t> consecutive_exact_zero_duration_ns{0};
};

// Copies share one record. Exactly one thread calls observe_frame; any thread reads.
class SourceSignalObservationHandle {
public:
    SourceSignalObservationHandle() : statistics_(std::make_shared<SourceSignalStatistics>()) {}

    // Realtime-safe: one pass over the samples, no allocation, no lock. The single writer only.
    void observe_frame(std::uint64_t now_ns, const frame::LineagedAudioFrame& frame) noexcept;

    // Any thread. Retries while an update is being written or has happened during the read.
    [[nodiscard]] observations::SessionSourceSignalObservations observations(
        std::uint64_t observed_at_ns) const noexcept;

private:
    std::shared_ptr<SourceSignalStatistics> statistics_;
};

}  // namespace tindervox::session::lifecycle::telemetry
