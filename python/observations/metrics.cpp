// The eleven metrics classes, each one getter table over its stored value, and the conversion of the
// owned copy into them. Nested objects are made once, children first, and read back as the same
// objects; lists are new on every read.
#include "python/observations/metrics.h"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/session_engine/session.h"
#include "python/binding/types.h"
#include "python/binding/values.h"
#include "python/observations/object_list.h"
#include "python/source_truth.h"

namespace tindervox::python::observations {

namespace {

using binding::computed_read_only;
using binding::PyRef;
using binding::PyResult;
using binding::read_only;
using runtime::plan::EdgeTelemetrySnapshot;

// One slot per class, null at load. The register functions at the end hand a slot to
// `binding::add_type` together with the class's definition, and `make` reads it back through
// `binding::kept_type`. A class therefore has to be registered before any conversion below makes
// an object of it, including the classes that appear only as children of another object.
PyTypeObject* session_metrics_type = nullptr;
PyTypeObject* route_metrics_type = nullptr;
PyTypeObject* session_source_metrics_type = nullptr;
PyTypeObject* external_source_metrics_type = nullptr;
PyTypeObject* route_delivery_metrics_type = nullptr;
PyTypeObject* operator_input_metrics_type = nullptr;
PyTypeObject* operator_worker_metrics_type = nullptr;
PyTypeObject* operator_metrics_type = nullptr;
PyTypeObject* signal_queue_metrics_type = nullptr;
PyTypeObject* derived_route_metrics_type = nullptr;
PyTypeObject* audio_reentry_metrics_type = nullptr;

// Each object made in this file comes through here. `name` is the bare class name without the
// module path and goes to `kept_type` with the slot. The value keeps its category on the way:
// `std::move(made)` reaches `make_instance` as an rvalue, so the references inside can be handed
// over, while a const snapshot such as `metrics.worker` arrives as a const lvalue and stays intact
// for its owner.
template <class T>
PyResult<PyRef> make(PyTypeObject* kept, const char* name, T&& value) {
    // The slot is passed by its current value on each call, so nothing is cached between calls. An
    // error here goes to the caller before an instance is attempted.
    auto type = binding::kept_type(kept, name);
    if (!type) return std::unexpected(std::move(type.error()));
    return binding::make_instance(*type, std::forward<T>(value));
}

// CPython walks a getter table until it meets an entry without a name, so a table handed over
// without the closing row would be read past its end. The result is one longer than the input: 29
// source rows become an array of 30. The callers spell out N by hand; too many rows do not
// compile, but a missing one compiles and leaves a zeroed entry.
template <std::size_t N>
constexpr std::array<PyGetSetDef, N + 1> terminated(const std::array<PyGetSetDef, N>& rows) {
    // Value-initialised because a constexpr function needs a defined starting value; each of the N
    // + 1 entries is then overwritten.
    std::array<PyGetSetDef, N + 1> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = rows[i];
    out[N] = binding::end_of_getters;
    return out;
}

// ---- _RouteDeliveryMetrics: an edge's counters ----

struct RouteDelivery {
    // Held by value, so the Python object keeps the numbers of its snapshot for as long as it
    // lives, whatever the engine counts afterwards.
    EdgeTelemetrySnapshot edge;
    // None: the engine keeps no discarded-output count for this delivery.
    std::optional<std::uint64_t> discarded_output_frames_total;
};

// The 34 edge rows reached through `Root...`, in the order both route classes list them, without
// the frames-attempted row RouteMetrics puts among them.
template <auto... Root>
constexpr std::array<PyGetSetDef, 13> edge_queue_rows() {
    using S = EdgeTelemetrySnapshot;
    // The positions are part of the contract: `route_getters` picks these rows by index, from 0
    // for the capacity to 12 for the freeze failures. A row inserted or moved here silently shifts
    // what RouteMetrics lists, so the index lists there have to change with it. `Root...` is the
    // member path from the stored value to the snapshot, such as `&RouteDelivery::edge` or
    // `&R::edge`.
    return {
        read_only<Root..., &S::queue_capacity_frames>("queue_capacity_frames"),
        read_only<Root..., &S::queue_depth_frames>("queue_depth_frames"),
        read_only<Root..., &S::queue_peak_frames>("queue_peak_frames"),
        read_only<Root..., &S::frames_enqueued_total>("frames_enqueued_total"),
        read_only<Root..., &S::frames_delivered_total>("frames_delivered_total"),
        read_only<Root..., &S::frames_dropped_total>("frames_dropped_total"),
        read_only<Root..., &S::overruns_total>("overruns_total"),
        read_only<Root..., &S::receiver_unavailable_drops_total>("receiver_unavailable_drops_total"),
        read_only<Root..., &S::queue_full_drops_total>("queue_full_drops_total"),
        read_only<Root..., &S::shared_reference_exhausted_drops_total>("shared_reference_exhausted_drops_total"),
        read_only<Root..., &S::branch_pool_exhausted_drops_total>("branch_pool_exhausted_drops_total"),
        read_only<Root..., &S::invalid_copy_policy_drops_total>("invalid_copy_policy_drops_total"),
        read_only<Root..., &S::freeze_failed_drops_total>("freeze_failed_drops_total"),
    };
}

// The other 21 of the 34 edge rows. Both route tables take this block whole, so a row can be added
// or moved here without touching an index; only the array length has to follow.
template <auto... Root>
constexpr std::array<PyGetSetDef, 21> edge_tail_rows() {
    using S = EdgeTelemetrySnapshot;
    // The order here is the order in the finished tables. Each Python name repeats the member's
    // name, so a renamed counter in the snapshot needs its member pointer changed here, while the
    // text decides whether Python code still finds it.
    return {
        read_only<Root..., &S::discontinuities_total>("discontinuities_total"),
        read_only<Root..., &S::source_identity_discontinuities_total>("source_identity_discontinuities_total"),
        read_only<Root..., &S::sequence_discontinuities_total>("sequence_discontinuities_total"),
        read_only<Root..., &S::timestamp_discontinuities_total>("timestamp_discontinuities_total"),
        read_only<Root..., &S::lineage_epoch_discontinuities_total>("lineage_epoch_discontinuities_total"),
        read_only<Root..., &S::manually_reported_discontinuities_total>("manually_reported_discontinuities_total"),
        read_only<Root..., &S::enqueue_to_receive_samples_total>("enqueue_to_receive_samples_total"),
        read_only<Root..., &S::enqueue_to_receive_invalid_order_total>("enqueue_to_receive_invalid_order_total"),
        read_only<Root..., &S::enqueue_to_receive_p50_ns>("enqueue_to_receive_p50_ns"),
        read_only<Root..., &S::enqueue_to_receive_p95_ns>("enqueue_to_receive_p95_ns"),
        read_only<Root..., &S::enqueue_to_receive_p99_ns>("enqueue_to_receive_p99_ns"),
        read_only<Root..., &S::enqueue_to_receive_max_ns>("enqueue_to_receive_max_ns"),
        read_only<Root..., &S::source_timestamp_to_receive_samples_total>("source_timestamp_to_receive_samples_total"),
        read_only<Root..., &S::source_timestamp_to_receive_missing_total>("source_timestamp_to_receive_missing_total"),
        read_only<Root..., &S::source_timestamp_to_receive_future_total>("source_timestamp_to_receive_future_total"),
        read_only<Root..., &S::source_timestamp_to_receive_p50_ns>("source_timestamp_to_receive_p50_ns"),
        read_only<Root..., &S::source_timestamp_to_receive_p95_ns>("source_timestamp_to_receive_p95_ns"),
        read_only<Root..., &S::source_timestamp_to_receive_p99_ns>("source_timestamp_to_receive_p99_ns"),
        read_only<Root..., &S::source_timestamp_to_receive_max_ns>("source_timestamp_to_receive_max_ns"),
        read_only<Root..., &S::worker_failures_total>("worker_failures_total"),
        read_only<Root..., &S::shutdown_discarded_total>("shutdown_discarded_total"),
    };
}

// Joins several row blocks into one table with a single closing row at the end. The blocks must
// come in without a terminator of their own, and each must be completely filled: a zeroed entry in
// the middle block would end the table for CPython there and hide all the rows of the blocks after
// it.
template <std::size_t... N>
constexpr auto joined(const std::array<PyGetSetDef, N>&... parts) {
    // The length is the sum of the block lengths plus the closing row. For `delivery_getters` that
    // is 13 + 21 + 1 + 1 = 36. The `+ 0` keeps the fold valid for an empty pack.
    std::array<PyGetSetDef, (N + ... + 0) + 1> out{};
    // Shared by all the blocks. The comma fold runs them from left to right, so each continues
    // where the one before it stopped and the rows keep the order of the arguments.
    std::size_t next = 0;
    ((
         [&] {
             for (const PyGetSetDef& row : parts) out[next++] = row;
         }()),
     ...);
    // By now `next` equals the sum of the lengths, which is the one place still unwritten.
    out[next] = binding::end_of_getters;
    return out;
}

// The tables are not const because CPython's type definitions take a mutable `PyGetSetDef*`. They
// have static storage because the descriptors of a type go on pointing into the table, so it has
// to outlive the type.
auto delivery_getters = joined(edge_queue_rows<&RouteDelivery::edge>(), edge_tail_rows<&RouteDelivery::edge>(),
                               std::array<PyGetSetDef, 1>{read_only<&RouteDelivery::discarded_output_frames_total>(
                                   "discarded_output_frames_total")});

// Leaves the discarded-output count absent, so it differs from RouteMetrics, where an absent count
// is stored as 0. It is called from `python_operator_metrics`, once for each input port and once
// for the operator's own input.
PyResult<PyRef> python_route_delivery(const EdgeTelemetrySnapshot& edge) {
    return make(route_delivery_metrics_type, "_RouteDeliveryMetrics", RouteDelivery{edge, std::nullopt});
}

// ---- RouteMetrics ----

using R = OwnedRouteMetrics;
using EC = OwnedEndpointCounters;
using RouteFull = runtime::plan::RouteFullSnapshot;

// How long a paced route has been full, holding back what feeds it.
template <auto... Root>
constexpr std::array<PyGetSetDef, 4> full_rows() {
    // These four rows sit directly on the object that holds the snapshot, not on a nested one: on
    // RouteMetrics through `R::full` and on the operator input through `OperatorInput::full`. The
    // names carry no prefix, so an object can include this block just once.
    return {
        read_only<Root..., &RouteFull::queue_full_total>("queue_full_total"),
        read_only<Root..., &RouteFull::queue_full_ns>("queue_full_ns"),
        read_only<Root..., &RouteFull::queue_full_longest_ns>("queue_full_longest_ns"),
        read_only<Root..., &RouteFull::queue_full_now_ns>("queue_full_now_ns"),
    };
}

// This and the next two functions return fixed text and ignore the route. They exist so that a
// reader of the object can tell what the drop and latency numbers cover without outside knowledge;
// nothing about them is stored per route.
PyResult<PyRef> drop_observation_interval(const R&) { return binding::to_python(std::string_view("route-lifetime-to-snapshot")); }
PyResult<PyRef> source_latency_measurement(const R&) {
    return binding::to_python(std::string_view("source-monotonic-timestamp-to-route-receive"));
}
// Applies to the rows ending in `_ns`; the sample, missing and future rows beside them are plain
// counts.
PyResult<PyRef> source_latency_unit(const R&) { return binding::to_python(std::string_view("nanoseconds")); }

// Shared by RouteMetrics and the derived routes. The Python names gain an `endpoint_` prefix that
// the members lack; without it, `frames_delivered_total`, `frames_dropped_total` and
// `discontinuities_total` would clash with the edge rows of the same name in RouteMetrics.
template <auto... Root>
constexpr std::array<PyGetSetDef, 6> endpoint_rows() {
    // The observation stage is left out of this block because both tables list it earlier, next to
    // the ids. A table that uses the block has to add that row itself.
    return {
        read_only<Root..., &EC::frames_received_total>("endpoint_frames_received_total"),
        read_only<Root..., &EC::frames_delivered_total>("endpoint_frames_delivered_total"),
        read_only<Root..., &EC::frames_dropped_total>("endpoint_frames_dropped_total"),
        read_only<Root..., &EC::discontinuities_total>("endpoint_discontinuities_total"),
        read_only<Root..., &EC::failures_total>("endpoint_failures_total"),
        read_only<Root..., &EC::finalization_failures_total>("endpoint_finalization_failures_total"),
    };
}

// A compile-time copy of the block, rooted at the route's edge, from which `route_getters` takes
// single rows.
constexpr auto route_queue = edge_queue_rows<&R::edge>();

// Each index from 0 to 12 of `route_queue` must appear exactly once: a skipped one drops an
// attribute and a repeated one defines it twice. Rows 0 to 3 end with the enqueued count, then the
// attempted count is put in, then 4 and 5 give the delivered and dropped counts. Row 8, the
// queue-full drops, comes ahead of 6 and 7, so the order is not the one `_RouteDeliveryMetrics`
// has. In all there are 3 + 4 + 1 + 9 + 21 + 1 + 6 + 4 + 4 = 53 rows before the closing one.
auto route_getters = joined(
    std::array<PyGetSetDef, 3>{read_only<&R::route_id>("route_id"), read_only<&R::endpoint_id>("endpoint_id"),
                               read_only<&R::endpoint, &EC::observation_stage>("endpoint_observation_stage")},
    // The attempted count follows the enqueued one.
    std::array<PyGetSetDef, 4>{route_queue[0], route_queue[1], route_queue[2], route_queue[3]},
    std::array<PyGetSetDef, 1>{read_only<&R::frames_attempted_total>("frames_attempted_total")},
    std::array<PyGetSetDef, 9>{route_queue[4], route_queue[5], route_queue[8], route_queue[6], route_queue[7],
                               route_queue[9], route_queue[10], route_queue[11], route_queue[12]},
    edge_tail_rows<&R::edge>(),
    std::array<PyGetSetDef, 1>{read_only<&R::discarded_output_frames_total>("discarded_output_frames_total")},
    endpoint_rows<&R::endpoint>(),
    std::array<PyGetSetDef, 4>{
        computed_read_only<R, drop_observation_interval>("drop_observation_interval"),
        read_only<&R::drop_rate_pct>("drop_rate_pct"),
        computed_read_only<R, source_latency_measurement>("source_latency_measurement"),
        computed_read_only<R, source_latency_unit>("source_latency_unit"),
    },
    full_rows<&R::full>());

// ---- _SessionSourceMetrics ----

using Src = running_metrics::SessionSourceMetrics;
using Backend = capture::selection::CaptureBackendObservationsSnapshot;
using Delivery = capture::frame_stream::CaptureDeliverySnapshot;
using RuntimeEvents = capture::events::SourceRuntimeEventQueueSnapshot;
using Ingress = running_metrics::SessionIngressQueueMetrics;
using Capture = ::tindervox::session::lifecycle::telemetry::SourceCaptureObservations;

// The stored id is a wrapper, not a plain number, so it needs a computed row that unwraps it with
// `value()` before conversion.
PyResult<PyRef> source_stem_id(const Src& source) { return binding::to_python(source.stem_id.value()); }

// Flattens a nested snapshot: the paths go through `capture` to its backend, delivery or
// event-queue part, or through `ingress`, but Python sees one level of attributes. The 29 are the
// stem id, 8 backend rows, 3 delivery rows, 9 runtime-event rows and 8 ingress rows. Change the
// number together with the rows.
auto source_getters = terminated(std::array<PyGetSetDef, 29>{
    computed_read_only<Src, source_stem_id>("stem_id"),
    read_only<&Src::capture, &Capture::backend, &Backend::callback_buffers_total>("callback_buffers_total"),
    read_only<&Src::capture, &Capture::backend, &Backend::capture_frames_enqueued_total>("capture_frames_enqueued_total"),
    read_only<&Src::capture, &Capture::backend, &Backend::capture_pool_exhausted_total>("capture_pool_exhausted_total"),
    read_only<&Src::capture, &Capture::backend, &Backend::capture_dispatch_queue_full_total>(
        "capture_dispatch_queue_full_total"),
    read_only<&Src::capture, &Capture::backend, &Backend::capture_invalid_buffer_total>("capture_invalid_buffer_total"),
    read_only<&Src::capture, &Capture::backend, &Backend::capture_oversized_buffer_total>(
        "capture_oversized_buffer_total"),
    read_only<&Src::capture, &Capture::backend, &Backend::capture_stream_errors_total>("capture_stream_errors_total"),
    read_only<&Src::capture, &Capture::backend, &Backend::capture_timestamp_epoch_clamps_total>(
        "capture_timestamp_epoch_clamps_total"),
    read_only<&Src::capture, &Capture::delivery, &Delivery::frame_stream_delivered_frames_total>(
        "frame_stream_delivered_frames_total"),
    read_only<&Src::capture, &Capture::delivery, &Delivery::frame_stream_dropped_newest_frames_total>(
        "frame_stream_dropped_newest_frames_total"),
    read_only<&Src::capture, &Capture::delivery, &Delivery::frames_discarded_before_start_total>(
        "frames_discarded_before_start_total"),
    read_only<&Src::capture, &Capture::runtime_events, &RuntimeEvents::runtime_event_capacity_count>(
        "runtime_event_capacity_count"),
    read_only<&Src::capture, &Capture::runtime_events, &RuntimeEvents::runtime_event_maximum_event_owned_bytes>(
        "runtime_event_maximum_event_owned_bytes"),
    read_only<&Src::capture, &Capture::runtime_events, &RuntimeEvents::runtime_event_maximum_buffered_owned_bytes>(
        "runtime_event_maximum_buffered_owned_bytes"),
    read_only<&Src::capture, &Capture::runtime_events, &RuntimeEvents::runtime_event_depth_count>(
        "runtime_event_depth_count"),
    read_only<&Src::capture, &Capture::runtime_events, &RuntimeEvents::runtime_event_depth_owned_bytes>(
        "runtime_event_depth_owned_bytes"),
    read_only<&Src::capture, &Capture::runtime_events, &RuntimeEvents::runtime_event_peak_depth_owned_bytes>(
        "runtime_event_peak_depth_owned_bytes"),
    read_only<&Src::capture, &Capture::runtime_events, &RuntimeEvents::runtime_events_enqueued_total>(
        "runtime_events_enqueued_total"),
    read_only<&Src::capture, &Capture::runtime_events, &RuntimeEvents::runtime_events_dropped_total>(
        "runtime_events_dropped_total"),
    read_only<&Src::capture, &Capture::runtime_events, &RuntimeEvents::runtime_events_dropped_oversized_total>(
        "runtime_events_dropped_oversized_total"),
    read_only<&Src::ingress, &Ingress::ingress_queue_capacity_frames>("ingress_queue_capacity_frames"),
    read_only<&Src::ingress, &Ingress::ingress_queue_depth_frames>("ingress_queue_depth_frames"),
    read_only<&Src::ingress, &Ingress::ingress_queue_peak_frames>("ingress_queue_peak_frames"),
    read_only<&Src::ingress, &Ingress::ingress_frames_enqueued_total>("ingress_frames_enqueued_total"),
    read_only<&Src::ingress, &Ingress::ingress_frames_delivered_total>("ingress_frames_delivered_total"),
    read_only<&Src::ingress, &Ingress::ingress_frames_rejected_full_total>("ingress_frames_rejected_full_total"),
    read_only<&Src::ingress, &Ingress::ingress_frames_rejected_cancelled_total>(
        "ingress_frames_rejected_cancelled_total"),
    read_only<&Src::ingress, &Ingress::ingress_frames_discarded_total>("ingress_frames_discarded_total"),
});

// ---- _ExternalSourceMetrics ----

using Ext = running_metrics::SessionExternalSourceMetrics;

// Unwraps the instance id as `source_stem_id` does for the stem; `source_id` below needs no such
// step and is read as a plain member.
PyResult<PyRef> external_instance_id(const Ext& source) { return binding::to_python(source.source_instance_id.value()); }

// The engine's own metrics struct is the stored value here, with no owned copy type in between, so
// a member renamed or removed there breaks this table at compile time.
auto external_getters = terminated(std::array<PyGetSetDef, 11>{
    computed_read_only<Ext, external_instance_id>("source_instance_id"),
    read_only<&Ext::source_id>("source_id"),
    read_only<&Ext::emitted_total>("emitted_total"),
    read_only<&Ext::dropped_total>("dropped_total"),
    read_only<&Ext::failure_total>("failure_total"),
    read_only<&Ext::cancellation_total>("cancellation_total"),
    read_only<&Ext::discontinuity_total>("discontinuity_total"),
    read_only<&Ext::recovery_total>("recovery_total"),
    read_only<&Ext::policy_change_total>("policy_change_total"),
    read_only<&Ext::ready>("ready"),
    read_only<&Ext::joined>("joined"),
});

// ---- _OperatorInputMetrics, _OperatorWorkerMetrics, _OperatorMetrics ----

struct OperatorInput {
    // An owned string, copied from the port while the object is being made, so the object does not
    // depend on the engine's plan for its name.
    std::string port_name;
    // A finished `_RouteDeliveryMetrics` object. It has to be made before this struct, since the
    // getter hands out the reference as it stands.
    PyRef delivery;
    // Kept beside `delivery` and not inside it: the queue-full times are read from the input
    // itself, as in `port.queue_full_ns`, and the drop and latency counters from `port.delivery`.
    runtime::plan::RouteFullSnapshot full;
};

// Uses `joined` because one block is shared; the table has 2 + 4 = 6 rows and the closing one.
auto operator_input_getters = joined(std::array<PyGetSetDef, 2>{
                                         read_only<&OperatorInput::port_name>("port_name"),
                                         read_only<&OperatorInput::delivery>("delivery"),
                                     },
                                     full_rows<&OperatorInput::full>());

using W = runtime::operators::AsyncOperatorObservations;

// `ready` and `joined` go through the same `read_only` rows as the counters and come last here, as
// they do in the external source table.
auto worker_getters = terminated(std::array<PyGetSetDef, 14>{
    read_only<&W::input_attempted_total>("input_attempted_total"),
    read_only<&W::input_dropped_total>("input_dropped_total"),
    read_only<&W::processed_total>("processed_total"),
    read_only<&W::output_emitted_total>("output_emitted_total"),
    read_only<&W::output_dropped_total>("output_dropped_total"),
    read_only<&W::output_nonterminal_total>("output_nonterminal_total"),
    read_only<&W::output_terminal_total>("output_terminal_total"),
    read_only<&W::process_failure_total>("process_failure_total"),
    read_only<&W::timeout_total>("timeout_total"),
    read_only<&W::cancellation_total>("cancellation_total"),
    read_only<&W::graceful_finish_total>("graceful_finish_total"),
    read_only<&W::idle_poll_total>("idle_poll_total"),
    read_only<&W::ready>("ready"),
    read_only<&W::joined>("joined"),
});

// The stored value behind an operator object: plain numbers beside references to objects that are
// already made. `python_operator_metrics` fills it field by field and moves it into the instance
// at the very end.
struct OperatorObject {
    std::uint64_t operator_instance_id = 0;
    // This reference and `worker` start out empty and are assigned before the struct is handed to
    // `make`. The getters have no fallback of their own, so an instance must not be created while
    // either is still unset.
    PyRef input_delivery;
    PyRef worker;
    std::uint64_t finalization_failures_total = 0;
    // Not in the getter table: Python reaches it by calling the `input_ports()` method. Order
    // follows the ports in the snapshot, and an operator without ports gives an empty list.
    std::vector<PyRef> input_ports;
};

// Four rows for five fields; the fifth, `input_ports`, is reached through the method table below.
auto operator_getters = terminated(std::array<PyGetSetDef, 4>{
    read_only<&OperatorObject::operator_instance_id>("operator_instance_id"),
    read_only<&OperatorObject::input_delivery>("input_delivery"),
    read_only<&OperatorObject::worker>("worker"),
    read_only<&OperatorObject::finalization_failures_total>("finalization_failures_total"),
});

// Called by the interpreter with no arguments, so the second parameter is unused. The call returns
// a new list over the same port objects: a caller may append to or clear its list without changing
// what the next call returns, and `is` comparisons between the elements of two calls hold.
PyObject* operator_input_ports(PyObject* self, PyObject*) {
    return binding::entry_object([&] { return new_list(binding::value_of<OperatorObject>(self).input_ports); });
}

// The text up to `--` is the form from which CPython takes a function's signature for
// `inspect.signature`; the help text after it is empty. The row of nulls ends the table, as the
// closing row does for getters.
PyMethodDef operator_methods[] = {
    {"input_ports", operator_input_ports, METH_NOARGS,
     "input_ports($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- _SignalQueueMetrics, _DerivedRouteMetrics ----

using Q = running_metrics::SessionSignalQueueMetrics;

// Read from the queue's snapshot as it stands. These objects are made only as the `output` of a
// derived route.
auto signal_queue_getters = terminated(std::array<PyGetSetDef, 8>{
    read_only<&Q::capacity_signals>("capacity_signals"),
    read_only<&Q::max_payload_bytes>("max_payload_bytes"),
    read_only<&Q::maximum_buffered_payload_bytes>("maximum_buffered_payload_bytes"),
    read_only<&Q::depth_signals>("depth_signals"),
    read_only<&Q::peak_depth_signals>("peak_depth_signals"),
    read_only<&Q::enqueued_total>("enqueued_total"),
    read_only<&Q::received_total>("received_total"),
    read_only<&Q::dropped_total>("dropped_total"),
});

// The owned derived route with its one nested part exchanged: `output` is the finished
// `_SignalQueueMetrics` object in place of the plain queue counters. The endpoint counters stay
// plain because their rows are flattened into this object.
struct DerivedRouteObject {
    std::uint64_t route_id = 0;
    std::uint64_t endpoint_id = 0;
    PyRef output;
    OwnedEndpointCounters endpoint;
};

using D = DerivedRouteObject;

// Has no edge, drop-rate or queue-full rows, unlike RouteMetrics: what is known about the queue is
// read through `output`. That makes 4 + 6 = 10 rows.
auto derived_route_getters = joined(
    std::array<PyGetSetDef, 4>{read_only<&D::route_id>("route_id"), read_only<&D::endpoint_id>("endpoint_id"),
                               read_only<&D::output>("output"),
                               read_only<&D::endpoint, &EC::observation_stage>("endpoint_observation_stage")},
    endpoint_rows<&D::endpoint>());

// ---- _AudioReentryMetrics ----

using A = running_metrics::SessionAudioReentryMetrics;
using AQ = runtime::generated_audio::GeneratedAudioQueueCounts;

// The operator id is optional. When absent, the attribute reads as None and is not an error; when
// present, it is unwrapped to its number. The stem id below has no such case.
PyResult<PyRef> reentry_operator_id(const A& reentry) {
    if (!reentry.operator_instance_id) return PyRef::borrow(Py_None);
    return binding::to_python(reentry.operator_instance_id->value());
}
PyResult<PyRef> reentry_stem_id(const A& reentry) { return binding::to_python(reentry.stem_id.value()); }

// The queue's members are renamed for Python, so the names cannot be searched for one to one:
// `peak_depth_signals` appears as `queue_peak_signals` and `enqueued_total` as
// `signals_enqueued_total`. The last keeps it apart from `audio_frames_enqueued_total`, which is
// read from the metrics themselves and not from their queue.
auto reentry_getters = terminated(std::array<PyGetSetDef, 19>{
    computed_read_only<A, reentry_operator_id>("operator_instance_id"),
    computed_read_only<A, reentry_stem_id>("stem_id"),
    read_only<&A::queue, &AQ::capacity_signals>("queue_capacity_signals"),
    read_only<&A::queue, &AQ::depth_signals>("queue_depth_signals"),
    read_only<&A::queue, &AQ::peak_depth_signals>("queue_peak_signals"),
    read_only<&A::queue, &AQ::enqueued_total>("signals_enqueued_total"),
    read_only<&A::queue, &AQ::received_total>("signals_received_total"),
    read_only<&A::queue, &AQ::dropped_total>("signals_dropped_total"),
    read_only<&A::pool_slots>("pool_slots"),
    read_only<&A::frame_capacity_samples>("frame_capacity_samples"),
    read_only<&A::maximum_buffered_audio_bytes>("maximum_buffered_audio_bytes"),
    read_only<&A::normalized_total>("normalized_total"),
    read_only<&A::invalid_total>("invalid_total"),
    read_only<&A::shared_audio_rejected_total>("shared_audio_rejected_total"),
    read_only<&A::pool_exhausted_total>("pool_exhausted_total"),
    read_only<&A::ingress_rejected_total>("ingress_rejected_total"),
    read_only<&A::audio_frames_enqueued_total>("audio_frames_enqueued_total"),
    read_only<&A::cancellation_total>("cancellation_total"),
    read_only<&A::joined>("joined"),
});

// ---- SessionMetrics ----

struct SessionMetricsObject {
    ::tindervox::session::lifecycle::events::SessionEventQueueSnapshot event_queue{};
    // The initialisers on this and the other members let `python_session_metrics` name just the
    // snapshots and counts, leaving the lists empty until they are filled.
    endpoint::polled_audio::PolledAudioReceiptCounters polled_audio{};
    std::uint64_t audio_discarded_output_frames_total = 0;
    // The six counts are carried over from the copied metrics and not taken from the lengths of
    // the lists below, so nothing here ties the two together.
    std::uint64_t source_count = 0;
    std::uint64_t route_count = 0;
    std::uint64_t external_source_count = 0;
    std::uint64_t operator_count = 0;
    std::uint64_t derived_route_count = 0;
    std::uint64_t audio_reentry_count = 0;
    // The ten lists hold references to finished objects, in the order of the copied metrics. They
    // stay C++ vectors, and a Python list is built from them when an attribute is read.
    std::vector<PyRef> routes{};
    std::vector<PyRef> sources{};
    std::vector<PyRef> source_native_formats{};
    std::vector<PyRef> source_replacements{};
    std::vector<PyRef> source_activities{};
    std::vector<PyRef> source_signals{};
    std::vector<PyRef> external_sources{};
    std::vector<PyRef> operators{};
    std::vector<PyRef> derived_routes{};
    std::vector<PyRef> audio_reentries{};
};

using M = SessionMetricsObject;
using EQ = ::tindervox::session::lifecycle::events::SessionEventQueueSnapshot;
using PA = endpoint::polled_audio::PolledAudioReceiptCounters;

// The member pointer is a template argument because a getter row needs a plain function without
// captured state; each list thus gets a function of its own from this one body.
template <std::vector<PyRef> M::*List>
PyResult<PyRef> list_of(const M& metrics) {
    return new_list(metrics.*List);
}

// The attribute name is given separately from the member, so nothing checks that the two match. A
// wrong pair would compile and return another list under that name.
template <std::vector<PyRef> M::*List>
constexpr PyGetSetDef list_row(const char* name) {
    return computed_read_only<M, list_of<List>>(name);
}

// The 43 are 11 event-queue rows, 15 from the polled-audio counters, the discarded-output count, 6
// counts and 10 lists. The discarded-output row stands among the polled-audio ones but reads a
// member of the object itself. Reading a list attribute twice builds two lists, so a caller that
// loops over one by index does better to keep it in a variable.
auto session_metrics_getters = terminated(std::array<PyGetSetDef, 43>{
    read_only<&M::event_queue, &EQ::event_capacity_count>("event_capacity_count"),
    read_only<&M::event_queue, &EQ::event_maximum_event_owned_bytes>("event_maximum_event_owned_bytes"),
    read_only<&M::event_queue, &EQ::event_maximum_buffered_owned_bytes>("event_maximum_buffered_owned_bytes"),
    read_only<&M::event_queue, &EQ::event_depth_count>("event_depth_count"),
    read_only<&M::event_queue, &EQ::event_depth_owned_bytes>("event_depth_owned_bytes"),
    read_only<&M::event_queue, &EQ::event_peak_depth_count>("event_peak_depth_count"),
    read_only<&M::event_queue, &EQ::event_peak_depth_owned_bytes>("event_peak_depth_owned_bytes"),
    read_only<&M::event_queue, &EQ::events_enqueued_total>("events_enqueued_total"),
    read_only<&M::event_queue, &EQ::events_dropped_total>("events_dropped_total"),
    read_only<&M::event_queue, &EQ::events_dropped_oversized_total>("events_dropped_oversized_total"),
    read_only<&M::event_queue, &EQ::event_receiver_closed_total>("event_receiver_closed_total"),
    read_only<&M::polled_audio, &PA::audio_registered_endpoints>("audio_registered_endpoints"),
    read_only<&M::polled_audio, &PA::audio_queue_capacity_frames>("audio_queue_capacity_frames"),
    read_only<&M::polled_audio, &PA::audio_queue_depth_frames>("audio_queue_depth_frames"),
    read_only<&M::polled_audio, &PA::audio_queue_peak_frames>("audio_queue_peak_frames"),
    read_only<&M::polled_audio, &PA::audio_queue_depth_invariant_failures_total>(
        "audio_queue_depth_invariant_failures_total"),
    read_only<&M::polled_audio, &PA::audio_frames_received_total>("audio_frames_received_total"),
    read_only<&M::polled_audio, &PA::audio_frames_delivered_total>("audio_frames_delivered_total"),
    read_only<&M::polled_audio, &PA::audio_queue_full_drops_total>("audio_queue_full_drops_total"),
    read_only<&M::polled_audio, &PA::audio_invalid_ownership_drops_total>("audio_invalid_ownership_drops_total"),
    read_only<&M::audio_discarded_output_frames_total>("audio_discarded_output_frames_total"),
    read_only<&M::polled_audio, &PA::audio_lease_capacity_count>("audio_lease_capacity_count"),
    read_only<&M::polled_audio, &PA::audio_outstanding_leases>("audio_outstanding_leases"),
    read_only<&M::polled_audio, &PA::audio_lease_exhausted_total>("audio_lease_exhausted_total"),
    read_only<&M::polled_audio, &PA::audio_batches_polled_total>("audio_batches_polled_total"),
    read_only<&M::polled_audio, &PA::audio_frames_polled_total>("audio_frames_polled_total"),
    read_only<&M::polled_audio, &PA::audio_frames_discarded_at_stop_total>("audio_frames_discarded_at_stop_total"),
    read_only<&M::source_count>("source_count"),
    read_only<&M::route_count>("route_count"),
    read_only<&M::external_source_count>("external_source_count"),
    read_only<&M::operator_count>("operator_count"),
    read_only<&M::derived_route_count>("derived_route_count"),
    read_only<&M::audio_reentry_count>("audio_reentry_count"),
    list_row<&M::routes>("routes"),
    list_row<&M::sources>("sources"),
    list_row<&M::source_native_formats>("source_native_formats"),
    list_row<&M::source_replacements>("source_replacements"),
    list_row<&M::source_activities>("source_activities"),
    list_row<&M::source_signals>("source_signals"),
    list_row<&M::external_sources>("external_sources"),
    list_row<&M::operators>("operators"),
    list_row<&M::derived_routes>("derived_routes"),
    list_row<&M::audio_reentries>("audio_reentries"),
});

// Each definition ties a class to the C++ type its instances hold. That type has to be the one its
// getters are rooted at and the one given to `make` for the same class, since the stored value is
// read back as that type. The definitions keep the address of the tables above, which live as long
// as the program.
const binding::TypeDef session_metrics_def = binding::value_type<M>("tindervox._native.SessionMetrics", session_metrics_getters.data());
const binding::TypeDef route_metrics_def = binding::value_type<R>("tindervox._native.RouteMetrics", route_getters.data());
const binding::TypeDef session_source_metrics_def =
    binding::value_type<Src>("tindervox._native._SessionSourceMetrics", source_getters.data());
const binding::TypeDef external_source_metrics_def =
    binding::value_type<Ext>("tindervox._native._ExternalSourceMetrics", external_getters.data());
const binding::TypeDef route_delivery_metrics_def =
    binding::value_type<RouteDelivery>("tindervox._native._RouteDeliveryMetrics", delivery_getters.data());
const binding::TypeDef operator_input_metrics_def =
    binding::value_type<OperatorInput>("tindervox._native._OperatorInputMetrics", operator_input_getters.data());
const binding::TypeDef operator_worker_metrics_def =
    binding::value_type<W>("tindervox._native._OperatorWorkerMetrics", worker_getters.data());
// The one definition with a method table as well, for `input_ports()`.
const binding::TypeDef operator_metrics_def =
    binding::value_type<OperatorObject>("tindervox._native._OperatorMetrics", operator_getters.data(), operator_methods);
const binding::TypeDef signal_queue_metrics_def =
    binding::value_type<Q>("tindervox._native._SignalQueueMetrics", signal_queue_getters.data());
const binding::TypeDef derived_route_metrics_def =
    binding::value_type<D>("tindervox._native._DerivedRouteMetrics", derived_route_getters.data());
const binding::TypeDef audio_reentry_metrics_def =
    binding::value_type<A>("tindervox._native._AudioReentryMetrics", reentry_getters.data());

// Each element made by `convert`, in order; the first failure ends the list.
template <class T, class Convert>
PyResult<std::vector<PyRef>> objects(const std::vector<T>& values, Convert convert) {
    // Owns the objects made so far. If a later element fails, it goes out of scope with the early
    // return and takes those references with it, so a caller gets either the whole list or the
    // error. An empty input gives an empty vector, which counts as success.
    std::vector<PyRef> made;
    made.reserve(values.size());
    for (const T& value : values) {
        auto object = convert(value);
        if (!object) return std::unexpected(std::move(object.error()));
        // Moves the reference, so no extra count is taken on the object.
        made.push_back(std::move(*object));
    }
    return made;
}

}  // namespace

// Reduces an endpoint's metrics to plain numbers and one text. Shared by the routes and the
// derived routes, so both treat a missing endpoint snapshot alike.
OwnedEndpointCounters owned_endpoint_counters(const running_metrics::SessionEndpointMetrics& endpoint) {
    OwnedEndpointCounters counters;
    // Without an endpoint snapshot the five counters keep the defaults of `OwnedEndpointCounters`.
    // The finalization failures and the stage lie outside the snapshot and are set either way.
    if (endpoint.endpoint) {
        counters.frames_received_total = endpoint.endpoint->frames_received_total;
        counters.frames_delivered_total = endpoint.endpoint->frames_delivered_total;
        counters.frames_dropped_total = endpoint.endpoint->frames_dropped_total;
        counters.discontinuities_total = endpoint.endpoint->discontinuities_total;
        counters.failures_total = endpoint.endpoint->failures_total;
    }
    counters.finalization_failures_total = endpoint.endpoint_finalization_failures_total;
    // Stores the stage's name and not its enum value, so the Python getter has no mapping to do.
    counters.observation_stage = endpoint_observation_stage_name(endpoint.endpoint_observation_stage);
    return counters;
}

// Works on plain values and makes no Python object; `python_session_metrics` later wraps the
// result. The discarded-output count is a separate argument because it is not part of the route's
// own metrics.
OwnedRouteMetrics owned_route_metrics(const running_metrics::SessionRouteMetrics& route,
                                      std::optional<std::uint64_t> discarded_output_frames_total) {
    OwnedRouteMetrics owned;
    owned.route_id = route.route_id.value();
    owned.endpoint_id = route.endpoint_id.value();
    owned.edge = route.edge;
    // Has to come before the drop rate, which takes this total as its base. Both are computed once
    // here from the same edge snapshot, so the attempted count, the rate and the counters they
    // derive from agree with each other.
    owned.frames_attempted_total = frames_attempted(route.edge.frames_enqueued_total, route.edge.frames_dropped_total);
    owned.drop_rate_pct = drop_rate_pct(route.edge.frames_dropped_total, owned.frames_attempted_total);
    // An absent count becomes 0, so a reader of RouteMetrics cannot tell it from a counted zero.
    owned.discarded_output_frames_total = discarded_output_frames_total.value_or(0);
    owned.endpoint = owned_endpoint_counters(route.endpoint);
    owned.full = route.full;
    return owned;
}

OwnedDerivedRouteMetrics owned_derived_route_metrics(const running_metrics::SessionDerivedRouteMetrics& route) {
    // The queue counters are still a plain struct at this stage; they turn into a Python object in
    // `python_derived_route_metrics`. Designated initialisers must follow the order of the
    // struct's members.
    return OwnedDerivedRouteMetrics{
        .route_id = route.route_id.value(),
        .endpoint_id = route.endpoint_id.value(),
        .output = route.queue,
        .endpoint = owned_endpoint_counters(route.endpoint),
    };
}

// Adds nothing of its own: the copy, or the error text, is passed on as `copy_metrics_of` returns
// it.
std::expected<OwnedSessionMetrics, std::string> copy_metrics(const tindervox::RunningSession& session) {
    return copy_metrics_of(session);
}

// Builds the children before the parent, because the parent stores references to them. An operator
// with two ports takes seven objects: two deliveries, two inputs, the operator's own delivery, the
// worker and the operator. Each step can fail, and every early return lets `made` release what it
// already holds. Like all code here that makes Python objects, it needs the interpreter lock.
PyResult<PyRef> python_operator_metrics(const running_metrics::SessionOperatorMetrics& metrics) {
    OperatorObject made;
    made.operator_instance_id = metrics.operator_instance_id.value();
    made.finalization_failures_total = metrics.finalization_failures_total;
    made.input_ports.reserve(metrics.input_ports.size());
    for (const auto& port : metrics.input_ports) {
        // Two objects for each port: the delivery first, then the input that takes over its
        // reference. The ports keep the order of the snapshot.
        auto delivery = python_route_delivery(port.delivery);
        if (!delivery) return std::unexpected(std::move(delivery.error()));
        auto input = make(operator_input_metrics_type, "_OperatorInputMetrics",
                          OperatorInput{port.input_port_name, std::move(*delivery), port.full});
        if (!input) return std::unexpected(std::move(input.error()));
        made.input_ports.push_back(std::move(*input));
    }
    // A separate object made from the operator's own snapshot. It is not one of the port
    // deliveries, so `operator.input_delivery` is never identical to a port's `delivery`, even
    // with a single port.
    auto input_delivery = python_route_delivery(metrics.input_delivery);
    if (!input_delivery) return std::unexpected(std::move(input_delivery.error()));
    made.input_delivery = std::move(*input_delivery);
    auto worker = make(operator_worker_metrics_type, "_OperatorWorkerMetrics", metrics.worker);
    if (!worker) return std::unexpected(std::move(worker.error()));
    made.worker = std::move(*worker);
    // `made` is moved because it holds references; after this line it must not be used.
    return make(operator_metrics_type, "_OperatorMetrics", std::move(made));
}

// The queue object comes first so that its reference can be moved into the route object. If making
// the route then fails, that reference is released with the temporary.
PyResult<PyRef> python_derived_route_metrics(const OwnedDerivedRouteMetrics& metrics) {
    auto output = make(signal_queue_metrics_type, "_SignalQueueMetrics", metrics.output);
    if (!output) return std::unexpected(std::move(output.error()));
    return make(derived_route_metrics_type, "_DerivedRouteMetrics",
                DerivedRouteObject{metrics.route_id, metrics.endpoint_id, std::move(*output), metrics.endpoint});
}

// Turns the whole copy into one Python object, list by list. The result is all or nothing: a
// single element that cannot be made fails the snapshot, and no partly filled object reaches
// Python.
PyResult<PyRef> python_session_metrics(OwnedSessionMetrics&& metrics) {
    // Names the two snapshots and the counts; the ten lists are left out on purpose of the order
    // of work and begin empty.
    SessionMetricsObject made{
        .event_queue = metrics.event_queue,
        .polled_audio = metrics.polled_audio,
        .audio_discarded_output_frames_total = metrics.audio_discarded_output_frames_total,
        .source_count = metrics.source_count,
        .route_count = metrics.route_count,
        .external_source_count = metrics.external_source_count,
        .operator_count = metrics.operator_count,
        .derived_route_count = metrics.derived_route_count,
        .audio_reentry_count = metrics.audio_reentry_count,
    };
    // Takes the finished outcome of `objects` and either moves the list into its place or passes
    // the error on. On failure the target stays empty. The conversion itself has already run by
    // then, as it is the argument, so the check that skips it has to stand before the call and not
    // inside.
    const auto fill = [](std::vector<PyRef>& into, PyResult<std::vector<PyRef>> made) -> PyResult<void> {
        if (!made) return std::unexpected(std::move(made.error()));
        into = std::move(*made);
        return {};
    };
    // The first list needs no check. For the rest, `done` is tested before each step: after a
    // failure no more Python objects are made, and the first error is not overwritten. If the
    // second of three sources fails, for example, `routes` is filled, `sources` stays empty, the
    // eight later steps are skipped and the source's error is returned.
    PyResult<void> done = fill(made.routes, objects(metrics.routes, [](const OwnedRouteMetrics& route) {
                                   return make(route_metrics_type, "RouteMetrics", route);
                               }));
    if (done) {
        done = fill(made.sources, objects(metrics.sources, [](const running_metrics::SessionSourceMetrics& source) {
                        return make(session_source_metrics_type, "_SessionSourceMetrics", source);
                    }));
    }
    // The source observations in this and the next steps are converted by functions from
    // `source_truth`, so their classes and slots are not among those of this file.
    if (done) done = fill(made.source_native_formats, objects(metrics.source_native_formats, source_truth::native_format_observation));
    if (done) done = fill(made.source_replacements, objects(metrics.source_replacements, source_truth::replacement_observation));
    if (done) done = fill(made.source_activities, objects(metrics.source_activities, source_truth::activity_observation));
    if (done) {
        done = fill(made.source_signals,
                    objects(metrics.source_signals, [](const running_metrics::SessionSourceSignalObservation& signal) {
                        // Passes on just the `observations` part of the entry, so whatever else
                        // the entry carries does not show in `source_signals`.
                        return source_truth::signal_observation(signal.observations);
                    }));
    }
    if (done) {
        done = fill(made.external_sources,
                    objects(metrics.external_sources, [](const running_metrics::SessionExternalSourceMetrics& source) {
                        return make(external_source_metrics_type, "_ExternalSourceMetrics", source);
                    }));
    }
    // The nested conversions report errors in the same form, so a failing port or worker inside
    // one operator ends the whole snapshot just as a failing route does.
    if (done) done = fill(made.operators, objects(metrics.operators, python_operator_metrics));
    if (done) done = fill(made.derived_routes, objects(metrics.derived_routes, python_derived_route_metrics));
    if (done) {
        done = fill(made.audio_reentries,
                    objects(metrics.audio_reentries, [](const running_metrics::SessionAudioReentryMetrics& reentry) {
                        return make(audio_reentry_metrics_type, "_AudioReentryMetrics", reentry);
                    }));
    }
    // Returning here destroys `made` and releases the objects of the steps that succeeded.
    if (!done) return std::unexpected(std::move(done.error()));
    return make(session_metrics_type, "SessionMetrics", std::move(made));
}

// Each register function pairs a definition with the slot that `make` reads for the same class.
// The pairs must not be mixed up: all slots have the same type, so a wrong one would compile, and
// `make` would then build an instance of a class whose getters expect another stored value.
PyResult<void> register_session_metrics_type(PyObject* module) {
    return binding::add_type(module, session_metrics_def, session_metrics_type);
}
PyResult<void> register_route_metrics_type(PyObject* module) {
    return binding::add_type(module, route_metrics_def, route_metrics_type);
}
PyResult<void> register_session_source_metrics_type(PyObject* module) {
    return binding::add_type(module, session_source_metrics_def, session_source_metrics_type);
}
PyResult<void> register_external_source_metrics_type(PyObject* module) {
    return binding::add_type(module, external_source_metrics_def, external_source_metrics_type);
}
// Needed as soon as a session has an operator, since each operator carries at least its own input
// delivery, even with no ports.
PyResult<void> register_route_delivery_metrics_type(PyObject* module) {
    return binding::add_type(module, route_delivery_metrics_def, route_delivery_metrics_type);
}
// Used only for ports, so leaving it out would first show with an operator that has at least one.
PyResult<void> register_operator_input_metrics_type(PyObject* module) {
    return binding::add_type(module, operator_input_metrics_def, operator_input_metrics_type);
}
PyResult<void> register_operator_worker_metrics_type(PyObject* module) {
    return binding::add_type(module, operator_worker_metrics_def, operator_worker_metrics_type);
}
PyResult<void> register_operator_metrics_type(PyObject* module) {
    return binding::add_type(module, operator_metrics_def, operator_metrics_type);
}
// Has to be registered along with the derived route class: `python_derived_route_metrics` makes
// the queue object first and stops if that fails.
PyResult<void> register_signal_queue_metrics_type(PyObject* module) {
    return binding::add_type(module, signal_queue_metrics_def, signal_queue_metrics_type);
}
PyResult<void> register_derived_route_metrics_type(PyObject* module) {
    return binding::add_type(module, derived_route_metrics_def, derived_route_metrics_type);
}
PyResult<void> register_audio_reentry_metrics_type(PyObject* module) {
    return binding::add_type(module, audio_reentry_metrics_def, audio_reentry_metrics_type);
}

}  // namespace tindervox::python::observations
