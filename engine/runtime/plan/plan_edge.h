// One realtime plan edge: a fixed-capacity single-producer single-consumer ring of frames between
// the router (producer) and whoever consumes the target node, with the edge's shared telemetry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/model/graph/ids.h"
#include "engine/runtime/plan/edge_telemetry.h"
#include "engine/runtime/plan/plan_edge_frame.h"
#include "engine/util/parker.h"
#include "engine/util/send_in_flight.h"
#include "engine/util/spsc_ring.h"

namespace tindervox::runtime::plan {

class EdgeSender;
class PlanEdgeReceiver;

// What the two ends of an edge share: set once the receiver is gone, the mark of a send under way
// that the receiver waits out before it sweeps the ring, and the parker of a consumer asleep until
// a frame arrives.
struct EdgeClosing {
    std::atomic<bool> receiver_gone{false};
    util::SendInFlight sending;
    util::Parker consumer;
};

// Ends a consumer's wait_for_frame from another thread (a stop, say): the wait under way, or else
// the next one. Copies share the edge's state; any thread; realtime-safe.
class EdgeWaker {
public:
    void wake() const noexcept { closing_->consumer.unpark(); }

private:
    friend class PlanEdgeReceiver;
    explicit EdgeWaker(std::shared_ptr<EdgeClosing> closing) noexcept : closing_(std::move(closing)) {}

    std::shared_ptr<EdgeClosing> closing_;
};

// Where an edge leads.
struct PlanEdgeTarget {
    graph::EdgeId edge;
    graph::NodeId node;
    std::string port;
};

// The two ends of a new edge of `capacity_frames` (at least 1) with zeroed telemetry. Not realtime:
// it allocates the ring.
[[nodiscard]] std::pair<EdgeSender, PlanEdgeReceiver> make_plan_edge(PlanEdgeTarget target,
                                                                     std::uint32_t capacity_frames);

// The producer end. Producer thread only; never blocks, allocates or locks. A placed frame wakes a
// consumer asleep in wait_for_frame; when none sleeps that costs one load. Dropping it marks the
// edge abandoned for its receiver and wakes it.
class EdgeSender {
public:
    EdgeSender(EdgeSender&&) noexcept = default;
    EdgeSender& operator=(EdgeSender&& other) noexcept;
    EdgeSender(const EdgeSender&) = delete;
    EdgeSender& operator=(const EdgeSender&) = delete;
    ~EdgeSender();

    // Each places a frame with its enqueue time, built in its ring slot. A frame that cannot be
    // placed (the receiver is gone, or the ring is full) is counted, and released; false then.
    // The exclusive frame is moved from only when it is placed, and released otherwise.
    bool send(frame::LineagedAudioFrame&& frame, std::uint64_t enqueue_ns) noexcept;
    // One more holder of the shared frame, taken only when it is placed.
    bool send(const frame::SharedLineagedAudioFrame& frame, std::uint64_t enqueue_ns) noexcept;
    // These hand their frame over: moved from when placed, released otherwise.
    bool send(frame::SharedLineagedAudioFrame&& frame, std::uint64_t enqueue_ns) noexcept;
    bool send(PlanEdgeFrame&& frame, std::uint64_t enqueue_ns) noexcept;
    // An exclusive copy of a frame's samples (made by copy_to_pool) under that frame's lineage and
    // generation.
    bool send_copy(frame::AudioFrame&& copy, frame::LineagedAudioFrame::CopiedIdentity of,
                   std::uint64_t enqueue_ns) noexcept;

    // Whether the ring holds its capacity now (it may have just gained room).
    [[nodiscard]] bool is_full() const noexcept;
    // True once the receiver is gone; every later send drops.
    [[nodiscard]] bool is_receiver_gone() const noexcept {
        return closing_->receiver_gone.load(std::memory_order_acquire);
    }
    [[nodiscard]] EdgeTelemetry& telemetry() const noexcept { return *telemetry_; }

private:
    friend std::pair<EdgeSender, PlanEdgeReceiver> make_plan_edge(PlanEdgeTarget, std::uint32_t);
    EdgeSender(util::SpscProducer<QueuedPlanEdgeFrame> ring, std::shared_ptr<EdgeClosing> closing,
               std::shared_ptr<EdgeTelemetry> telemetry) noexcept
        : ring_(std::move(ring)), closing_(std::move(closing)), telemetry_(std::move(telemetry)) {}

    // Builds the queued frame from `frame_args` in the ring when the edge is open and has room.
    template <class... FrameArgs>
    bool place(std::uint64_t enqueue_ns, FrameArgs&&... frame_args) noexcept;
    // Closes the ring, then wakes the consumer, so that it finds the edge abandoned.
    void let_go() noexcept;

    util::SpscProducer<QueuedPlanEdgeFrame> ring_;
    std::shared_ptr<EdgeClosing> closing_;
    std::shared_ptr<EdgeTelemetry> telemetry_;
};

// The consumer end. One consumer thread calls the receive operations; the accessors, the reports
// and is_abandoned may be called from any thread. Receiving never blocks, allocates or locks, never
// returns a frame whose output generation was cancelled, and hands frames out in enqueue order.
// Dropping it closes the edge: later sends count as receiver-unavailable drops, and frames still
// queued, including that of a send under way on the producer's thread (waited out), are released
// and counted as shutdown-discarded.
class PlanEdgeReceiver {
public:
    PlanEdgeReceiver(PlanEdgeReceiver&& other) noexcept = default;
    PlanEdgeReceiver& operator=(PlanEdgeReceiver&& other) noexcept;
    PlanEdgeReceiver(const PlanEdgeReceiver&) = delete;
    PlanEdgeReceiver& operator=(const PlanEdgeReceiver&) = delete;
    ~PlanEdgeReceiver();

