// The transactional start over real compiled sessions with scripted endpoint drivers, captures and
// typed sources: option and source checks, the order endpoints are prepared, batched and started
// in, and the unwinding of every failure and cancellation point the fakes can reach.
#include <gtest/gtest.h>

#include "tests/cpp/engine/start_fixtures.h"

namespace tindervox::session::lifecycle::running::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Three stems (a microphone, two applications), each sent to its own audio endpoint: routes 1-3.
declaration::spec::SessionSpec three_captured_routes() {
    auto session = must(draft::Session::create());
    must(microphone(session).send(audio_endpoint(session)));
    must(application(session, "com.example.one").send(audio_endpoint(session)));
    must(application(session, "com.example.two").send(audio_endpoint(session)));
    return must(session.freeze());
}

// Plan-fed A (microphone, route 1) and B (application, route 2), source-fed C (held text source
// to the captions endpoint, route 3).
declaration::spec::SessionSpec plan_and_source_fed() {
    auto session = must(draft::Session::create());
    must(microphone(session).send(audio_endpoint(session)));
    must(application(session, "com.example.one").send(audio_endpoint(session)));
    auto held = must(session.source(std::string(held_source_type), {}));
    must(must(held.output("text")).send(prepare::testing::captions(session)));
    return must(session.freeze());
}

std::vector<std::string> lifecycle_and_failures(ev::SessionEventReceiver& receiver) {
    return briefs(drain(receiver));
}

class StartTransactionTest : public ::testing::Test {
protected:
    void SetUp() override { threads_before_ = util::live_thread_names(); }
    // Nothing a start made outlives it, whatever became of it.
    void expect_threads_as_before() {
        EXPECT_TRUE(eventually([&] { return util::live_thread_names() == threads_before_; }))
            << fmt::format("{}", fmt::join(util::live_thread_names(), ", "));
    }

    StartRig rig;
    std::vector<std::string> threads_before_;
};

TEST_F(StartTransactionTest, AZeroOptionFailsInCheckOrderBeforeAnyEventOrTraceRecord) {
    using O = SessionRuntimeOptions;
    const std::pair<std::uint64_t O::*, std::string_view> options[] = {
        {&O::capture_frame_capacity_frames, "capture frame capacity must be greater than zero"},
        {&O::capture_runtime_event_capacity, "capture runtime-event capacity must be greater than zero"},
        {&O::runtime_work_budget_frames, "runtime work budget must be greater than zero"},
        {&O::runtime_idle_poll_interval_ms, "runtime idle poll interval must be greater than zero"},
        {&O::runtime_ready_timeout_ms, "runtime ready timeout must be greater than zero"},
        {&O::session_event_capacity, "session event capacity must be greater than zero"},
    };
    for (std::size_t i = 0; i < std::size(options); ++i) {
        SCOPED_TRACE(options[i].second);
        StartRig local;
        // This option and every later one are zero: the earliest is reported.
        for (std::size_t j = i; j < std::size(options); ++j) local.options.*(options[j].first) = 0;
        auto session = must(draft::Session::create());
        must(microphone(session).send(audio_endpoint(session)));
        auto started = local.start(must(session.freeze()));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().error.to_string(), fmt::format("invalid Session start options: {}", options[i].second));
        EXPECT_FALSE(started.error().event_receiver.has_value());
        EXPECT_TRUE(started.error().rollback_failures.empty());
        EXPECT_TRUE(local.script->log.lines().empty());
        auto finished = local.recorder->finish();
        ASSERT_TRUE(finished);
        auto read = trace::SessionTrace::read(local.recorder->path());
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->records.empty());
    }
}

