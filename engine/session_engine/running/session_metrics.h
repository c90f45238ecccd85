// The plain records a running session's metrics are copied into: one per capture source, typed
// source, plan route, operator, derived route, audio re-entry bridge and sidecar, and the four
// source observation lists. Each is a copy taken on demand; none of them refers back to the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/capture/owner/capture_backend.h"
#include "engine/model/graph/ids.h"
#include "engine/runtime/endpoint/driver/endpoint_driver.h"
#include "engine/runtime/generated_audio/generated_audio_bridge.h"
#include "engine/runtime/operators/async_operator_worker.h"
#include "engine/runtime/plan/edge_telemetry_snapshot.h"
#include "engine/runtime/plan/source_channel.h"
#include "engine/runtime/sidecar/sidecar_host.h"
#include "engine/session_engine/observations/endpoint_observation_stage.h"
#include "engine/session_engine/observations/source_signal_observations.h"
#include "engine/session_engine/running/operator_runtimes.h"
#include "engine/session_engine/telemetry/source_activity_observation.h"
#include "engine/session_engine/telemetry/source_capture_observation.h"

namespace tindervox::session::lifecycle::running {

// A capture source's queue into the runtime, in the order metrics report it.
struct SessionIngressQueueMetrics {
    std::uint64_t ingress_queue_capacity_frames = 0;
    std::uint64_t ingress_queue_depth_frames = 0;
    std::uint64_t ingress_queue_peak_frames = 0;
    std::uint64_t ingress_frames_enqueued_total = 0;
    std::uint64_t ingress_frames_delivered_total = 0;
    std::uint64_t ingress_frames_rejected_full_total = 0;
    // Frames refused because the ring was closed by a stop or cancel.
    std::uint64_t ingress_frames_rejected_cancelled_total = 0;
    std::uint64_t ingress_frames_discarded_total = 0;

    // The depth is computed from the copied totals, not read, so the eight always agree.
    [[nodiscard]] static SessionIngressQueueMetrics from(const runtime::plan::PlanSourceSnapshot& ring) noexcept;

    friend bool operator==(const SessionIngressQueueMetrics&, const SessionIngressQueueMetrics&) = default;
};

struct SessionSourceMetrics {
    graph::StemId stem_id;
    telemetry::SourceCaptureObservations capture;
    SessionIngressQueueMetrics ingress;
};

// A typed source's counters: read live, or the copy its join left.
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
using SessionExternalSourceMetrics = TypedSourceFinalMetrics;

// What serves a (route, endpoint) pair: absent with stage Unavailable.
struct SessionEndpointMetrics {
    std::optional<endpoint::EndpointDriverObservations> endpoint;
    // Finalized endpoints only.
    std::uint64_t endpoint_finalization_failures_total = 0;
    observations::EndpointObservationStage endpoint_observation_stage = observations::EndpointObservationStage::Unavailable;
};

struct SessionRouteMetrics {
    runtime::plan::EdgeTelemetrySnapshot edge;
    graph::RouteId route_id;
    graph::EndpointId endpoint_id;
    SessionEndpointMetrics endpoint;
    // How long the route has held back the sources it paces by being full.
    runtime::plan::RouteFullSnapshot full;
};

struct SessionOperatorMetrics {
    graph::OperatorInstanceId operator_instance_id;
    runtime::plan::EdgeTelemetrySnapshot input_delivery;
    std::vector<SessionOperatorInputMetrics> input_ports;
    // The worker's twelve counters and its two flags; attempted and dropped inputs are its input
    // edges' sums, since the worker never sees what an edge refused.
    runtime::operators::AsyncOperatorObservations worker;
    std::uint64_t finalization_failures_total = 0;
};

// The typed output queue of an operator-to-endpoint route.
struct SessionSignalQueueMetrics {
    std::uint64_t capacity_signals = 0;
    std::uint64_t max_payload_bytes = 0;
    std::uint64_t maximum_buffered_payload_bytes = 0;
    std::uint64_t depth_signals = 0;
    std::uint64_t peak_depth_signals = 0;
    std::uint64_t enqueued_total = 0;
    std::uint64_t received_total = 0;
    std::uint64_t dropped_total = 0;

