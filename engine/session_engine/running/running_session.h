// The lifecycle running session: everything a committed start left running, released in a fixed
// order, and the ordered stop that takes it apart once and reports how that went.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture/owner/capture_backend.h"
#include "engine/capture/timeline/timeline.h"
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
#include "engine/session_engine/running/session_metrics.h"
#include "engine/session_engine/running/source_replacement_error.h"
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
    // Accepted frames the ending discarded on their way to their destinations: what a cancel
    // dropped, or what a stop lost while it drained (which also fails the stop).
    std::uint64_t frames_discarded_total = 0;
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

struct SidecarFinalMetrics {
    runtime::sidecar::SidecarStateSnapshot snapshot;
};

struct EndpointFinalMetrics {
    std::vector<endpoint_setup::EndpointRoute> routes;
    endpoint::EndpointDriverObservations observations;
    // 1 when its stop request or its finalization failed.
    std::uint64_t finalization_failures_total = 0;
};

// A re-entry bridge's counters once it has ended, with the operator that fed it, if any.
struct AudioReentryFinalMetrics {
    std::optional<graph::OperatorInstanceId> operator_instance_id;
    runtime::generated_audio::GeneratedAudioBridgeObservation observation;
    // The plan source ring it fed: what the runner discarded from it is counted there once the
    // runtime worker has ended.
    std::optional<runtime::plan::PlanSourceObservationHandle> ring{};
};

// An operator's counters and input records once it has ended.
struct OperatorFinalMetrics {
    graph::OperatorInstanceId operator_instance_id;
    runtime::plan::EdgeTelemetrySnapshot input_delivery;
    std::vector<SessionOperatorInputMetrics> input_ports;
    runtime::operators::AsyncOperatorObservations observations;
    // 1 when its finish (or cancel) failed.
    std::uint64_t finalization_failures_total = 0;
    // The stems its realtime-plan inputs carry.
    std::vector<std::uint64_t> input_stems{};
    // The operators whose outputs feed its typed inputs.
    std::vector<graph::OperatorInstanceId> input_operators{};
    // What its plan inputs passed over as frames of cancelled output generations.
    std::uint64_t inputs_stale_total = 0;
    // What each plan input's edge took or refused, in the order of `input_stems`.
    std::vector<std::uint64_t> plan_input_attempts{};
};

// What a stop keeps for metric snapshots taken after it.
struct SessionFinalObservations {
    std::vector<TypedSourceFinalMetrics> typed_sources;
    std::vector<SidecarFinalMetrics> sidecars;
    std::vector<OperatorFinalMetrics> operators;
    // The session's own bridges, then each operator's, in operator order.
    std::vector<AudioReentryFinalMetrics> audio_reentry;
    std::vector<EndpointFinalMetrics> endpoints;
};

// A typed source's counters as they stand.
[[nodiscard]] TypedSourceFinalMetrics typed_source_metrics(const RunningExternalRuntimeBinding& binding);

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
    // The session's capture timeline, which a replacement capture stamps its frames on too.
    capture::timeline::CaptureTimeline capture_timeline;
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

    // The flags a cancel sets first, so that no operator call begins after it: setting them from
    // any thread, before the cancel itself reaches the session, asks the same. They outlive it.
    [[nodiscard]] std::vector<std::shared_ptr<std::atomic<bool>>> operator_cancel_flags() const;
    [[nodiscard]] events::SessionLifecycleState lifecycle_state() const noexcept;
    // The state's byte, for readers on other threads; it outlives the session.
    [[nodiscard]] std::shared_ptr<const std::atomic<std::uint8_t>> lifecycle_state_handle() const;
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
    // Live until the stop takes them.
    [[nodiscard]] std::span<const RunningExternalRuntimeBinding> typed_sources() const noexcept;
    [[nodiscard]] std::span<const runtime::generated_audio::GeneratedAudioBridge> bridges() const noexcept;
    [[nodiscard]] std::span<const runtime::sidecar::SidecarHost> sidecars() const noexcept;
    [[nodiscard]] std::span<const endpoint_setup::RunningEndpointBinding> endpoints() const noexcept;

    // What microphone replacement opens its captures with and how long it waits for the worker.
    struct ReplacementSettings {
        std::uint64_t capture_frame_capacity_frames = 0;
        std::uint64_t capture_runtime_event_capacity = 0;
        std::uint64_t runtime_ready_timeout_ms = 0;
        capture::timeline::CaptureTimeline capture_timeline;
    };
    [[nodiscard]] ReplacementSettings replacement_settings() const noexcept;

    // Metrics, copied on demand from any thread while the session runs (never while it stops): live
    // components while they exist, the copies the stop kept afterwards. No lock of the realtime path.
    [[nodiscard]] SessionIndexedMetrics indexed_metrics_full() const;
    [[nodiscard]] std::vector<SessionOperatorMetrics> operator_metrics() const;
    [[nodiscard]] std::vector<SessionExternalSourceMetrics> external_source_metrics() const;
    [[nodiscard]] std::vector<SessionDerivedRouteMetrics> derived_route_metrics() const;
    [[nodiscard]] std::vector<SessionSidecarMetrics> sidecar_metrics() const;
    [[nodiscard]] std::vector<SessionAudioReentryMetrics> audio_reentry_metrics() const;
    [[nodiscard]] std::vector<SessionSourceSignalObservation> source_signal_observations() const;
    [[nodiscard]] std::vector<SessionSourceActivityObservation> source_activity_observations() const;
    [[nodiscard]] std::vector<SessionSourceReplacementObservation> source_replacement_observations() const;
    [[nodiscard]] std::vector<SessionSourceNativeFormatObservation> source_native_format_observations() const;
    // The route's plan edge: frames skipped because their output generation was cancelled. None
    // when no plan edge of the session carries the route.
    [[nodiscard]] std::optional<std::uint64_t> route_discarded_output_frames_total(graph::RouteId route_id) const noexcept;

    // Never blocks. "sidecar process ID {} is not owned by this Session" for an id no running
    // sidecar has; the message is released then.
    [[nodiscard]] util::Result<void, runtime::sidecar::SidecarHostError> try_send_sidecar_signal(
        std::uint64_t sidecar_id, runtime::sidecar::SidecarMessage message);

    // Switches a running microphone stem to the microphone `device_id` selects (none: the default
    // one), or reopens its microphone, opened on `microphone` and handed to the runtime worker; waits
    // at most the runtime ready timeout for the worker's answer. Every failure leaves the session
    // running and no capture of the attempt open, except a reply that timed out: that command stays
    // with the worker, which may still apply it.
    [[nodiscard]] util::Result<SessionSourceReplacement, SessionSourceReplacementError> replace_microphone_source(
        graph::StemId stem_id, std::optional<std::string> device_id,
        const capture::capture_owner::CallbackCaptureBackend& microphone);
    [[nodiscard]] util::Result<SessionSourceReplacement, SessionSourceReplacementError> reopen_microphone_source(
        graph::StemId stem_id, std::optional<std::string> device_id,
        const capture::capture_owner::CallbackCaptureBackend& microphone);
    // Hands an opened capture to the worker for the stem. The capture is stopped and released when
    // the worker cannot take it.
    [[nodiscard]] util::Result<SessionSourceReplacement, SessionSourceReplacementError> attach_replacement(
        graph::StemId stem_id, CaptureOwner capture, const telemetry::SourceCaptureObservationHandle& observation);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace tindervox::session::lifecycle::running
