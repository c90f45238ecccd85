// The capture delivery gate of a session's captures: one flag, closed until the whole session has
// started, so that no captured frame is delivered before the start commits. Endpoints wait behind a
// gate of their own (`EndpointStartGate`), which the start opens just before this one.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace tindervox::capture::frame_stream {

// A shared reference to one gate record: copies are further handles to the same flag. The gate opens
// once and never closes again.
class CaptureDeliveryStartGate {
public:
    // A handle to a gate that is already open, for a capture opened while its session runs (a
    // replacement or reopened microphone).
    [[nodiscard]] static CaptureDeliveryStartGate already_open() {
        return CaptureDeliveryStartGate(std::make_shared<std::atomic<bool>>(true));
    }

    // Any thread. Frames and inputs handed over before this store are never delivered or consumed.
    void open() const noexcept { open_->store(true, std::memory_order_release); }

    // Any thread; realtime-safe (one atomic load).
    [[nodiscard]] bool is_open() const noexcept { return open_->load(std::memory_order_acquire); }

    // Handles that share this gate record, this one included.
    [[nodiscard]] std::size_t handle_count() const noexcept {
        return static_cast<std::size_t>(open_.use_count());
    }

private:
    friend std::pair<CaptureDeliveryStartGate, CaptureDeliveryStartGate> capture_delivery_start_gate();
    explicit CaptureDeliveryStartGate(std::shared_ptr<std::atomic<bool>> open) : open_(std::move(open)) {}

    std::shared_ptr<std::atomic<bool>> open_;
};

// Two handles to one new closed gate: the first for the session engine, which opens it at the end of
// the start, the second to hand to capture preparation.
[[nodiscard]] inline std::pair<CaptureDeliveryStartGate, CaptureDeliveryStartGate>
capture_delivery_start_gate() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    CaptureDeliveryStartGate opener(flag);
    return {std::move(opener), CaptureDeliveryStartGate(std::move(flag))};
}

}  // namespace tindervox::capture::frame_stream
