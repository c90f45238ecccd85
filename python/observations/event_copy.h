// Session events on their way out of the engine: taken from the event queue on the session worker,
// without the interpreter lock, and copied into values whose every text is already rendered, so
// that the Python objects (python/observations/session_events.h) are made without an engine call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture/events/source_runtime_event.h"
#include "engine/session_engine/events/event_queue.h"
#include "engine/session_engine/events/session_event.h"

namespace tindervox {
class RunningSession;
}  // namespace tindervox

namespace tindervox::python::observations {

namespace engine_events = tindervox::session::lifecycle::events;

// What a capture reported when it failed after opening; all absent unless the event or failure
// concerns a source.
struct OwnedSourceRuntimeEvent {
    // "source-unavailable" or "backend-failure".
    std::optional<std::string_view> event_kind;
    std::optional<std::string_view> platform;
    std::optional<std::string_view> kind;
    std::optional<std::string> stable_key;
    std::optional<std::uint64_t> source_id;
    std::optional<std::uint32_t> generation;
    // What the application must do to recover.
    std::optional<std::string_view> recovery_requirement;
    std::optional<std::string> failure_operation;
    // "source-instance-exited", "platform-status" or "backend-class".
    std::optional<std::string_view> failure_class;
    std::optional<std::int32_t> platform_status_code;
    std::optional<std::string> backend_class;
};

struct OwnedSessionFailure {
    // "source", "endpoint", "rollback" or "finalization".
    std::string_view kind;
    std::optional<std::string_view> stage;
    std::optional<std::string> operation;
    std::optional<std::string> error_class;
    std::optional<std::string> error_code;
    std::optional<std::string_view> retryability;
    std::optional<std::string> component;
    std::optional<std::string_view> component_kind;
    std::optional<std::string> message;
    std::optional<std::uint64_t> stem_id;
    std::optional<std::uint64_t> route_id;
    std::optional<std::uint64_t> endpoint_id;
    std::optional<std::uint64_t> operator_instance_id;
    std::optional<std::uint64_t> sidecar_id;
    OwnedSourceRuntimeEvent source;
};

struct OwnedSessionEvent {
    // "lifecycle", "source-failure", "endpoint-failure", "rollback-failure", "finalization-failure"
    // or "terminal".
    std::string_view kind;
    // The state of a lifecycle event; the terminal state of a terminal one.
    std::optional<std::string_view> lifecycle_state;
    std::uint64_t session_id = 0;
    std::optional<std::uint64_t> stem_id;
    std::optional<std::uint64_t> endpoint_id;
    std::optional<std::uint64_t> route_id;
    std::uint64_t failures_total = 0;
    std::optional<std::string_view> terminal_state;
    OwnedSourceRuntimeEvent source;
    // A terminal event's failures list sources, endpoints, rollbacks, then finalizations.
    std::vector<OwnedSessionFailure> failures;
};

inline constexpr std::string_view event_queue_closed_text = "native Session event queue is closed";

// An event, none when the queue was empty, or the closed-queue text.
using CopiedSessionEvent = std::expected<std::optional<OwnedSessionEvent>, std::string>;

[[nodiscard]] OwnedSessionEvent owned_session_event(const engine_events::SessionEvent& event);

[[nodiscard]] OwnedSessionFailure owned_source_failure(const engine_events::SessionSourceFailure& failure);
[[nodiscard]] OwnedSessionFailure owned_endpoint_failure(
    const engine_events::SessionEndpointFailure& failure);
// `kind` is "rollback" or "finalization", `stage` the stage's text.
[[nodiscard]] OwnedSessionFailure owned_control_failure(std::string_view kind, std::string_view stage,
                                                        const engine_events::SessionControlFailure& failure);
// Writes the eleven source fields.
void populate_source_runtime_event(OwnedSourceRuntimeEvent& target, const capture::events::SourceRuntimeEvent& event);

// Session worker. One event without waiting.
[[nodiscard]] CopiedSessionEvent copy_event(tindervox::RunningSession& session);
[[nodiscard]] CopiedSessionEvent copy_event(engine_events::SessionEventReceiver& receiver);
// Tries at once, then every millisecond until an event or the closed queue turns up or `timeout`
// has passed; a zero timeout tries once.
[[nodiscard]] CopiedSessionEvent copy_event_until(tindervox::RunningSession& session, std::chrono::nanoseconds timeout);
[[nodiscard]] CopiedSessionEvent copy_event_until(engine_events::SessionEventReceiver& receiver,
                                                  std::chrono::nanoseconds timeout);
// Every event still queued, in queue order, leaving the queue empty.
[[nodiscard]] std::vector<OwnedSessionEvent> drain_events(tindervox::RunningSession& session);
[[nodiscard]] std::vector<OwnedSessionEvent> drain_events(engine_events::SessionEventReceiver& receiver);

}  // namespace tindervox::python::observations
