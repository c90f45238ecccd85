// The words session failures are reported in: the lifecycle states, the component a failure
// concerns, and the stage of a start unwind or an ordered stop at which it happened. The trace file
// stores the states and stages by number, so their order is fixed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/ids.h"
#include "engine/util/variant_value.h"

namespace tindervox::session::lifecycle::events {

enum class SessionLifecycleState : std::uint8_t { Starting, Running, Stopping, Stopped, Failed };

inline constexpr graph::EnumName<SessionLifecycleState> session_lifecycle_state_names[] = {
    {SessionLifecycleState::Starting, "starting", "Starting"},
    {SessionLifecycleState::Running, "running", "Running"},
    {SessionLifecycleState::Stopping, "stopping", "Stopping"},
    {SessionLifecycleState::Stopped, "stopped", "Stopped"},
    {SessionLifecycleState::Failed, "failed", "Failed"},
};
constexpr std::span<const graph::EnumName<SessionLifecycleState>> enum_names(SessionLifecycleState) noexcept {
    return session_lifecycle_state_names;
}

// Unwinding a failed start.
enum class SessionRollbackStage : std::uint8_t {
    CancelOperator,
    CancelEndpointPreparation,
    FinalizeStartedEndpoint,
    StopOpenedCapture,
    DiscardRuntimeQueues,
};

inline constexpr graph::EnumName<SessionRollbackStage> session_rollback_stage_names[] = {
    {SessionRollbackStage::CancelOperator, "cancel-operator", "CancelOperator"},
    {SessionRollbackStage::CancelEndpointPreparation, "cancel-endpoint-preparation", "CancelEndpointPreparation"},
    {SessionRollbackStage::FinalizeStartedEndpoint, "finalize-started-endpoint", "FinalizeStartedEndpoint"},
    {SessionRollbackStage::StopOpenedCapture, "stop-opened-capture", "StopOpenedCapture"},
    {SessionRollbackStage::DiscardRuntimeQueues, "discard-runtime-queues", "DiscardRuntimeQueues"},
};
constexpr std::span<const graph::EnumName<SessionRollbackStage>> enum_names(SessionRollbackStage) noexcept {
    return session_rollback_stage_names;
}

// The ordered stop.
enum class SessionFinalizationStage : std::uint8_t {
    StopCapture,
    DrainRuntime,
    DrainOperator,
    RequestEndpointStop,
    JoinEndpoint,
    FinalizeEndpoint,
    DrainSidecar,
};

inline constexpr graph::EnumName<SessionFinalizationStage> session_finalization_stage_names[] = {
    {SessionFinalizationStage::StopCapture, "stop-capture", "StopCapture"},
    {SessionFinalizationStage::DrainRuntime, "drain-runtime", "DrainRuntime"},
    {SessionFinalizationStage::DrainOperator, "drain-operator", "DrainOperator"},
    {SessionFinalizationStage::RequestEndpointStop, "request-endpoint-stop", "RequestEndpointStop"},
    {SessionFinalizationStage::JoinEndpoint, "join-endpoint", "JoinEndpoint"},
    {SessionFinalizationStage::FinalizeEndpoint, "finalize-endpoint", "FinalizeEndpoint"},
    {SessionFinalizationStage::DrainSidecar, "drain-sidecar", "DrainSidecar"},
};
constexpr std::span<const graph::EnumName<SessionFinalizationStage>> enum_names(SessionFinalizationStage) noexcept {
    return session_finalization_stage_names;
}

namespace session_component {
struct Source {
    graph::StemId stem_id;
    friend bool operator==(const Source&, const Source&) = default;
};
struct Endpoint {
    graph::RouteId route_id;
    graph::EndpointId endpoint_id;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
struct Operator {
    graph::OperatorInstanceId operator_instance_id;
    friend bool operator==(const Operator&, const Operator&) = default;
};
struct Sidecar {
    std::uint64_t sidecar_id = 0;
    friend bool operator==(const Sidecar&, const Sidecar&) = default;
};
struct Runtime {
    friend bool operator==(const Runtime&, const Runtime&) = default;
};
}  // namespace session_component

// The component an event or failure concerns. The kind's number is its position: 0 Source,
// 1 Endpoint, 2 Operator, 3 Sidecar, 4 Runtime.
class SessionComponentId
    : public util::VariantValue<session_component::Source, session_component::Endpoint, session_component::Operator,
                                session_component::Sidecar, session_component::Runtime> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::uint8_t kind() const noexcept { return static_cast<std::uint8_t>(value().index()); }
    // "source", "endpoint", "operator", "sidecar" or "runtime".
    [[nodiscard]] std::string_view kind_text() const noexcept;
};

// `Endpoint { route_id: RouteId(2), endpoint_id: EndpointId(9) }`, `Sidecar { sidecar_id: 4 }`,
// `Runtime`.
[[nodiscard]] std::string debug_form(const SessionComponentId& component);

}  // namespace tindervox::session::lifecycle::events
