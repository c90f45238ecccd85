// The name tables: the engine's own text tables where it has them, each behind its fallback.
#include "python/observations/stage_names.h"

#include <array>

namespace tindervox::python::observations {

namespace events = tindervox::session::lifecycle::events;

// Maps engine enumerations to the fixed texts given to Python. Most functions pass the value to
// enum_text_or with a fallback of their own, while the terminal state and the endpoint failure
// stage choose their text here.
std::string_view lifecycle_state_name(events::SessionLifecycleState state) noexcept {
    return enum_text_or(state, "unrecognized-lifecycle-state");
}

std::string_view terminal_state_name(bool failed) noexcept { return failed ? "failed" : "stopped"; }

std::string_view endpoint_failure_stage_name(endpoint::EndpointFailureStage stage) noexcept {
    // The engine names its stages only in debug form ("CancelPreparation").
    static constexpr std::array<std::string_view, 5> texts = {
        "prepare", "cancel-preparation", "start", "request-stop", "join-finalize",
    };
    // The table must follow the enumeration's order: 0 reads "prepare", 4 "join-finalize", and 5
    // or more gets the fallback. A negative value would turn into a huge index and also fall back.
    const auto index = static_cast<std::size_t>(stage);
    return index < texts.size() ? texts[index] : "unrecognized-endpoint-failure-stage";
}

std::optional<std::string_view> retry_disposition_name(
    std::optional<endpoint::EndpointRetryDisposition> disposition) noexcept {
    // Keeps "no disposition given" apart from "one given but not known": the first is none, the
    // second a text.
    if (!disposition) {
        return std::nullopt;
    }
    return enum_text_or(*disposition, "unrecognized-retry-disposition");
}

std::string_view rollback_stage_name(events::SessionRollbackStage stage) noexcept {
    return enum_text_or(stage, "unrecognized-rollback-stage");
}

std::string_view finalization_stage_name(events::SessionFinalizationStage stage) noexcept {
    return enum_text_or(stage, "unrecognized-finalization-stage");
}

std::string_view endpoint_observation_stage_name(
    tindervox::session::lifecycle::observations::EndpointObservationStage stage) noexcept {
    return enum_text_or(stage, "unrecognized-endpoint-observation-stage");
}

}  // namespace tindervox::python::observations
