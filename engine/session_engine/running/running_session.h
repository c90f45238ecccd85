// The lifecycle running session: everything a committed start left running, released in a fixed
// order, and the ordered stop that takes it apart once and reports how that went.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/graph/ids.h"
#include "engine/model/session/declaration/spec.h"
#include "engine/runtime/endpoint/driver/endpoint_driver.h"
#include "engine/runtime/generated_audio/generated_audio_bridge.h"
#include "engine/runtime/plan/source_channel.h"
#include "engine/runtime/sidecar/sidecar_host.h"
#include "engine/runtime/source/source_runtime.h"
#include "engine/session_engine/endpoint_setup/endpoint_setup.h"
#include "engine/session_engine/events/event_queue.h"
#include "engine/session_engine/events/session_event.h"
#include "engine/session_engine/running/operator_runtimes.h"
#include "engine/session_engine/runtime_worker/runtime_worker.h"
#include "engine/util/channel.h"

namespace tindervox::session::lifecycle::running {

// The cached result of stop and cancel. Counters saturate.
struct SessionStopOutcome {
    // Captures whose stop failed; 1 when the worker returned no outcome.
    std::uint64_t capture_finalization_failures_total = 0;
    std::uint64_t operator_finalization_failures_total = 0;
    // Endpoints whose stop request or finalization failed, each counted once.
    std::uint64_t endpoint_finalization_failures_total = 0;
    // The worker's failures, its runner's finish failure (or 1 for no outcome), typed-source join
    // failures and failed sidecars.
    std::uint64_t runtime_failures_total = 0;
    std::uint64_t lineage_failures_total = 0;
    std::uint64_t source_send_rejections_total = 0;
    std::uint64_t runtime_events_total = 0;
    bool runtime_worker_panicked = false;

    friend bool operator==(const SessionStopOutcome&, const SessionStopOutcome&) = default;
};

// A started typed source and who it is.
struct RunningExternalRuntimeBinding {
    extensions::SourceRuntime runtime;
    graph::SourceInstanceId source_instance_id;
    std::uint64_t source_id = 0;
};

// The live observations of one opened capture's stem.
struct SourceObservationBinding {
    graph::StemId stem_id;
    telemetry::SourceActivityObservationHandle activity;
    telemetry::SourceSignalObservationHandle signal;
    telemetry::SourceCaptureObservationHandle capture;
    // The stem's source ring, for the ingress counters.
    runtime::plan::PlanSourceObservationHandle ingress;
};

// A plain copy of a typed source's counters after its join.
struct TypedSourceFinalMetrics {
    graph::SourceInstanceId source_instance_id;
    std::uint64_t source_id = 0;
    std::uint64_t emitted_total = 0;
    std::uint64_t dropped_total = 0;
    std::uint64_t failure_total = 0;
    std::uint64_t cancellation_total = 0;
    std::uint64_t discontinuity_total = 0;
    std::uint64_t recovery_total = 0;
    std::uint64_t policy_change_total = 0;
    bool ready = false;
    bool joined = false;
};

struct SidecarFinalMetrics {
    runtime::sidecar::SidecarStateSnapshot snapshot;
};

struct EndpointFinalMetrics {
    std::vector<endpoint_setup::EndpointRoute> routes;
    endpoint::EndpointDriverObservations observations;
};

// An operator's counters and input records once it has ended.
struct OperatorFinalMetrics {
    graph::OperatorInstanceId operator_instance_id;
    runtime::plan::EdgeTelemetrySnapshot input_delivery;
    std::vector<SessionOperatorInputMetrics> input_ports;
    runtime::operators::AsyncOperatorObservations observations;
    // 1 when its finish (or cancel) failed.
    std::uint64_t finalization_failures_total = 0;
};

// What a stop keeps for metric snapshots taken after it.
struct SessionFinalObservations {
    std::vector<TypedSourceFinalMetrics> typed_sources;
    std::vector<SidecarFinalMetrics> sidecars;
    std::vector<OperatorFinalMetrics> operators;
    // The session's own bridges, then each operator's, in operator order.
    std::vector<runtime::generated_audio::GeneratedAudioBridgeObservation> audio_reentry;
    std::vector<EndpointFinalMetrics> endpoints;
};

// Builds the finalization failure, publishes it (never waiting) and appends it.
void push_finalization_failure(std::uint64_t session_id, events::SessionEventSender& sender,
                               std::vector<events::SessionFinalizationFailure>& failures,
                               events::SessionFinalizationStage stage, events::SessionComponentId component,
                               std::string_view operation, std::string message);
void push_finalization_failure(std::uint64_t session_id, events::SessionEventSender& sender,
                               std::vector<events::SessionFinalizationFailure>& failures,
                               events::SessionFinalizationStage stage, events::SessionComponentId component,
                               std::string_view operation, std::string_view fixed_message);

struct EndpointOutcomeFailures {
    std::vector<events::SessionEndpointFailure> endpoint_failures;
    std::vector<events::SessionFinalizationFailure> finalization_failures;
};

// With a failure: per route, an endpoint-failure event and record, then a finalization failure.
[[nodiscard]] EndpointOutcomeFailures publish_endpoint_outcome_failures(
    std::uint64_t session_id, events::SessionEventSender& sender, std::span<const endpoint_setup::EndpointRoute> routes,
    const std::optional<endpoint::EndpointFailure>& failure, events::SessionFinalizationStage stage,
    std::string_view operation);

// Everything the start hands over when it commits.
struct RunningSessionParts {
    SharedRuntimeStopFlag worker_stop;
    RuntimeWorkerThread worker;
    util::Sender<SourceControlCommand> control;
    std::vector<declaration::spec::StemSpec> builtin_sources;
    std::vector<endpoint_setup::RunningEndpointBinding> endpoints;
    events::SessionEventSender event_sender;
    events::SessionEventReceiver event_receiver;
    std::vector<SourceObservationBinding> source_observations;
    std::vector<RunningExternalRuntimeBinding> typed_sources;
    std::vector<runtime::generated_audio::GeneratedAudioBridge> bridges;
    std::vector<endpoint_setup::RouteObservationBinding> route_observations;
    std::vector<DerivedRouteObservationBinding> derived_route_observations;
    // Present only when the session runs operators.
    std::optional<runtime::operators::AsyncRuntimeHost> operator_host = std::nullopt;
    std::vector<RunningOperatorBinding> operators = {};
    std::uint64_t session_id = 0;
    std::uint64_t capture_frame_capacity_frames = 0;
    std::uint64_t capture_runtime_event_capacity = 0;
    std::uint64_t runtime_ready_timeout_ms = 0;
};

// Owned by one thread at a time. Releasing one whose stop outcome is still empty runs the ordered
// stop (not cancelling) first.
class RunningSession {
public:
    explicit RunningSession(RunningSessionParts parts);
    RunningSession(RunningSession&&) noexcept;
    RunningSession& operator=(RunningSession&&) = delete;
    RunningSession(const RunningSession&) = delete;
    RunningSession& operator=(const RunningSession&) = delete;
    ~RunningSession();

