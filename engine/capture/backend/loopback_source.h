// SystemLoopbackSource: every capture that is not a microphone. With process taps it is a tap
// capture; without them only the system mix is served, read from the loopback driver's shared-memory
// ring by the reader "tdv-asp-reader", one frame per run of consecutive positions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "engine/capture/authorization/capture_error.h"
#include "engine/capture/backend/reader_worker.h"
#include "engine/capture/backend/tap_source.h"
#include "engine/capture/events/runtime_event_queue.h"
#include "engine/capture/frame_stream/captured_frame_stream.h"
#include "engine/capture/selection/backend_observations.h"
#include "engine/capture/selection/capture_mode.h"
#include "engine/capture/timeline/timeline.h"
#include "engine/model/source_identity/stable_source_id.h"
#include "engine/util/result.h"

namespace tindervox::capture::platform::macos::loopback {

using authorization::CaptureError;

inline constexpr std::string_view loopback_driver_product = "Tindervox macOS Audio Server Plug-in";
inline constexpr std::string_view loopback_driver_setup_hint =
    "provision TindervoxLoopback.driver outside the SDK, verify its shared-memory ABI is active, then retry; "
    "macOS 14.4+ can use the built-in Core Audio process-tap backend";

// The system mix's identity on every host: ("macos", SystemMix, "system:mix").
[[nodiscard]] identity::StableSourceId system_mix_source();
inline constexpr std::uint64_t system_mix_source_id = 0x604bdcc46e36b575;

// The loopback-driver variant: the reader and its stop queue.
struct LoopbackDriverCapture {
    CaptureReaderWorker worker;
};

class SystemLoopbackSource {
public:
    // Opens the capture; its audio is stamped on `timeline`, the session's.
    [[nodiscard]] static util::Result<SystemLoopbackSource, CaptureError> capture_mode_with_runtime_event_sender(
        const selection::CaptureMode& mode, bool frame_duration_20ms, frame_stream::CapturedFrameSender frame_sender,
        std::optional<events::SourceRuntimeEventSender> event_sender, const timeline::CaptureTimeline& timeline);

    [[nodiscard]] std::uint64_t source_id() const noexcept;
    // Whether the capture runs on a process tap (else on the loopback driver).
    [[nodiscard]] bool is_tap() const noexcept { return source_.index() == 0; }
    [[nodiscard]] const std::shared_ptr<selection::CaptureBackendObservations>& observations() const noexcept;
    // Stops and joins the reader; dropping the source does the same and discards the result.
    util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError> stop_reader() noexcept;

private:
    using Variant = std::variant<macos_tap::TapLoopbackSource, LoopbackDriverCapture>;
    explicit SystemLoopbackSource(Variant source) : source_(std::move(source)) {}

    Variant source_;
};

// The driver variant alone, whatever the OS offers (the tap check is the caller's).
[[nodiscard]] util::Result<LoopbackDriverCapture, CaptureError> open_loopback_driver_capture(
    const selection::CaptureMode& mode, bool frame_duration_20ms, frame_stream::CapturedFrameSender frame_sender,
    std::optional<events::SourceRuntimeEventSender> event_sender, const timeline::CaptureTimeline& timeline);

}  // namespace tindervox::capture::platform::macos::loopback
