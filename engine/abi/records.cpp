// Building the polling functions' records.
#include "engine/abi/records.h"

#include <cstring>
#include <limits>
#include <variant>

#include "engine/model/graph/overloaded.h"
#include "engine/util/saturating.h"

namespace tindervox::abi {
namespace {

namespace lifecycle = session::lifecycle;
namespace events = session::lifecycle::events;
namespace running = session::lifecycle::running;

// States are mapped one by one, so reordering the C++ enum cannot change the codes C callers see.
std::uint32_t lifecycle_state_code(events::SessionLifecycleState state) {
    // There is no default case, which lets the compiler warn when a new state has no code.
    switch (state) {
        case events::SessionLifecycleState::Starting: return TDV_SESSION_STATE_STARTING;
        case events::SessionLifecycleState::Running: return TDV_SESSION_STATE_RUNNING;
        case events::SessionLifecycleState::Stopping: return TDV_SESSION_STATE_STOPPING;
        case events::SessionLifecycleState::Stopped: return TDV_SESSION_STATE_STOPPED;
        case events::SessionLifecycleState::Failed: return TDV_SESSION_STATE_FAILED;
    }
    // A value outside the enumerators is reported as FAILED.
    return TDV_SESSION_STATE_FAILED;
}

}  // namespace

// Flattens the payload variant into one C record. The kind tells a reader which fields matter:
// stem_id is set only for a source failure, endpoint_id and route_id only for an endpoint failure.
TdvSessionEvent event_record(const events::SessionEvent& event) {
    auto record = record_with_header<TdvSessionEvent>(1);
    // The kind is the position of the alternative in the payload variant, so the order of those
    // alternatives is part of the C interface: inserting one in the middle would renumber those
    // after it.
    record.kind = static_cast<std::uint32_t>(event.payload.index());
    record.session_id = event.session_id;
    // These two defaults suit the four single-failure payloads, whose handlers leave them alone.
    // The lifecycle and terminal handlers overwrite both.
    record.state = TDV_SESSION_STATE_FAILED;
    record.failures_total = 1;
    // The visit compiles only while every payload alternative has a handler, so a new kind of
    // event must be dealt with here.
    std::visit(graph::detail::Overloaded{
                   [&](events::SessionLifecycleState state) {
                       record.state = lifecycle_state_code(state);
                       // A state change counts no failure, even a change to FAILED; the failures
                       // are reported by the other payloads.
                       record.failures_total = 0;
                   },
                   [&](const events::SessionSourceFailure& failure) { record.stem_id = failure.stem_id.value(); },
                   [&](const events::SessionEndpointFailure& failure) {
                       record.endpoint_id = failure.endpoint_id.value();
                       record.route_id = failure.route_id.value();
                   },
                   [](const events::SessionRollbackFailure&) {},
                   [](const events::SessionFinalizationFailure&) {},
                   [&](const events::SessionTerminalOutcome& outcome) {
                       // The final state comes from the outcome's own verdict, not from the total
                       // counted below.
                       record.state = outcome.failed() ? TDV_SESSION_STATE_FAILED : TDV_SESSION_STATE_STOPPED;
                       // Adds up the four failure lists: two source failures, one endpoint
                       // failure, no rollback failure and one finalization failure give 4.
                       std::uint64_t total = 0;
                       for (std::size_t length : {outcome.source_failures().size(), outcome.endpoint_failures().size(),
                                                  outcome.rollback_failures().size(),
                                                  outcome.finalization_failures().size()}) {
                           total = util::saturating_add(total, static_cast<std::uint64_t>(length));
                       }
                       record.failures_total = total;
                   },
               },
               event.payload);
    return record;
}

// Uses only the event queue and polled-audio groups of the snapshot. Those are the groups a failed
// start still has, so the record is meaningful without a session.
TdvSessionMetrics session_metrics_record(const lifecycle::SessionMetricsSnapshot& snapshot) {
    auto record = record_with_header<TdvSessionMetrics>(1);
    const auto& queue = snapshot.event_queue;
    record.event_capacity_count = queue.event_capacity_count;
    record.event_depth_count = queue.event_depth_count;
    record.event_peak_depth_count = queue.event_peak_depth_count;
    record.events_enqueued_total = queue.events_enqueued_total;
    record.events_dropped_total = queue.events_dropped_total;
    record.event_receiver_closed_total = queue.event_receiver_closed_total;
    const auto& audio = snapshot.polled_audio;
    record.audio_queue_capacity_frames = audio.audio_queue_capacity_frames;
    record.audio_queue_depth_frames = audio.audio_queue_depth_frames;
    record.audio_queue_peak_frames = audio.audio_queue_peak_frames;
    record.audio_frames_received_total = audio.audio_frames_received_total;
    record.audio_frames_delivered_total = audio.audio_frames_delivered_total;
    record.audio_queue_full_drops_total = audio.audio_queue_full_drops_total;
    record.audio_invalid_ownership_drops_total = audio.audio_invalid_ownership_drops_total;
    record.audio_lease_capacity_count = audio.audio_lease_capacity_count;
    record.audio_outstanding_leases = audio.audio_outstanding_leases;
    record.audio_lease_exhausted_total = audio.audio_lease_exhausted_total;
    record.audio_batches_polled_total = audio.audio_batches_polled_total;
    record.audio_frames_polled_total = audio.audio_frames_polled_total;
    return record;
}

// Refuses a length above 4294967295 instead of cutting it down: a plain cast would turn 4294967296
// into 0, and a caller would take a huge list for an empty one.
AbiResult<std::uint32_t> count_of(std::size_t length) {
    if (length > std::numeric_limits<std::uint32_t>::max()) return util::fail(ErrorKind::InvalidArgument);
    return static_cast<std::uint32_t>(length);
}

// Adds the figures of each group into one total per field, so a caller sees how many items there
// are but not which of them contributed. The totals start from the zeroed record.
AbiResult<TdvExtensionMetrics> extension_metrics_record(const lifecycle::SessionMetricsSnapshot& snapshot) {
    auto record = record_with_header<TdvExtensionMetrics>(2);
    auto sources = count_of(snapshot.external_sources.size());
    auto operators = count_of(snapshot.operators.size());
    auto routes = count_of(snapshot.derived_routes.size());
    // The counts are settled before any summing, so a length that does not fit fails the whole
    // record.
    if (!sources || !operators || !routes) return util::fail(ErrorKind::InvalidArgument);
    record.external_source_count = *sources;
    record.operator_count = *operators;
    record.derived_route_count = *routes;
    // Sums stop at the 64-bit maximum instead of wrapping, so an overflowing total reads as very
    // large, never as small again.
    const auto add = [](std::uint64_t& sum, std::uint64_t value) { sum = util::saturating_add(sum, value); };
    // An empty group skips its loop and leaves its totals at 0.
    for (const auto& source : snapshot.external_sources) {
        add(record.external_source_emitted_total, source.emitted_total);
        add(record.external_source_dropped_total, source.dropped_total);
        add(record.external_source_failure_total, source.failure_total);
        add(record.external_source_cancellation_total, source.cancellation_total);
    }
    for (const auto& op : snapshot.operators) {
        // Capacities and depths are added too: operators with queues of 8 and 16 frames report 24,
        // the room they have together.
        add(record.operator_input_queue_capacity, op.input_delivery.queue_capacity_frames);
        add(record.operator_input_queue_depth, op.input_delivery.queue_depth_frames);
        // Peaks of separate queues need not coincide. Peaks of 5 and 7 give 12, an upper bound on
        // what was queued at one time rather than a level that was reached.
        add(record.operator_input_queue_peak, op.input_delivery.queue_peak_frames);
        add(record.operator_input_enqueued_total, op.input_delivery.frames_enqueued_total);
        // Input drops come from the worker's counters, while the other input figures come from the
        // delivery queue.
        add(record.operator_input_dropped_total, op.worker.input_dropped_total);
        add(record.operator_processed_total, op.worker.processed_total);
        add(record.operator_output_emitted_total, op.worker.output_emitted_total);
        add(record.operator_output_dropped_total, op.worker.output_dropped_total);
        add(record.operator_process_failure_total, op.worker.process_failure_total);
        add(record.operator_timeout_total, op.worker.timeout_total);
        add(record.operator_cancellation_total, op.worker.cancellation_total);
    }
    for (const auto& route : snapshot.derived_routes) {
        // Derived queues are measured in signals, with a byte limit on their payload beside it.
        // The summed limit is what all routes together may buffer, not what they hold now.
        add(record.derived_route_max_buffered_payload_bytes, route.queue.maximum_buffered_payload_bytes);
        add(record.derived_route_capacity_signals, route.queue.capacity_signals);
        add(record.derived_route_depth_signals, route.queue.depth_signals);
        add(record.derived_route_peak_depth_signals, route.queue.peak_depth_signals);
        add(record.derived_route_enqueued_total, route.queue.enqueued_total);
        add(record.derived_route_received_total, route.queue.received_total);
        add(record.derived_route_dropped_total, route.queue.dropped_total);
        // A route without endpoint figures adds nothing to the endpoint totals but is still
        // included in derived_route_count.
        if (const auto& endpoint = route.endpoint.endpoint) {
            add(record.derived_route_endpoint_frames_received_total, endpoint->frames_received_total);
            add(record.derived_route_endpoint_frames_delivered_total, endpoint->frames_delivered_total);
            add(record.derived_route_endpoint_frames_dropped_total, endpoint->frames_dropped_total);
            add(record.derived_route_endpoint_failures_total, endpoint->failures_total);
        }
    }
    return record;
}

// The route record holds the edge's figures in the edge snapshot's own order.
static_assert(offsetof(TdvRouteMetrics, shutdown_discarded_total) - offsetof(TdvRouteMetrics, queue_capacity_frames) ==
              sizeof(runtime::plan::EdgeTelemetrySnapshot) - sizeof(std::uint64_t));

// Describes one route from its ids, the figures of its edge, and what is known of its endpoint.
TdvRouteMetrics route_metrics_record(const running::SessionRouteMetrics& route) {
    auto record = record_with_header<TdvRouteMetrics>(1);
    record.route_id = route.route_id.value();
    record.endpoint_id = route.endpoint_id.value();
    // Copies the whole edge snapshot over the run of 64-bit fields that starts at
    // queue_capacity_frames. The assertion above checks the length of that run, not the order
    // inside it: for ten figures it would want the last field 72 bytes after the first. Swapping
    // two figures in one struct still compiles, so both structs must be changed together.
    std::memcpy(&record.queue_capacity_frames, &route.edge, sizeof route.edge);
    // Without endpoint figures these five totals stay 0, the same as an endpoint that has counted
    // nothing. The stage and the finalization failures below are filled in either way.
    if (const auto& endpoint = route.endpoint.endpoint) {
        record.endpoint_frames_received_total = endpoint->frames_received_total;
        record.endpoint_frames_delivered_total = endpoint->frames_delivered_total;
        record.endpoint_frames_dropped_total = endpoint->frames_dropped_total;
        record.endpoint_discontinuities_total = endpoint->discontinuities_total;
        record.endpoint_failures_total = endpoint->failures_total;
    }
    // The enumerator's number goes out unchanged, unlike the session state, which is mapped.
    // Renumbering the stage enum would therefore change what C callers read.
    record.endpoint_observation_stage = static_cast<std::uint32_t>(route.endpoint.endpoint_observation_stage);
    record.endpoint_finalization_failures_total = route.endpoint.endpoint_finalization_failures_total;
    return record;
}

// Follows a source's frames through the pipeline: the capture backend, the delivery of its frame
// stream, then the ingress queue. Comparing the groups shows at which stage frames were lost.
TdvSourceMetrics source_metrics_record(const running::SessionSourceMetrics& source) {
    auto record = record_with_header<TdvSourceMetrics>(1);
    record.stem_id = source.stem_id.value();
    const auto& backend = source.capture.backend;
    record.callback_buffers_total = backend.callback_buffers_total;
    record.capture_frames_enqueued_total = backend.capture_frames_enqueued_total;
    record.capture_pool_exhausted_total = backend.capture_pool_exhausted_total;
    record.capture_dispatch_queue_full_total = backend.capture_dispatch_queue_full_total;
    record.capture_invalid_buffer_total = backend.capture_invalid_buffer_total;
    record.capture_oversized_buffer_total = backend.capture_oversized_buffer_total;
    record.capture_stream_errors_total = backend.capture_stream_errors_total;
    record.capture_timestamp_epoch_clamps_total = backend.capture_timestamp_epoch_clamps_total;
    // Delivery and runtime-event counters sit beside the backend's in the capture group, not
    // inside it.
    record.frame_stream_delivered_frames_total = source.capture.delivery.frame_stream_delivered_frames_total;
    record.frame_stream_dropped_newest_frames_total = source.capture.delivery.frame_stream_dropped_newest_frames_total;
    record.runtime_events_enqueued_total = source.capture.runtime_events.runtime_events_enqueued_total;
    record.runtime_events_dropped_total = source.capture.runtime_events.runtime_events_dropped_total;
    // Capacity, depth and peak describe the queue's level; the ingress totals after them are
    // running counts.
    const auto& ingress = source.ingress;
    record.ingress_queue_capacity_frames = ingress.ingress_queue_capacity_frames;
    record.ingress_queue_depth_frames = ingress.ingress_queue_depth_frames;
    record.ingress_queue_peak_frames = ingress.ingress_queue_peak_frames;
    record.ingress_frames_enqueued_total = ingress.ingress_frames_enqueued_total;
    record.ingress_frames_delivered_total = ingress.ingress_frames_delivered_total;
    record.ingress_frames_rejected_full_total = ingress.ingress_frames_rejected_full_total;
    record.ingress_frames_rejected_cancelled_total = ingress.ingress_frames_rejected_cancelled_total;
    record.ingress_frames_discarded_total = ingress.ingress_frames_discarded_total;
    return record;
}

// The caller must pass two entries that belong together. The stem id is taken from the metrics
// entry and nothing is compared, so a mismatched pair would put one source's times under another's
// id.
TdvSourceActivity source_activity_record(const running::SessionSourceMetrics& source,
                                         const running::SessionSourceActivityObservation& activity) {
    auto record = record_with_header<TdvSourceActivity>(1);
    record.stem_id = source.stem_id.value();
    record.session_started_at_ns = activity.session_started_at_ns;
    record.observed_at_ns = activity.observed_at_ns;
    record.first_frame_received_at_ns = activity.first_frame_received_at_ns;
    record.latest_frame_received_at_ns = activity.latest_frame_received_at_ns;
    record.frames_received_total = activity.frames_received_total;
    return record;
}

// Describes a frame without copying its audio. The samples pointer is borrowed from the frame, so
// the record is usable only while the batch holding that frame is kept.
AbiResult<TdvAudioFrame> audio_frame_record(const endpoint::polled_audio::PolledAudioFrame& frame) {
    const auto samples = frame.samples();
    // Checked first, so the narrowing cast of the same size at the end loses nothing.
    if (samples.size() > std::numeric_limits<std::uint32_t>::max()) return util::fail(ErrorKind::InvalidArgument);
    auto record = record_with_header<TdvAudioFrame>(1);
    // Lineage says where the audio came from and when; the binding, read further down, says which
    // endpoint, connector and route it was delivered through.
    const auto& lineage = frame.lineage();
    // The format is fixed, so readers can treat the samples as floats with the channels
    // alternating.
    record.sample_format = TDV_SAMPLE_FORMAT_F32_INTERLEAVED;
    record.sample_rate_hz = frame.sample_rate_hz();
    record.channel_count = frame.channels();
    record.session_id = lineage.session_id;
    record.source_id = lineage.source_id;
    record.stem_id = lineage.stem_id;
    record.clock_id = lineage.clock_id;
    record.sequence_number = lineage.sequence_number;
    record.timestamp_start_ns = lineage.timestamp_ns;
    record.duration_ns = lineage.duration_ns;
    record.source_generation = lineage.source_generation;
    record.discontinuity_epoch = lineage.discontinuity_epoch;
    record.permission_epoch = lineage.permission_epoch;
    record.endpoint_id = frame.binding().endpoint_id.value();
    record.connector_id = frame.binding().connector_id;
    record.route_id = frame.binding().route_id.value();
    record.samples = samples.data();
    // Counts floats over all channels, not instants: 960 samples in 2 channels are 480 per
    // channel.
    record.sample_count = static_cast<std::uint32_t>(samples.size());
    return record;
}

}  // namespace tindervox::abi
