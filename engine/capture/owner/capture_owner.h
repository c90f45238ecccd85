// The capture owner: prepares a capture on any backend behind the session's start gate, opens it,
// hands its frames out with their lineage on the runtime worker, and stops and joins it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/capture/authorization/capture_error.h"
#include "engine/capture/events/runtime_event_queue.h"
#include "engine/capture/frame_stream/captured_frame_stream.h"
#include "engine/model/source_identity/capture_delivery_start_gate.h"
#include "engine/capture/owner/capture_backend.h"
#include "engine/capture/selection/backend_observations.h"
#include "engine/capture/selection/capture_mode.h"
#include "engine/capture/timeline/timeline.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/util/result.h"

namespace tindervox::capture::capture_owner {

// The most frames a capture ring may hold: far beyond any jitter a capture needs to ride out, and
// small enough that making the ring cannot fail.
inline constexpr std::uint64_t max_capture_frame_capacity = 4096;

struct CaptureRequest {
    selection::CaptureMode mode;
    std::uint64_t session_id = 0;
    std::uint64_t stem_id = 0;
    // Frames the ring holds.
    std::uint64_t frame_capacity = 0;
    // Runtime events the queue holds.
    std::uint64_t event_capacity = 0;
    // The session's capture timeline, which the capture stamps its frames on.
    timeline::CaptureTimeline timeline;
};

// The continuity a capture's frames carry: the epoch rises at every discontinuity of the stem (a
// new capture of it, or audio the capture lost: a gap in its frames' sequence numbers), the
// generation with every new capture of it.
struct CaptureContinuity {
    std::uint64_t discontinuity_epoch = 0;
    std::uint32_t source_generation = 0;

    friend bool operator==(const CaptureContinuity&, const CaptureContinuity&) = default;
};

// One capture's account of the audio it took, hop by hop, for the session's ledger: the device's
// buffers the callback took, handed on to the reader and lost before it (a full hand-off, no free
// packet, a buffer too large; one held back for want of room is handed on later), and, in the
// stem's frames, the frame slots the samples of the lost buffers and of those the reader could not
// read touch (a loss shorter than a frame is one, never rounded away); the frames the
// reader cut, placed in the ring, discarded before the session started, not made for want of a
// buffer, dropped with the ring full; the frames the runtime worker took from the ring and those
// left in it when the capture was let go.
struct CaptureLedgerCounts {
    std::uint64_t buffers_taken = 0;
    std::uint64_t buffers_handed_on = 0;
    std::uint64_t buffers_lost = 0;
    std::uint64_t frames_lost_in_buffers = 0;
    std::uint64_t frames_made = 0;
    std::uint64_t frames_placed = 0;
    std::uint64_t frames_before_start = 0;
    std::uint64_t frames_unmade = 0;
    std::uint64_t frames_ring_full = 0;
    std::uint64_t frames_taken = 0;
    std::uint64_t frames_left = 0;

    CaptureLedgerCounts& operator+=(const CaptureLedgerCounts& other) noexcept;
    friend bool operator==(const CaptureLedgerCounts&, const CaptureLedgerCounts&) = default;
};

// What one opened capture lets observers read: a share of the backend's counters, the delivery
// counters and the event queue state, and the native format it opened with. Copies share.
class CaptureObservationReceipt {
public:
    CaptureObservationReceipt(std::shared_ptr<const selection::CaptureBackendObservations> backend,
                              std::shared_ptr<const frame_stream::CaptureDeliveryCounters> delivery,
                              std::shared_ptr<const events::SourceRuntimeEventQueueState> runtime_events,
                              std::optional<CaptureNativeFormat> native_format);

