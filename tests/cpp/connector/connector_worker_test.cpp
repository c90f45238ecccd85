// The connector worker runtime through its endpoint adapter: how a worker's end becomes its
// finalization, the stop modes a worker sees, the start gate and cancellation, contained panics,
// refused thread spawns, refused batches and the startup readiness deadline.
#include "engine/connector/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "connector_fakes.h"

namespace tindervox::connector::testing {
namespace {

using endpoint::EndpointFailureStage;
using endpoint::EndpointShutdownMode;
using endpoint::EndpointStartGate;
using endpoint::testing::eventually;
using worker::ConnectorEndpointAdapter;

// Shared setup for driving a connector worker through the adapter: prepare, start, then
// join_and_finalize. The gate and the observation store last for the whole test, while each call
// to prepare() replaces the factory and the adapter, so a test that loops over cases must read the
// log before it prepares the next one.
class ConnectorWorkerRuntime : public ::testing::Test {
protected:
    // Prepares one input of route 1 with a factory running `script`.
    std::unique_ptr<endpoint::PreparedEndpointDriver> prepare(WorkerScript script = {},
                                                              readiness::ConnectorReadinessPolicy policy = policy_of()) {
        // A new factory for each call: the looped tests expect runs or cancels to be exactly 1 in
        // every case, so counts must not carry over.
        factory_ = std::make_shared<ScriptedFactory>(script);
        adapter_ = std::make_shared<ConnectorEndpointAdapter>(factory_, policy, store_);
        std::vector<endpoint::EndpointPortInput> inputs;
        inputs.push_back(connector_input(edge_, 1));
        auto prepared = adapter_->prepare(std::move(inputs));
        EXPECT_TRUE(prepared.has_value());
        return std::move(*prepared);
    }

    std::unique_ptr<endpoint::RunningEndpointDriver> start(WorkerScript script = {},
                                                           readiness::ConnectorReadinessPolicy policy = policy_of()) {
        // The prepared driver is a temporary that dies at the end of this statement, so the
        // running driver has to live on without it.
        auto running = std::move(*prepare(script, policy)).start(gate_);
        EXPECT_TRUE(running.has_value());
        return std::move(*running);
    }

    // Reads through the current factory_, so a test must have called prepare() or start(), or set
    // factory_ itself, before using it.
    WorkerLog& log() { return *factory_->log; }

