// The transactional start: turns a prepared session into a running one, or unwinds everything it
// created, in reverse order, and reports what could not be unwound. The start gates stay closed
// until the commit, so no endpoint of a failed start consumes and no capture of it delivers.
#pragma once

#include <optional>

#include "engine/model/contract/source/source_registry.h"
#include "engine/runtime/endpoint/runtime/endpoint_driver_registry.h"
#include "engine/session_engine/control/session_start_cancellation.h"
#include "engine/session_engine/control/session_start_error.h"
#include "engine/session_engine/prepare/mappings.h"
#include "engine/session_engine/runtime_options.h"
#include "engine/session_engine/running/capture_opening.h"
#include "engine/session_engine/running/running_session.h"
#include "engine/session_engine/trace/trace_recorder.h"
#include "engine/util/result.h"

namespace tindervox::session::lifecycle::running {

// Blocks the caller for the whole transaction: the drivers' prepare and start calls, the capture
// opening and at most the runtime ready timeout for the worker. The prepared session is consumed.
[[nodiscard]] util::Result<RunningSession, control::SessionStartFailure> start_prepared_session_cancellable_with_trace(
    prepare::prepared::PreparedSession prepared, const CaptureBackends& captures,
    const endpoint::EndpointDriverRegistry& endpoints, const extensions::source::SourceRegistry& sources,
    const SessionRuntimeOptions& options, control::SessionStartCancellation cancellation,
    std::optional<trace::SessionTraceRecorderHandle> trace);

}  // namespace tindervox::session::lifecycle::running
