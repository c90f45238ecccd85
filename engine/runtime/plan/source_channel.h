// Plan source channels: one fixed-capacity single-producer single-consumer ring per realtime
// source node, through which captured, pushed and generated audio enters the realtime plan without
// blocking its producer, and the counters the session engine reports per source stem.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/model/graph/ids.h"
#include "engine/runtime/plan/executor.h"
#include "engine/util/result.h"
#include "engine/util/send_in_flight.h"
#include "engine/util/spsc_ring.h"

namespace tindervox::runtime::plan {

// Errors of the plan runner and its channels.
struct PlanRunnerError {
    struct ZeroInputCapacity {
        graph::NodeId source;
        bool operator==(const ZeroInputCapacity&) const = default;
    };
    struct SourceRegisteredTwice {
        graph::NodeId source;
        bool operator==(const SourceRegisteredTwice&) const = default;
    };
    struct ZeroWorkBudget {
        bool operator==(const ZeroWorkBudget&) const = default;
    };
    struct AlreadyFinished {
        bool operator==(const AlreadyFinished&) const = default;
    };
    struct ExecutionFailed {
        ExecError error;
        bool operator==(const ExecutionFailed&) const = default;
    };

    std::variant<ZeroInputCapacity, SourceRegisteredTwice, ZeroWorkBudget, AlreadyFinished, ExecutionFailed> value;

    bool operator==(const PlanRunnerError&) const = default;
    [[nodiscard]] std::string to_string() const;
};

// The counters of one channel, shared by its sender, its input and observers, and the mark of a
// send under way that the runner's finish waits out. Counters only grow; the capacity is fixed.
struct PlanSourceCounters {
    explicit PlanSourceCounters(std::uint64_t capacity_frames) noexcept : capacity(capacity_frames) {}

    const std::uint64_t capacity;
    std::atomic<std::uint64_t> enqueued_total{0};
    std::atomic<std::uint64_t> delivered_total{0};
    std::atomic<std::uint64_t> rejected_full_total{0};
    std::atomic<std::uint64_t> rejected_closed_total{0};
    std::atomic<std::uint64_t> discarded_total{0};
    std::atomic<std::uint64_t> peak_depth{0};
    // Set by the sender across a send that found the inputs open; the runner's finish waits it
    // out before its sweep, which could otherwise miss the frame and leave it uncounted.
    util::SendInFlight sending;

    // enqueued − (delivered + discarded), the sum saturating and the difference floored at 0.
    [[nodiscard]] std::uint64_t depth() const noexcept;
};

// A plain copy of one channel's counters.
struct PlanSourceSnapshot {
    std::uint64_t capacity = 0;
    std::uint64_t enqueued_total = 0;
    std::uint64_t delivered_total = 0;
    std::uint64_t rejected_full_total = 0;
    std::uint64_t rejected_closed_total = 0;
    std::uint64_t discarded_total = 0;
    std::uint64_t peak_depth = 0;
    std::uint64_t depth = 0;

    bool operator==(const PlanSourceSnapshot&) const = default;
};

// Lets the session engine read a channel's counters from any thread.
class PlanSourceObservationHandle {
public:
    explicit PlanSourceObservationHandle(std::shared_ptr<const PlanSourceCounters> counters) noexcept
        : counters_(std::move(counters)) {}
    [[nodiscard]] PlanSourceSnapshot snapshot() const noexcept;

private:
    std::shared_ptr<const PlanSourceCounters> counters_;
};

enum class PlanSourceRefusal : std::uint8_t { Closed, Full };

[[nodiscard]] std::string_view to_string(PlanSourceRefusal refusal) noexcept;

// A frame `try_send` gave back, with why.
struct RefusedPlanSourceFrame {
    PlanSourceRefusal reason;
    frame::LineagedAudioFrame frame;
};

// Set once by the runner's first `finish`; every sender of its channels reads it.
using InputsClosedFlag = std::shared_ptr<std::atomic<bool>>;

[[nodiscard]] InputsClosedFlag make_inputs_closed_flag();

class PlanSourceInput;

// The producer end. One producer thread; never blocks, allocates or locks.
class PlanSourceSender {
public:
    PlanSourceSender(PlanSourceSender&&) noexcept = default;
    PlanSourceSender& operator=(PlanSourceSender&&) noexcept = default;