    TestEdge edge_ = endpoint::testing::make_edge();
    // Closed until a test opens it. Opened before start() it lets the worker run at once; left
    // closed it keeps the worker waiting, and a stop then leads to cancellation instead of a run.
    EndpointStartGate gate_;
    std::shared_ptr<observations::ConnectorObservationStore> store_ =
        std::make_shared<observations::ConnectorObservationStore>();
    std::shared_ptr<ScriptedFactory> factory_;
    std::shared_ptr<ConnectorEndpointAdapter> adapter_;
};

TEST_F(ConnectorWorkerRuntime, AReturnWithoutAStopIsAFailureAtJoin) {
    gate_.open();
    auto running = start({.run = WorkerScript::Run::ReturnAtOnce});
    // The abort on the token shows that the runtime has noticed the return. Joining sooner could
    // itself ask the worker to stop, and the early return would no longer count as unrequested.
    ASSERT_TRUE(eventually([&] { return connector_worker(running).stop_token().is_abort_requested(); }));
    auto outcome = std::move(*running).join_and_finalize();
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().stage(), EndpointFailureStage::JoinFinalize);
    EXPECT_EQ(outcome.result.error().message(),
              "core.worker_exited: connector worker exited before stop was requested");
    EXPECT_EQ(outcome.result.error().external_details(), "core.worker_exited");
    EXPECT_EQ(outcome.observations.failures_total, 1u);
}

TEST_F(ConnectorWorkerRuntime, AReturnAfterAStopFinalizesAndLeavesTheTokenAtAbort) {
    gate_.open();
    auto running = start();
    // The run must have begun before the stop is sent: a stop that reaches a worker still at the
    // gate cancels its preparation, and no run would be logged.
    ASSERT_TRUE(eventually([&] { return log().runs.load() == 1; }));
    ASSERT_TRUE(running->request_stop().has_value());
    // Only a stop was requested, yet the token goes on to abort once the worker has returned,
    // before anything joins it.
    ASSERT_TRUE(eventually([&] { return connector_worker(running).stop_token().is_abort_requested(); }));
    auto outcome = std::move(*running).join_and_finalize();
    EXPECT_TRUE(outcome.result.has_value());
    // The mode the worker itself saw is still Drain, so the move to abort came after its return
    // and did not cut the drain short.
    EXPECT_EQ(log().returned_mode(), ConnectorShutdownMode::Drain);
    // The std::move above only selects the rvalue overload; the pointer still owns the driver, so
    // its token can be read after the join.
    EXPECT_EQ(connector_worker(running).stop_token().state(), observations::ConnectorStopToken::State::Abort);
    EXPECT_EQ(live_connector_threads(), 0u);
}

TEST_F(ConnectorWorkerRuntime, TheWorkerSeesHowItWasAskedToFinish) {
    const struct {
        const char* name;
        // No value means that no shutdown is requested at all, which leaves the join as the only
        // thing that ends the worker.
        std::optional<EndpointShutdownMode> request;
        ConnectorShutdownMode seen;
    } cases[] = {
        {"join alone aborts", std::nullopt, ConnectorShutdownMode::Abort},
        {"graceful drains", EndpointShutdownMode::Graceful, ConnectorShutdownMode::Drain},
        {"abort aborts", EndpointShutdownMode::Abort, ConnectorShutdownMode::Abort},
    };
    gate_.open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        edge_ = endpoint::testing::make_edge();
        auto running = start();
        // Without this wait a case could end in cancellation before the run, and there would be no
        // returned mode to compare.
        ASSERT_TRUE(eventually([&] { return log().runs.load() == 1; }));
        if (c.request) {
            ASSERT_TRUE(running->request_shutdown(*c.request).has_value());
        }
        auto outcome = std::move(*running).join_and_finalize();
        EXPECT_TRUE(outcome.result.has_value());
        EXPECT_EQ(log().returned_mode(), c.seen);
    }
}

TEST_F(ConnectorWorkerRuntime, AStopBeforeTheGateOpensCancelsOnTheWorkerThreadInsteadOfRunning) {
    auto running = start();
    // The gate is never opened in this test, so the stop alone has to wake the waiting worker;
    // otherwise the join below would not return.
    ASSERT_TRUE(running->request_stop().has_value());
    auto outcome = std::move(*running).join_and_finalize();
    EXPECT_TRUE(outcome.result.has_value());
    EXPECT_EQ(log().runs.load(), 0);
    EXPECT_EQ(log().cancels.load(), 1);
    EXPECT_EQ(log().cancelled_on(), std::string(worker::worker_thread_name));
}

TEST_F(ConnectorWorkerRuntime, EscapingExceptionsAreContainedWithTheirCodes) {
    const struct {
        const char* name;
        WorkerScript script;
        // A closed gate is what leads to the cancel path: the worker is still waiting when the
        // join ends it, so cancel is called and run is not. That failure therefore carries the
        // Prepare stage.
        bool open_gate;
        const char* message;
        EndpointFailureStage stage;
    } cases[] = {
        {"run throws", {.run = WorkerScript::Run::Throw}, true, "core.worker_panic: connector worker panicked",
         EndpointFailureStage::JoinFinalize},
        {"cancel throws", {.cancel = WorkerScript::Cancel::Throw}, false,
         "core.preparation_cancel_panic: connector preparation cancellation panicked", EndpointFailureStage::Prepare},
        {"run fails", {.run = WorkerScript::Run::Fail}, true, "acme.upload_failed: the scripted connector failed",
         EndpointFailureStage::JoinFinalize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        edge_ = endpoint::testing::make_edge();
        // The first case opens the gate, and the second needs it closed, so each case begins with
        // a new one.
        gate_ = EndpointStartGate();
        if (c.open_gate) gate_.open();
        auto running = start(c.script);
        // With the gate open, the failure has to come from the run itself, so the join waits until
        // the runtime has seen it. With the gate closed there is nothing to wait for, since the
        // join is what triggers the cancellation.
        if (c.open_gate) {
            ASSERT_TRUE(eventually([&] { return connector_worker(running).stop_token().is_abort_requested(); }));
        }
        auto outcome = std::move(*running).join_and_finalize();
        ASSERT_FALSE(outcome.result.has_value());
        EXPECT_EQ(outcome.result.error().message(), c.message);
        EXPECT_EQ(outcome.result.error().stage(), c.stage);
    }
}

TEST_F(ConnectorWorkerRuntime, ACancelledPreparationThatThrowsReportsItsCode) {
    auto prepared = prepare({.cancel = WorkerScript::Cancel::Throw});
    auto cancelled = std::move(*prepared).cancel_preparation();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().stage(), EndpointFailureStage::Prepare);
    EXPECT_EQ(cancelled.error().message(),
              "core.preparation_cancel_panic: connector preparation cancellation panicked");
    EXPECT_EQ(log().cancels.load(), 1);
    // With no worker started, cancellation runs on the calling thread, unlike a stop after start,
    // which cancels on the worker's own thread.
    EXPECT_EQ(log().cancelled_on(), util::current_thread_name().value_or("<unnamed>"));
}

