// The transactional start: turns a prepared session into a running one, or unwinds everything it
// created, in reverse order, and reports what could not be unwound. The start gates stay closed
// until the commit, so no endpoint of a failed start consumes and no capture of it delivers.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/model/contract/source/source_registry.h"
#include "engine/runtime/endpoint/runtime/endpoint_driver_registry.h"
#include "engine/runtime/operators/async_runtime_host.h"
#include "engine/runtime/source/source_runtime.h"
#include "engine/session_engine/control/session_start_cancellation.h"
#include "engine/session_engine/control/session_start_error.h"
#include "engine/session_engine/prepare/mappings.h"
#include "engine/session_engine/runtime_options.h"
#include "engine/session_engine/running/capture_opening.h"
#include "engine/session_engine/running/running_session.h"
#include "engine/session_engine/trace/trace_recorder.h"
#include "engine/util/result.h"

namespace tindervox::session::lifecycle::running {

// How the start brings up the threads it creates itself: the runtime worker, each typed source
// and the operator host. The defaults are the real ones; a caller that must see a start fail or
// stall at those steps (a thread the system refuses, a worker that never answers) stands in its own.
// Called on the starting thread only, never on the realtime path.
struct StartThreads {
    using RuntimeWorkerSpawn = std::function<std::expected<RuntimeWorkerThread, std::string>(
        util::Receiver<RuntimeWorkerStart>, util::OneShotSender<RuntimeWorkerReady>,
        util::Receiver<SourceControlCommand>, SharedRuntimeStopFlag)>;
    using TypedSourceStart = std::function<util::Result<extensions::SourceRuntime, extensions::source::SourceRuntimeError>(
        extensions::PreparedSourceRuntime)>;

    using OperatorHostStart = std::function<util::Result<runtime::operators::AsyncRuntimeHost,
                                                         runtime::operators::AsyncRuntimeHostError>(std::string)>;

    RuntimeWorkerSpawn runtime_worker = &RuntimeWorkerThread::spawn;
    TypedSourceStart typed_source = [](extensions::PreparedSourceRuntime prepared) {
        return std::move(prepared).start();
    };
    OperatorHostStart operator_host = [](std::string name) {
        return runtime::operators::AsyncRuntimeHost::create(std::move(name));
    };
};

// Blocks the caller for the whole transaction: the drivers' prepare and start calls, the capture
// opening and at most the runtime ready timeout for the worker. The prepared session is consumed.
[[nodiscard]] util::Result<RunningSession, control::SessionStartFailure> start_prepared_session_cancellable_with_trace(
    prepare::prepared::PreparedSession prepared, const CaptureBackends& captures,
    const endpoint::EndpointDriverRegistry& endpoints, const extensions::source::SourceRegistry& sources,
    const SessionRuntimeOptions& options, control::SessionStartCancellation cancellation,
    std::optional<trace::SessionTraceRecorderHandle> trace);

// The same start with its threads brought up by `threads`.
[[nodiscard]] util::Result<RunningSession, control::SessionStartFailure> start_prepared_session_cancellable_with_trace(
    prepare::prepared::PreparedSession prepared, const CaptureBackends& captures,
    const endpoint::EndpointDriverRegistry& endpoints, const extensions::source::SourceRegistry& sources,
    const SessionRuntimeOptions& options, control::SessionStartCancellation cancellation,
    std::optional<trace::SessionTraceRecorderHandle> trace, const StartThreads& threads);

}  // namespace tindervox::session::lifecycle::running
