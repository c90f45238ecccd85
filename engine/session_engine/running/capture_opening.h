// Capture opening behind the capture delivery gate, and the routines that unwind what a failed start
// had already created: opened captures, started endpoints, runtime sources and runner that never
// reached the runtime worker, and the runtime worker with its outcome. Each rollback consumes what
// it unwinds, never stops early, and returns the failures of the steps it could not unwind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/capture/authorization/capture_error.h"
#include "engine/capture/owner/capture_backend.h"
#include "engine/capture/owner/capture_owner.h"
#include "engine/capture/timeline/timeline.h"
#include "engine/model/graph/ids.h"
#include "engine/model/session/declaration/selector.h"
#include "engine/model/session/declaration/spec.h"
#include "engine/model/source_identity/capture_delivery_start_gate.h"
#include "engine/runtime/plan/runner.h"
#include "engine/session_engine/control/session_start_error.h"
#include "engine/session_engine/endpoint_setup/endpoint_setup.h"
#include "engine/session_engine/events/session_event.h"
#include "engine/session_engine/runtime_worker/runtime_worker.h"

namespace tindervox::session::lifecycle::running {

using endpoint_setup::RunningEndpointBinding;

// The engine host's two capture backends, shared with every session it starts.
struct CaptureBackends {
    std::shared_ptr<const capture::capture_owner::CallbackCaptureBackend> microphone;
    std::shared_ptr<const capture::capture_owner::CallbackCaptureBackend> application;
};

struct OpenedCapture {
    CaptureOwner owner;
    declaration::selector::Source selector;
    graph::StemId stem_id;
};

// A capture that failed to prepare or to open, with the captures opened before it.
class CaptureAcquisitionError {
public:
    enum class Kind : std::uint8_t { Preparation, Open };

    CaptureAcquisitionError(Kind kind, graph::StemId stem_id, CaptureError error, std::vector<OpenedCapture> opened)
        : kind_(kind), stem_id_(stem_id), error_(std::move(error)), opened_(std::move(opened)) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] graph::StemId stem_id() const noexcept { return stem_id_; }
    [[nodiscard]] const CaptureError& error() const noexcept { return error_; }

    struct Unwound {
        control::SessionStartError error;
        std::vector<events::SessionRollbackFailure> rollback_failures;
    };
    // Stops the captures opened so far, then the running endpoints; the start error matches the kind.
    [[nodiscard]] Unwound rollback(std::vector<RunningEndpointBinding> running) &&;

private:
    Kind kind_;
    graph::StemId stem_id_;
    CaptureError error_;
    std::vector<OpenedCapture> opened_;
};

// Prepares and opens the capture of every declared built-in source, in declaration order, one
// opened before the next is prepared; each keeps a handle to `gate`, so none delivers before the
// start opens it, and stamps its frames on `timeline`, the session's.
[[nodiscard]] util::Result<std::vector<OpenedCapture>, CaptureAcquisitionError> prepare_and_open_captures(
    const declaration::spec::SessionSpec& spec, const CaptureBackends& backends, std::uint64_t frame_capacity,
    std::uint64_t runtime_event_capacity, capture::frame_stream::CaptureDeliveryStartGate gate,
    const capture::timeline::CaptureTimeline& timeline);

[[nodiscard]] std::vector<events::SessionRollbackFailure> rollback_captures(std::vector<OpenedCapture> captures);

// Asks each endpoint without a shutdown request to drain, then joins and finalizes it; last first.
[[nodiscard]] std::vector<events::SessionRollbackFailure> rollback_running_endpoints(
    std::vector<RunningEndpointBinding> running);

// For sources and a runner that never reached the worker: stops the captures last first, then
// finishes the runner discarding what is queued.
[[nodiscard]] std::vector<events::SessionRollbackFailure> rollback_runtime_resources(
    std::vector<RuntimeSource> sources, runtime::plan::RealtimePlanRunner runner);

// Asks the worker to stop discarding, joins it and unwinds its outcome.
[[nodiscard]] std::vector<events::SessionRollbackFailure> rollback_started_runtime(const SharedRuntimeStopFlag& stop,
                                                                                 RuntimeWorkerThread worker);

[[nodiscard]] std::vector<events::SessionRollbackFailure> rollback_worker_outcome(RuntimeWorkerOutcome outcome);

// The one record of a worker that returned no outcome.
[[nodiscard]] events::SessionRollbackFailure missing_worker_outcome_rollback();

}  // namespace tindervox::session::lifecycle::running
