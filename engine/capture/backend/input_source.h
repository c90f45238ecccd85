// MacosInputSource: the microphone capture. The platform's input callback copies each buffer into a
// preallocated packet; the reader "tdv-input-reader" decodes the packets to mono, resamples them to
// 48 kHz and cuts them into frames of the session's frame duration.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/capture/authorization/capture_error.h"
#include "engine/capture/events/runtime_event_queue.h"
#include "engine/capture/frame_stream/captured_frame_stream.h"
#include "engine/capture/owner/capture_backend.h"
#include "engine/capture/selection/backend_observations.h"
#include "engine/capture/selection/capture_mode.h"
#include "engine/capture/timeline/timeline.h"
#include "engine/model/source_identity/stable_source_id.h"
#include "engine/util/named_thread.h"
#include "engine/util/result.h"
#include "platform/api/audio_input.h"

namespace tindervox::capture::platform::macos::input {

using authorization::CaptureError;

// The prefix of the microphone's stream-error codes: "audio-input-device-busy", ...
inline constexpr std::string_view input_stream_error_code_prefix = "audio-input-";

// A failure of the audio-input layer while doing `operation`: "loopback backend error: {operation}:
// {the layer's message}".
[[nodiscard]] CaptureError capture_backend_error(std::string_view operation,
                                                 const ::tindervox::platform::InputError& error);

// What the reader and its source share: `running` until the stop asks the reader to end; `ended`
// once it has handed on everything; `hurry` once the stop joins it whether or not the frames'
// consumer still takes them (the reader then no longer waits for room in the frame ring).
struct ReaderControl {
    std::atomic<bool> running{true};
    std::atomic<bool> ended{false};
    std::atomic<bool> hurry{false};
};

class MacosInputSource {
public:
    // Opens the selected device; its audio is stamped on `timeline`, the session's. Every failure
    // releases what was made, the senders included.
    [[nodiscard]] static util::Result<MacosInputSource, CaptureError> capture_with_runtime_event_sender(
        const selection::InputDeviceSelector& selector, bool frame_duration_20ms,
        frame_stream::CapturedFrameSender frame_sender,
        std::optional<events::SourceRuntimeEventSender> event_sender, const timeline::CaptureTimeline& timeline);

    MacosInputSource(MacosInputSource&&) noexcept = default;
    MacosInputSource& operator=(MacosInputSource&&) noexcept = delete;
    MacosInputSource(const MacosInputSource&) = delete;
    MacosInputSource& operator=(const MacosInputSource&) = delete;
    // Stops and joins, discarding a panic report.
    ~MacosInputSource();

    // Stops the stream, then lets the reader take every packet the stream handed on (the one its
    // last callback held back included) and joins it.
    [[nodiscard]] util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError> stop_and_join() &&;
    // Stops the stream and tells the reader to hand on what the stream left and end, without
    // waiting for it; `stop_and_join` then joins it.
    void begin_stop() noexcept;
    // Whether the reader has handed on everything and ended.
    [[nodiscard]] bool reader_ended() const noexcept;

    [[nodiscard]] std::uint64_t source_id() const noexcept { return source_id_; }
    [[nodiscard]] const capture_owner::CaptureNativeFormat& native_format() const noexcept { return native_format_; }
    [[nodiscard]] const std::shared_ptr<selection::CaptureBackendObservations>& observations() const noexcept {
        return observations_;
    }

private:
    MacosInputSource(std::optional<::tindervox::platform::InputStream> stream, util::NamedThread reader,
                     std::uint64_t source_id, std::shared_ptr<ReaderControl> control,
                     std::shared_ptr<selection::CaptureBackendObservations> observations,
                     capture_owner::CaptureNativeFormat native_format);

    util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError> stop() noexcept;

    std::optional<::tindervox::platform::InputStream> stream_;
    std::optional<util::NamedThread> reader_;
    std::uint64_t source_id_;
    std::shared_ptr<ReaderControl> control_;
    std::shared_ptr<selection::CaptureBackendObservations> observations_;
    capture_owner::CaptureNativeFormat native_format_;
};

}  // namespace tindervox::capture::platform::macos::input
