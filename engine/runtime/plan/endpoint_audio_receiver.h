// EndpointAudioReceiver: the plan edge receiver an endpoint driver reads realtime audio from, with
// the edge's observations and the consumer's own reports.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "engine/runtime/plan/plan_edge.h"

namespace tindervox::runtime::plan {

// The frame of an endpoint's receipt; its samples read exactly like a plan edge frame's.
using EndpointAudioFrame = PlanEdgeFrame;

// Threads: one endpoint worker receives; observations, reports and is_abandoned from any thread.
// Receiving never blocks, allocates or locks; only wait_for_frame sleeps.
class EndpointAudioReceiver {
public:
    explicit EndpointAudioReceiver(PlanEdgeReceiver receiver) noexcept
        : receiver_(std::move(receiver)) {}

    [[nodiscard]] std::optional<PlanEdgeReceipt> try_recv() noexcept {
        return receiver_.try_recv_receipt();
    }
    // Ended only after the producer is gone and every queued frame was handed out.
    [[nodiscard]] util::PopResult<PlanEdgeReceipt> try_recv_or_end() noexcept {
        return receiver_.try_recv_receipt_or_end();
    }
    // What the reader left: released and counted as the route's drops (`PlanEdgeReceiver::drop_queued`).
    std::uint64_t drop_queued() noexcept { return receiver_.drop_queued(); }
    // Endpoint worker; blocks. Until a frame is queued, the executor has let go of the edge, the
    // waker wakes it or `timeout` has passed; it may return early.
    void wait_for_frame(std::chrono::nanoseconds timeout) noexcept { receiver_.wait_for_frame(timeout); }
    // Ends the worker's wait_for_frame from any thread.
    [[nodiscard]] EdgeWaker waker() const noexcept { return receiver_.waker(); }

    // True once the executor that feeds the edge is gone; stays true.
    [[nodiscard]] bool is_abandoned() const noexcept { return receiver_.is_abandoned(); }

    [[nodiscard]] EdgeTelemetrySnapshot observations() const noexcept {
        return receiver_.telemetry()->snapshot();
    }
    void report_discontinuity() noexcept { receiver_.report_discontinuity(); }
    void report_worker_failure() noexcept { receiver_.report_worker_failure(); }

    [[nodiscard]] const PlanEdgeReceiver& receiver() const noexcept { return receiver_; }

private:
    PlanEdgeReceiver receiver_;
};

}  // namespace tindervox::runtime::plan
