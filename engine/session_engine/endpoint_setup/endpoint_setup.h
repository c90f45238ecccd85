// The endpoint setup of the transactional start: turns the plan-fed worker mappings into prepared
// endpoints, one driver per preparation group, and unwinds prepared endpoints when the start fails.
// Nothing is started here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/model/graph/ids.h"
#include "engine/model/session/declaration/spec.h"
#include "engine/runtime/endpoint/driver/endpoint_port_input.h"
#include "engine/runtime/endpoint/runtime/endpoint_driver_registry.h"
#include "engine/runtime/endpoint/runtime/endpoint_runtime.h"
#include "engine/runtime/plan/plan_edge.h"
#include "engine/session_engine/control/session_start_error.h"
#include "engine/session_engine/events/session_event.h"
#include "engine/session_engine/prepare/mappings.h"

namespace tindervox::session::lifecycle::endpoint_setup {

// A (route, endpoint) pair that a prepared or running driver serves.
struct EndpointRoute {
    graph::RouteId route_id;
    graph::EndpointId endpoint_id;
    friend bool operator==(const EndpointRoute&, const EndpointRoute&) = default;
};

// The live counters of one plan edge into an endpoint, for the route metrics.
struct RouteObservationBinding {
    graph::RouteId route_id;
    graph::EndpointId endpoint_id;
    std::shared_ptr<runtime::plan::EdgeTelemetry> telemetry;
    // The route's loss policy: a must-deliver route that dropped anything fails the stop.
    graph::LossPolicy loss = graph::LossPolicy::DropAllowed;
    // Read by a recording's stem writer, which reads until its producer is gone: a stop waits for
    // it as long as the drain moves.
    bool stem_writer = false;
};

// One input waiting to be batched.
struct PendingEndpointPortInput {
    endpoint::EndpointPortInput input;
    graph::RouteId route_id;
    graph::EndpointId endpoint_id;
    // Null for typed inputs, which report through their own edge statistics.
    std::shared_ptr<runtime::plan::EdgeTelemetry> telemetry;
};

// One prepared driver and the routes of its batch, in batch order.
struct PreparedEndpointBinding {
    std::vector<EndpointRoute> routes;
    endpoint::PreparedEndpoint endpoint;
};

// One started driver and the routes it serves.
struct RunningEndpointBinding {
    std::vector<EndpointRoute> routes;
    endpoint::RunningEndpoint endpoint;
};

// What a successful preparation returns: the bindings in batch order and one route observation per
// plan edge, in worker-mapping order.
struct PreparedEndpoints {
    std::vector<PreparedEndpointBinding> bindings;
    std::vector<RouteObservationBinding> route_observations;
};

struct EndpointSetupFailure {
    control::SessionStartError error;
    std::vector<events::SessionRollbackFailure> rollback_failures;
};

// Builds one pending input per worker mapping (the context carries the session, route, endpoint,
// origin, connector binding and `started_at_ns`), then batches them. Consumes the mappings.
[[nodiscard]] util::Result<PreparedEndpoints, EndpointSetupFailure> prepare_endpoints(
    const declaration::spec::SessionSpec& spec, std::vector<prepare::mappings::PreparedWorkerMapping> mappings,
    const endpoint::EndpointDriverRegistry& registry, std::uint64_t started_at_ns);

// Batches inputs by operator id, node type and preparation group key and prepares each batch; on a
// failure the batches prepared so far are cancelled, last first.
[[nodiscard]] util::Result<std::vector<PreparedEndpointBinding>, EndpointSetupFailure> prepare_endpoint_batches(
    const declaration::spec::SessionSpec& spec, std::vector<PendingEndpointPortInput> pending,
    const endpoint::EndpointDriverRegistry& registry);

// Cancels every binding, last first; one failure per route of each binding whose cancellation
// failed. Never stops early.
[[nodiscard]] std::vector<events::SessionRollbackFailure> rollback_prepared_endpoints(
    std::vector<PreparedEndpointBinding> bindings);

// "endpoint {stage} failed: {message}", the text every endpoint failure record carries.
[[nodiscard]] std::string endpoint_failure_text(const endpoint::EndpointFailure& failure);

}  // namespace tindervox::session::lifecycle::endpoint_setup