    // Places the frame, or gives it back with the reason; the refusal is counted, and the caller
    // drops the frame (which releases its pool slot).
    [[nodiscard]] util::Result<void, RefusedPlanSourceFrame> try_send(frame::LineagedAudioFrame frame) noexcept;

    [[nodiscard]] PlanSourceObservationHandle observations() const noexcept {
        return PlanSourceObservationHandle(counters_);
    }

    // Producer thread: whether the ring has room for a frame now (the runner may have made more).
    [[nodiscard]] bool has_room() const noexcept { return ring_.size_approx() < ring_.capacity(); }
    // Producer thread: whether the runner has taken every frame sent (the ring may empty meanwhile).
    [[nodiscard]] bool empty() const noexcept { return ring_.size_approx() == 0; }

private:
    friend util::Result<std::pair<PlanSourceSender, PlanSourceInput>, PlanRunnerError> plan_source_channel(
        graph::NodeId, std::uint32_t, InputsClosedFlag);
    PlanSourceSender(util::SpscProducer<frame::LineagedAudioFrame> ring, InputsClosedFlag closed,
                     std::shared_ptr<PlanSourceCounters> counters) noexcept
        : ring_(std::move(ring)), closed_(std::move(closed)), counters_(std::move(counters)) {}

    util::SpscProducer<frame::LineagedAudioFrame> ring_;
    InputsClosedFlag closed_;
    std::shared_ptr<PlanSourceCounters> counters_;
};

// The consumer end, owned by the runner.
class PlanSourceInput {
public:
    PlanSourceInput(PlanSourceInput&&) noexcept = default;
    PlanSourceInput& operator=(PlanSourceInput&&) noexcept = default;

    [[nodiscard]] graph::NodeId source() const noexcept { return source_; }
    // The oldest queued frame, or none; counts nothing.
    [[nodiscard]] std::optional<frame::LineagedAudioFrame> try_take() noexcept { return ring_.try_pop(); }
    [[nodiscard]] PlanSourceCounters& counters() const noexcept { return *counters_; }
    [[nodiscard]] PlanSourceObservationHandle observations() const noexcept {
        return PlanSourceObservationHandle(counters_);
    }

private:
    friend util::Result<std::pair<PlanSourceSender, PlanSourceInput>, PlanRunnerError> plan_source_channel(
        graph::NodeId, std::uint32_t, InputsClosedFlag);
    PlanSourceInput(util::SpscConsumer<frame::LineagedAudioFrame> ring,
                    std::shared_ptr<PlanSourceCounters> counters, graph::NodeId source) noexcept
        : ring_(std::move(ring)), counters_(std::move(counters)), source_(source) {}

    util::SpscConsumer<frame::LineagedAudioFrame> ring_;
    std::shared_ptr<PlanSourceCounters> counters_;
    graph::NodeId source_;
};

// A new channel of `capacity_frames` for the source node; fails when the capacity is 0. Not
// realtime: it allocates the ring.
[[nodiscard]] util::Result<std::pair<PlanSourceSender, PlanSourceInput>, PlanRunnerError> plan_source_channel(
    graph::NodeId source, std::uint32_t capacity_frames, InputsClosedFlag inputs_closed);

}  // namespace tindervox::runtime::plan

template <>
struct fmt::formatter<tindervox::runtime::plan::PlanRunnerError>
    : tindervox::util::DisplayFormatter<tindervox::runtime::plan::PlanRunnerError> {};
