// The capture delivery gate of a session's captures. It opens fully once the whole session has
// started, but from the session's origin on it already lets through every frame stamped at or
// after that origin: the origin and the instant the captures deliver from are one, so audio a
// device delivers while the rest of the start takes its time is the session's, not trimmed as
// "before start". Endpoints wait behind a gate of their own (`EndpointStartGate`), which the start
// opens just before this one opens fully; until then what the captures deliver waits on the
// session's queues.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

namespace tindervox::capture::frame_stream {

// A shared reference to one gate record: copies are further handles to the same gate. The gate
// opens once and never closes again.
class CaptureDeliveryStartGate {
public:
    // A handle to a gate that is already open, for a capture opened while its session runs (a
    // replacement or reopened microphone).
    [[nodiscard]] static CaptureDeliveryStartGate already_open() {
        auto record = std::make_shared<Record>(0);
        record->open.store(true);
        return CaptureDeliveryStartGate(std::move(record));
    }

    // Any thread. Frames handed over before this store and stamped before the gate's origin are
    // never delivered.
    void open() const noexcept { record_->open.store(true, std::memory_order_release); }

    // Any thread; realtime-safe (one atomic load).
    [[nodiscard]] bool is_open() const noexcept { return record_->open.load(std::memory_order_acquire); }

    // Whether a frame stamped `timestamp_ns` goes through now: any frame once the gate is open, one
    // stamped at or after the origin before that. Any thread; realtime-safe.
    [[nodiscard]] bool delivers(std::uint64_t timestamp_ns) const noexcept {
        return timestamp_ns >= record_->origin_ns || is_open();
    }

    // Handles that share this gate record, this one included.
    [[nodiscard]] std::size_t handle_count() const noexcept {
        return static_cast<std::size_t>(record_.use_count());
    }

private:
    struct Record {
        explicit Record(std::uint64_t origin) : origin_ns(origin) {}
        // Fixed when the gate is made: frames stamped at or after it go through while it is closed.
        const std::uint64_t origin_ns;
        std::atomic<bool> open{false};
    };

    friend std::pair<CaptureDeliveryStartGate, CaptureDeliveryStartGate> capture_delivery_start_gate(std::uint64_t);
    explicit CaptureDeliveryStartGate(std::shared_ptr<Record> record) : record_(std::move(record)) {}

    std::shared_ptr<Record> record_;
};

// Two handles to one new closed gate: the first for the session engine, which opens it at the end of
// the start, the second to hand to capture preparation. A session's gate has the session's origin:
// what its captures stamp from there on is delivered while the start still runs.
[[nodiscard]] inline std::pair<CaptureDeliveryStartGate, CaptureDeliveryStartGate>
capture_delivery_start_gate(std::uint64_t origin_ns) {
    auto record = std::make_shared<CaptureDeliveryStartGate::Record>(origin_ns);
    CaptureDeliveryStartGate opener(record);
    return {std::move(opener), CaptureDeliveryStartGate(std::move(record))};
}

// A closed gate without an origin: nothing goes through before it opens.
[[nodiscard]] inline std::pair<CaptureDeliveryStartGate, CaptureDeliveryStartGate> capture_delivery_start_gate() {
    return capture_delivery_start_gate(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace tindervox::capture::frame_stream