TEST_F(ConnectorWorkerRuntime, RefusedThreadSpawnsFailTheStartAndLeaveNoThread) {
    const struct {
        std::string_view refused;
        const char* message;
    } cases[] = {
        {worker::worker_thread_name, "core.worker_spawn: Resource temporarily unavailable"},
        {worker::readiness_thread_name, "core.readiness_supervisor_spawn: Resource temporarily unavailable"},
    };
    // Taken once, before either case, so a thread left behind by the first case also shows up in
    // the second.
    const std::vector<std::string> before = util::live_thread_names();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        edge_ = endpoint::testing::make_edge();
        // The refusal lasts for one iteration and matches one thread name, so each case fails
        // exactly the spawn it names.
        const util::ScopedThreadSpawnFailure refuse(std::string(c.refused), "Resource temporarily unavailable");
        // The start() helper expects success, so the refused start is called directly.
        auto running = std::move(*prepare()).start(gate_);
        ASSERT_FALSE(running.has_value());
        EXPECT_EQ(running.error().stage(), EndpointFailureStage::Start);
        EXPECT_EQ(running.error().message(), c.message);
        // Compared at once, with no waiting: when start reports the failure, a thread it did
        // manage to spawn must already be gone.
        EXPECT_EQ(util::live_thread_names(), before);
        // The worker never ran: its preparation was cancelled, once.
        EXPECT_EQ(log().runs.load(), 0);
        EXPECT_EQ(log().cancels.load(), 1);
        const auto all = *store_->snapshots();
        // Both cases prepare route 1 against the same store, so in the second case the entry has
        // to be replaced with a fresh failure count, not added to.
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].endpoint_failures_total, 1u);
    }
}

TEST_F(ConnectorWorkerRuntime, RefusedBatchesStartNothing) {
    factory_ = std::make_shared<ScriptedFactory>();
    adapter_ = std::make_shared<ConnectorEndpointAdapter>(factory_, policy_of(), store_);
    TestEdge second = endpoint::testing::make_edge();
    std::vector<endpoint::EndpointPortInput> two_sessions;
    two_sessions.push_back(connector_input(edge_, 1, 1));
    two_sessions.push_back(connector_input(second, 2, 2));

    auto empty = adapter_->prepare({});
    auto mixed = adapter_->prepare(std::move(two_sessions));
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "connector input batch cannot be empty");
    ASSERT_FALSE(mixed.has_value());
    EXPECT_EQ(mixed.error().message(), "connector input batch spans multiple Sessions");
    EXPECT_EQ(mixed.error().stage(), EndpointFailureStage::Prepare);
    // Both batches are refused before the factory is asked to prepare anything, so there is no
    // connector work to undo.
    EXPECT_EQ(log().prepares.load(), 0);
    EXPECT_EQ(live_connector_threads(), 0u);
    EXPECT_TRUE(store_->snapshots()->empty());
}

