// Session metrics as Python code sees them: the engine calls a copy makes and their order, the
// per-route derived values, the nested operator and derived-route objects, the attribute names of
// every class, and conversions that leave nothing behind.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "python/observations/metrics.h"
#include "python/observations/observations.h"
#include "python/source_truth.h"
#include "tests/cpp/python/embedded_python.h"
#include "tests/cpp/python/python_scope.h"

namespace tindervox::python::observations {
namespace {

namespace lifecycle = tindervox::session::lifecycle;
namespace running = lifecycle::running;
using binding::PyRef;
using lifecycle::observations::EndpointObservationStage;
using test::EmbeddedPython;
using test::PythonScope;

// Engine metrics are followed here from native values to what a Python expression reads. A test
// fills a FakeRunning, copy_metrics_of reads it into a native copy, and python_session_metrics
// turns that copy into a SessionMetrics object. The fixture binds the module as native and,
// through bind_metrics, the object as m, so bind_metrics has to run before an expression uses m.
// Results come back as text and are compared with Python's own formatting. The builders put
// recognisable numbers into the fields so that a mixed-up field shows in that text.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Stands in for the engine running session: answers each metrics call from what the test set and
// records the order of the calls.
struct FakeRunning {
    // Starts as an empty snapshot, so a test sets only the parts it reads. Resetting it plays a
    // session that has no snapshot to give.
    std::optional<lifecycle::SessionMetricsSnapshot> snapshot = lifecycle::SessionMetricsSnapshot{};
    std::vector<running::SessionExternalSourceMetrics> external_sources;
    std::vector<running::SessionOperatorMetrics> operators;
    std::vector<running::SessionDerivedRouteMetrics> derived_routes;
    std::vector<running::SessionAudioReentryMetrics> audio_reentries;
    std::uint64_t audio_discarded = 0;
    // Keyed by route id. A route with no entry answers nullopt, which the Python route object
    // shows as 0.
    std::map<std::uint64_t, std::uint64_t> route_discarded;
    // Mutable because the queries below are const, as calls on a const running session must be,
    // yet still have to log themselves.
    mutable std::vector<std::string> calls;