TEST_F(StartTransactionTest, ASessionWithoutSourcesFailsBeforeAnyEvent) {
    auto session = must(draft::Session::create());
    must(microphone(session).send(audio_endpoint(session)));
    auto prepared = rig.prepared(must(session.freeze()));
    prepared.spec.stems.clear();
    auto started = start_prepared_session_cancellable_with_trace(std::move(prepared), rig.captures.backends,
                                                                 rig.endpoints, rig.engine.sources, rig.options,
                                                                 rig.token, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().error.is<control::session_start_error::NoSource>());
    EXPECT_FALSE(started.error().event_receiver.has_value());
    EXPECT_TRUE(rig.script->log.lines().empty());
    expect_threads_as_before();
}

TEST_F(StartTransactionTest, ACancellationBeforeTheStartPublishesStartingFailedAndAFailedTerminalOnly) {
    rig.token.cancel();
    auto started = rig.start(three_captured_routes());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().error.to_string(), "Session start was cancelled");
    EXPECT_TRUE(started.error().rollback_failures.empty());
    EXPECT_THAT(lifecycle_and_failures(*started.error().event_receiver),
                ElementsAre("lifecycle starting", "lifecycle failed", "terminal failed"));
    EXPECT_TRUE(rig.script->log.lines().empty());
    EXPECT_TRUE(rig.finish_trace());
    expect_threads_as_before();
}

// Source-fed endpoints are prepared with their source, before the plan-fed ones, and listed
// behind them.
TEST_F(StartTransactionTest, EndpointsStartLastPreparedFirstAndRunInPreparationOrder) {
    rig.held->probe->held = 0;
    auto started = rig.start(plan_and_source_fed());
    ASSERT_TRUE(started) << started.error().error.to_string();
    EXPECT_THAT(rig.script->log.with_prefix("prepare"), ElementsAre("prepare 3", "prepare 1", "prepare 2"));
    EXPECT_THAT(rig.script->log.with_prefix("start"), ElementsAre("start 3", "start 2", "start 1"));
    auto receiver = started->take_event_receiver();
    ASSERT_TRUE(receiver);
    EXPECT_THAT(lifecycle_and_failures(*receiver), ElementsAre("lifecycle starting", "lifecycle running"));
    EXPECT_TRUE(eventually([&] { return rig.script->gate_seen_open.load(); }));
    EXPECT_EQ(started->lifecycle_state(), ev::SessionLifecycleState::Running);

    const SessionStopOutcome outcome = started->stop_once(false);
    started->set_stop_outcome(outcome);
    EXPECT_THAT(rig.script->log.with_prefix("stop"),
                ElementsAre("stop 1 graceful", "stop 2 graceful", "stop 3 graceful"));
    EXPECT_THAT(rig.script->log.with_prefix("finalize"), ElementsAre("finalize 1", "finalize 2", "finalize 3"));
}

TEST_F(StartTransactionTest, EndpointContextsCarryOriginsAndConnectorBindings) {
    auto session = must(draft::Session::create());
    must(microphone(session).send(must(session.polled_audio())));
    auto pcm = must(session.source(std::string(extensions::audio_input::pcm_source_type_id), {}));
    must(runtime::plan::record(must(pcm.output("audio")), "voice"));
    auto writer = rig.bind_pcm(1);
    auto started = rig.start(must(session.freeze()), false);
    ASSERT_TRUE(started) << started.error().error.to_string();
    ASSERT_EQ(rig.factory->contexts.size(), 2u);
    const auto& polled = rig.factory->contexts[0];
    EXPECT_EQ(polled.origin, endpoint::EndpointInputOrigin(endpoint::EndpointOriginStem{graph::StemId(1)}));
    ASSERT_TRUE(polled.connector_binding);
    EXPECT_EQ(polled.connector_binding->connector_id, polled.connector_id.value());
    EXPECT_EQ(polled.connector_binding->route_id, polled.route_id);
    EXPECT_EQ(polled.connector_binding->endpoint_id, polled.endpoint_id);
    const auto* pushed = std::get_if<endpoint::EndpointOriginSource>(&rig.factory->contexts[1].origin);
    ASSERT_NE(pushed, nullptr);
    EXPECT_EQ(pushed->source_id, 1u);
    EXPECT_EQ(pushed->stream_id, 1u);
    EXPECT_TRUE(pushed->stem_id.has_value());
    EXPECT_FALSE(rig.factory->contexts[1].connector_binding.has_value());
}

