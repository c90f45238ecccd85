// SignalEdgeStats: the counters of one bounded signal edge, shared by its sender, its receiver and
// metric snapshots.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/util/saturating.h"

namespace tindervox::graph {

// Lock-free; the sizes are fixed when the edge is made, the rest are atomics any thread may read.
struct SignalEdgeStats {
    SignalEdgeStats(std::uint64_t capacity, std::uint64_t max_payload) noexcept
        : capacity_signals(capacity),
          max_payload_bytes(max_payload),
          maximum_buffered_payload_bytes(util::saturating_mul(capacity, max_payload)) {}

    SignalEdgeStats(const SignalEdgeStats&) = delete;
    SignalEdgeStats& operator=(const SignalEdgeStats&) = delete;

    const std::uint64_t capacity_signals;
    const std::uint64_t max_payload_bytes;
    const std::uint64_t maximum_buffered_payload_bytes;
    // Items queued now: raised by the sender before it writes, lowered by the receiver after it
    // takes, so it never reads below the true depth.
    std::atomic<std::uint64_t> depth_signals{0};
    std::atomic<std::uint64_t> peak_depth_signals{0};
    std::atomic<std::uint64_t> enqueued_total{0};
    std::atomic<std::uint64_t> received_total{0};
    std::atomic<std::uint64_t> dropped_total{0};
};

}  // namespace tindervox::graph