TEST_F(ConnectorWorkerRuntime, AFailedPreparationIsObservable) {
    factory_ = std::make_shared<ScriptedFactory>();
    // The failure is set on a factory built here because the prepare() helper would replace it and
    // expects success.
    factory_->prepare_failure = connector_failure("acme.no_credentials", error::ConnectorStage::Prepare);
    adapter_ = std::make_shared<ConnectorEndpointAdapter>(factory_, policy_of(), store_);
    auto prepared = adapter_->prepare(endpoint::testing::inputs_of(connector_input(edge_, 5)));
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message(), "acme.no_credentials: the scripted connector failed");
    // The observation is found under the same number as the input's route, although no worker was
    // ever started for it.
    auto handle = store_->observation(graph::EndpointId(5));
    ASSERT_TRUE(handle.has_value());
    EXPECT_EQ(handle->snapshot()->service_status.health_reason, factory_->prepare_failure->code());
}

TEST_F(ConnectorWorkerRuntime, ANeverReadyConnectorTimesOutAfterTheGateOpens) {
    auto running = start({.ready = false}, policy_of(100ms, 10ms));
    // The deadline runs from the open gate, not from the start.
    std::this_thread::sleep_for(150ms);
    // 150 ms have passed, more than the 100 ms deadline, so a deadline counted from the start
    // would have stopped the worker by now.
    EXPECT_FALSE(connector_worker(running).stop_token().is_stop_requested());
    // Read before the gate opens, so the measured time cannot come out shorter than the deadline
    // the runtime waited.
    const auto opened = std::chrono::steady_clock::now();
    gate_.open();
    ASSERT_TRUE(eventually([&] { return connector_worker(running).stop_token().is_abort_requested(); }));
    const auto took = std::chrono::steady_clock::now() - opened;
    EXPECT_GE(took, 100ms);
    // The 100 ms deadline and a margin for a busy machine.
    EXPECT_LT(took, 100ms + 2s);
    auto outcome = std::move(*running).join_and_finalize();
    ASSERT_FALSE(outcome.result.has_value());
    // The failure is handed over at the join but keeps the Start stage, unlike an early return,
    // which is reported as JoinFinalize.
    EXPECT_EQ(outcome.result.error().stage(), EndpointFailureStage::Start);
    EXPECT_EQ(outcome.result.error().message(),
              "core.readiness_timeout: connector did not become ready before its declared startup deadline");
    EXPECT_EQ(log().returned_mode(), ConnectorShutdownMode::Abort);
    EXPECT_EQ(connector_worker(running).stop_token().state(), observations::ConnectorStopToken::State::Abort);
}

TEST_F(ConnectorWorkerRuntime, AWorkerIsStartedOnce) {
    auto prepared = prepare();
    auto* worker = dynamic_cast<worker::PreparedConnectorWorker*>(prepared.get());
    ASSERT_NE(worker, nullptr);
    // The move is only a cast: the object stays in prepared, which is what allows a second start
    // on it to be tried and refused.
    auto first = std::move(*worker).start(gate_);
    ASSERT_TRUE(first.has_value());
    auto second = std::move(*worker).start(gate_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "connector worker ownership was already consumed");
    EXPECT_EQ(second.error().stage(), EndpointFailureStage::Start);
    // The refused second start must leave the first worker intact. The gate is still closed, so
    // this join ends it by cancellation, which counts as success.
    EXPECT_TRUE(std::move(**first).join_and_finalize().result.has_value());
}

TEST_F(ConnectorWorkerRuntime, TheFactorysGroupKeyPassesThroughAndItsRefusalBecomesAnEndpointFailure) {
    factory_ = std::make_shared<ScriptedFactory>();
    factory_->group_by_bucket = true;
    adapter_ = std::make_shared<ConnectorEndpointAdapter>(factory_, policy_of(), store_);
    auto context = endpoint::testing::context_of(4, std::nullopt);
    context.configuration = node_configuration("b7");
    auto key = adapter_->preparation_group(graph::RouteId(4), context);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, endpoint::PreparationGroupKey::named("b7"));

    // The same context with another bucket name, which the scripted factory refuses.
    context.configuration = node_configuration("bad");
    auto refused = adapter_->preparation_group(graph::RouteId(4), context);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage(), EndpointFailureStage::Prepare);
    EXPECT_EQ(refused.error().message(), "acme.bad_bucket: the scripted connector failed");
    // The message joins the code and the text, while the external details carry the code alone.
    EXPECT_EQ(refused.error().external_details(), "acme.bad_bucket");
    EXPECT_EQ(refused.error().retry_disposition(), endpoint::EndpointRetryDisposition::Retryable);
}

}  // namespace
}  // namespace tindervox::connector::testing
