// The never-blocking hand-off of captured frames from a backend's reader thread to the capture owner:
// a single-producer single-consumer ring behind the session's start gate, with its delivery counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/model/source_identity/capture_delivery_start_gate.h"
#include "engine/model/frame/audio_frame.h"
#include "engine/util/spsc_ring.h"

namespace tindervox::capture::frame_stream {

struct CaptureDeliverySnapshot {
    std::uint64_t frame_stream_delivered_frames_total = 0;
    std::uint64_t frame_stream_dropped_newest_frames_total = 0;
    std::uint64_t frames_discarded_before_start_total = 0;
    // Taken out of the ring by its consumer, and released unread when the capture was let go.
    std::uint64_t frames_taken_total = 0;
    std::uint64_t frames_left_total = 0;

    friend bool operator==(const CaptureDeliverySnapshot&, const CaptureDeliverySnapshot&) = default;
};

// Shared by the sender, the stream and the owner's observation receipt.
struct CaptureDeliveryCounters {
    // Placed in the ring.
    std::atomic<std::uint64_t> frame_stream_delivered_frames_total{0};
    // Dropped because the ring was full.
    std::atomic<std::uint64_t> frame_stream_dropped_newest_frames_total{0};
    // Dropped because the start gate was still closed and the frame stamped before the session's origin.
    std::atomic<std::uint64_t> frames_discarded_before_start_total{0};
    // Written by the consumer only.
    std::atomic<std::uint64_t> frames_taken_total{0};
    std::atomic<std::uint64_t> frames_left_total{0};

    [[nodiscard]] CaptureDeliverySnapshot snapshot() const noexcept;
};

enum class CapturedFrameSendResult : std::uint8_t { Sent, Full, GateClosed };

[[nodiscard]] std::string_view to_string(CapturedFrameSendResult result) noexcept;

class CapturedFrameSender;
class CapturedFrameStream;

// A ring of exactly `capacity` frames (at least 1; capture preparation refuses 0 before calling
// this) with fresh counters.
[[nodiscard]] std::pair<CapturedFrameSender, CapturedFrameStream> make_captured_frame_stream(
    std::uint64_t capacity, CaptureDeliveryStartGate gate);

// The producer end, owned by the backend's reader. Move-only.
class CapturedFrameSender {
public:
    // Reader thread; realtime-safe (no allocation, no lock, no wait). The frame is consumed in every
    // case: a frame that is not delivered is released at once, returning its pool slot. Frames
    // captured before the session has started are discarded, not held.
    CapturedFrameSendResult try_send(frame::AudioFrame frame) noexcept;

    // The per-frame callback a backend's reader calls, owning this sender.
    [[nodiscard]] auto into_callback() && {
        return [sender = std::move(*this)](frame::AudioFrame frame) mutable noexcept {
            return sender.try_send(std::move(frame));
        };
    }

    [[nodiscard]] const std::shared_ptr<CaptureDeliveryCounters>& counters() const noexcept { return counters_; }

    // The frames the ring holds when full, each keeping its pool slot until the consumer lets it go.
    [[nodiscard]] std::size_t capacity() const noexcept { return ring_.capacity(); }
    // Frames the ring has room for now, at least: the consumer only ever makes more.
    [[nodiscard]] std::size_t room() const noexcept {
        const std::size_t held = ring_.size_approx();
        return held < ring_.capacity() ? ring_.capacity() - held : 0;
    }

private:
    friend std::pair<CapturedFrameSender, CapturedFrameStream> make_captured_frame_stream(
        std::uint64_t capacity, CaptureDeliveryStartGate gate);
    CapturedFrameSender(util::SpscProducer<frame::AudioFrame> ring, std::shared_ptr<CaptureDeliveryCounters> counters,
                        CaptureDeliveryStartGate gate)
        : ring_(std::move(ring)), counters_(std::move(counters)), gate_(std::move(gate)) {}

    util::SpscProducer<frame::AudioFrame> ring_;
    std::shared_ptr<CaptureDeliveryCounters> counters_;
    CaptureDeliveryStartGate gate_;
};

// The consumer end, owned by the capture owner. Move-only; dropping it releases the frames still in
// the ring once the sender is gone too.
class CapturedFrameStream {
public:
    // Consumer thread; realtime-safe. The oldest frame, or none when the ring is empty.
    [[nodiscard]] std::optional<frame::AudioFrame> try_recv() noexcept;

    // Consumer thread, once the producer has stopped: releases what the ring still holds, counted
    // as left unread.
    void discard_rest() noexcept;

    [[nodiscard]] const std::shared_ptr<CaptureDeliveryCounters>& counters() const noexcept { return counters_; }

private:
    friend std::pair<CapturedFrameSender, CapturedFrameStream> make_captured_frame_stream(
        std::uint64_t capacity, CaptureDeliveryStartGate gate);
    CapturedFrameStream(util::SpscConsumer<frame::AudioFrame> ring, std::shared_ptr<CaptureDeliveryCounters> counters)
        : ring_(std::move(ring)), counters_(std::move(counters)) {}

    util::SpscConsumer<frame::AudioFrame> ring_;
    std::shared_ptr<CaptureDeliveryCounters> counters_;
};

}  // namespace tindervox::capture::frame_stream