    // copy_metrics_of takes this type in place of the real running session, so the names and
    // signatures of these queries must keep matching the calls it makes.
    std::optional<lifecycle::SessionMetricsSnapshot> metrics_snapshot() const {
        calls.emplace_back("snapshot");
        return snapshot;
    }
    // The id is part of the log entry, so a test can check which routes were asked about and in
    // what order. With the entry {5, 17}, route 5 answers 17 and route 4 answers nullopt, not 0.
    std::optional<std::uint64_t> route_discarded_output_frames_total(graph::RouteId route) const {
        calls.push_back(fmt::format("route {}", route.value()));
        const auto found = route_discarded.find(route.value());
        return found == route_discarded.end() ? std::nullopt : std::optional(found->second);
    }
    std::vector<running::SessionExternalSourceMetrics> external_source_metrics() const {
        calls.emplace_back("external");
        return external_sources;
    }
    std::vector<running::SessionOperatorMetrics> operator_metrics() const {
        calls.emplace_back("operators");
        return operators;
    }
    std::vector<running::SessionDerivedRouteMetrics> derived_route_metrics() const {
        calls.emplace_back("derived");
        return derived_routes;
    }
    std::vector<running::SessionAudioReentryMetrics> audio_reentry_metrics() const {
        calls.emplace_back("reentry");
        return audio_reentries;
    }
    std::uint64_t audio_discarded_output_frames_total() const noexcept {
        calls.emplace_back("audio discarded");
        return audio_discarded;
    }
};

// The endpoint id is the route id plus 100, so route 4 has endpoint 104 and swapped ids are
// noticed. Leaving out the endpoint argument gives a route whose driver observations are absent.
running::SessionRouteMetrics route(std::uint64_t id, std::uint64_t enqueued, std::uint64_t dropped,
                                   std::optional<endpoint::EndpointDriverObservations> endpoint = std::nullopt) {
    running::SessionRouteMetrics made;
    made.route_id = graph::RouteId(id);
    made.endpoint_id = graph::EndpointId(id + 100);
    made.edge.frames_enqueued_total = enqueued;
    made.edge.frames_dropped_total = dropped;
    made.edge.queue_capacity_frames = 8;
    made.endpoint.endpoint = endpoint;
    // Set with or without driver observations, because this count lies beside them and not inside
    // them. A route without an endpoint therefore still reports 3.
    made.endpoint.endpoint_finalization_failures_total = 3;
    // The stage follows the argument, so a route never claims to be live without observations to
    // show.
    made.endpoint.endpoint_observation_stage =
        endpoint ? EndpointObservationStage::Live : EndpointObservationStage::Unavailable;
    return made;
}

// Ports are numbered from 1 in the order given, and the numbers go into their counters, so a test
// can see both the order and which port a value came from. The ports vector is taken by value,
// which lets the loop move the names out without touching the caller's strings.
running::SessionOperatorMetrics operator_with_ports(std::uint64_t id, std::vector<std::string> ports) {
    running::SessionOperatorMetrics made;
    made.operator_instance_id = graph::OperatorInstanceId(id);
    std::uint64_t next = 1;
    for (auto& port : ports) {
        running::SessionOperatorInputMetrics input{std::move(port), {}, {}};
        // The increment happens here, after the value is used: the first port delivers 1 frame and
        // the line below already sees 2 for it.
        input.delivery.frames_delivered_total = next++;
        // The fields are the times full, then the total, longest and current nanoseconds. The
        // first port gets 2 and a current time of 0; the second gets 3 and 400'000'000, so both a
        // zero and a nonzero current time are covered.
        input.full = {next, 2'000'000'000, 1'500'000'000, next == 2 ? 0u : 400'000'000u};
        made.input_ports.push_back(std::move(input));
    }
    // Not the sum of the ports, which is 3 for two ports, so a test can tell that the operator's
    // own total is read and not worked out from its inputs.
    made.input_delivery.frames_delivered_total = 99;
    made.worker.processed_total = 7;
    made.worker.ready = true;
    made.finalization_failures_total = 2;
    return made;
}

class MetricsObjects : public EmbeddedPython {
protected:
    // Each test gets a new module object. The source truth types are registered before the
    // observation types, and a failed step ends the set-up before the module is bound as native,
    // so the error text is reported where it arose.
    void SetUp() override {
        module_ = PyRef::steal(PyModule_New("tindervox._native"));
        auto truth = source_truth::register_types(module_.get());
        ASSERT_TRUE(truth) << truth.error().text();
        auto registered = register_types(module_.get());
        ASSERT_TRUE(registered) << registered.error().text();
        scope_.bind("native", module_.get());
    }

    // Copies the fake's metrics and binds the SessionMetrics object as `m`.
    void bind_metrics(const FakeRunning& running) {
        // A failed ASSERT returns from this helper only, not from the test that called it, so
        // later expressions in that test may then fail for want of m.
        auto copied = copy_metrics_of(running);
        ASSERT_TRUE(copied) << copied.error();
        auto made = python_session_metrics(std::move(*copied));
        ASSERT_TRUE(made) << made.error().text();
        made_ = std::move(*made);
        scope_.bind("m", made_.get());
    }

    PyRef module_;
    // Holds its own reference to the object last bound as m, until the next bind_metrics or the
    // end of the test.
    PyRef made_;
    // Declared last so that it is destroyed first, while the module and metrics references above
    // are still held.
    PythonScope scope_;
};

TEST_F(MetricsObjects, CopyCallsTheEngineInItsFixedOrder) {
    FakeRunning running;
    running.snapshot->routes = {route(4, 1, 0), route(5, 1, 0)};
    auto copied = copy_metrics_of(running);
    ASSERT_TRUE(copied);
    // The route calls can only follow the snapshot, as their ids come from it, and they keep its
    // route order. The remaining calls are made once each, even though their lists are empty here.
    EXPECT_EQ(running.calls, (std::vector<std::string>{"snapshot", "route 4", "route 5", "external", "operators",
                                                       "derived", "reentry", "audio discarded"}));

    // With no snapshot the copy has to fail at once. The log holding nothing but the snapshot call
    // proves that no later query was made.
    FakeRunning without;
    without.snapshot.reset();
    auto failed = copy_metrics_of(without);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "native running Session did not expose a metrics snapshot");
    EXPECT_EQ(without.calls, std::vector<std::string>{"snapshot"});
}

// One row of inputs with the results expected from them. Attempted is enqueued plus dropped, held
// at the largest 64-bit value, and the drop rate is dropped over attempted times 100. For 3
// enqueued and 1 dropped that is 4 attempted and 25.0.
struct RouteCase {
    // Becomes the suffix of the test's name, so it must be unique among the rows and use only
    // letters, digits and underscores.
    const char* name;
    std::uint64_t enqueued;
    std::uint64_t dropped;
    std::uint64_t attempted;
    const char* drop_rate;  // the Python float's repr
};

class RouteDerivation : public MetricsObjects, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteDerivation, AttemptedAndDropRate) {
    const RouteCase& c = GetParam();
    FakeRunning running;
    running.snapshot->routes = {route(4, c.enqueued, c.dropped)};
    bind_metrics(running);
    ASSERT_EQ(scope_.exec("r = m.routes[0]"), "");
    EXPECT_EQ(scope_.eval("r.frames_attempted_total"), std::to_string(c.attempted));
    // The repr of a float is the shortest text that reads back as the same double, so this
    // compares the exact value and not a rounded one.
    EXPECT_EQ(scope_.eval("repr(r.drop_rate_pct)"), c.drop_rate);
    EXPECT_EQ(scope_.eval("type(r.drop_rate_pct).__name__"), "float");
}

