// The desktop capture backend's path choice and its active capture.
#include "engine/capture/backend/desktop_backend.h"

#include <type_traits>

#include "platform/shim/process_tap.h"

namespace tindervox::capture::platform::macos::session_backend {

using selection::CaptureMode;

DesktopCapturePath desktop_capture_path(const CaptureMode& mode) {
    if (std::holds_alternative<CaptureMode::InputDevice>(mode.variant())) return DesktopCapturePath::microphone;
    if (tdv_process_tap_available() != 0) return DesktopCapturePath::process_tap;
    if (std::holds_alternative<CaptureMode::SystemMix>(mode.variant())) return DesktopCapturePath::loopback_driver;
    return DesktopCapturePath::unsupported;
}

util::Result<std::unique_ptr<capture_owner::PreparedCaptureBackend>, CaptureError> DesktopCaptureBackend::prepare(
    CaptureMode mode) const {
    return std::make_unique<PreparedDesktopCapture>(std::move(mode), frame_duration_20ms_);
}

util::Result<std::unique_ptr<capture_owner::ActiveCaptureBackend>, CaptureError> PreparedDesktopCapture::open(
    capture_owner::CaptureDelivery delivery) && {
    if (const auto* input = std::get_if<CaptureMode::InputDevice>(&mode_.variant())) {
        auto source = input::MacosInputSource::capture_with_runtime_event_sender(
            input->selector, frame_duration_20ms_, std::move(delivery.frames), std::move(delivery.events),
            delivery.timeline);
        if (!source) return util::fail(std::move(source.error()));
        return std::make_unique<ActiveDesktopCapture>(
            ActiveDesktopCapture::Source(std::in_place_index<0>, std::move(*source)));
    }
    // The system-loopback source chooses between taps and the driver itself, and refuses what the
    // driver cannot serve.
    auto source = loopback::SystemLoopbackSource::capture_mode_with_runtime_event_sender(
        mode_, frame_duration_20ms_, std::move(delivery.frames), std::move(delivery.events), delivery.timeline);
    if (!source) return util::fail(std::move(source.error()));
    return std::make_unique<ActiveDesktopCapture>(ActiveDesktopCapture::Source(std::in_place_index<1>, std::move(*source)));
}

std::uint64_t ActiveDesktopCapture::source_id() const {
    return std::visit([](const auto& source) { return source.source_id(); }, source_);
}

std::optional<capture_owner::CaptureNativeFormat> ActiveDesktopCapture::native_format() const {
    if (const auto* input = std::get_if<input::MacosInputSource>(&source_)) return input->native_format();
    return std::nullopt;
}

std::shared_ptr<const selection::CaptureBackendObservations> ActiveDesktopCapture::observation_handle() const {
    return std::visit([](const auto& source) -> std::shared_ptr<const selection::CaptureBackendObservations> {
        return source.observations();
    }, source_);
}

selection::CaptureBackendObservationsSnapshot ActiveDesktopCapture::observations() const {
    return std::visit([](const auto& source) { return source.observations()->snapshot(); }, source_);
}

// Only the microphone's reader drains a hand-off of its own after the device stops. The other
// paths end at once when joined, without a draining stop: the loopback driver's ring is written by
// a driver that serves the whole system and never stops for a session, so it has no last buffer to
// wait for; a process tap's ring is filled by an IO proc that only the tap's destruction stops, at
// the join. What those rings still hold when the reader sees the stop, at most one read behind the
// device, and the reader's last partial frame, are not handed on.
void ActiveDesktopCapture::begin_stop() {
    if (auto* input = std::get_if<input::MacosInputSource>(&source_)) input->begin_stop();
}

bool ActiveDesktopCapture::reader_ended() const {
    const auto* input = std::get_if<input::MacosInputSource>(&source_);
    return input == nullptr || input->reader_ended();
}

util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError> ActiveDesktopCapture::stop_and_join() && {
    return std::visit([](auto& source) -> util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError> {
        if constexpr (std::is_same_v<std::decay_t<decltype(source)>, input::MacosInputSource>) {
            return std::move(source).stop_and_join();
        } else {
            return source.stop_reader();
        }
    }, source_);
}

}  // namespace tindervox::capture::platform::macos::session_backend
