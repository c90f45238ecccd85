// A point-in-time copy of one realtime plan edge's counters and latency figures, as read by metrics,
// recording and connectors. Field order is part of the contract: reports list them in this order.
#pragma once

#include <cstdint>

namespace tindervox::runtime::plan {

struct EdgeTelemetrySnapshot {
    std::uint64_t queue_capacity_frames = 0;
    std::uint64_t queue_depth_frames = 0;
    std::uint64_t queue_peak_frames = 0;
    std::uint64_t frames_enqueued_total = 0;
    std::uint64_t frames_delivered_total = 0;
    std::uint64_t frames_dropped_total = 0;
    std::uint64_t overruns_total = 0;
    std::uint64_t receiver_unavailable_drops_total = 0;
    std::uint64_t queue_full_drops_total = 0;
    std::uint64_t shared_reference_exhausted_drops_total = 0;
    std::uint64_t branch_pool_exhausted_drops_total = 0;
    std::uint64_t invalid_copy_policy_drops_total = 0;
    std::uint64_t freeze_failed_drops_total = 0;
    std::uint64_t discontinuities_total = 0;
    std::uint64_t source_identity_discontinuities_total = 0;
    std::uint64_t sequence_discontinuities_total = 0;
    std::uint64_t timestamp_discontinuities_total = 0;
    std::uint64_t lineage_epoch_discontinuities_total = 0;
    std::uint64_t manually_reported_discontinuities_total = 0;
    std::uint64_t enqueue_to_receive_samples_total = 0;
    std::uint64_t enqueue_to_receive_invalid_order_total = 0;
    std::uint64_t enqueue_to_receive_p50_ns = 0;
    std::uint64_t enqueue_to_receive_p95_ns = 0;
    std::uint64_t enqueue_to_receive_p99_ns = 0;
    std::uint64_t enqueue_to_receive_max_ns = 0;
    std::uint64_t source_timestamp_to_receive_samples_total = 0;
    std::uint64_t source_timestamp_to_receive_missing_total = 0;
    std::uint64_t source_timestamp_to_receive_future_total = 0;
    std::uint64_t source_timestamp_to_receive_p50_ns = 0;
    std::uint64_t source_timestamp_to_receive_p95_ns = 0;
    std::uint64_t source_timestamp_to_receive_p99_ns = 0;
    std::uint64_t source_timestamp_to_receive_max_ns = 0;
    std::uint64_t worker_failures_total = 0;
    std::uint64_t shutdown_discarded_total = 0;

    friend bool operator==(const EdgeTelemetrySnapshot&, const EdgeTelemetrySnapshot&) = default;
};

static_assert(sizeof(EdgeTelemetrySnapshot) == 34 * sizeof(std::uint64_t));

// How long a paced route has been full while the source that feeds it looked for room: the route
// that holds a pushed input (or any other paced source) back, and for how long. Seen at each look
// of the plan's runner, so to about its idle poll. A route that paces nothing reads all zero.
struct RouteFullSnapshot {
    // Times a look found the route full after the one before had found room.
    std::uint64_t queue_full_total = 0;
    // Time spent full, every spell together, the current one included.
    std::uint64_t queue_full_ns = 0;
    // The longest spell, the current one included.
    std::uint64_t queue_full_longest_ns = 0;
    // How long the current spell has lasted; 0 while the route has room.
    std::uint64_t queue_full_now_ns = 0;

    friend bool operator==(const RouteFullSnapshot&, const RouteFullSnapshot&) = default;
};

}  // namespace tindervox::runtime::plan
