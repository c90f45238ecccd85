// TapLoopbackSource: a capture through a Core Audio process tap, of the whole system or of one
// application's processes. Opening resolves the mode with a fresh source discovery and audits the
// selected processes; the reader "tdv-tap-reader" places every tapped chunk on the capture clock,
// cuts it into frames and checks every 100 ms that the selected application still runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/capture/authorization/capture_error.h"
#include "engine/capture/backend/reader_worker.h"
#include "engine/capture/events/runtime_event_queue.h"
#include "engine/capture/frame_stream/captured_frame_stream.h"
#include "engine/capture/selection/backend_observations.h"
#include "engine/capture/selection/capture_mode.h"
#include "engine/capture/timeline/timeline.h"
#include "engine/capture/source/native_discovery.h"
#include "engine/model/source_identity/stable_source_id.h"
#include "engine/util/result.h"

struct tdv_process_tap;

namespace tindervox::capture::platform::macos::macos_tap {

using authorization::CaptureError;

// The environment variable that makes opening write its "tap_diag:" lines to standard error.
inline constexpr const char* tap_diag_variable = "TDV_TAP_DIAG";

// The selected application: its identity and its process ids (ascending, no duplicates).
struct ApplicationCaptureSelection {
    identity::StableSourceId stable_id;
    std::vector<std::int32_t> process_ids;

    friend bool operator==(const ApplicationCaptureSelection&, const ApplicationCaptureSelection&) = default;
};

// One process as discovery saw it at open; a later process with the same id has another start time.
struct ExactApplicationOpenAudit {
    identity::StableSourceId stable_id;
    std::uint64_t process_start_time_ns = 0;
    std::int32_t process_id = 0;

    friend bool operator==(const ExactApplicationOpenAudit&, const ExactApplicationOpenAudit&) = default;
};

// What a mode resolves to: the identity frames carry, the pids to tap (none: the whole system) and
// the audits the reader keeps checking (none for the system mix).
struct TapTarget {
    identity::StableSourceId identity;
    std::vector<std::int32_t> process_ids;
    std::vector<ExactApplicationOpenAudit> audits;
};

// The `Application` rule over one discovery: names and application ids equal to `text` ignoring
// ASCII case; all matches must share one identity. Writes the first "tap_diag:" line when asked.
[[nodiscard]] util::Result<ApplicationCaptureSelection, CaptureError> select_application(
    std::string_view text, std::span<const discovery::AuditedCaptureSource> sources);

// Audits each process of the selection against a fresh discovery.
[[nodiscard]] util::Result<std::vector<ExactApplicationOpenAudit>, CaptureError> capture_application_open_audits(
    const ApplicationCaptureSelection& selection);

// Resolves a mode with fresh discoveries (the system mix needs none).
[[nodiscard]] util::Result<TapTarget, CaptureError> resolve_tap_target(const selection::CaptureMode& mode);

// Whether some audited process still has its audited start time.
[[nodiscard]] bool audited_application_alive(std::span<const ExactApplicationOpenAudit> audits);

// The IO buffer figures the shim recorded when the tap started.
struct TapIoBuffer {
    std::uint32_t before_frames = 0;
    std::uint32_t requested_frames = 0;
    std::uint32_t applied_frames = 0;
    std::uint32_t min_frames = 0;
    std::uint32_t max_frames = 0;
    std::uint32_t input_device_latency_frames = 0;
    std::uint32_t input_safety_offset_frames = 0;
    std::uint32_t input_stream_latency_frames = 0;
    bool input_safety_offset_settable = false;
};

// Owns one shim tap handle; releasing it destroys the tap, its aggregate device and its IO proc.
class ProcessTap {
public:
    explicit ProcessTap(tdv_process_tap* tap) noexcept : tap_(tap) {}
    ProcessTap(ProcessTap&& other) noexcept;
    ProcessTap& operator=(ProcessTap&&) = delete;
    ~ProcessTap();

    [[nodiscard]] tdv_process_tap* get() const noexcept { return tap_; }
    [[nodiscard]] TapIoBuffer io_buffer() const noexcept;

private:
    tdv_process_tap* tap_;
};

class TapLoopbackSource {
public:
    // Opens the tap; its audio is stamped on `timeline`, the session's.
    [[nodiscard]] static util::Result<TapLoopbackSource, CaptureError> capture_mode_with_runtime_event_sender(
        const selection::CaptureMode& mode, bool frame_duration_20ms, frame_stream::CapturedFrameSender frame_sender,
        std::optional<events::SourceRuntimeEventSender> event_sender, const timeline::CaptureTimeline& timeline);

    [[nodiscard]] std::uint64_t source_id() const noexcept { return source_id_; }
    [[nodiscard]] const std::shared_ptr<selection::CaptureBackendObservations>& observations() const noexcept {
        return worker_.observations();
    }
    // Offers the stop request and joins; a panicked reader gives `WorkerPanicked` "macOS tap reader".
    util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError> stop_and_join() noexcept {
        return worker_.stop_and_join();
    }

private:
    TapLoopbackSource(CaptureReaderWorker worker, std::uint64_t source_id)
        : worker_(std::move(worker)), source_id_(source_id) {}

    CaptureReaderWorker worker_;
    std::uint64_t source_id_;
};

}  // namespace tindervox::capture::platform::macos::macos_tap