    [[nodiscard]] selection::CaptureBackendObservationsSnapshot backend_observations() const noexcept;
    [[nodiscard]] frame_stream::CaptureDeliverySnapshot delivery() const noexcept;
    [[nodiscard]] events::SourceRuntimeEventQueueSnapshot runtime_events() const noexcept;
    [[nodiscard]] const std::optional<CaptureNativeFormat>& native_format() const noexcept { return native_format_; }
    // The ledger's counts, the lost buffers' samples told in the frames the reader cuts.
    [[nodiscard]] CaptureLedgerCounts ledger() const noexcept;

private:
    std::shared_ptr<const selection::CaptureBackendObservations> backend_;
    std::shared_ptr<const frame_stream::CaptureDeliveryCounters> delivery_;
    std::shared_ptr<const events::SourceRuntimeEventQueueState> runtime_events_;
    std::optional<CaptureNativeFormat> native_format_;
};

// The backend's stop report, then the delivery counters and the event queue's values.
struct CaptureStopOutcome {
    selection::CaptureBackendObservationsSnapshot backend;
    frame_stream::CaptureDeliverySnapshot delivery;
    events::SourceRuntimeEventQueueSnapshot runtime_events;

    friend bool operator==(const CaptureStopOutcome&, const CaptureStopOutcome&) = default;
};

// An opened capture. Move-only; owned by one thread (the session's runtime worker) at a time.
// Dropping it without stop_and_join releases the backend, which stops itself.
class CaptureOwner {
public:
    CaptureOwner(CaptureOwner&&) noexcept = default;
    CaptureOwner& operator=(CaptureOwner&&) noexcept = default;
    CaptureOwner(const CaptureOwner&) = delete;
    CaptureOwner& operator=(const CaptureOwner&) = delete;
    ~CaptureOwner();

    // Realtime-safe. The oldest frame with its lineage, or none when the ring is empty. A frame
    // whose sequence number does not follow the last one handed out follows lost audio: the epoch
    // advances by one before it is stamped. A frame whose source id is not this capture's is
    // released and reported with the source-id lineage error; the capture goes on and the next
    // call takes the next frame.
    [[nodiscard]] util::Result<std::optional<frame::LineagedAudioFrame>, frame::FrameLineageError>
    try_next_lineaged_frame() noexcept;

    // Stops and joins the backend: nothing enters the ring after it, and what it holds stays there
    // to be taken. Later calls do nothing.
    void stop_backend();
    // Runtime worker, at an ending: the backend begins to stop (see `ActiveCaptureBackend`) and is
    // joined once its reader has handed on everything, so that the worker takes its last frames
    // from the ring meanwhile. True once the backend has been stopped and joined.
    bool advance_stop();
    [[nodiscard]] bool backend_stopped() const noexcept { return !backend_; }
    // Stops and joins the backend if that has not been done, then releases the receipt, the frame
    // stream (frames still in the ring return their pool slots, counted as left) and the event
    // receiver. Leaves the owner empty.
    [[nodiscard]] util::Result<CaptureStopOutcome, CaptureError> stop_and_join() &&;

    [[nodiscard]] std::uint64_t session_id() const noexcept { return session_id_; }
    [[nodiscard]] std::uint64_t stem_id() const noexcept { return stem_id_; }
    [[nodiscard]] std::uint64_t source_id() const noexcept { return source_id_; }
    // The continuity the capture was opened with.
    [[nodiscard]] CaptureContinuity opened_continuity() const noexcept { return opened_; }

    // The continuity stamped on the frames from now on. Any thread may read it; only the runtime
    // worker changes it.
    [[nodiscard]] std::uint32_t source_generation() const noexcept;
    [[nodiscard]] std::uint64_t discontinuity_epoch() const noexcept;
    // Runtime worker: raises the generation to at least `generation`.
    void raise_source_generation(std::uint32_t generation) noexcept;
    // Runtime worker: advances the epoch by one (stopping at the largest value).
    void advance_discontinuity_epoch() noexcept;
    // Runtime worker: raises the epoch to at least `epoch`, so that a replacement capture carries on
    // from where the stem's previous capture left off.
    void raise_discontinuity_epoch(std::uint64_t epoch) noexcept;

    [[nodiscard]] events::SourceRuntimeEventReceiver& runtime_events() noexcept { return events_; }
    [[nodiscard]] const CaptureObservationReceipt& observation_receipt() const noexcept { return receipt_; }
    // The backend's current counters.
    [[nodiscard]] selection::CaptureBackendObservationsSnapshot observations() const;

private:
    friend class PreparedCapture;

