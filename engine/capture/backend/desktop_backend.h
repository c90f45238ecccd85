// The desktop capture backend: implements the capture owner's three backend interfaces and chooses,
// when a capture opens, which path serves its mode: the microphone, a process tap, or the loopback
// driver on systems without process taps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "engine/capture/backend/input_source.h"
#include "engine/capture/backend/loopback_source.h"
#include "engine/capture/owner/capture_backend.h"

namespace tindervox::capture::platform::macos::session_backend {

using authorization::CaptureError;

enum class DesktopCapturePath : std::uint8_t { microphone, process_tap, loopback_driver, unsupported };

// The path that serves `mode` on this system: the microphone for every input device; process taps
// for everything else when the OS has them; otherwise the loopback driver for the system mix only.
[[nodiscard]] DesktopCapturePath desktop_capture_path(const selection::CaptureMode& mode);

class ActiveDesktopCapture final : public capture_owner::ActiveCaptureBackend {
public:
    using Source = std::variant<input::MacosInputSource, loopback::SystemLoopbackSource>;

    explicit ActiveDesktopCapture(Source source) : source_(std::move(source)) {}

    [[nodiscard]] std::uint64_t source_id() const override;
    [[nodiscard]] std::optional<capture_owner::CaptureNativeFormat> native_format() const override;
    [[nodiscard]] std::shared_ptr<const selection::CaptureBackendObservations> observation_handle() const override;
    [[nodiscard]] selection::CaptureBackendObservationsSnapshot observations() const override;
    [[nodiscard]] util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError> stop_and_join() && override;
    void begin_stop() override;
    [[nodiscard]] bool reader_ended() const override;

    [[nodiscard]] const Source& source() const noexcept { return source_; }

private:
    Source source_;
};

class PreparedDesktopCapture final : public capture_owner::PreparedCaptureBackend {
public:
    PreparedDesktopCapture(selection::CaptureMode mode, bool frame_duration_20ms)
        : mode_(std::move(mode)), frame_duration_20ms_(frame_duration_20ms) {}

    [[nodiscard]] util::Result<std::unique_ptr<capture_owner::ActiveCaptureBackend>, CaptureError> open(
        capture_owner::CaptureDelivery delivery) && override;

    [[nodiscard]] const selection::CaptureMode& mode() const noexcept { return mode_; }
    [[nodiscard]] bool frame_duration_20ms() const noexcept { return frame_duration_20ms_; }

private:
    selection::CaptureMode mode_;
    bool frame_duration_20ms_;
};

// One per session, shared; every capture it opens uses its frame duration (true: 20 ms, false: 10 ms).
class DesktopCaptureBackend final : public capture_owner::CallbackCaptureBackend {
public:
    explicit DesktopCaptureBackend(bool frame_duration_20ms) noexcept : frame_duration_20ms_(frame_duration_20ms) {}

    // Never fails and checks nothing: a mode that cannot be served fails at open.
    [[nodiscard]] util::Result<std::unique_ptr<capture_owner::PreparedCaptureBackend>, CaptureError> prepare(
        selection::CaptureMode mode) const override;

    [[nodiscard]] bool frame_duration_20ms() const noexcept { return frame_duration_20ms_; }

private:
    bool frame_duration_20ms_;
};

}  // namespace tindervox::capture::platform::macos::session_backend
