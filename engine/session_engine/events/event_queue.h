// The session event queue: a bounded queue from every thread of a session to the application, which
// drains it without blocking. Senders never block: an event that does not fit, by count or by its
// byte charge, is dropped and counted. Every event is offered to the trace file first, so the trace
// also records what the queue drops.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/session_engine/events/session_event.h"
#include "engine/session_engine/trace/trace_recorder.h"
#include "engine/util/channel.h"
#include "engine/util/doorbell.h"

namespace tindervox::session::lifecycle::events {

// The places a queue keeps beyond its capacity for a session's final lifecycle event and its
// terminal event, so that an application that reads its events always learns how the session ended.
inline constexpr std::uint64_t session_event_final_places = 2;

// The queue's eleven counters as the metrics snapshot reports them.
struct SessionEventQueueSnapshot {
    std::uint64_t event_capacity_count = 0;
    std::uint64_t event_maximum_event_owned_bytes = 0;
    std::uint64_t event_maximum_buffered_owned_bytes = 0;
    std::uint64_t event_depth_count = 0;
    std::uint64_t event_depth_owned_bytes = 0;
    std::uint64_t event_peak_depth_count = 0;
    std::uint64_t event_peak_depth_owned_bytes = 0;
    std::uint64_t events_enqueued_total = 0;
    std::uint64_t events_dropped_total = 0;
    std::uint64_t events_dropped_oversized_total = 0;
    std::uint64_t event_receiver_closed_total = 0;

    friend bool operator==(const SessionEventQueueSnapshot&, const SessionEventQueueSnapshot&) = default;
};

// Shared by every sender and the receiver of one queue. Lock-free: the depth is reserved before an
// event enters the channel and released after it leaves, so it never undercounts the channel.
struct SessionEventQueueCounters {
    explicit SessionEventQueueCounters(std::uint64_t capacity) noexcept;

    const std::uint64_t event_capacity_count;
    const std::uint64_t event_maximum_event_owned_bytes;
    // (capacity + the final events' places) × the per-event limit, saturating: the bound the limits
    // imply.
    const std::uint64_t event_maximum_buffered_owned_bytes;
    std::atomic<std::uint64_t> event_depth_count{0};
    std::atomic<std::uint64_t> event_depth_owned_bytes{0};
    std::atomic<std::uint64_t> event_peak_depth_count{0};
    std::atomic<std::uint64_t> event_peak_depth_owned_bytes{0};
    std::atomic<std::uint64_t> events_enqueued_total{0};
    // Every drop, whatever its reason; the next two count two of the reasons.
    std::atomic<std::uint64_t> events_dropped_total{0};
    std::atomic<std::uint64_t> events_dropped_oversized_total{0};
    std::atomic<std::uint64_t> event_receiver_closed_total{0};

    // Any thread; the values are read one by one.
    [[nodiscard]] SessionEventQueueSnapshot snapshot() const noexcept;
};

// An event with the charge it was accepted with.
struct QueuedSessionEvent {
    SessionEvent event;
    std::uint64_t charged_bytes = 0;
};

enum class SessionEventSendResult : std::uint8_t { Accepted, Full, Oversized, Disconnected };

[[nodiscard]] std::string_view to_string(SessionEventSendResult result) noexcept;

class SessionEventSender;
class SessionEventReceiver;

// A queue of `capacity` events (at least 1: callers refuse 0 first), plus the final events' places.
// With a trace handle, every event sent is offered to the trace before it is queued.
[[nodiscard]] std::pair<SessionEventSender, SessionEventReceiver> session_event_channel(
    std::uint64_t capacity, std::optional<trace::SessionTraceRecorderHandle> trace);

// A sending end; copies share the channel, the trace handle and the counters. Any thread.
class SessionEventSender {
public:
    // Never blocks and consumes the event whatever the result; engine callers ignore the result,
    // the counters tell.
    SessionEventSendResult try_send(SessionEvent event);
    // The same for the session's final lifecycle event and its terminal event, which take the
    // places kept for them when the capacity is used up. Sent once each per queue.
    SessionEventSendResult try_send_final(SessionEvent event);
    // Lets go of the channel once the session has sent its last event, so that a reader that has
    // taken everything learns the stream has ended. Later sends are dropped as disconnected.
    void close() noexcept {
        sender_.reset();
        if (arrivals_) arrivals_->ring_all();
    }

    [[nodiscard]] const std::shared_ptr<SessionEventQueueCounters>& counters() const noexcept { return counters_; }

private:
    friend std::pair<SessionEventSender, SessionEventReceiver> session_event_channel(
        std::uint64_t capacity, std::optional<trace::SessionTraceRecorderHandle> trace);
    SessionEventSender(util::Sender<QueuedSessionEvent> sender, std::optional<trace::SessionTraceRecorderHandle> trace,
                       std::shared_ptr<SessionEventQueueCounters> counters, std::shared_ptr<util::Doorbell> arrivals)
        : sender_(std::move(sender)),
          trace_(std::move(trace)),
          counters_(std::move(counters)),
          arrivals_(std::move(arrivals)) {}

    SessionEventSendResult send(SessionEvent event, std::uint64_t places);

    std::optional<util::Sender<QueuedSessionEvent>> sender_;
    std::optional<trace::SessionTraceRecorderHandle> trace_;
    std::shared_ptr<SessionEventQueueCounters> counters_;
    std::shared_ptr<util::Doorbell> arrivals_;
};

// The receiving end: one owner at a time. Dropping it makes every later send report Disconnected.
class SessionEventReceiver {
public:
    // Never blocks: the next event, Empty, or Disconnected once every sender is gone and the queue
    // is drained. Receiving releases the event's place and charge.
    [[nodiscard]] std::expected<SessionEvent, util::TryRecvError> try_recv();

    [[nodiscard]] const std::shared_ptr<SessionEventQueueCounters>& counters() const noexcept { return counters_; }
    // Rung (one sleeper) for each event queued and (every sleeper) as a sender closes: what a
    // thread that waits for the owner's next receive sleeps on. Any thread.
    [[nodiscard]] const std::shared_ptr<util::Doorbell>& arrivals() const noexcept { return arrivals_; }

private:
    friend std::pair<SessionEventSender, SessionEventReceiver> session_event_channel(
        std::uint64_t capacity, std::optional<trace::SessionTraceRecorderHandle> trace);
    SessionEventReceiver(util::Receiver<QueuedSessionEvent> receiver,
                         std::shared_ptr<SessionEventQueueCounters> counters, std::shared_ptr<util::Doorbell> arrivals)
        : receiver_(std::move(receiver)), counters_(std::move(counters)), arrivals_(std::move(arrivals)) {}

    util::Receiver<QueuedSessionEvent> receiver_;
    std::shared_ptr<SessionEventQueueCounters> counters_;
    std::shared_ptr<util::Doorbell> arrivals_;
};

}  // namespace tindervox::session::lifecycle::events