    // The next frame, received now (`timing::monotonic_timestamp_ns`), or none.
    [[nodiscard]] std::optional<PlanEdgeReceipt> try_recv_receipt() noexcept;
    // The next frame with `receive_ns` taken as its receive time, or none.
    [[nodiscard]] std::optional<PlanEdgeFrame> recv_at(std::uint64_t receive_ns) noexcept;
    // The end-of-stream read: Ended only once the producer is gone and every frame it placed has
    // been handed out (the flag is read before the last receive, so a final frame is never lost).
    [[nodiscard]] util::PopResult<PlanEdgeReceipt> try_recv_receipt_or_end() noexcept;

    // Releases every frame still queued, each counted as dropped on the edge (and as discarded at
    // shutdown, so that the depth reads 0): for a reader that ended without taking them. Frames of a
    // cancelled generation count as stale, as when received. Returns how many were dropped.
    std::uint64_t drop_queued() noexcept;

    // Consumer thread; blocks, so not for realtime consumers. Sleeps until a frame is queued, the
    // producer has let go of the edge, a waker wakes it (also one that woke before the sleep), or
    // `timeout` has passed; it may return early, so the caller looks at what it waits for again.
    void wait_for_frame(std::chrono::nanoseconds timeout) noexcept;
    // Wakes this receiver's wait_for_frame from any thread.
    [[nodiscard]] EdgeWaker waker() const noexcept { return EdgeWaker(closing_); }

    // True once the producer (the router) is gone; stays true. Frames it queued may still be read.
    [[nodiscard]] bool is_abandoned() const noexcept { return ring_.producer_gone(); }

    // What the consumer itself observed: a discontinuity, or a failure of its worker.
    void report_discontinuity() noexcept;
    void report_worker_failure() noexcept;

    [[nodiscard]] graph::EdgeId edge() const noexcept { return target_.edge; }
    [[nodiscard]] graph::NodeId target_node() const noexcept { return target_.node; }
    [[nodiscard]] const std::string& target_port() const noexcept { return target_.port; }
    [[nodiscard]] const std::shared_ptr<EdgeTelemetry>& telemetry() const noexcept {
        return telemetry_;
    }

private:
    friend std::pair<EdgeSender, PlanEdgeReceiver> make_plan_edge(PlanEdgeTarget, std::uint32_t);

    // What the previous frame lets the next one be checked against.
    struct Continuity {
        std::uint64_t lineage_epoch;
        std::uint64_t source_id;
        std::uint64_t expected_sequence;
        std::uint64_t expected_timestamp_ns;
    };

    PlanEdgeReceiver(PlanEdgeTarget target, util::SpscConsumer<QueuedPlanEdgeFrame> ring,
                     std::shared_ptr<EdgeClosing> closing, std::shared_ptr<EdgeTelemetry> telemetry) noexcept
        : target_(std::move(target)),
          ring_(std::move(ring)),
          closing_(std::move(closing)),
          telemetry_(std::move(telemetry)) {}

    // What the latency figures of a delivered frame need, kept once the frame has left its slot.
    struct Delivery {
        std::uint64_t enqueue_ns;
        std::uint64_t receive_ns;
        std::uint64_t timestamp_ns;
        std::uint32_t clock_id;
    };
    class Delivered;

    // Skips stale frames; `receive_ns` is asked for only once a frame will be delivered. The
    // delivered frame is moved once, from its ring slot into the `Out` that `make` returns.
    template <class Out, class ReceiveTime, class Make>
    std::optional<Out> receive(ReceiveTime receive_ns, Make make) noexcept;
    // The oldest queued frame whose generation is still active, left in its slot; the stale ones
    // before it are observed, counted and released.
    QueuedPlanEdgeFrame* next_fresh() noexcept;
    void observe_continuity(const PlanEdgeFrame& frame) noexcept;
    void record_latencies(const Delivery& delivery) noexcept;
    void close() noexcept;

    // The duration of the last frame format seen: an edge carries one format almost always, and
    // the two divisions per frame are worth sparing. All zero gives the right duration (0) of a
    // frame whose rate is 0, so it needs no validity flag.
    struct DurationCache {
        std::uint32_t sample_count = 0;
        std::uint32_t sample_rate_hz = 0;
        std::uint8_t channels = 0;
        std::uint64_t duration_ns = 0;
    };
    [[nodiscard]] std::uint64_t frame_duration_ns(const PlanEdgeFrame& frame) noexcept;

    PlanEdgeTarget target_;
    std::optional<Continuity> continuity_;
    DurationCache duration_;
    util::SpscConsumer<QueuedPlanEdgeFrame> ring_;
    std::shared_ptr<EdgeClosing> closing_;
    std::shared_ptr<EdgeTelemetry> telemetry_;
};

}  // namespace tindervox::runtime::plan
