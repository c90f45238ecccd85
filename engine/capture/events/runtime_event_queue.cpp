// Byte accounting of the source runtime event queue: the charge is reserved before the event is
// offered and given back when the queue refuses it, so the budget is never exceeded even with
// several senders racing.
#include "engine/capture/events/runtime_event_queue.h"

#include <limits>

#include "engine/util/saturating.h"

namespace tindervox::capture::events {
namespace {

// Two limits apply to an event: a byte budget kept in shared atomics, then the slot count of the
// bounded channel beneath it. A sender measures the event once and queues that figure with it, and
// the receiver subtracts the same figure, so a charge is released exactly as it was taken. Both
// ends hold one shared state object, which also carries the running totals that a snapshot copies
// out.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Capacity rather than size: a string cut down to a few characters can still hold on to a large
// buffer.
std::uint64_t text_bytes(const std::string& text) noexcept { return text.capacity(); }

std::uint64_t buffered_budget(std::uint64_t capacity) noexcept {
    // 2^48 × 65536 is 2^64, one more than the type holds, so the product is exact only below that
    // capacity. A capacity of 4 gives 262144 bytes.
    return capacity >= (std::uint64_t{1} << 48) ? kMax : capacity * runtime_event_maximum_event_owned_bytes;
}

}  // namespace

std::uint64_t SourceRuntimeEvent::owned_bytes() const noexcept {
    std::uint64_t bytes = source_runtime_event_fixed_charge_bytes;
    if (code) bytes = util::saturating_add(bytes, text_bytes(*code));
    // The operation text adds nothing because it is a view. A code reserving 20 bytes and a key
    // reserving 30 make 80 + 20 + 30 = 130.
    return util::saturating_add(bytes, text_bytes(source.stable_key));
}

SourceRuntimeEventQueueState::SourceRuntimeEventQueueState(std::uint64_t capacity) noexcept
    : runtime_event_capacity_count(capacity),
      runtime_event_maximum_event_owned_bytes(events::runtime_event_maximum_event_owned_bytes),
      runtime_event_maximum_buffered_owned_bytes(buffered_budget(capacity)) {}

SourceRuntimeEventQueueSnapshot SourceRuntimeEventQueueState::snapshot() const noexcept {
    // The order must match the snapshot's fields: all nine share one type, so a swapped pair would
    // still compile.
    return {
        runtime_event_capacity_count,
        runtime_event_maximum_event_owned_bytes,
        runtime_event_maximum_buffered_owned_bytes,
        runtime_event_depth_count.load(),
        runtime_event_depth_owned_bytes.load(),
        runtime_event_peak_depth_owned_bytes.load(),
        runtime_events_enqueued_total.load(),
        runtime_events_dropped_total.load(),
        runtime_events_dropped_oversized_total.load(),
    };
}

std::string_view to_string(SourceRuntimeEventSendResult result) noexcept {
    switch (result) {
        case SourceRuntimeEventSendResult::Sent: return "sent";
        case SourceRuntimeEventSendResult::Full: return "full";
        case SourceRuntimeEventSendResult::TooLarge: return "too large";
        case SourceRuntimeEventSendResult::Disconnected: return "disconnected";
    }
    return "unknown send result";
}

SourceRuntimeEventSendResult SourceRuntimeEventSender::try_send(SourceRuntimeEvent event) {
    SourceRuntimeEventQueueState& state = *state_;
    // Measured before the move below, since moving a string may change the capacity it reports.
    const std::uint64_t cost = event.owned_bytes();
    // An event of exactly the maximum passes. A larger one counts in both totals, so the oversized
    // total is a part of the dropped total.
    if (cost > state.runtime_event_maximum_event_owned_bytes) {
        util::atomic_saturating_add(state.runtime_events_dropped_total);
        util::atomic_saturating_add(state.runtime_events_dropped_oversized_total);
        return SourceRuntimeEventSendResult::TooLarge;
    }

    std::uint64_t depth = state.runtime_event_depth_owned_bytes.load();
    std::uint64_t reserved = 0;
    // A failed exchange reloads depth, so the budget is tested again with what other senders have
    // reserved meanwhile. With a budget of 65536 and 65000 held, a cost of 500 reserves 65500,
    // while 600 is refused.
    do {
        if (__builtin_add_overflow(depth, cost, &reserved) ||
            reserved > state.runtime_event_maximum_buffered_owned_bytes) {
            util::atomic_saturating_add(state.runtime_events_dropped_total);
            return SourceRuntimeEventSendResult::Full;
        }
    } while (!state.runtime_event_depth_owned_bytes.compare_exchange_weak(depth, reserved));
    util::atomic_fetch_max(state.runtime_event_peak_depth_owned_bytes, reserved);

    // The depth count rises before the event can be received, so the receiver's decrement never
    // finds it below the events it holds.
    state.runtime_event_depth_count.fetch_add(1);
    auto sent = sender_.try_send(QueuedSourceRuntimeEvent{std::move(event), cost});
    if (sent) {
        util::atomic_saturating_add(state.runtime_events_enqueued_total);
        return SourceRuntimeEventSendResult::Sent;
    }
    // A refused event never reaches the receiver, so its count and charge must be taken back here.
    state.runtime_event_depth_count.fetch_sub(1);
    state.runtime_event_depth_owned_bytes.fetch_sub(cost);
    if (sent.error().kind == util::TrySendErrorKind::Full) {
        util::atomic_saturating_add(state.runtime_events_dropped_total);
        return SourceRuntimeEventSendResult::Full;
    }
    return SourceRuntimeEventSendResult::Disconnected;
}

std::expected<SourceRuntimeEvent, util::TryRecvError> SourceRuntimeEventReceiver::try_recv() {
    auto queued = receiver_.try_recv();
    // A failed receive leaves the depth values untouched.
    if (!queued) return std::unexpected(queued.error());
    state_->runtime_event_depth_count.fetch_sub(1);
    state_->runtime_event_depth_owned_bytes.fetch_sub(queued->charged_bytes);
    return std::move(queued->event);
}

std::pair<SourceRuntimeEventSender, SourceRuntimeEventReceiver> make_source_runtime_event_queue(
    std::uint64_t capacity) {
    auto state = std::make_shared<SourceRuntimeEventQueueState>(capacity);
    auto [sender, receiver] = util::make_bounded_channel<QueuedSourceRuntimeEvent>(capacity);
    return {SourceRuntimeEventSender(std::move(sender), state),
            SourceRuntimeEventReceiver(std::move(receiver), state)};
}

}  // namespace tindervox::capture::events
