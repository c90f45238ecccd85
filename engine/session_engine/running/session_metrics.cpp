// The running session's metrics: every list copied from the live components while they run and
// from the copies the ordered stop kept once they have ended, and the sidecar signal send.
#include "engine/session_engine/running/session_metrics.h"

#include <algorithm>
#include <utility>

#include "engine/model/timing/monotonic_clock.h"
#include "engine/session_engine/running/running_session.h"
#include "engine/util/saturating.h"

namespace tindervox::session::lifecycle::running {

namespace {

using observations::EndpointObservationStage;
// For counters that are read one at a time: a relaxed load gives a whole value but no order
// against other counters, so totals copied together may come from slightly different moments.
constexpr auto relaxed = std::memory_order_relaxed;

// Finalized observations first, then a running driver serving the pair, else none.
SessionEndpointMetrics endpoint_metrics(const RunningSession& session, graph::RouteId route_id,
                                        graph::EndpointId endpoint_id) {
    // Both ids must match. An endpoint can list several routes, so finding the endpoint alone
    // would not show that it serves this one.
    const endpoint_setup::EndpointRoute pair{route_id, endpoint_id};
    // The kept copies are searched before the bindings, so a pair found in both is reported as
    // Finalized, with its failure count, and not as Live.
    for (const EndpointFinalMetrics& final : session.final_observations().endpoints) {
        if (std::find(final.routes.begin(), final.routes.end(), pair) == final.routes.end()) continue;
        return {final.observations, final.finalization_failures_total, EndpointObservationStage::Finalized};
    }
    for (const endpoint_setup::RunningEndpointBinding& binding : session.endpoints()) {
        if (std::find(binding.routes.begin(), binding.routes.end(), pair) == binding.routes.end()) continue;
        // A live endpoint reports 0 finalization failures because that count is taken from a final
        // record.
        return {binding.endpoint.observations(), 0, EndpointObservationStage::Live};
    }
    // Nothing serves the pair: no observations, zero failures and the stage Unavailable, which a
    // caller can tell apart from an endpoint whose counters are still zero.
    return {};
}

// Live and final operators both go through here, so their input totals follow the same arithmetic.
// The worker record is taken by value, and overwriting its two input totals leaves the caller's
// record as it was.
SessionOperatorMetrics operator_record(graph::OperatorInstanceId id, runtime::plan::EdgeTelemetrySnapshot delivery,
                                       std::vector<SessionOperatorInputMetrics> ports,
                                       runtime::operators::AsyncOperatorObservations worker,
                                       std::uint64_t finalization_failures_total) {
    // Whatever an input edge refused never reached the worker; the edges count both. The worker
    // counts only what it dropped from its inputs when a stop gave up on draining them.
    worker.input_attempted_total = util::saturating_add(delivery.frames_enqueued_total, delivery.frames_dropped_total);
    // The right-hand side still needs the worker's own drop count, so this field must not be
    // overwritten earlier. With 90 frames enqueued, 10 refused by the edges and 3 dropped by the
    // worker, attempted is 100 and dropped is 13; the 3 are already among the 90 and do not raise
    // attempted.
    worker.input_dropped_total = util::saturating_add(delivery.frames_dropped_total, worker.input_dropped_total);
    return {id, delivery, std::move(ports), worker, finalization_failures_total};
}

// The edge sum, the per-port list and the worker snapshot come from separate calls, so on a busy
// operator the ports need not add up exactly to the aggregate.
SessionOperatorMetrics live_operator(const RunningOperatorBinding& op) {
    return operator_record(op.operator_instance_id, OperatorInputObservationBinding::aggregate(op.inputs),
                           OperatorInputObservationBinding::per_port(op.inputs), op.metrics->snapshot(), 0);
}

// The stored observations must hold the worker's own input drops, not a sum that already includes
// the edges. The edge drops are added here on every read, and a merged value would count them
// twice.
SessionOperatorMetrics final_operator(const OperatorFinalMetrics& op) {
    return operator_record(op.operator_instance_id, op.input_delivery, op.input_ports, op.observations,
                           op.finalization_failures_total);
}

// The result points into the finals, so it is valid while that list stays unchanged. Null means no
// final record was kept for this operator.
const OperatorFinalMetrics* find_final(const SessionFinalObservations& finals, graph::OperatorInstanceId id) {
    for (const OperatorFinalMetrics& op : finals.operators) {
        if (op.operator_instance_id == id) return &op;
    }
    return nullptr;
}

}  // namespace

// Depth is what went in less what came out: 100 enqueued, 90 delivered and 4 discarded leave 6.
// Rejected frames never entered the ring and take no part in the sum.
SessionIngressQueueMetrics SessionIngressQueueMetrics::from(const runtime::plan::PlanSourceSnapshot& ring) noexcept {
    // Saturating, because a wrapped sum would be small and make the ring look nearly full.
    const std::uint64_t taken = util::saturating_add(ring.delivered_total, ring.discarded_total);
    return {
        .ingress_queue_capacity_frames = ring.capacity,
        .ingress_queue_depth_frames = ring.enqueued_total > taken ? ring.enqueued_total - taken : 0,
        .ingress_queue_peak_frames = ring.peak_depth,
        .ingress_frames_enqueued_total = ring.enqueued_total,
        .ingress_frames_delivered_total = ring.delivered_total,
        .ingress_frames_rejected_full_total = ring.rejected_full_total,
        .ingress_frames_rejected_cancelled_total = ring.rejected_closed_total,
        .ingress_frames_discarded_total = ring.discarded_total,
    };
}

// Shared by live bridges and by the observations kept after they ended, so both report the same
// derived byte limit.
SessionAudioReentryMetrics SessionAudioReentryMetrics::from(
    std::optional<graph::OperatorInstanceId> operator_instance_id,
    const runtime::generated_audio::GeneratedAudioBridgeObservation& bridge) noexcept {
    // Slots and samples are widened to 64 bits before the arithmetic, so the sum and products
    // below are not cut to a narrower type.
    const std::uint64_t slots = bridge.pool_slots;
    const std::uint64_t samples = bridge.samples_per_frame;
    // Frames waiting in the queue and frames in pool slots are counted as separate storage. A
    // queue of 8 with 4 slots of 480 samples gives 12 frames, 5760 samples and 23040 bytes.
    const std::uint64_t frames = util::saturating_add(bridge.queue.capacity_signals, slots);
    return {
        .operator_instance_id = operator_instance_id,
        .stem_id = graph::StemId(bridge.identity.stem_id),
        .queue = bridge.queue,
        .pool_slots = slots,
        .frame_capacity_samples = samples,
        .maximum_buffered_audio_bytes =
            util::saturating_mul(util::saturating_mul(frames, samples), std::uint64_t{sizeof(float)}),
        .normalized_total = bridge.counts.frames_offered_total,
        .invalid_total = bridge.counts.invalid_total,
        .shared_audio_rejected_total = 0,
        .pool_exhausted_total = bridge.counts.pool_exhausted_total,
        .ingress_rejected_total = bridge.counts.ingress_rejected_total,
        .audio_frames_enqueued_total = bridge.counts.enqueued_total,
        .cancellation_total = bridge.counts.cancellations_total,
        .joined = bridge.joined,
    };
}

// Unlike the two conversions above this one is not noexcept: it copies the text of the last error,
// which may allocate.
SessionSidecarMetrics SessionSidecarMetrics::from(const runtime::sidecar::SidecarStateSnapshot& snapshot) {
    // The exit code and signal both stay empty until the snapshot holds an exit status. With a
    // status present, each is passed on as stored.
    return {
        .sidecar_id = snapshot.sidecar_id,
        .visited_states = snapshot.visited,
        .state_transitions = snapshot.state_transitions,
        .data_enqueued_total = snapshot.data_enqueued_total,
        .data_received_total = snapshot.data_received_total,
        .data_dropped_total = snapshot.data_dropped_total,
        .protocol_failures_total = snapshot.protocol_failures_total,
        .timeouts_total = snapshot.timeouts_total,
        .forced_kills_total = snapshot.forced_kills_total,
        .reaps_total = snapshot.reaps_total,
        .observations_received_total = snapshot.observations_received_total,
        .errors_received_total = snapshot.errors_received_total,
        .last_error = snapshot.last_error,
        .state = std::min(static_cast<std::uint8_t>(snapshot.state), kLargestSidecarStateValue),
        .exit_code = snapshot.exit_status ? snapshot.exit_status->code : std::nullopt,
        .exit_signal = snapshot.exit_status ? snapshot.exit_status->signal : std::nullopt,
    };
}

// The binding must have counters, since the pointer is used without a check. The result has the
// same type as the records kept after a join, which lets live and ended sources share one list.
TypedSourceFinalMetrics typed_source_metrics(const RunningExternalRuntimeBinding& binding) {
    const extensions::SourceCounters& c = *binding.runtime.counters();
    return {
        .source_instance_id = binding.source_instance_id,
        .source_id = binding.source_id,
        .emitted_total = c.emitted_total.load(relaxed),
        .dropped_total = c.dropped_total.load(relaxed),
        .failure_total = c.failure_total.load(relaxed),
        .cancellation_total = c.cancellation_total.load(relaxed),
        .discontinuity_total = c.discontinuity_total.load(relaxed),
        .recovery_total = c.recovery_total.load(relaxed),
        .policy_change_total = c.policy_change_total.load(relaxed),
        .ready = c.ready.load(std::memory_order_acquire),
        .joined = c.joined.load(std::memory_order_acquire),
    };
}

// Each list is filled from its own bindings, and the pass takes no lock here, so entries describe
// nearby moments and not one instant. A stopped session can still fill the lists from the finals
// and from the bindings that remain.
SessionIndexedMetrics RunningSession::indexed_metrics_full() const {
    SessionIndexedMetrics out;
    const SessionFinalObservations& finals = final_observations();

    // Capture sources have no counterpart in the finals; their bindings are the one place these
    // numbers are read from, before and after a stop.
    for (const SourceObservationBinding& source : source_observations()) {
        out.sources.push_back({source.stem_id, source.capture.observations(),
                               SessionIngressQueueMetrics::from(source.ingress.snapshot())});
    }

    for (const RunningExternalRuntimeBinding& source : typed_sources()) {
        out.external_sources.push_back(typed_source_metrics(source));
    }
    // Appended without comparing ids, so a typed source has to be in one of the two lists at a
    // time, or it would be reported twice. Its position can change when it moves from the live
    // list to the finals.
    out.external_sources.insert(out.external_sources.end(), finals.typed_sources.begin(), finals.typed_sources.end());

    for (const endpoint_setup::RouteObservationBinding& route : route_observations()) {
        // Looked up afresh for each route, so two routes served by one endpoint both carry that
        // endpoint's observations.
        SessionEndpointMetrics endpoint = endpoint_metrics(*this, route.route_id, route.endpoint_id);
        out.routes.push_back(
            {route.telemetry->snapshot(), route.route_id, route.endpoint_id, endpoint, route.telemetry->full_snapshot()});
    }

    for (const RunningOperatorBinding& op : operators()) {
        // A final record wins over a binding that still exists, and the operator keeps its place
        // in the binding order.
        const OperatorFinalMetrics* final = find_final(finals, op.operator_instance_id);
        out.operators.push_back(final ? final_operator(*final) : live_operator(op));
    }
    // Adds the ended operators that no longer have a binding. With bindings A and B and finals B
    // and C, the list is A live, B final, C final; without the check B would appear twice.
    for (const OperatorFinalMetrics& final : finals.operators) {
        const auto live = operators();
        const bool is_live = std::any_of(live.begin(), live.end(), [&](const RunningOperatorBinding& op) {
            return op.operator_instance_id == final.operator_instance_id;
        });
        if (!is_live) out.operators.push_back(final_operator(final));
    }

    for (const DerivedRouteObservationBinding& route : derived_route_observations()) {
        // The three capacity fields are read as plain values and must not change while the route
        // can be observed. The other five are atomics loaded one by one, so the depth may briefly
        // disagree with the totals.
        const graph::SignalEdgeStats& stats = *route.stats;
        SessionSignalQueueMetrics queue{
            .capacity_signals = stats.capacity_signals,
            .max_payload_bytes = stats.max_payload_bytes,
            .maximum_buffered_payload_bytes = stats.maximum_buffered_payload_bytes,
            .depth_signals = stats.depth_signals.load(relaxed),
            .peak_depth_signals = stats.peak_depth_signals.load(relaxed),
            .enqueued_total = stats.enqueued_total.load(relaxed),
            .received_total = stats.received_total.load(relaxed),
            .dropped_total = stats.dropped_total.load(relaxed),
        };
        out.derived_routes.push_back(
            {route.route_id, route.endpoint_id, queue, endpoint_metrics(*this, route.route_id, route.endpoint_id)});
    }
    return out;
}

// Runs the whole indexed pass and keeps one list, moved out of the temporary. A caller that needs
// several lists should take them from one indexed pass, which costs less and keeps their readings
// closer together.
std::vector<SessionOperatorMetrics> RunningSession::operator_metrics() const {
    return std::move(indexed_metrics_full().operators);
}

// Same order as the indexed pass: bound sources first, then the kept ones.
std::vector<SessionExternalSourceMetrics> RunningSession::external_source_metrics() const {
    return std::move(indexed_metrics_full().external_sources);
}

std::vector<SessionDerivedRouteMetrics> RunningSession::derived_route_metrics() const {
    return std::move(indexed_metrics_full().derived_routes);
}

// Live hosts come first, then the kept snapshots, with no id check between them. A host therefore
// has to leave the live list once its final snapshot is stored.
std::vector<SessionSidecarMetrics> RunningSession::sidecar_metrics() const {
    std::vector<SessionSidecarMetrics> out;
    for (const runtime::sidecar::SidecarHost& host : sidecars()) out.push_back(SessionSidecarMetrics::from(host.snapshot()));
    for (const SidecarFinalMetrics& final : final_observations().sidecars) {
        out.push_back(SessionSidecarMetrics::from(final.snapshot));
    }
    return out;
}

// The order is the session's own bridges, then those of each operator in binding order, then the
// kept ones. An operator with two bridges yields two entries with the same operator id, so that id
// alone does not identify an entry.
std::vector<SessionAudioReentryMetrics> RunningSession::audio_reentry_metrics() const {
    std::vector<SessionAudioReentryMetrics> out;
    for (const auto& bridge : bridges()) out.push_back(SessionAudioReentryMetrics::from(std::nullopt, bridge.observe()));
    for (const RunningOperatorBinding& op : operators()) {
        for (const auto& bridge : op.bridges) {
            out.push_back(SessionAudioReentryMetrics::from(op.operator_instance_id, bridge.observe()));
        }
    }
    for (const AudioReentryFinalMetrics& final : final_observations().audio_reentry) {
        out.push_back(SessionAudioReentryMetrics::from(final.operator_instance_id, final.observation));
    }
    return out;
}

std::vector<SessionSourceSignalObservation> RunningSession::source_signal_observations() const {
    // One clock reading serves the whole list, so the sources are measured against the same
    // instant. Reading it inside the loop would make later sources look slightly older.
    const std::uint64_t now = timing::monotonic_timestamp_ns();
    std::vector<SessionSourceSignalObservation> out;
    for (const SourceObservationBinding& source : source_observations()) {
        out.push_back({source.stem_id, source.signal.observations(now)});
    }
    return out;
}

std::vector<SessionSourceActivityObservation> RunningSession::source_activity_observations() const {
    // Read once for the same reason as above. These records are stored as returned, with no stem
    // id added beside them.
    const std::uint64_t now = timing::monotonic_timestamp_ns();
    std::vector<SessionSourceActivityObservation> out;
    for (const SourceObservationBinding& source : source_observations()) out.push_back(source.activity.observations(now));
    return out;
}

std::vector<SessionSourceReplacementObservation> RunningSession::source_replacement_observations() const {
    // Taken before the loop so that time-dependent values of different stems can be compared.
    const std::uint64_t now = timing::monotonic_timestamp_ns();
    std::vector<SessionSourceReplacementObservation> out;
    for (const SourceObservationBinding& source : source_observations()) {
        out.push_back({source.stem_id, source.capture.replacement_observations(now)});
    }
    return out;
}

std::vector<SessionSourceNativeFormatObservation> RunningSession::source_native_format_observations() const {
    std::vector<SessionSourceNativeFormatObservation> out;
    for (const SourceObservationBinding& source : source_observations()) {
        out.push_back({source.stem_id, source.capture.opened_native_format()});
    }
    return out;
}

// Reads a single counter and builds no list, so it can be noexcept. An empty result means the id
// is not among the plan routes, which includes ids known only as derived routes; a known route
// without stale frames gives 0.
std::optional<std::uint64_t> RunningSession::route_discarded_output_frames_total(
    graph::RouteId route_id) const noexcept {
    for (const endpoint_setup::RouteObservationBinding& route : route_observations()) {
        if (route.route_id == route_id) return route.telemetry->stale_frames_total.load(relaxed);
    }
    return std::nullopt;
}

util::Result<void, runtime::sidecar::SidecarHostError> RunningSession::try_send_sidecar_signal(
    std::uint64_t sidecar_id, runtime::sidecar::SidecarMessage message) {
    runtime::sidecar::SidecarHost* host = sidecar(sidecar_id);
    // An id with no host is answered with an error that carries the id, and the message is not
    // sent. Otherwise the host's own result is returned unchanged.
    if (host == nullptr) {
        return util::fail(runtime::sidecar::SidecarHostError{runtime::sidecar::host_error::ForeignProcessId{sidecar_id}});
    }
    return host->try_send_signal(std::move(message));
}

}  // namespace tindervox::session::lifecycle::running
