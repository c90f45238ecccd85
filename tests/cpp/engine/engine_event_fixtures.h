// Events for the session engine tests: one builder per event kind, with texts whose allocated size
// the test can choose, since the queue charges by allocated size.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "engine/session_engine/events/session_event.h"

namespace tindervox::session::lifecycle::test {

using namespace events;

// A text of `text` whose allocation holds at least `capacity` bytes.
inline std::string text_with_capacity(std::string_view text, std::size_t capacity) {
    std::string out;
    // Reserving before assigning matters: assignment reuses a buffer that is already large enough,
    // while a string built straight from `text` would be sized to the text alone.
    out.reserve(capacity);
    out = text;
    return out;
}

inline SessionEvent lifecycle_event(std::uint64_t session_id, SessionLifecycleState state) {
    return {session_id, state};
}

// The message is taken by value and moved all the way into the failure, so a capacity chosen with
// `text_with_capacity` reaches the event unchanged. The operation text is the same whatever
// `stage` is passed.
inline SessionRollbackFailure rollback_failure(SessionRollbackStage stage, std::string message,
                                               SessionComponentId component = session_component::Runtime{}) {
    return {SessionControlFailure(std::move(component), "cancel_endpoint_preparation", std::move(message)), stage};
}

// Component and operation are fixed to sidecar 4 and its join, even when `stage` names another
// step; only the stage and the message vary.
inline SessionFinalizationFailure finalization_failure(SessionFinalizationStage stage, std::string message) {
    return {SessionControlFailure(session_component::Sidecar{4}, "join_sidecar", std::move(message)), stage};
}

// With `std::nullopt` for `code`, the source's stable key is the text left to be charged. The key
// is the same for each `stem`.
inline SessionSourceFailure source_failure(std::uint64_t stem, std::optional<std::string> code) {
    return {graph::StemId(stem),
            capture::events::SourceRuntimeEvent{
                .kind = capture::events::source_runtime_event_capture_failed,
                .source_generation = 1,
                .code = std::move(code),
                .operation = capture::events::process_tap_reader_operation,
                .source = {"app:com.example.player", capture::identity::SourceKind::Application,
                           capture::identity::Platform::Macos},
            }};
}

inline SessionEndpointFailure endpoint_failure(
    std::uint64_t route, std::uint64_t endpoint_id, std::string message,
    endpoint::EndpointFailureStage stage = endpoint::EndpointFailureStage::Start) {
    return {graph::RouteId(route), graph::EndpointId(endpoint_id),
            endpoint::EndpointFailure(stage, std::move(message))};
}

// All four failure lists stay empty, so the outcome's result comes from `failed` alone. The id
// goes in twice to keep event and outcome in agreement.
inline SessionEvent terminal_event(std::uint64_t session_id, bool failed) {
    return {session_id, SessionTerminalOutcome::with_failed_flag(session_id, failed, {}, {}, {}, {})};
}

}  // namespace tindervox::session::lifecycle::test