    // Takes the session apart in order and reports it. Does not guard itself: callers run it only
    // while `stop_outcome` is empty and keep its result there.
    [[nodiscard]] SessionStopOutcome stop_once(bool cancel);

    [[nodiscard]] const std::optional<SessionStopOutcome>& stop_outcome() const noexcept;
    void set_stop_outcome(SessionStopOutcome outcome) noexcept;

    [[nodiscard]] std::uint64_t session_id() const noexcept;
    [[nodiscard]] events::SessionLifecycleState lifecycle_state() const noexcept;
    // The receiver, once; none after it was taken.
    [[nodiscard]] std::optional<events::SessionEventReceiver> take_event_receiver() noexcept;
    // Sidecars start after the commit; each joins the session here and is shut down by the stop.
    void add_sidecar(runtime::sidecar::SidecarHost host);
    // A sidecar that failed to spawn after the commit; the stop reports it as that sidecar's failure.
    void record_sidecar_spawn_failure(std::uint64_t sidecar_id, std::string message);
    // The running sidecar with that id, or null.
    [[nodiscard]] runtime::sidecar::SidecarHost* sidecar(std::uint64_t sidecar_id) noexcept;

    [[nodiscard]] const SessionFinalObservations& final_observations() const noexcept;
    [[nodiscard]] std::span<const SourceObservationBinding> source_observations() const noexcept;
    [[nodiscard]] std::span<const endpoint_setup::RouteObservationBinding> route_observations() const noexcept;
    [[nodiscard]] std::span<const DerivedRouteObservationBinding> derived_route_observations() const noexcept;
    [[nodiscard]] std::span<const declaration::spec::StemSpec> builtin_sources() const noexcept;
    // The running operators, in preparation order; empty once stopped.
    [[nodiscard]] std::span<const RunningOperatorBinding> operators() const noexcept;
    [[nodiscard]] const util::Sender<SourceControlCommand>& control() const noexcept;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace tindervox::session::lifecycle::running
