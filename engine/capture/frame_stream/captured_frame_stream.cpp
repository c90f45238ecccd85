// Gate check, drop accounting and publication of captured frames.
#include "engine/capture/frame_stream/captured_frame_stream.h"

#include "engine/util/saturating.h"

namespace tindervox::capture::frame_stream {

// Frames go from one producer to one consumer through a ring, each tested by its timestamp against
// the start gate first. A send ends in one of three counts: discarded before the start, dropped
// for a full ring, or delivered. The consumer counts what it takes and what it finally drains.
// Both ends share the counters, which are loaded one after another here, so values read during a
// capture may belong to slightly different moments.
CaptureDeliverySnapshot CaptureDeliveryCounters::snapshot() const noexcept {
    return {frame_stream_delivered_frames_total.load(), frame_stream_dropped_newest_frames_total.load(),
            frames_discarded_before_start_total.load(), frames_taken_total.load(), frames_left_total.load()};
}

std::optional<frame::AudioFrame> CapturedFrameStream::try_recv() noexcept {
    std::optional<frame::AudioFrame> frame = ring_.try_pop();
    if (frame) util::single_writer_saturating_add<std::uint64_t>(counters_->frames_taken_total, 1);
    return frame;
}

void CapturedFrameStream::discard_rest() noexcept {
    std::uint64_t left = 0;
    while (ring_.try_pop()) ++left;
    // Added once after the loop: 3 frames still in the ring raise the total by 3, an empty ring by
    // 0.
    util::single_writer_saturating_add(counters_->frames_left_total, left);
}

std::string_view to_string(CapturedFrameSendResult result) noexcept {
    switch (result) {
        case CapturedFrameSendResult::Sent: return "sent";
        case CapturedFrameSendResult::Full: return "full";
        case CapturedFrameSendResult::GateClosed: return "gate closed";
    }
    return "unknown send result";
}

CapturedFrameSendResult CapturedFrameSender::try_send(frame::AudioFrame frame) noexcept {
    // Asked before the ring, so an early frame never takes up a slot.
    if (!gate_.delivers(frame.timestamp_ns())) {
        util::atomic_saturating_add(counters_->frames_discarded_before_start_total);
        return CapturedFrameSendResult::GateClosed;
    }
    // try_push leaves the frame with us when the ring is full; it is released on return.
    if (!ring_.try_push(std::move(frame))) {
        util::atomic_saturating_add(counters_->frame_stream_dropped_newest_frames_total);
        return CapturedFrameSendResult::Full;
    }
    // Counted after the push, so the consumer may take a frame before it shows as delivered.
    util::atomic_saturating_add(counters_->frame_stream_delivered_frames_total);
    return CapturedFrameSendResult::Sent;
}

std::pair<CapturedFrameSender, CapturedFrameStream> make_captured_frame_stream(std::uint64_t capacity,
                                                                               CaptureDeliveryStartGate gate) {
    auto [producer, consumer] = util::make_spsc_ring<frame::AudioFrame>(capacity);
    auto counters = std::make_shared<CaptureDeliveryCounters>();
    // Braced initialisers run left to right, so the sender copies the pointer before the stream
    // moves it away.
    return {CapturedFrameSender(std::move(producer), counters, std::move(gate)),
            CapturedFrameStream(std::move(consumer), std::move(counters))};
}

}  // namespace tindervox::capture::frame_stream