    struct Lineage {
        std::atomic<std::uint64_t> discontinuity_epoch;
        std::atomic<std::uint32_t> source_generation;
    };

    CaptureOwner(events::SourceRuntimeEventReceiver events, CaptureObservationReceipt receipt,
                 std::unique_ptr<ActiveCaptureBackend> backend, frame_stream::CapturedFrameStream stream,
                 std::uint64_t session_id, std::uint64_t source_id, std::uint64_t stem_id,
                 CaptureContinuity opened);

    events::SourceRuntimeEventReceiver events_;
    CaptureObservationReceipt receipt_;
    std::unique_ptr<ActiveCaptureBackend> backend_;
    // The backend's stop report, once stopped.
    std::optional<util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError>> stopped_;
    frame_stream::CapturedFrameStream stream_;
    std::uint64_t session_id_;
    std::uint64_t source_id_;
    std::uint64_t stem_id_;
    CaptureContinuity opened_;
    // On the heap so that the owner moves while observers may read it.
    std::unique_ptr<Lineage> lineage_;
    // The sequence number the next frame has when nothing was lost; none before the first.
    std::optional<std::uint64_t> next_sequence_;
    // The last frame's gap ran on past its end: the next frame comes after silence it does not hold.
    bool gap_runs_on_ = false;
};

// A capture prepared behind its start gate: the ring and event queue exist and the backend is
// prepared, nothing runs. Move-only; dropping it releases the backend without opening it.
class PreparedCapture {
public:
    PreparedCapture(PreparedCapture&&) noexcept = default;
    PreparedCapture& operator=(PreparedCapture&&) noexcept = default;
    PreparedCapture(const PreparedCapture&) = delete;
    PreparedCapture& operator=(const PreparedCapture&) = delete;
    ~PreparedCapture() = default;

    // Opens the backend; every frame of the capture carries this generation and epoch. On error
    // everything prepared is released.
    [[nodiscard]] util::Result<CaptureOwner, CaptureError> open_with_continuity(
        std::uint32_t source_generation, std::uint64_t discontinuity_epoch) &&;

    [[nodiscard]] std::uint64_t session_id() const noexcept { return session_id_; }
    [[nodiscard]] std::uint64_t stem_id() const noexcept { return stem_id_; }

private:
    friend util::Result<PreparedCapture, CaptureError> prepare_capture_with_start_gate(
        const CallbackCaptureBackend& backend, CaptureRequest request, frame_stream::CaptureDeliveryStartGate gate);

    PreparedCapture(events::SourceRuntimeEventSender event_sender, frame_stream::CapturedFrameSender frame_sender,
                    events::SourceRuntimeEventReceiver event_receiver, std::unique_ptr<PreparedCaptureBackend> backend,
                    frame_stream::CapturedFrameStream stream, std::uint64_t session_id, std::uint64_t stem_id,
                    timeline::CaptureTimeline timeline);

    events::SourceRuntimeEventSender event_sender_;
    frame_stream::CapturedFrameSender frame_sender_;
    events::SourceRuntimeEventReceiver event_receiver_;
    std::unique_ptr<PreparedCaptureBackend> backend_;
    frame_stream::CapturedFrameStream stream_;
    std::uint64_t session_id_;
    std::uint64_t stem_id_;
    timeline::CaptureTimeline timeline_;
};

// Checks the capacities (frames first: neither zero nor above max_capture_frame_capacity), makes
// the ring and the event queue, and asks the backend to prepare the mode. A backend error is
// returned unchanged. The gate handle and the mode are consumed either way, and nothing made here
// outlives a failure.
[[nodiscard]] util::Result<PreparedCapture, CaptureError> prepare_capture_with_start_gate(
    const CallbackCaptureBackend& backend, CaptureRequest request, frame_stream::CaptureDeliveryStartGate gate);

}  // namespace tindervox::capture::capture_owner
