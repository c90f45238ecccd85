// The asynchronous operators of a starting session: prepared one by one on the operator host, each
// after every operator that feeds it, with their outputs wired to other operators, to signal
// endpoints and back into the realtime plan; the operator-fed endpoints; and the unwinding of
// operators when a start fails. Also the input records that metrics and the ordered stop read.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/model/graph/ids.h"
#include "engine/model/graph/signal_edge_stats.h"
#include "engine/model/session/declaration/spec.h"
#include "engine/runtime/endpoint/runtime/endpoint_driver_registry.h"
#include "engine/runtime/generated_audio/generated_audio_bridge.h"
#include "engine/runtime/operators/async_operator_preparation.h"
#include "engine/runtime/operators/async_operator_worker.h"
#include "engine/runtime/operators/async_runtime_host.h"
#include "engine/runtime/plan/edge_telemetry.h"
#include "engine/session_engine/control/session_start_error.h"
#include "engine/session_engine/endpoint_setup/endpoint_setup.h"
#include "engine/session_engine/events/session_event.h"
#include "engine/session_engine/prepare/mappings.h"

namespace tindervox::session::lifecycle::running {

// What an operator's manifest allows one call, plus this margin, bounds its preparation, its
// cancellation during a failed start and its finish or cancel at stop.
inline constexpr std::chrono::milliseconds kOperatorLifecycleMargin{250};

// The frames an audio re-entry bridge's pool holds. A frame keeps its slot until the last route
// that carries it has let it go, so a reader that stopped reading keeps as many as its route
// queues (at most 63): the pool holds more than that, so that the bridge can always hand on to the
// routes that still read.
inline constexpr std::size_t kBridgePoolSlots = 64;

// The re-entry bridge of a generated-audio ingress (an operator's output or a typed source's
// branch): frames carry the ingress's stem, stream and source identity in its format.
template <class Ingress>
[[nodiscard]] runtime::generated_audio::GeneratedAudioBridgeConfig bridge_config(std::uint64_t session_id,
                                                                                 const Ingress& ingress) {
    return {
        .identity = {.session_id = session_id,
                     .stem_id = ingress.stem_id.value(),
                     .stream_id = ingress.stream_id,
                     .source_id = ingress.source_id},
        .sample_rate_hz = ingress.sample_rate_hz,
        .channels = ingress.channels,
        .samples_per_frame =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(ingress.samples_per_frame, UINT32_MAX)),
        .pool_slots = kBridgePoolSlots,
    };
}

// The live counters of a typed edge into an endpoint.
struct DerivedRouteObservationBinding {
    graph::RouteId route_id;
    graph::EndpointId endpoint_id;
    std::shared_ptr<const graph::SignalEdgeStats> stats;
    // The route's loss policy: a must-deliver route that dropped anything fails the stop.
    graph::LossPolicy loss = graph::LossPolicy::DropAllowed;
};

// One typed signal stream waiting for the operator input it is bound for: a typed source's branch,
// or a prepared operator's output branch.
struct PendingOperatorTypedInput {
    runtime::operators::TypedOperatorInput input;
    graph::OperatorInstanceId operator_instance_id;
};

// An operator output routed to a signal endpoint, with the branch that feeds it.
struct PendingSignalEndpointInput {
    prepare::mappings::PreparedSignalRouteMapping route;
    graph::RouteSettings route_settings;
    graph::MediaCaps media;
    runtime::operators::SharedEnvelopeReceiver receiver;
};

// One input's delivery record, whatever feeds it.
struct SessionOperatorInputMetrics {
    std::string input_port_name;
    runtime::plan::EdgeTelemetrySnapshot delivery;
    // How long a plan-edge input has held back the sources it paces by being full; a typed input
    // paces none and reads all zero.
    runtime::plan::RouteFullSnapshot full;

    friend bool operator==(const SessionOperatorInputMetrics&, const SessionOperatorInputMetrics&) = default;
};