    friend bool operator==(const SessionSignalQueueMetrics&, const SessionSignalQueueMetrics&) = default;
};

struct SessionDerivedRouteMetrics {
    graph::RouteId route_id;
    graph::EndpointId endpoint_id;
    SessionSignalQueueMetrics queue;
    SessionEndpointMetrics endpoint;
};

struct SessionAudioReentryMetrics {
    // None for a typed source's audio branch, which no operator feeds.
    std::optional<graph::OperatorInstanceId> operator_instance_id;
    graph::StemId stem_id;
    runtime::generated_audio::GeneratedAudioQueueCounts queue;
    std::uint64_t pool_slots = 0;
    std::uint64_t frame_capacity_samples = 0;
    // (queue capacity + pool slots) × frame samples × 4 bytes, saturating.
    std::uint64_t maximum_buffered_audio_bytes = 0;
    std::uint64_t normalized_total = 0;
    std::uint64_t invalid_total = 0;
    // The bridge copies shared envelopes instead of refusing them: always 0.
    std::uint64_t shared_audio_rejected_total = 0;
    std::uint64_t pool_exhausted_total = 0;
    std::uint64_t ingress_rejected_total = 0;
    std::uint64_t audio_frames_enqueued_total = 0;
    std::uint64_t cancellation_total = 0;
    bool joined = false;

    [[nodiscard]] static SessionAudioReentryMetrics from(
        std::optional<graph::OperatorInstanceId> operator_instance_id,
        const runtime::generated_audio::GeneratedAudioBridgeObservation& bridge) noexcept;
};

inline constexpr std::uint8_t kLargestSidecarStateValue = 10;

struct SessionSidecarMetrics {
    std::uint64_t sidecar_id = 0;
    // Bit i: state i was entered.
    std::uint64_t visited_states = 0;
    std::uint64_t state_transitions = 0;
    std::uint64_t data_enqueued_total = 0;
    std::uint64_t data_received_total = 0;
    std::uint64_t data_dropped_total = 0;
    std::uint64_t protocol_failures_total = 0;
    std::uint64_t timeouts_total = 0;
    std::uint64_t forced_kills_total = 0;
    std::uint64_t reaps_total = 0;
    // Observation and Error messages the running sidecar sent, and the payload of its last Error.
    std::uint64_t observations_received_total = 0;
    std::uint64_t errors_received_total = 0;
    std::optional<std::string> last_error;
    // 0 to 10; a larger stored value reads as 10.
    std::uint8_t state = 0;
    // How the child ended, once it has been reaped: its exit code, or the signal that ended it.
    std::optional<std::int32_t> exit_code;
    std::optional<std::int32_t> exit_signal;

    [[nodiscard]] static SessionSidecarMetrics from(const runtime::sidecar::SidecarStateSnapshot& snapshot);
};

struct SessionSourceNativeFormatObservation {
    graph::StemId stem_id;
    // None while no capture is attached.
    std::optional<capture::capture_owner::CaptureNativeFormat> opened_native_format;
};

struct SessionSourceReplacementObservation {
    graph::StemId stem_id;
    telemetry::SourceReplacementObservations observations;
};

struct SessionSourceSignalObservation {
    graph::StemId stem_id;
    observations::SessionSourceSignalObservations observations;
};

using SessionSourceActivityObservation = telemetry::SourceActivityObservations;

// The five lists that are indexed by position in the C interface, all read in one pass.
struct SessionIndexedMetrics {
    std::vector<SessionSourceMetrics> sources;
    std::vector<SessionExternalSourceMetrics> external_sources;
    std::vector<SessionRouteMetrics> routes;
    std::vector<SessionOperatorMetrics> operators;
    std::vector<SessionDerivedRouteMetrics> derived_routes;
};

}  // namespace tindervox::session::lifecycle::running
