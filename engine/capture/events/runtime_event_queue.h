// The bounded, byte-budgeted queue that carries source runtime events from capture threads to the
// session's runtime worker. Senders never block: a full queue, an exhausted byte budget or an
// oversized event drops the event and counts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "engine/capture/events/source_runtime_event.h"
#include "engine/util/channel.h"

namespace tindervox::capture::events {

// No single event may own more than this.
inline constexpr std::uint64_t runtime_event_maximum_event_owned_bytes = 65536;

// The queue's nine values, in their fixed order.
struct SourceRuntimeEventQueueSnapshot {
    std::uint64_t runtime_event_capacity_count = 0;
    std::uint64_t runtime_event_maximum_event_owned_bytes = 0;
    std::uint64_t runtime_event_maximum_buffered_owned_bytes = 0;
    std::uint64_t runtime_event_depth_count = 0;
    std::uint64_t runtime_event_depth_owned_bytes = 0;
    std::uint64_t runtime_event_peak_depth_owned_bytes = 0;
    std::uint64_t runtime_events_enqueued_total = 0;
    std::uint64_t runtime_events_dropped_total = 0;
    std::uint64_t runtime_events_dropped_oversized_total = 0;

    friend bool operator==(const SourceRuntimeEventQueueSnapshot&,
                           const SourceRuntimeEventQueueSnapshot&) = default;
};

// Shared by the senders, the receiver and the capture owner's observation receipt.
struct SourceRuntimeEventQueueState {
    // The byte budget is capacity × 65536, or the largest value when that does not fit.
    explicit SourceRuntimeEventQueueState(std::uint64_t capacity) noexcept;

    const std::uint64_t runtime_event_capacity_count;
    const std::uint64_t runtime_event_maximum_event_owned_bytes;
    const std::uint64_t runtime_event_maximum_buffered_owned_bytes;
    // Events accepted and not yet received, and their charge.
    std::atomic<std::uint64_t> runtime_event_depth_count{0};
    std::atomic<std::uint64_t> runtime_event_depth_owned_bytes{0};
    std::atomic<std::uint64_t> runtime_event_peak_depth_owned_bytes{0};
    std::atomic<std::uint64_t> runtime_events_enqueued_total{0};
    // Refused for a full queue, an exhausted byte budget or an oversized event.
    std::atomic<std::uint64_t> runtime_events_dropped_total{0};
    std::atomic<std::uint64_t> runtime_events_dropped_oversized_total{0};

    // Any thread; the values are read one by one.
    [[nodiscard]] SourceRuntimeEventQueueSnapshot snapshot() const noexcept;
};

// An event together with the charge it was accepted with.
struct QueuedSourceRuntimeEvent {
    SourceRuntimeEvent event;
    std::uint64_t charged_bytes = 0;
};

class SourceRuntimeEventSender;
class SourceRuntimeEventReceiver;

// A queue of `capacity` events (at least 1; capture preparation refuses 0 before calling this).
[[nodiscard]] std::pair<SourceRuntimeEventSender, SourceRuntimeEventReceiver> make_source_runtime_event_queue(
    std::uint64_t capacity);

enum class SourceRuntimeEventSendResult : std::uint8_t { Sent, Full, TooLarge, Disconnected };

[[nodiscard]] std::string_view to_string(SourceRuntimeEventSendResult result) noexcept;

// A sending end. Copies are further senders; any capture thread may send.
class SourceRuntimeEventSender {
public:
    // Never blocks; the event is consumed whatever the result. Full, TooLarge and Disconnected are
    // not errors of the capture: the event is dropped (and, except Disconnected, counted).
    SourceRuntimeEventSendResult try_send(SourceRuntimeEvent event);

    [[nodiscard]] const std::shared_ptr<SourceRuntimeEventQueueState>& state() const noexcept { return state_; }

private:
    friend std::pair<SourceRuntimeEventSender, SourceRuntimeEventReceiver> make_source_runtime_event_queue(
        std::uint64_t capacity);
    SourceRuntimeEventSender(util::Sender<QueuedSourceRuntimeEvent> sender,
                             std::shared_ptr<SourceRuntimeEventQueueState> state)
        : sender_(std::move(sender)), state_(std::move(state)) {}

    util::Sender<QueuedSourceRuntimeEvent> sender_;
    std::shared_ptr<SourceRuntimeEventQueueState> state_;
};

// The receiving end (the session's runtime worker). Dropping it disconnects the senders.
class SourceRuntimeEventReceiver {
public:
    // Never blocks. Receiving releases the event's charge (one event and its bytes).
    [[nodiscard]] std::expected<SourceRuntimeEvent, util::TryRecvError> try_recv();

    [[nodiscard]] const std::shared_ptr<SourceRuntimeEventQueueState>& state() const noexcept { return state_; }

private:
    friend std::pair<SourceRuntimeEventSender, SourceRuntimeEventReceiver> make_source_runtime_event_queue(
        std::uint64_t capacity);
    SourceRuntimeEventReceiver(util::Receiver<QueuedSourceRuntimeEvent> receiver,
                               std::shared_ptr<SourceRuntimeEventQueueState> state)
        : receiver_(std::move(receiver)), state_(std::move(state)) {}

    util::Receiver<QueuedSourceRuntimeEvent> receiver_;
    std::shared_ptr<SourceRuntimeEventQueueState> state_;
};

}  // namespace tindervox::capture::events
