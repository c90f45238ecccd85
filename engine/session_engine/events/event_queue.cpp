// Sending and receiving session events with their count and byte accounting.
#include "engine/session_engine/events/event_queue.h"

#include "engine/session_engine/limits.h"
#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::events {

// Admits session events into a bounded channel by reserving first and queueing second. A send
// measures the event's byte charge, claims a place in the shared depth counters, moves the event
// into the channel and rings the doorbell; a send the channel refuses gives its reservation back.
// The receiver takes an event out and then releases the same place and charge. Ordinary and final
// sends share one path and differ only in the depth they may reach.
SessionEventQueueCounters::SessionEventQueueCounters(std::uint64_t capacity) noexcept
    : event_capacity_count(capacity),
      event_maximum_event_owned_bytes(session_event_maximum_event_owned_bytes),
      event_maximum_buffered_owned_bytes(util::saturating_mul(util::saturating_add(capacity, session_event_final_places),
                                                              session_event_maximum_event_owned_bytes)) {}

// A send raises the depth before the channel takes the event and the enqueued total afterwards, so
// a snapshot taken in between can show a depth the totals do not yet explain.
SessionEventQueueSnapshot SessionEventQueueCounters::snapshot() const noexcept {
    return {
        .event_capacity_count = event_capacity_count,
        .event_maximum_event_owned_bytes = event_maximum_event_owned_bytes,
        .event_maximum_buffered_owned_bytes = event_maximum_buffered_owned_bytes,
        .event_depth_count = event_depth_count.load(),
        .event_depth_owned_bytes = event_depth_owned_bytes.load(),
        .event_peak_depth_count = event_peak_depth_count.load(),
        .event_peak_depth_owned_bytes = event_peak_depth_owned_bytes.load(),
        .events_enqueued_total = events_enqueued_total.load(),
        .events_dropped_total = events_dropped_total.load(),
        .events_dropped_oversized_total = events_dropped_oversized_total.load(),
        .event_receiver_closed_total = event_receiver_closed_total.load(),
    };
}

std::string_view to_string(SessionEventSendResult result) noexcept {
    switch (result) {
        case SessionEventSendResult::Accepted: return "accepted";
        case SessionEventSendResult::Full: return "full";
        case SessionEventSendResult::Oversized: return "oversized";
        case SessionEventSendResult::Disconnected: return "disconnected";
    }
    return "unknown send result";
}

std::pair<SessionEventSender, SessionEventReceiver> session_event_channel(
    std::uint64_t capacity, std::optional<trace::SessionTraceRecorderHandle> trace) {
    auto counters = std::make_shared<SessionEventQueueCounters>(capacity);
    auto arrivals = std::make_shared<util::Doorbell>();
    // The channel has room for the final events too, so the depth test in send, not the channel,
    // enforces the capacity. With a capacity of 8 the channel holds 10: try_send is refused at
    // depth 8, try_send_final at depth 10.
    auto [sender, receiver] = util::make_bounded_channel<QueuedSessionEvent>(
        util::saturating_add<std::uint64_t>(capacity, session_event_final_places));
    return {SessionEventSender(std::move(sender), std::move(trace), counters, arrivals),
            SessionEventReceiver(std::move(receiver), counters, arrivals)};
}

SessionEventSendResult SessionEventSender::try_send(SessionEvent event) {
    return send(std::move(event), counters_->event_capacity_count);
}

SessionEventSendResult SessionEventSender::try_send_final(SessionEvent event) {
    return send(std::move(event), util::saturating_add(counters_->event_capacity_count, session_event_final_places));
}

// `places`: how deep the queue may be with this event in it.
SessionEventSendResult SessionEventSender::send(SessionEvent event, std::uint64_t places) {
    // Must run before the event is moved into the channel below. The result is discarded, so the
    // trace's answer does not change what the sender gets back.
    if (trace_) (void)trace_->try_record_event(event);

    SessionEventQueueCounters& c = *counters_;
    // Measured once and stored with the event, so that try_recv subtracts exactly what was added
    // here, even if moving a text changes its capacity.
    const std::uint64_t charge = charge_bytes(event);
    // Tested before anything is reserved, so this return has nothing to undo. A charge equal to
    // the limit still passes.
    if (charge > c.event_maximum_event_owned_bytes) {
        util::atomic_saturating_add(c.events_dropped_total);
        util::atomic_saturating_add(c.events_dropped_oversized_total);
        return SessionEventSendResult::Oversized;
    }

    std::uint64_t depth = c.event_depth_count.load();
    do {
        if (depth >= places) {
            util::atomic_saturating_add(c.events_dropped_total);
            return SessionEventSendResult::Full;
        }
    } while (!c.event_depth_count.compare_exchange_weak(depth, depth + 1));
    util::atomic_fetch_max(c.event_peak_depth_count, depth + 1);
    // Bytes are bounded by capacity × 1 MiB, so they only saturate for absurd capacities.
    const std::uint64_t bytes_before = util::atomic_saturating_add(c.event_depth_owned_bytes, charge);
    util::atomic_fetch_max(c.event_peak_depth_owned_bytes, util::saturating_add(bytes_before, charge));

    // A closed sender meets the stream as a gone receiver would.
    bool full = false;
    if (sender_) {
        auto sent = sender_->try_send(QueuedSessionEvent{std::move(event), charge});
        if (sent) {
            util::atomic_saturating_add(c.events_enqueued_total);
            // Rung only after the event is in the channel, so a woken thread can find it there.
            arrivals_->ring();
            return SessionEventSendResult::Accepted;
        }
        full = sent.error().kind == util::TrySendErrorKind::Full;
    }
    // Undoes both reservations. Until then other senders see the place as taken.
    c.event_depth_count.fetch_sub(1);
    c.event_depth_owned_bytes.fetch_sub(charge);
    util::atomic_saturating_add(c.events_dropped_total);
    if (full) return SessionEventSendResult::Full;
    util::atomic_saturating_add(c.event_receiver_closed_total);
    return SessionEventSendResult::Disconnected;
}

std::expected<SessionEvent, util::TryRecvError> SessionEventReceiver::try_recv() {
    auto queued = receiver_.try_recv();
    if (!queued) return std::unexpected(queued.error());
    // Released only after the event has left the channel; releasing earlier would let a sender
    // pass the depth test while the channel is still full. An empty or ended channel returns
    // above, which keeps these unsigned counters from wrapping.
    counters_->event_depth_count.fetch_sub(1);
    counters_->event_depth_owned_bytes.fetch_sub(queued->charged_bytes);
    return std::move(queued->event);
}

}  // namespace tindervox::session::lifecycle::events
