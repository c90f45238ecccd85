// Plan source channels and the runner's error texts.
#include "engine/runtime/plan/source_channel.h"

#include "engine/model/graph/overloaded.h"
#include "engine/util/saturating.h"

namespace tindervox::runtime::plan {

// Carries frames from one producer to the runner through a ring, and keeps the counts that both
// ends and observers share. A channel is made as a sender and an input holding the same counters,
// while the closed flag is shared with the runner that will set it. A send first marks itself as
// under way, then pushes, counts and clears the mark, in that order, because the finishing runner
// relies on it. Refusals return the frame to the caller with a reason, and runner errors are
// turned into text here.
std::string PlanRunnerError::to_string() const {
    // There is no catch-all branch, so a new error alternative does not compile until it has a
    // text of its own.
    return std::visit(
        graph::detail::Overloaded{
            [](const ZeroInputCapacity& e) {
                return fmt::format("source node {} has zero input capacity", e.source.value());
            },
            [](const SourceRegisteredTwice& e) {
                return fmt::format("source node {} is registered more than once", e.source.value());
            },
            [](const ZeroWorkBudget&) { return std::string("runner work budget must be greater than zero"); },
            [](const AlreadyFinished&) { return std::string("runner was already finished"); },
            [](const ExecutionFailed& e) {
                return fmt::format("realtime plan execution failed: {}", e.error.message);
            },
        },
        value);
}

std::uint64_t PlanSourceCounters::depth() const noexcept {
    const std::uint64_t taken = util::saturating_add(delivered_total.load(std::memory_order_acquire),
                                                     discarded_total.load(std::memory_order_acquire));
    // The runner can take a frame after the push but before the sender has counted it, so taken
    // may briefly be ahead. With 5 enqueued and 6 taken the result is 0, where a plain unsigned
    // subtraction would wrap to a huge number.
    return util::saturating_sub(enqueued_total.load(std::memory_order_acquire), taken);
}

// The fields are loaded one by one while both ends may be running, so they need not describe a
// single moment. The depth comes from fresh loads and can differ from what the copied totals give.
PlanSourceSnapshot PlanSourceObservationHandle::snapshot() const noexcept {
    const PlanSourceCounters& c = *counters_;
    return PlanSourceSnapshot{
        .capacity = c.capacity,
        .enqueued_total = c.enqueued_total.load(std::memory_order_acquire),
        .delivered_total = c.delivered_total.load(std::memory_order_acquire),
        .rejected_full_total = c.rejected_full_total.load(std::memory_order_acquire),
        .rejected_closed_total = c.rejected_closed_total.load(std::memory_order_acquire),
        .discarded_total = c.discarded_total.load(std::memory_order_acquire),
        .peak_depth = c.peak_depth.load(std::memory_order_acquire),
        .depth = c.depth(),
    };
}

std::string_view to_string(PlanSourceRefusal refusal) noexcept {
    return refusal == PlanSourceRefusal::Closed ? "closed" : "full";
}

InputsClosedFlag make_inputs_closed_flag() { return std::make_shared<std::atomic<bool>>(false); }

util::Result<void, RefusedPlanSourceFrame> PlanSourceSender::try_send(frame::LineagedAudioFrame frame) noexcept {
    PlanSourceCounters& c = *counters_;
    // When this returns false the send has not begun, so the early return leaves out the matching
    // end.
    if (!c.sending.begin(*closed_)) {
        util::atomic_saturating_add<std::uint64_t>(c.rejected_closed_total, 1);
        return util::fail(RefusedPlanSourceFrame{PlanSourceRefusal::Closed, std::move(frame)});
    }
    const bool placed = ring_.try_push(std::move(frame));
    if (placed) {
        // The channel's one producer is the only writer of these two.
        util::single_writer_saturating_add<std::uint64_t>(c.enqueued_total, 1, std::memory_order_release);
        // Must follow the count above, since depth reads enqueued_total and would otherwise miss
        // this frame.
        util::single_writer_raise(c.peak_depth, c.depth());
    }
    // Counted before the end, so that a finishing runner sees the frame in its backlog as well.
    c.sending.end();
    if (!placed) {
        // The ring left the frame untouched, so it can be handed back.
        util::atomic_saturating_add<std::uint64_t>(c.rejected_full_total, 1);
        return util::fail(RefusedPlanSourceFrame{PlanSourceRefusal::Full, std::move(frame)});
    }
    return {};
}

util::Result<std::pair<PlanSourceSender, PlanSourceInput>, PlanRunnerError> plan_source_channel(
    graph::NodeId source, std::uint32_t capacity_frames, InputsClosedFlag inputs_closed) {
    if (capacity_frames == 0) return util::fail(PlanRunnerError{PlanRunnerError::ZeroInputCapacity{source}});
    auto counters = std::make_shared<PlanSourceCounters>(capacity_frames);
    auto [producer, consumer] = util::make_spsc_ring<frame::LineagedAudioFrame>(capacity_frames);
    // Braces evaluate their elements from left to right, so the sender copies the counters pointer
    // before the input's line moves it away.
    return std::pair{PlanSourceSender(std::move(producer), std::move(inputs_closed), counters),
                     PlanSourceInput(std::move(consumer), std::move(counters), source)};
}

}  // namespace tindervox::runtime::plan
