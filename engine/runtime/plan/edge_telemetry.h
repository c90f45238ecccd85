// EdgeTelemetry: the counters and latency histograms of one realtime plan edge, updated lock-free by
// the router on the producer side and by the receiver on the consumer side, read by metrics.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/runtime/plan/edge_telemetry_snapshot.h"

namespace tindervox::runtime::plan {

inline constexpr std::size_t latency_bucket_count = 64;

// Bucket 0 holds 0 ns, bucket i (1 to 62) holds [2^(i-1), 2^i), bucket 63 everything from 2^62 up.
[[nodiscard]] constexpr std::size_t latency_bucket(std::uint64_t latency_ns) noexcept {
    const auto width = static_cast<std::size_t>(std::bit_width(latency_ns));
    return width < latency_bucket_count ? width : latency_bucket_count - 1;
}

// The upper bound 2^i of the first bucket whose running sum reaches ceil(total × percentile / 100);
// 0 for an empty histogram or when that bucket is bucket 0, and the largest 64-bit value when the
// rank lies beyond every bucket (a percentile above 100).
[[nodiscard]] std::uint64_t histogram_percentile_ns(
    std::span<const std::uint64_t, latency_bucket_count> buckets, std::uint64_t percentile) noexcept;

// Each side's counters have one writing thread (the producer side the router's, the consumer side
// the receiver's), so a relaxed load and store updates them without a read-modify-write per frame;
// readers on other threads still see every value whole, at most one update behind.
inline void single_writer_add(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}
inline void single_writer_raise(std::atomic<std::uint64_t>& maximum, std::uint64_t value) noexcept {
    if (value > maximum.load(std::memory_order_relaxed)) maximum.store(value, std::memory_order_relaxed);
}

// 64 power-of-two buckets; one writer (the edge's consumer), readers on any thread.
class LatencyHistogram {
public:
    using Buckets = std::array<std::uint64_t, latency_bucket_count>;

    void record(std::uint64_t latency_ns) noexcept { single_writer_add(buckets_[latency_bucket(latency_ns)]); }
    [[nodiscard]] Buckets load() const noexcept;

private:
    std::array<std::atomic<std::uint64_t>, latency_bucket_count> buckets_{};
};

// One per plan edge, shared by its sender and receiver. Every field only grows except where noted;
// each side writes its own cache lines so that the producer and the consumer never contend.
class EdgeTelemetry {
public:
    explicit EdgeTelemetry(std::uint64_t capacity_frames) noexcept
        : queue_capacity_frames(capacity_frames) {}
    EdgeTelemetry(const EdgeTelemetry&) = delete;
    EdgeTelemetry& operator=(const EdgeTelemetry&) = delete;

    const std::uint64_t queue_capacity_frames;

    // Producer side (the router's thread).
    alignas(64) std::atomic<std::uint64_t> frames_enqueued_total{0};
    std::atomic<std::uint64_t> queue_peak_frames{0};
    std::atomic<std::uint64_t> frames_dropped_total{0};
    std::atomic<std::uint64_t> overruns_total{0};
    std::atomic<std::uint64_t> receiver_unavailable_drops_total{0};
    std::atomic<std::uint64_t> queue_full_drops_total{0};
    std::atomic<std::uint64_t> shared_reference_exhausted_drops_total{0};
    std::atomic<std::uint64_t> branch_pool_exhausted_drops_total{0};
    std::atomic<std::uint64_t> invalid_copy_policy_drops_total{0};
    std::atomic<std::uint64_t> freeze_failed_drops_total{0};
    // Spells of a paced route found full (the pacing looks run on the router's thread): when the
    // current one began (0 while the route has room), how many began, and the ended ones' time.
    std::atomic<std::uint64_t> full_since_ns{0};
    std::atomic<std::uint64_t> full_spells_total{0};
    std::atomic<std::uint64_t> full_ended_ns{0};
    std::atomic<std::uint64_t> full_longest_ended_ns{0};

    // Consumer side (the receiver's thread).
    alignas(64) std::atomic<std::uint64_t> frames_delivered_total{0};
    // Frames skipped because their output generation was cancelled: part of the depth, not reported.
    std::atomic<std::uint64_t> stale_frames_total{0};
    std::atomic<std::uint64_t> shutdown_discarded_total{0};
    std::atomic<std::uint64_t> discontinuities_total{0};
    std::atomic<std::uint64_t> source_identity_discontinuities_total{0};
    std::atomic<std::uint64_t> sequence_discontinuities_total{0};
    std::atomic<std::uint64_t> timestamp_discontinuities_total{0};
    std::atomic<std::uint64_t> lineage_epoch_discontinuities_total{0};
    std::atomic<std::uint64_t> manually_reported_discontinuities_total{0};
    std::atomic<std::uint64_t> enqueue_to_receive_invalid_order_total{0};
    std::atomic<std::uint64_t> enqueue_to_receive_max_ns{0};
    std::atomic<std::uint64_t> source_timestamp_to_receive_missing_total{0};
    std::atomic<std::uint64_t> source_timestamp_to_receive_future_total{0};
    std::atomic<std::uint64_t> source_timestamp_to_receive_max_ns{0};
    std::atomic<std::uint64_t> worker_failures_total{0};
    LatencyHistogram enqueue_to_receive;
    LatencyHistogram source_timestamp_to_receive;

    // Enqueued minus (delivered + shutdown-discarded + stale), the sum saturating, the difference
    // floored at 0 and capped at the capacity. Any thread.
    [[nodiscard]] std::uint64_t depth() const noexcept;

    // Relaxed reads without a lock: the fields need not agree with each other exactly.
    [[nodiscard]] EdgeTelemetrySnapshot snapshot() const noexcept;

    // Realtime, on the router's thread: a pacing look found the route full, or with room. One load
    // when nothing changed; a spell's start or end reads the clock.
    void observe_pacing(bool full) noexcept;
    // The spells so far, the one under way measured up to now. Any thread.
    [[nodiscard]] RouteFullSnapshot full_snapshot() const noexcept;
};

}  // namespace tindervox::runtime::plan