// Where one operator input's delivery counters live: the realtime plan edge's telemetry, or the
// typed edge's statistics. Readable from any thread, also after the operator has ended.
class OperatorInputObservationBinding {
public:
    // `stem_id`: the stem whose frames the plan edge carries.
    [[nodiscard]] static OperatorInputObservationBinding plan_edge(std::string port_name,
                                                                   std::shared_ptr<runtime::plan::EdgeTelemetry> edge,
                                                                   std::uint64_t stem_id);
    // `upstream_operator`: the operator whose output feeds the typed edge; none for a typed source's.
    [[nodiscard]] static OperatorInputObservationBinding typed(
        std::string port_name, std::shared_ptr<const graph::SignalEdgeStats> stats,
        std::optional<graph::OperatorInstanceId> upstream_operator);

    [[nodiscard]] const std::string& port_name() const noexcept { return port_name_; }
    [[nodiscard]] bool is_plan_edge() const noexcept { return edge_ != nullptr; }
    // The stem a plan edge carries; none for a typed input.
    [[nodiscard]] std::optional<std::uint64_t> stem_id() const noexcept { return stem_id_; }
    // The operator a typed input is fed by; none for a plan edge or a typed source's output.
    [[nodiscard]] std::optional<graph::OperatorInstanceId> upstream_operator() const noexcept {
        return upstream_operator_;
    }
    // A plan edge's snapshot; a typed edge's statistics in the same record (delivered is what the
    // operator received; no latencies).
    [[nodiscard]] runtime::plan::EdgeTelemetrySnapshot delivery() const noexcept;
    // A plan edge's spells of being full; all zero for a typed input.
    [[nodiscard]] runtime::plan::RouteFullSnapshot full() const noexcept;

    // A sole plan-edge input's own snapshot, percentiles included. Otherwise the inputs' counters
    // added (saturating) and their maxima combined, with no percentiles; all zero without inputs.
    [[nodiscard]] static runtime::plan::EdgeTelemetrySnapshot aggregate(
        std::span<const OperatorInputObservationBinding> inputs) noexcept;
    // The frames of cancelled output generations the plan inputs passed over (never processed,
    // as their producer asked); a typed input has none.
    [[nodiscard]] static std::uint64_t stale_total(std::span<const OperatorInputObservationBinding> inputs) noexcept;
    // One record per input, in input order.
    [[nodiscard]] static std::vector<SessionOperatorInputMetrics> per_port(
        std::span<const OperatorInputObservationBinding> inputs);

private:
    OperatorInputObservationBinding(std::string port_name, std::shared_ptr<runtime::plan::EdgeTelemetry> edge,
                                    std::shared_ptr<const graph::SignalEdgeStats> stats,
                                    std::optional<std::uint64_t> stem_id,
                                    std::optional<graph::OperatorInstanceId> upstream_operator)
        : port_name_(std::move(port_name)),
          edge_(std::move(edge)),
          stats_(std::move(stats)),
          stem_id_(stem_id),
          upstream_operator_(upstream_operator) {}

    std::string port_name_;
    std::shared_ptr<runtime::plan::EdgeTelemetry> edge_;
    std::shared_ptr<const graph::SignalEdgeStats> stats_;
    std::optional<std::uint64_t> stem_id_;
    std::optional<graph::OperatorInstanceId> upstream_operator_;
};

// One operator running on the host, as preparation leaves it.
struct PreparedOperatorRuntime {
    std::vector<OperatorInputObservationBinding> inputs;
    // Its outputs routed to signal endpoints, in output order; taken by the operator-fed endpoints.
    std::vector<PendingSignalEndpointInput> pending_endpoint_inputs;
    // One per output that re-enters the realtime plan.
    std::vector<runtime::generated_audio::GeneratedAudioBridge> bridges;
    std::chrono::milliseconds lifecycle_timeout{0};
    runtime::operators::AsyncOperatorWorker worker;
    std::shared_ptr<runtime::operators::AsyncOperatorObservationState> metrics;
    graph::OperatorInstanceId operator_instance_id;
};