TEST_F(StartTransactionTest, PreparationBatchesFollowTheGroupKeys) {
    struct Case {
        const char* what;
        std::optional<std::string> named;
        std::vector<std::string> prepared;
    };
    const Case cases[] = {
        // Routes 1 and 2 record, 3 and 4 are audio endpoints; recordings share their default group.
        {"default keys", std::nullopt, {"prepare 1+2", "prepare 3", "prepare 4"}},
        // Equal named keys batch within a node type, never across.
        {"one named key for all", "shared", {"prepare 1+2", "prepare 3+4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartRig local;
        local.script->named_group = c.named;
        auto session = must(draft::Session::create());
        must(runtime::plan::record(microphone(session), "a"));
        must(runtime::plan::record(application(session, "com.example.one"), "b"));
        must(application(session, "com.example.two").send(audio_endpoint(session)));
        must(application(session, "com.example.three").send(audio_endpoint(session)));
        auto started = local.start(must(session.freeze()), false);
        ASSERT_TRUE(started) << started.error().error.to_string();
        EXPECT_THAT(local.script->log.with_prefix("prepare"), ElementsAreArray(c.prepared));
    }
}

// One row of the unwinding table, reached through the scripted fakes.
struct UnwindCase {
    const char* what;
    std::function<declaration::spec::SessionSpec()> declare;
    std::function<void(StartRig&)> inject;
    std::string error;
    // Operation and component of each rollback failure, in order.
    std::vector<std::string> rollback;
    // The scripted endpoint calls after preparation, in order.
    std::vector<std::string> endpoint_calls;
};

TEST_F(StartTransactionTest, EveryReachableFailurePointUnwindsInTheTableOrder) {
    const std::string r1 = "Endpoint { route_id: RouteId(1), endpoint_id: EndpointId(1) }";
    const std::string r2 = "Endpoint { route_id: RouteId(2), endpoint_id: EndpointId(2) }";
    const std::string r3 = "Endpoint { route_id: RouteId(3), endpoint_id: EndpointId(3) }";
    const auto fail_cancel_all = [](StartRig& rig) { rig.script->fail_cancel = {1, 2, 3}; };
    const auto fail_finalize_all = [](StartRig& rig) { rig.script->fail_finalize = {1, 2, 3}; };
    const std::vector<UnwindCase> cases = {
        {"typed source preparation", plan_and_source_fed,
         [](StartRig& rig) { rig.held->fail_create = true; },
         "external source preparation failed: source driver failure: held source refused to start", {}, {}},
        {"source-fed endpoint preparation", plan_and_source_fed,
         [](StartRig& rig) { rig.script->fail_prepare = {3}; },
         "endpoint preparation failed: endpoint Prepare failed: scripted failure of route 3", {}, {}},
        {"the third plan-fed batch", three_captured_routes,
         [&](StartRig& rig) {
             fail_cancel_all(rig);
             rig.script->fail_prepare = {3};
         },
         "endpoint preparation failed: endpoint Prepare failed: scripted failure of route 3",
         {"cancel_endpoint_preparation " + r2, "cancel_endpoint_preparation " + r1},
         {"cancel 2", "cancel 1"}},
        {"C2, after preparation", three_captured_routes,
         [&](StartRig& rig) {
             fail_cancel_all(rig);
             rig.cancel_on_prepare(3);
         },
         "Session start was cancelled",
         {"cancel_endpoint_preparation " + r3, "cancel_endpoint_preparation " + r2,
          "cancel_endpoint_preparation " + r1},
         {"cancel 3", "cancel 2", "cancel 1"}},
        {"C3, before the second endpoint start", three_captured_routes,
         [&](StartRig& rig) {
             fail_cancel_all(rig);
             fail_finalize_all(rig);
             rig.cancel_on_start(3);
         },
         "Session start was cancelled",
         {"finalize_started_endpoint " + r3, "cancel_endpoint_preparation " + r2,
          "cancel_endpoint_preparation " + r1},
         {"start 3", "stop 3 graceful", "finalize 3", "cancel 2", "cancel 1"}},
        {"the second endpoint start", three_captured_routes,
         [&](StartRig& rig) {
             fail_cancel_all(rig);
             rig.script->fail_start = {2};
         },
         "endpoint start failed: endpoint Start failed: scripted failure of route 2",
         {"cancel_endpoint_preparation " + r1},
         {"start 3", "start 2", "stop 3 graceful", "finalize 3", "cancel 1"}},
        {"the third capture open", three_captured_routes,
         [&](StartRig& rig) {
             rig.captures.scripts->open_errors.emplace(2, capture_failure("third capture refused"));
             rig.captures.scripts->stop_errors.emplace(1, capture_failure("second capture stuck"));
             fail_finalize_all(rig);
         },
         "capture open failed for stem StemId(3): loopback backend error: third capture refused",
         {"stop_opened_capture Source { stem_id: StemId(2) }", "finalize_started_endpoint " + r3,
          "finalize_started_endpoint " + r2, "finalize_started_endpoint " + r1},
         {"start 3", "start 2", "start 1", "stop 3 graceful", "finalize 3", "stop 2 graceful", "finalize 2",
          "stop 1 graceful", "finalize 1"}},
        {"the first capture preparation", three_captured_routes,
         [&](StartRig& rig) { rig.captures.scripts->prepare_errors.emplace(0, capture_failure("no microphone")); },
         "capture preparation failed for stem StemId(1): loopback backend error: no microphone", {},
         {"start 3", "start 2", "start 1", "stop 3 graceful", "finalize 3", "stop 2 graceful", "finalize 2",
          "stop 1 graceful", "finalize 1"}},
        {"C4, after the captures open", three_captured_routes,
         [&](StartRig& rig) {
             rig.cancel_on_capture();
             rig.captures.scripts->stop_errors.emplace(0, capture_failure("first capture stuck"));
         },
         "Session start was cancelled", {"stop_opened_capture Source { stem_id: StemId(1) }"},
         {"start 3", "start 2", "start 1", "stop 3 graceful", "finalize 3", "stop 2 graceful", "finalize 2",
          "stop 1 graceful", "finalize 1"}},
    };
    for (const UnwindCase& c : cases) {
        SCOPED_TRACE(c.what);
        StartRig local;
        c.inject(local);
        auto started = local.start(c.declare());
        ASSERT_FALSE(started);
        const control::SessionStartFailure& failure = started.error();
        EXPECT_EQ(failure.error.to_string(), c.error);
        EXPECT_THAT(rollback_operations(failure.rollback_failures), ElementsAreArray(c.rollback));
        std::vector<std::string> calls;
        for (const auto& line : local.script->log.lines()) {
            if (!line.starts_with("prepare")) calls.push_back(line);
        }
        EXPECT_THAT(calls, ElementsAreArray(c.endpoint_calls));

        std::vector<std::string> expected_events{"lifecycle starting"};
        for (const auto& f : failure.rollback_failures) expected_events.push_back(fmt::format("rollback-failure {}", f.failure.operation));
        expected_events.push_back("lifecycle failed");
        expected_events.push_back("terminal failed");
        ASSERT_TRUE(failure.event_receiver);
        auto receiver = std::move(*started.error().event_receiver);
        EXPECT_THAT(briefs(drain(receiver)), ElementsAreArray(expected_events));
        EXPECT_FALSE(local.script->gate_seen_open.load());
        for (const auto& script : local.captures.scripts->opened) EXPECT_FALSE(script->delivery.has_value());
        auto trace = local.finish_trace();
        EXPECT_TRUE(trace) << trace.error();
    }
    expect_threads_as_before();
}

TEST_F(StartTransactionTest, EveryRouteOfAFailingCancellationOrFinalizationIsRecorded) {
    // One recording group of three routes, cancelled at C2.
    {
        StartRig local;
        local.script->fail_cancel = {1};
        local.cancel_on_prepare(1);
        auto session = must(draft::Session::create());
        must(runtime::plan::record(microphone(session), "a"));
        must(runtime::plan::record(application(session, "com.example.one"), "b"));
        must(runtime::plan::record(application(session, "com.example.two"), "c"));
        auto started = local.start(must(session.freeze()), false);
        ASSERT_FALSE(started);
        const auto& failures = started.error().rollback_failures;
        ASSERT_EQ(failures.size(), 3u);
        for (const auto& f : failures) {
            EXPECT_EQ(f.stage, ev::SessionRollbackStage::CancelEndpointPreparation);
            EXPECT_EQ(f.failure.message, "endpoint CancelPreparation failed: scripted failure of route 1");
        }
        EXPECT_THAT(rollback_operations(failures),
                    ElementsAre("cancel_endpoint_preparation Endpoint { route_id: RouteId(1), endpoint_id: EndpointId(1) }",
                                "cancel_endpoint_preparation Endpoint { route_id: RouteId(2), endpoint_id: EndpointId(2) }",
                                "cancel_endpoint_preparation Endpoint { route_id: RouteId(3), endpoint_id: EndpointId(3) }"));
    }
    // One recording group of two started routes whose finalization fails while unwinding.
    {
        StartRig local;
        local.script->fail_finalize = {1};
        local.captures.scripts->open_errors.emplace(1, capture_failure("gone"));
        auto session = must(draft::Session::create());
        must(runtime::plan::record(microphone(session), "a"));
        must(runtime::plan::record(application(session, "com.example.one"), "b"));
        auto started = local.start(must(session.freeze()), false);
        ASSERT_FALSE(started);
        const auto& failures = started.error().rollback_failures;
        ASSERT_EQ(failures.size(), 2u);
        for (const auto& f : failures) EXPECT_EQ(f.stage, ev::SessionRollbackStage::FinalizeStartedEndpoint);
    }
    expect_threads_as_before();
}

TEST_F(StartTransactionTest, AWorkerThatReturnsNoOutcomeLeavesOneJoinRecord) {
    auto [start_tx, start_rx] = util::make_bounded_channel<RuntimeWorkerStart>(1);
    auto [control_tx, control_rx] = util::make_bounded_channel<SourceControlCommand>(1);
    auto [ready_tx, ready_rx] = util::make_oneshot<RuntimeWorkerReady>();
    auto stop = std::make_shared<RuntimeStopFlag>();
    auto worker = RuntimeWorkerThread::spawn(std::move(start_rx), std::move(ready_tx), std::move(control_rx), stop);
    ASSERT_TRUE(worker);
    // The worker never gets its start command, so it ends without an outcome.
    { auto gone = std::move(start_tx); }
    const auto failures = rollback_started_runtime(stop, std::move(*worker));
    EXPECT_THAT(rollback_operations(failures), ElementsAre("join_runtime_worker Runtime"));
    EXPECT_EQ(failures.front().failure.message, "runtime worker did not return an outcome");
    EXPECT_EQ(failures.front().stage, ev::SessionRollbackStage::DiscardRuntimeQueues);
    EXPECT_EQ(stop->requested(), RuntimeStopMode::Discard);
}

TEST_F(StartTransactionTest, RollingBackNothingRecordsNothing) {
    EXPECT_TRUE(rollback_captures({}).empty());
    EXPECT_TRUE(rollback_running_endpoints({}).empty());
    EXPECT_TRUE(endpoint_setup::rollback_prepared_endpoints({}).empty());
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing
