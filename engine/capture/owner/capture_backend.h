// The three interfaces a capture backend implements for the capture owner: a shared backend that
// prepares captures, a prepared capture that opens, and an active capture that reports and stops.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/capture/authorization/capture_error.h"
#include "engine/capture/events/runtime_event_queue.h"
#include "engine/capture/frame_stream/captured_frame_stream.h"
#include "engine/capture/selection/backend_observations.h"
#include "engine/capture/selection/capture_mode.h"
#include "engine/capture/timeline/timeline.h"
#include "engine/util/result.h"
#include "platform/api/audio_input.h"

namespace tindervox::capture::capture_owner {

using authorization::CaptureError;

// The stream format a device delivers, when the backend knows it.
struct CaptureNativeFormat {
    std::uint32_t sample_rate_hz = 0;
    std::uint16_t channels = 0;
    ::tindervox::platform::SampleFormat sample_format = ::tindervox::platform::SampleFormat::f32;

    friend bool operator==(const CaptureNativeFormat&, const CaptureNativeFormat&) = default;
};

// What a prepared backend is handed when it opens: every runtime event goes through the event
// sender and every frame through the frame sender (usually via its `into_callback`), each frame
// stamped on the session's capture timeline.
struct CaptureDelivery {
    events::SourceRuntimeEventSender events;
    frame_stream::CapturedFrameSender frames;
    timeline::CaptureTimeline timeline;
};

// A running capture. Called from the session's runtime worker (and `observations` from metrics
// readers) while the backend's own threads deliver.
class ActiveCaptureBackend {
public:
    virtual ~ActiveCaptureBackend() = default;

    // The source id every delivered frame carries.
    [[nodiscard]] virtual std::uint64_t source_id() const = 0;
    [[nodiscard]] virtual std::optional<CaptureNativeFormat> native_format() const = 0;
    // A new shared reference to the backend's observation counters.
    [[nodiscard]] virtual std::shared_ptr<const selection::CaptureBackendObservations> observation_handle() const = 0;
    [[nodiscard]] virtual selection::CaptureBackendObservationsSnapshot observations() const = 0;
    // Asks the capture to end without waiting for it: the device stops, and the reader hands on
    // what it still holds and then ends, while the caller keeps taking frames from the ring. Every
    // backend says how it ends: one that does not drain says why in its own `begin_stop`.
    virtual void begin_stop() = 0;
    // Whether nothing more enters the ring (after `begin_stop`): the join then waits for nothing.
    [[nodiscard]] virtual bool reader_ended() const = 0;
    // Stops capture, joins the backend's threads and returns the counters as they stood after the
    // join. Consumes the backend: call it once, on an rvalue, and drop the object afterwards.
    [[nodiscard]] virtual util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError>
    stop_and_join() && = 0;
};

// A capture prepared for one mode, not yet running; dropping it opens nothing.
class PreparedCaptureBackend {
public:
    virtual ~PreparedCaptureBackend() = default;

    // Starts the capture; the senders move into the backend. Consumes the prepared backend: call it
    // once, on an rvalue, and drop the object afterwards. An error leaves nothing running.
    [[nodiscard]] virtual util::Result<std::unique_ptr<ActiveCaptureBackend>, CaptureError> open(
        CaptureDelivery delivery) && = 0;
};

// The backend a session holds, shared and usable from any thread at once.
class CallbackCaptureBackend {
public:
    virtual ~CallbackCaptureBackend() = default;

    [[nodiscard]] virtual util::Result<std::unique_ptr<PreparedCaptureBackend>, CaptureError> prepare(
        selection::CaptureMode mode) const = 0;
};

}  // namespace tindervox::capture::capture_owner