// One operator of a running session: what preparation left, once its endpoints have started.
struct RunningOperatorBinding {
    explicit RunningOperatorBinding(PreparedOperatorRuntime prepared);

    std::vector<OperatorInputObservationBinding> inputs;
    std::vector<runtime::generated_audio::GeneratedAudioBridge> bridges;
    std::chrono::milliseconds lifecycle_timeout{0};
    // Empty once the stop has finished or cancelled it.
    std::optional<runtime::operators::AsyncOperatorWorker> worker;
    std::shared_ptr<runtime::operators::AsyncOperatorObservationState> metrics;
    graph::OperatorInstanceId operator_instance_id;
};

// A failed operator step of the start: its error and what unwinding it could not undo.
struct OperatorSetupFailure {
    control::SessionStartError error;
    std::vector<events::SessionRollbackFailure> rollback_failures;
};

// Prepares every mapped operator on `host`, in dependency order (the first declared operator whose
// typed inputs are all waiting goes next), and wires its outputs. `pending` holds the typed-source
// branches bound for operator inputs; each prepared operator adds its own outputs bound for later
// ones. On failure the operators prepared so far are unwound (cancelled on the host) and every
// receiver not yet handed to a worker is released. Blocks for at most each operator's lifecycle
// timeout plus the host's margin, per operator.
[[nodiscard]] util::Result<std::vector<PreparedOperatorRuntime>, OperatorSetupFailure> prepare_operator_runtimes(
    runtime::operators::AsyncRuntimeHost& host, std::uint64_t session_id,
    std::vector<prepare::mappings::PreparedOperatorMapping> mappings, std::vector<PendingOperatorTypedInput> pending);

// The endpoints fed by operator outputs, batched like the plan-fed ones, and the typed edges'
// statistics for the route metrics. Takes every operator's pending endpoint inputs.
struct OperatorFedEndpoints {
    std::vector<endpoint_setup::PreparedEndpointBinding> bindings;
    std::vector<DerivedRouteObservationBinding> derived_routes;
};
[[nodiscard]] util::Result<OperatorFedEndpoints, endpoint_setup::EndpointSetupFailure>
collect_and_prepare_operator_endpoint_inputs(const declaration::spec::SessionSpec& spec,
                                             std::vector<PreparedOperatorRuntime>& operators,
                                             const endpoint::EndpointDriverRegistry& registry,
                                             std::uint64_t started_at_ns);

// Finishes the worker once its inputs are empty, everything bound for them being queued by now (or
// cancels it), on the host within `timeout`; the host's or the operator's failure text, if it failed.
// A worker that does not end within `timeout` is given up on
// (`AsyncOperatorObservationState::give_up`): what it had not processed counts as its input drops.
[[nodiscard]] std::optional<std::string> end_operator_worker(runtime::operators::AsyncRuntimeHost& host,
                                                             runtime::operators::AsyncOperatorWorker worker,
                                                             std::chrono::milliseconds timeout, bool cancel);

// Sets every operator's cancel flag at once, from the calling thread: none begins another call while
// the ones before it in the cancel's order are joined, or while the host is busy with others.
void request_operator_cancels(std::span<const RunningOperatorBinding> operators) noexcept;

// Cancel every operator, last first, once all their cancel flags are set: its bridges, then its
// worker on the host within its lifecycle timeout. One `CancelOperator` failure per operator whose
// cancellation failed; never stops early.
[[nodiscard]] std::vector<events::SessionRollbackFailure> rollback_operator_runtimes(
    runtime::operators::AsyncRuntimeHost& host, std::vector<PreparedOperatorRuntime> operators);
[[nodiscard]] std::vector<events::SessionRollbackFailure> rollback_running_operators(
    runtime::operators::AsyncRuntimeHost& host, std::vector<RunningOperatorBinding> operators);

}  // namespace tindervox::session::lifecycle::running