// The rows cover the edges of the sum and the division. With nothing attempted the rate is 0.0 and
// there is no division by zero. In the saturated row kMax + 1 would wrap to 0, so attempted stays
// at kMax and the rate is 100 / kMax, about 5.42e-18.
INSTANTIATE_TEST_SUITE_P(Cases, RouteDerivation,
                         ::testing::Values(RouteCase{"three_and_one", 3, 1, 4, "25.0"},
                                           RouteCase{"nothing_attempted", 0, 0, 0, "0.0"},
                                           RouteCase{"saturated", kMax, 1, kMax, "5.421010862427522e-18"},
                                           RouteCase{"all_dropped", 0, 5, 5, "100.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MetricsObjects, RouteEndpointCountersDiscardedFramesAndConstantTexts) {
    FakeRunning running;
    // Route 4 has no driver observations: its five driver counters read 0 and its stage is
    // unavailable, while its finalization failures still read 3. Route 5 gives received 10,
    // delivered 9, dropped 1, discontinuities 2 and failures 4, all different so that a swap is
    // seen.
    running.snapshot->routes = {route(4, 3, 1),
                                route(5, 3, 1, endpoint::EndpointDriverObservations{10, 9, 1, 2, 4})};
    // Only route 5 has an entry, so the expected tuples check both the 17 and the 0 that stands
    // for a missing answer.
    running.route_discarded = {{5, 17}};
    bind_metrics(running);
    const char* endpoint_counters =
        "[(r.endpoint_frames_received_total, r.endpoint_frames_delivered_total, r.endpoint_frames_dropped_total, "
        "r.endpoint_discontinuities_total, r.endpoint_failures_total, r.endpoint_finalization_failures_total, "
        "r.endpoint_observation_stage, r.discarded_output_frames_total) for r in m.routes]";
    EXPECT_EQ(scope_.eval(endpoint_counters),
              "[(0, 0, 0, 0, 0, 3, 'unavailable', 0), (10, 9, 1, 2, 4, 3, 'live', 17)]");
    EXPECT_EQ(scope_.eval("(m.routes[0].route_id, m.routes[0].endpoint_id, m.routes[0].queue_capacity_frames)"),
              "(4, 104, 8)");
    // Nothing in the test sets these texts. They are fixed descriptions of how the figures were
    // measured, and Python code may compare against them, so a change of wording must fail here.
    EXPECT_EQ(scope_.eval("(m.routes[1].drop_observation_interval, m.routes[1].source_latency_measurement, "
                          "m.routes[1].source_latency_unit)"),
              "('route-lifetime-to-snapshot', 'source-monotonic-timestamp-to-route-receive', 'nanoseconds')");
}

// Which route held its sources back, how often and for how long, read as the engine gave it.
TEST_F(MetricsObjects, RoutesAndOperatorInputsSayHowLongTheyWereFull) {
    FakeRunning running;
    running.snapshot->routes = {route(4, 3, 1), route(5, 3, 1)};
    // Only the second route is given figures, so the first must read as zeros. The numbers fit
    // together: a longest wait of 3.8 s and a current one of 0.07 s make the total of 3.87 s over
    // two times.
    running.snapshot->routes[1].full = {2, 3'870'000'000, 3'800'000'000, 70'000'000};
    running.operators = {operator_with_ports(11, {"left", "right"})};
    bind_metrics(running);
    // One expression serves routes and operator inputs, as both carry these four attributes.
    // fmt::runtime is needed because the pointer is not a compile-time constant, and the text must
    // hold no other braces, which fmt would read as fields.
    const char* full = "[(r.queue_full_total, r.queue_full_ns, r.queue_full_longest_ns, r.queue_full_now_ns) for r in {}]";
    EXPECT_EQ(scope_.eval(fmt::format(fmt::runtime(full), "m.routes").c_str()),
              "[(0, 0, 0, 0), (2, 3870000000, 3800000000, 70000000)]");
    EXPECT_EQ(scope_.eval(fmt::format(fmt::runtime(full), "m.operators[0].input_ports()").c_str()),
              "[(2, 2000000000, 1500000000, 0), (3, 2000000000, 1500000000, 400000000)]");
}

TEST_F(MetricsObjects, OperatorsKeepTheirPortsInOrderAsTheSameObjects) {
    FakeRunning running;
    running.operators = {operator_with_ports(11, {"left", "right"})};
    // This derived route has no driver observations but does have 6 finalization failures and a
    // finalized stage, so the checks below expect driver counters of 0 next to a 6.
    running.derived_routes.push_back(running::SessionDerivedRouteMetrics{
        graph::RouteId(21), graph::EndpointId(22), running::SessionSignalQueueMetrics{.capacity_signals = 16},
        running::SessionEndpointMetrics{std::nullopt, 6, EndpointObservationStage::Finalized}});
    bind_metrics(running);
    ASSERT_EQ(scope_.exec("o = m.operators[0]\nports = o.input_ports()"), "");
    EXPECT_EQ(scope_.eval("[(p.port_name, p.delivery.frames_delivered_total) for p in ports]"),
              "[('left', 1), ('right', 2)]");
    // Each call builds a new list around the same port objects. A caller may change the list it
    // got without altering the operator, and can still compare ports by identity.
    EXPECT_EQ(scope_.eval("o.input_ports() is not ports and all(a is b for a, b in zip(o.input_ports(), ports))"),
              "True");
    EXPECT_EQ(scope_.eval("(o.operator_instance_id, o.input_delivery.frames_delivered_total, o.worker.processed_total, "
                          "o.worker.ready, o.worker.joined, o.finalization_failures_total)"),
              "(11, 99, 7, True, False, 2)");
    // The nested worker is also one lasting object. An operator's input delivery has no
    // discarded-frames figure, which reads as None so that it is not mistaken for a count of 0.
    EXPECT_EQ(scope_.eval("(o.worker is o.worker, o.input_delivery.discarded_output_frames_total)"), "(True, None)");
    // The lists on the metrics object follow the same rule: a new list on each access, the same
    // elements inside.
    EXPECT_EQ(scope_.eval("m.operators[0] is o and m.operators is not m.operators"), "True");

    ASSERT_EQ(scope_.exec("d = m.derived_routes[0]"), "");
    EXPECT_EQ(scope_.eval("(d.route_id, d.endpoint_id, d.output.capacity_signals, d.endpoint_observation_stage, "
                          "d.endpoint_frames_received_total, d.endpoint_failures_total, "
                          "d.endpoint_finalization_failures_total)"),
              "(21, 22, 16, 'finalized', 0, 0, 6)");
}

TEST_F(MetricsObjects, CountsMatchTheirLists) {
    FakeRunning empty;
    // Even without data the lists are empty lists and not None, so Python code can loop over them
    // unchecked.
    bind_metrics(empty);
    EXPECT_EQ(scope_.eval("(m.operator_count, m.operators, m.derived_routes, m.derived_route_count)"),
              "(0, [], [], 0)");

    FakeRunning running;
    running.snapshot->routes = {route(1, 0, 0), route(2, 0, 0), route(3, 0, 0)};
    // Default-made entries are enough where only the length matters. The sizes differ between most
    // neighbouring lists, so a count taken from the wrong list is likely to show.
    running.snapshot->sources.resize(2);
    running.external_sources.resize(1);
    running.operators = {operator_with_ports(1, {}), operator_with_ports(2, {"in"})};
    running.derived_routes.resize(3);
    running.audio_reentries.resize(2);
    running.audio_discarded = 12;
    running.snapshot->event_queue.events_enqueued_total = 5;
    running.snapshot->polled_audio.audio_frames_polled_total = 40;
    bind_metrics(running);
    EXPECT_EQ(scope_.eval("[(c, len(l)) for c, l in ((m.route_count, m.routes), (m.source_count, m.sources), "
                          "(m.external_source_count, m.external_sources), (m.operator_count, m.operators), "
                          "(m.derived_route_count, m.derived_routes), (m.audio_reentry_count, m.audio_reentries))]"),
              "[(3, 3), (2, 2), (1, 1), (2, 2), (3, 3), (2, 2)]");
    EXPECT_EQ(scope_.eval("(m.audio_discarded_output_frames_total, m.events_enqueued_total, m.audio_frames_polled_total)"),
              "(12, 5, 40)");
    // A reentry that was never given an operator id shows None, which keeps it apart from an
    // operator whose id is 0.
    EXPECT_EQ(scope_.eval("(m.audio_reentries[0].operator_instance_id, m.audio_reentries[0].joined)"), "(None, False)");
}

TEST_F(MetricsObjects, AttributeNamesFollowTheirLists) {
    // The attributes helper keeps the getset descriptors of a class in the order of its
    // dictionary, which is the order they were added in. Methods and double-underscore names are
    // left out. The shared name groups are joined where classes expose the same run of attributes,
    // so adding a name to a group changes the expectation for every class built from it.
    ASSERT_EQ(scope_.exec(R"(
def attributes(cls):
    return [n for n, v in vars(cls).items() if type(v).__name__ == 'getset_descriptor' and not n.startswith('__')]

EDGE = ['queue_capacity_frames', 'queue_depth_frames', 'queue_peak_frames', 'frames_enqueued_total',
        'frames_delivered_total', 'frames_dropped_total', 'overruns_total', 'receiver_unavailable_drops_total',
        'queue_full_drops_total', 'shared_reference_exhausted_drops_total', 'branch_pool_exhausted_drops_total',
        'invalid_copy_policy_drops_total', 'freeze_failed_drops_total']
TAIL = ['discontinuities_total', 'source_identity_discontinuities_total', 'sequence_discontinuities_total',
        'timestamp_discontinuities_total', 'lineage_epoch_discontinuities_total',
        'manually_reported_discontinuities_total', 'enqueue_to_receive_samples_total',
        'enqueue_to_receive_invalid_order_total', 'enqueue_to_receive_p50_ns', 'enqueue_to_receive_p95_ns',
        'enqueue_to_receive_p99_ns', 'enqueue_to_receive_max_ns', 'source_timestamp_to_receive_samples_total',
        'source_timestamp_to_receive_missing_total', 'source_timestamp_to_receive_future_total',
        'source_timestamp_to_receive_p50_ns', 'source_timestamp_to_receive_p95_ns',
        'source_timestamp_to_receive_p99_ns', 'source_timestamp_to_receive_max_ns', 'worker_failures_total',
        'shutdown_discarded_total']
FULL = ['queue_full_total', 'queue_full_ns', 'queue_full_longest_ns', 'queue_full_now_ns']
ENDPOINT = ['endpoint_frames_received_total', 'endpoint_frames_delivered_total', 'endpoint_frames_dropped_total',
            'endpoint_discontinuities_total', 'endpoint_failures_total', 'endpoint_finalization_failures_total']
EXPECTED = {
    'SessionMetrics': ['event_capacity_count', 'event_maximum_event_owned_bytes',
        'event_maximum_buffered_owned_bytes', 'event_depth_count', 'event_depth_owned_bytes',
        'event_peak_depth_count', 'event_peak_depth_owned_bytes', 'events_enqueued_total', 'events_dropped_total',
        'events_dropped_oversized_total', 'event_receiver_closed_total',
        'audio_registered_endpoints', 'audio_queue_capacity_frames', 'audio_queue_depth_frames',
        'audio_queue_peak_frames', 'audio_queue_depth_invariant_failures_total', 'audio_frames_received_total',
        'audio_frames_delivered_total', 'audio_queue_full_drops_total', 'audio_invalid_ownership_drops_total',
        'audio_discarded_output_frames_total', 'audio_lease_capacity_count', 'audio_outstanding_leases',
        'audio_lease_exhausted_total', 'audio_batches_polled_total', 'audio_frames_polled_total',
        'audio_frames_discarded_at_stop_total',
        'source_count', 'route_count', 'external_source_count', 'operator_count', 'derived_route_count',
        'audio_reentry_count', 'routes', 'sources', 'source_native_formats', 'source_replacements',
        'source_activities', 'source_signals', 'external_sources', 'operators', 'derived_routes',
        'audio_reentries'],
    'RouteMetrics': ['route_id', 'endpoint_id', 'endpoint_observation_stage', 'queue_capacity_frames',
        'queue_depth_frames', 'queue_peak_frames', 'frames_enqueued_total', 'frames_attempted_total',
        'frames_delivered_total', 'frames_dropped_total', 'queue_full_drops_total', 'overruns_total',
        'receiver_unavailable_drops_total', 'shared_reference_exhausted_drops_total',
        'branch_pool_exhausted_drops_total', 'invalid_copy_policy_drops_total', 'freeze_failed_drops_total']
        + TAIL + ['discarded_output_frames_total'] + ENDPOINT
        + ['drop_observation_interval', 'drop_rate_pct', 'source_latency_measurement', 'source_latency_unit']
        + FULL,
    '_RouteDeliveryMetrics': EDGE + TAIL + ['discarded_output_frames_total'],
    '_SessionSourceMetrics': ['stem_id', 'callback_buffers_total', 'capture_frames_enqueued_total',
        'capture_pool_exhausted_total', 'capture_dispatch_queue_full_total', 'capture_invalid_buffer_total',
        'capture_oversized_buffer_total', 'capture_stream_errors_total', 'capture_timestamp_epoch_clamps_total',
        'frame_stream_delivered_frames_total', 'frame_stream_dropped_newest_frames_total',
        'frames_discarded_before_start_total', 'runtime_event_capacity_count',
        'runtime_event_maximum_event_owned_bytes', 'runtime_event_maximum_buffered_owned_bytes',
        'runtime_event_depth_count', 'runtime_event_depth_owned_bytes', 'runtime_event_peak_depth_owned_bytes',
        'runtime_events_enqueued_total', 'runtime_events_dropped_total', 'runtime_events_dropped_oversized_total',
        'ingress_queue_capacity_frames', 'ingress_queue_depth_frames', 'ingress_queue_peak_frames',
        'ingress_frames_enqueued_total', 'ingress_frames_delivered_total', 'ingress_frames_rejected_full_total',
        'ingress_frames_rejected_cancelled_total', 'ingress_frames_discarded_total'],
    '_AudioReentryMetrics': ['operator_instance_id', 'stem_id', 'queue_capacity_signals', 'queue_depth_signals',
        'queue_peak_signals', 'signals_enqueued_total', 'signals_received_total', 'signals_dropped_total',
        'pool_slots', 'frame_capacity_samples', 'maximum_buffered_audio_bytes', 'normalized_total', 'invalid_total',
        'shared_audio_rejected_total', 'pool_exhausted_total', 'ingress_rejected_total',
        'audio_frames_enqueued_total', 'cancellation_total', 'joined'],
    '_OperatorWorkerMetrics': ['input_attempted_total', 'input_dropped_total', 'processed_total',
        'output_emitted_total', 'output_dropped_total', 'output_nonterminal_total', 'output_terminal_total',
        'process_failure_total', 'timeout_total', 'cancellation_total', 'graceful_finish_total', 'idle_poll_total',
        'ready', 'joined'],
    '_ExternalSourceMetrics': ['source_instance_id', 'source_id', 'emitted_total', 'dropped_total', 'failure_total',
        'cancellation_total', 'discontinuity_total', 'recovery_total', 'policy_change_total', 'ready', 'joined'],
    '_DerivedRouteMetrics': ['route_id', 'endpoint_id', 'output', 'endpoint_observation_stage'] + ENDPOINT,
    '_SignalQueueMetrics': ['capacity_signals', 'max_payload_bytes', 'maximum_buffered_payload_bytes',
        'depth_signals', 'peak_depth_signals', 'enqueued_total', 'received_total', 'dropped_total'],
    '_OperatorMetrics': ['operator_instance_id', 'input_delivery', 'worker', 'finalization_failures_total'],
    '_OperatorInputMetrics': ['port_name', 'delivery'] + FULL,
}
COUNTS = {'SessionMetrics': 43, 'RouteMetrics': 53, '_RouteDeliveryMetrics': 35, '_SessionSourceMetrics': 29,
          '_AudioReentryMetrics': 19, '_OperatorWorkerMetrics': 14, '_ExternalSourceMetrics': 11,
          '_DerivedRouteMetrics': 10, '_SignalQueueMetrics': 8, '_OperatorMetrics': 4, '_OperatorInputMetrics': 6}
)"),
              "");
    // Checks the expected lists against counts written separately, so a name lost from a shared
    // group is caught on its own. RouteMetrics, for one, is 17 + 21 + 1 + 6 + 4 + 4 = 53.
    EXPECT_EQ(scope_.eval("{n: len(v) for n, v in EXPECTED.items()} == COUNTS"), "True");
    // Keeps just the classes that differ, with the attributes they really have, so a failure
    // prints what to compare. Lists are equal only in the same order, so a reordered attribute
    // fails too.
    EXPECT_EQ(scope_.eval("{n: a for n, e in EXPECTED.items() if (a := attributes(getattr(native, n))) != e}"), "{}");
    // Being a method, input_ports is skipped by the attributes helper and needs its own check.
    EXPECT_EQ(scope_.eval("callable(native._OperatorMetrics.input_ports)"), "True");
}

TEST_F(MetricsObjects, RepeatedConversionsLeaveNothingBehind) {
    FakeRunning running;
    for (std::uint64_t id = 1; id <= 16; ++id) {
        running.snapshot->routes.push_back(route(id, id, 1, endpoint::EndpointDriverObservations{1, 1, 0, 0, 0}));
    }
    running.snapshot->sources.resize(2);
    for (std::uint64_t id = 1; id <= 4; ++id) {
        running.operators.push_back(operator_with_ports(id, {"a", "b"}));
    }
    running.derived_routes.resize(2);
    // Collecting first keeps unreachable cycles out of the block count. The touch function reads
    // the last route, operator, port and derived route, so nested objects and lists are made and
    // dropped in each round as well.
    ASSERT_EQ(scope_.exec(R"(
import gc, sys
def blocks():
    gc.collect()
    return sys.getallocatedblocks()
def touch(m):
    return (m.routes[15].drop_rate_pct, m.operators[3].input_ports()[1].delivery.frames_delivered_total,
            m.derived_routes[1].output.capacity_signals, m.sources[0].stem_id)
)"),
              "");
    // Both functions are fetched once, ahead of the measured loop, so that looking them up plays
    // no part in the count.
    PyRef touch = scope_.object("touch");
    PyRef blocks = scope_.object("blocks");
    const auto allocated_blocks = [&] {
        PyRef count = PyRef::steal(PyObject_CallNoArgs(blocks.get()));
        return PyLong_AsLongLong(count.get());
    };
    // One full round: copy, convert, read, release. The ASSERTs leave only this lambda, which they
    // can do because it returns nothing.
    const auto convert = [&] {
        auto copied = copy_metrics_of(running);
        ASSERT_TRUE(copied);
        auto made = python_session_metrics(std::move(*copied));
        ASSERT_TRUE(made);
        // The caller must hold the only reference. An extra one would keep the whole tree of
        // objects alive after the round.
        EXPECT_EQ(Py_REFCNT(made->get()), 1);
        PyRef touched = PyRef::steal(PyObject_CallFunctionObjArgs(touch.get(), made->get(), nullptr));
        EXPECT_TRUE(touched);
    };
    // Warm-up rounds let caches and other first-use allocations settle, so they are not counted as
    // growth later.
    for (int i = 0; i < 50; ++i) convert();
    (void)allocated_blocks();
    // The baseline is the second reading, since the first may itself allocate something that
    // stays. After it, one block lost per round would show as 1'000 more at the end, so exact
    // equality is asked for.
    const long long start = allocated_blocks();
    for (int i = 0; i < 1'000; ++i) convert();
    EXPECT_EQ(allocated_blocks(), start);
}

}  // namespace
}  // namespace tindervox::python::observations
