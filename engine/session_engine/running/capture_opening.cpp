// Capture opening and the start's unwinding routines.
#include "engine/session_engine/running/capture_opening.h"

#include <utility>

namespace tindervox::session::lifecycle::running {
namespace {

namespace e = control::session_start_error;

// Opens the captures of a session one stem at a time and undoes a start that got partway. An
// acquisition failure carries the captures opened before it, and its rollback stops those before
// it ends the running endpoints. The rollback routines own what they are given, work from the back
// of their lists and turn failed steps into records instead of returning early. Once the runtime
// worker has taken over, unwinding goes through its stop flag, a join and the outcome it returns.
constexpr std::string_view kStopOpenedCapture = "stop_opened_capture";
constexpr std::string_view kFinalizeStartedEndpoint = "finalize_started_endpoint";
constexpr std::string_view kDiscardRuntimeQueues = "discard_runtime_queues";
constexpr std::string_view kJoinRuntimeWorker = "join_runtime_worker";
constexpr std::string_view kNoOutcome = "runtime worker did not return an outcome";

// Serves captures stopped by the routines here as well as those the worker stopped itself, so both
// are reported under the same operation and stage.
events::SessionRollbackFailure capture_stop_failure(graph::StemId stem, const CaptureError& error) {
    return {events::SessionControlFailure(events::session_component::Source{stem}, kStopOpenedCapture,
                                          error.to_string()),
            events::SessionRollbackStage::StopOpenedCapture};
}

events::SessionRollbackFailure runner_failure(const runtime::plan::PlanRunnerError& error) {
    return {events::SessionControlFailure(events::session_component::Runtime{}, kDiscardRuntimeQueues,
                                          error.to_string()),
            events::SessionRollbackStage::DiscardRuntimeQueues};
}

// Keeps the order of `from`, so records stay in the order in which the steps were unwound.
void append(std::vector<events::SessionRollbackFailure>& to, std::vector<events::SessionRollbackFailure> from) {
    for (auto& failure : from) to.push_back(std::move(failure));
}

}  // namespace

// The operation named is the join, while the stage is the one also used for runner failures, so a
// reader of the stage alone cannot tell the two apart.
events::SessionRollbackFailure missing_worker_outcome_rollback() {
    return {events::SessionControlFailure(events::session_component::Runtime{}, kJoinRuntimeWorker,
                                          std::string(kNoOutcome)),
            events::SessionRollbackStage::DiscardRuntimeQueues};
}

// Consumes the error together with its captures. If the second of three stems fails to open,
// `opened_` holds the first capture only; it is stopped, the endpoints follow, and the result is a
// `CaptureOpen` error for the second stem.
CaptureAcquisitionError::Unwound CaptureAcquisitionError::rollback(std::vector<RunningEndpointBinding> running) && {
    std::vector<events::SessionRollbackFailure> failures = rollback_captures(std::move(opened_));
    append(failures, rollback_running_endpoints(std::move(running)));
    // Only the chosen branch runs, so `error_` is moved once.
    control::SessionStartError error =
        kind_ == Kind::Preparation ? control::SessionStartError{e::CapturePreparation{stem_id_, std::move(error_)}}
                                   : control::SessionStartError{e::CaptureOpen{stem_id_, std::move(error_)}};
    return {std::move(error), std::move(failures)};
}

util::Result<std::vector<OpenedCapture>, CaptureAcquisitionError> prepare_and_open_captures(
    const declaration::spec::SessionSpec& spec, const CaptureBackends& backends, std::uint64_t frame_capacity,
    std::uint64_t runtime_event_capacity, capture::frame_stream::CaptureDeliveryStartGate gate,
    const capture::timeline::CaptureTimeline& timeline) {
    std::vector<OpenedCapture> opened;
    opened.reserve(spec.stems.size());
    for (const declaration::spec::StemSpec& stem : spec.stems) {
        const bool microphone = std::holds_alternative<declaration::selector::Microphone>(stem.source.variant());
        // A source that is not a microphone uses the application backend.
        const auto& backend = microphone ? backends.microphone : backends.application;
        capture::capture_owner::CaptureRequest request{
            .mode = capture::selection::capture_mode(stem.source),
            .session_id = spec.session_id.value(),
            .stem_id = stem.stem_id.value(),
            .frame_capacity = frame_capacity,
            .event_capacity = runtime_event_capacity,
            .timeline = timeline,
        };
        // A missing backend is noticed when a stem needs it, not up front, so a session of
        // microphones alone starts without an application backend. Captures opened by then travel
        // with the error for the caller to roll back.
        if (!backend) {
            return util::fail(CaptureAcquisitionError(
                CaptureAcquisitionError::Kind::Preparation, stem.stem_id,
                CaptureError{CaptureError::LoopbackBackendError{"no capture backend for this source"}},
                std::move(opened)));
        }
        // `gate` is passed without a move because the next stem needs it too.
        auto prepared = capture::capture_owner::prepare_capture_with_start_gate(*backend, std::move(request), gate);
        if (!prepared) {
            return util::fail(CaptureAcquisitionError(CaptureAcquisitionError::Kind::Preparation, stem.stem_id,
                                                      std::move(prepared.error()), std::move(opened)));
        }
        // Opening consumes the prepared capture. On failure that capture is not in `opened`, so
        // the rollback deals only with the stems before it.
        auto owner = std::move(*prepared).open_with_continuity(1, 0);
        if (!owner) {
            return util::fail(CaptureAcquisitionError(CaptureAcquisitionError::Kind::Open, stem.stem_id,
                                                      std::move(owner.error()), std::move(opened)));
        }
        opened.push_back({std::move(*owner), stem.source, stem.stem_id});
    }
    return opened;
}

std::vector<events::SessionRollbackFailure> rollback_captures(std::vector<OpenedCapture> captures) {
    std::vector<events::SessionRollbackFailure> failures;
    // Captures A, B and C are stopped as C, B, A. Each is moved out of the list before its stop,
    // and a failed stop adds a record without ending the loop.
    while (!captures.empty()) {
        OpenedCapture capture = std::move(captures.back());
        captures.pop_back();
        auto stopped = std::move(capture.owner).stop_and_join();
        if (!stopped) failures.push_back(capture_stop_failure(capture.stem_id, stopped.error()));
    }
    return failures;
}

std::vector<events::SessionRollbackFailure> rollback_running_endpoints(std::vector<RunningEndpointBinding> running) {
    std::vector<events::SessionRollbackFailure> failures;
    // Writes one record per route of the endpoint, with the same message. An endpoint with two
    // routes that fails both its shutdown request and its finalization gives four records; one
    // without routes gives none.
    const auto record = [&](const RunningEndpointBinding& binding, const endpoint::EndpointFailure& failure) {
        const std::string message = endpoint_setup::endpoint_failure_text(failure);
        for (const endpoint_setup::EndpointRoute& route : binding.routes) {
            failures.push_back({events::SessionControlFailure(
                                    events::session_component::Endpoint{route.route_id, route.endpoint_id},
                                    kFinalizeStartedEndpoint, message),
                                events::SessionRollbackStage::FinalizeStartedEndpoint});
        }
    };
    while (!running.empty()) {
        RunningEndpointBinding binding = std::move(running.back());
        running.pop_back();
        // Stays empty when a shutdown was already installed, which keeps "not asked" apart from
        // "asked and refused".
        std::optional<endpoint::EndpointResult> requested;
        if (!binding.endpoint.installed_shutdown()) {
            requested = binding.endpoint.request_shutdown(endpoint::EndpointShutdownMode::Graceful);
        }
        // Runs even when the request was refused, so the endpoint is still joined. Only `endpoint`
        // is moved from; `record` still needs the binding's routes.
        endpoint::EndpointFinalizationOutcome finalized = std::move(binding.endpoint).join_and_finalize();
        if (requested && !*requested) record(binding, requested->error());
        if (!finalized.result) record(binding, finalized.result.error());
    }
    return failures;
}

std::vector<events::SessionRollbackFailure> rollback_runtime_resources(std::vector<RuntimeSource> sources,
                                                                       runtime::plan::RealtimePlanRunner runner) {
    std::vector<events::SessionRollbackFailure> failures;
    while (!sources.empty()) {
        RuntimeSource source = std::move(sources.back());
        sources.pop_back();
        auto stopped = std::move(source.capture).stop_and_join();
        if (!stopped) failures.push_back(capture_stop_failure(source.stem_id, stopped.error()));
    }
    // The runner is finished after the last capture has been stopped, and also when some of those
    // stops failed.
    auto finished = runner.finish(true, 1);
    if (!finished) failures.push_back(runner_failure(finished.error()));
    return failures;
}

std::vector<events::SessionRollbackFailure> rollback_started_runtime(const SharedRuntimeStopFlag& stop,
                                                                     RuntimeWorkerThread worker) {
    // The request has to come before the join: a worker that was not told to stop could keep the
    // join waiting.
    stop->request(RuntimeStopMode::Discard);
    std::optional<RuntimeWorkerOutcome> outcome = worker.join();
    // Without an outcome nothing is known about the single captures or the runner, so one record
    // stands for the whole worker.
    if (!outcome) return {missing_worker_outcome_rollback()};
    return rollback_worker_outcome(std::move(*outcome));
}

std::vector<events::SessionRollbackFailure> rollback_worker_outcome(RuntimeWorkerOutcome outcome) {
    std::vector<events::SessionRollbackFailure> failures;
    // The worker has stopped these captures already; this only turns its results into records,
    // captures first and the runner after them.
    for (const StoppedCapture& stopped : outcome.stopped_captures) {
        if (!stopped.result) failures.push_back(capture_stop_failure(stopped.stem_id, stopped.result.error()));
    }
    if (!outcome.runner_summary) failures.push_back(runner_failure(outcome.runner_summary.error()));
    return failures;
}

}  // namespace tindervox::session::lifecycle::running
