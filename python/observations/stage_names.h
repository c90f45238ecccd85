// The texts Python is given for the engine's lifecycle states and failure stages, shared by events,
// metrics, stop results and traces. A value the engine may add later, or one forged from a number,
// reads as the table's "unrecognized-" text instead of failing.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "engine/model/contract/endpoint/endpoint_failure.h"
#include "engine/model/graph/enum_text.h"
#include "engine/session_engine/events/session_failure_vocabulary.h"
#include "engine/session_engine/observations/endpoint_observation_stage.h"

namespace tindervox::python::observations {

namespace engine_events = tindervox::session::lifecycle::events;

// The text of an engine enumeration from its own table, or `fallback` for a value outside it.
template <graph::NamedEnum E>
[[nodiscard]] constexpr std::string_view enum_text_or(E value, std::string_view fallback) noexcept {
    const auto names = enum_names(value);
    const auto index = static_cast<std::size_t>(value);
    return index < names.size() && names[index].value == value ? names[index].text : fallback;
}

// "starting", "running", "stopping", "stopped", "failed".
[[nodiscard]] std::string_view lifecycle_state_name(engine_events::SessionLifecycleState state) noexcept;
// "stopped" or "failed".
[[nodiscard]] std::string_view terminal_state_name(bool failed) noexcept;
// "prepare", "cancel-preparation", "start", "request-stop", "join-finalize".
[[nodiscard]] std::string_view endpoint_failure_stage_name(endpoint::EndpointFailureStage stage) noexcept;
// "never", "retryable", "reconfiguration-required"; none when the driver gave none.
[[nodiscard]] std::optional<std::string_view> retry_disposition_name(
    std::optional<endpoint::EndpointRetryDisposition> disposition) noexcept;
[[nodiscard]] std::string_view rollback_stage_name(engine_events::SessionRollbackStage stage) noexcept;
[[nodiscard]] std::string_view finalization_stage_name(
    engine_events::SessionFinalizationStage stage) noexcept;
[[nodiscard]] std::string_view endpoint_observation_stage_name(
    tindervox::session::lifecycle::observations::EndpointObservationStage stage) noexcept;

}  // namespace tindervox::python::observations
