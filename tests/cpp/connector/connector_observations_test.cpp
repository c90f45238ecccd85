// The observation state a connector writes through its context: status changes and what counts as
// one, terminal errors, saturation, the store, the stop token, and the readiness supervisor run on
// the test's thread.
#include "engine/connector/observations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

#include "connector_fakes.h"

namespace tindervox::connector::observations {
namespace {

using namespace std::chrono_literals;
using testing::policy_of;
using worker::ConnectorContext;
using worker::ReadinessProbeState;

// Dereferences the result, so a test must pass text that ConnectorErrorCode::create accepts.
ConnectorErrorCode code(std::string_view text) { return *ConnectorErrorCode::create(text); }

// Wires a context to state the test can also read: what a test does through context shows up in
// state's handle and counters, and stop is the token the context was given. No thread is started,
// so calls take effect in the order the test makes them.
struct ContextFixture {
    explicit ContextFixture(readiness::ConnectorReadinessPolicy policy = policy_of())
        : counters(std::make_shared<ConnectorRuntimeCounters>()),
          state(ConnectorObservationHandle::create(), counters),
          stop(std::make_shared<ConnectorStopToken>()),
          context(policy, stop, state, std::make_shared<ReadinessProbeState>()) {}

    // Dereferences the snapshot unchecked. The tests that poison the status lock read their
    // results another way.
    ConnectorObservations observe() const { return *state.handle().snapshot(); }
    ConnectorServiceStatus status() const { return observe().service_status; }

    // Members are initialised in declaration order, whatever the constructor's list says. The
    // counters must stay above state, and state and stop above context, because the later ones are
    // built from them.
    std::shared_ptr<ConnectorRuntimeCounters> counters;
    ConnectorWorkerState state;
    std::shared_ptr<ConnectorStopToken> stop;
    ConnectorContext context;
};

// A setter returns true when it changed the status and false when the same value was already
// there. The revision counts those changes: ready gives 1, acme.slow 2, the repeat nothing, and
// acme.slower 3.
TEST(ConnectorObservations, OnlyARealChangeRaisesTheRevision) {
    ContextFixture f;
    EXPECT_EQ(f.status(), ConnectorServiceStatus{});

    EXPECT_TRUE(f.context.set_ready());
    const ConnectorServiceStatus first = f.status();
    EXPECT_FALSE(f.context.set_ready());
    // The whole status is compared, so a repeated call may not touch the transition time either.
    EXPECT_EQ(f.status(), first);
    EXPECT_EQ(first.revision, 1u);
    EXPECT_EQ(f.observe().status_transitions_total, 1u);

    EXPECT_TRUE(f.context.set_degraded(code("acme.slow")));
    EXPECT_FALSE(f.context.set_degraded(code("acme.slow")));
    // Still degraded, for another reason: a change.
    EXPECT_TRUE(f.context.set_degraded(code("acme.slower")));
    const ConnectorServiceStatus degraded = f.status();
    EXPECT_EQ(degraded.health, ConnectorHealth::Degraded);
    EXPECT_EQ(degraded.health_reason, code("acme.slower"));
    EXPECT_EQ(degraded.revision, 3u);
    // Greater or equal, because two changes in quick succession may read the same clock value.
    EXPECT_GE(degraded.last_transition_elapsed_ns, first.last_transition_elapsed_ns);
    EXPECT_TRUE(degraded.accepts_delivery()) << "health does not enter delivery";
}

// Delivery is accepted when the connector is both ready and connected. Reconnecting takes away
// both, so set_ready and set_connected are both needed to get it back.
TEST(ConnectorObservations, ReconnectingClearsDeliveryButKeepsItsReason) {
    ContextFixture f;
    // Gives the readiness a reason that set_ready must then clear. The empty reason checked after
    // the reconnect is thus the ready state's, and acme.link_lost appears as the recovery reason
    // alone.
    ASSERT_TRUE(f.context.set_not_ready(code("acme.warming")));
    ASSERT_TRUE(f.context.set_ready());
    ASSERT_TRUE(f.status().accepts_delivery());

    EXPECT_TRUE(f.context.set_reconnecting(code("acme.link_lost")));
    ConnectorObservations seen = f.observe();
    EXPECT_FALSE(seen.service_status.accepts_delivery());
    EXPECT_EQ(seen.service_status.delivery_readiness, DeliveryReadiness::NotReady);
    EXPECT_EQ(seen.service_status.delivery_readiness_reason, std::nullopt) << "the ready state's own reason stays";
    EXPECT_EQ(seen.service_status.recovery_reason, code("acme.link_lost"));
    EXPECT_EQ(seen.reconnects_total, 1u);

    // Ready while reconnecting is not yet accepted.
    EXPECT_TRUE(f.context.set_ready());
    EXPECT_FALSE(f.status().accepts_delivery());
    EXPECT_TRUE(f.context.set_connected());
    EXPECT_TRUE(f.status().accepts_delivery());
    // The count goes up when a reconnect begins, not when the connection is back.
    EXPECT_EQ(f.observe().reconnects_total, 1u);
}

// The first terminal error wins. The second one changes neither the codes nor the failure count,
// and marking the state as stopping afterwards leaves the first error's code as the reason.
TEST(ConnectorObservations, ATerminalErrorTakesEffectOnce) {
    ContextFixture f;
    // Starts from ready, so that the NotReady seen at the end must come from the calls below.
    ASSERT_TRUE(f.context.set_ready());
    const error::ConnectorError first = testing::connector_failure("acme.upload_failed", error::ConnectorStage::Delivery);
    f.state.record_terminal(first);
    f.state.record_terminal(testing::connector_failure("acme.other", error::ConnectorStage::Retry));
    f.state.mark_stopping();

    // Called on the spot. The snapshot list is returned by value, so it outlives the local store
    // it was read from.
    auto all = [&] {
        ConnectorObservationStore store;
        // The vector constructor takes a count and a value here: one endpoint, with id 4.
        store.install(std::make_shared<const std::vector<graph::EndpointId>>(1, graph::EndpointId(4)), f.state.handle(),
                      f.counters);
        return *store.snapshots();
    }();
    ASSERT_EQ(all.size(), 1u);
    const ConnectorRuntimeObservations& seen = all[0];
    EXPECT_EQ(seen.connector.service_status.delivery_readiness, DeliveryReadiness::NotReady);
    EXPECT_EQ(seen.connector.service_status.delivery_readiness_reason, first.code());
    EXPECT_EQ(seen.connector.service_status.health, ConnectorHealth::Degraded);
    EXPECT_EQ(seen.connector.service_status.health_reason, first.code());
    EXPECT_EQ(seen.connector.failures_total, 1u);
    EXPECT_EQ(seen.connector.last_error, first);
    EXPECT_EQ(seen.endpoint_failures_total, 1u);
    EXPECT_EQ(f.state.terminal_error(), first);
}

// Three rounds from max - 1 go past the limit even in steps of one. Saturating addition gives max
// and stays there, while wrapping addition would go on to 0 and 1.
TEST(ConnectorObservations, CountersSeededNearTheirMaximumSaturate) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    ContextFixture f;
    // Retries, reconnects and transitions are counted behind the handle, and the frame counters in
    // a separate object, so the two are seeded separately.
    f.state.handle().seed_counters_for_testing(max - 1);
    ConnectorRuntimeCounters& counters = f.state.counters();
    for (auto* counter : {&counters.frames_received_total, &counters.frames_delivered_total,
                          &counters.frames_dropped_total, &counters.discontinuities_total}) {
        counter->store(max - 1);
    }
    for (int i = 0; i < 3; ++i) {
        f.context.record_retry();
        // The codes alternate a, b, a so that consecutive calls differ. A repeat of the same
        // reason might not count as a change, as with set_degraded above.
        f.context.set_reconnecting(code(i % 2 == 0 ? "acme.a" : "acme.b"));
        f.context.record_frame_received(5);
        f.context.record_frame_delivered(1);
        f.context.record_frame_dropped(max);
        f.context.record_discontinuity(2);
    }
    const ConnectorObservations seen = f.observe();
    EXPECT_EQ(seen.retry_attempts_total, max);
    EXPECT_EQ(seen.reconnects_total, max);
    EXPECT_EQ(seen.status_transitions_total, max);
    const endpoint::EndpointDriverObservations runtime = counters.snapshot();
    EXPECT_EQ(runtime.frames_received_total, max);
    EXPECT_EQ(runtime.frames_delivered_total, max);
    EXPECT_EQ(runtime.frames_dropped_total, max);
    EXPECT_EQ(runtime.discontinuities_total, max);
}

// With a success threshold of 3, the first two reports return false and leave the revision alone.
// The third makes the connector ready and healthy together.
TEST(ConnectorObservations, ReadinessSuccessActsOnTheThresholdthSuccess) {
    ContextFixture f(policy_of(10s, 5ms, 3));
    // Degrading first gives the third success something to restore. The revision is read after
    // this call, since the call itself raises it.
    ASSERT_TRUE(f.context.set_degraded(code("acme.cold")));
    const std::uint64_t revision = f.status().revision;
    EXPECT_FALSE(f.context.report_readiness_success());
    EXPECT_FALSE(f.context.report_readiness_success());
    EXPECT_EQ(f.status().revision, revision);
    EXPECT_TRUE(f.context.report_readiness_success());
    EXPECT_EQ(f.status().health, ConnectorHealth::Healthy);
    EXPECT_TRUE(f.status().accepts_delivery());
    // Already ready: readiness does not change again.
    EXPECT_FALSE(f.context.report_readiness_success());
}

TEST(ConnectorObservationStore, KnowsOnlyPreparedEndpointsAndListsEachWorkerOnce) {
    ConnectorObservationStore store;
    // Before anything is installed, a lookup finds nothing and the snapshot list is empty, which
    // is a success and not an error.
    EXPECT_EQ(store.observation(graph::EndpointId(1)), std::nullopt);
    EXPECT_TRUE(store.snapshots()->empty());

    const auto handle = ConnectorObservationHandle::create();
    auto counters = std::make_shared<ConnectorRuntimeCounters>();
    counters->frames_delivered_total = 9;
    const std::vector<graph::EndpointId> ids{graph::EndpointId(1), graph::EndpointId(2)};
    store.install(std::make_shared<const std::vector<graph::EndpointId>>(ids), handle, counters);

    ASSERT_TRUE(store.observation(graph::EndpointId(2)).has_value());
    // The store hands out the installed state itself and not a copy, so later changes through the
    // handle are visible to whoever looked it up.
    EXPECT_TRUE(store.observation(graph::EndpointId(2))->shares_state_with(handle));
    EXPECT_EQ(store.observation(graph::EndpointId(3)), std::nullopt);
    const auto all = *store.snapshots();
    // Two endpoints served by one worker give one entry that carries both ids. An entry per
    // endpoint would make a sum over the list count the 9 delivered frames twice.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].endpoint_ids, ids);
    EXPECT_EQ(all[0].frames_delivered_total, 9u);
}

TEST(ConnectorObservationStore, APoisonedStatusLockMakesSnapshotsFail) {
    ConnectorObservationStore store;
    const auto handle = ConnectorObservationHandle::create();
    store.install(std::make_shared<const std::vector<graph::EndpointId>>(1, graph::EndpointId(1)), handle,
                  std::make_shared<ConnectorRuntimeCounters>());
    handle.poison_status_lock_for_testing();
    auto all = store.snapshots();
    // One unreadable worker fails the whole call, so a caller does not get a list with that worker
    // silently left out.
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(fmt::format("{}", all.error()), "connector observation state is unavailable");
    // The setters still work on the abandoned lock.
    EXPECT_TRUE(handle.set_delivery_readiness(DeliveryReadiness::Ready, std::nullopt));
}

TEST(ConnectorStopToken, OnlyRisesAndWakesAtOnceOnceRaised) {
    ConnectorStopToken token;
    EXPECT_EQ(token.shutdown_mode(), std::nullopt);
    // The steady clock does not jump when the system time is adjusted, so the measured wait can be
    // relied on.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(token.wait_timeout(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);

    EXPECT_TRUE(token.request_stop());
    EXPECT_EQ(token.shutdown_mode(), ConnectorShutdownMode::Drain);
    // The raising calls return true just when they move the state up, from running to stop to
    // abort. A second stop changes nothing, an abort after a stop does, and a stop after an abort
    // is refused.
    EXPECT_FALSE(token.request_stop());
    EXPECT_FALSE(token.abort_if_running()) << "a drain is left to finish";
    // The token is already raised, so this returns without waiting. A wait that ignored the state
    // would hold the test up for the full hour.
    EXPECT_TRUE(token.wait_timeout(1h));
    EXPECT_TRUE(token.request_abort());
    EXPECT_FALSE(token.raise(ConnectorStopToken::State::Stop));
    EXPECT_EQ(token.shutdown_mode(), ConnectorShutdownMode::Abort);
    EXPECT_TRUE(token.is_abort_requested());
}

// A status that cannot be read ends startup like any other terminal failure: the error is recorded
// with the readiness stage and the stop token is raised to abort.
TEST(ConnectorReadinessSupervisor, RecordsAnUnreadableStatusAndAborts) {
    ContextFixture f;
    endpoint::EndpointStartGate gate;
    // Opened beforehand, because the supervisor runs on this thread and nothing else could open
    // the gate while it waits.
    gate.open();
    f.state.handle().poison_status_lock_for_testing();
    worker::supervise_startup_readiness(*f.stop, f.state.handle(), gate, policy_of(), f.state);
    ASSERT_TRUE(f.state.terminal_error().has_value());
    EXPECT_EQ(f.state.terminal_error()->code().text(), "core.observation_unavailable");
    EXPECT_EQ(f.state.terminal_error()->stage(), error::ConnectorStage::Readiness);
    EXPECT_TRUE(f.stop->is_abort_requested());
}

TEST(ConnectorReadinessSupervisor, AProbeIntervalLongerThanTheTimeLeftWaitsOnlyToTheDeadline) {
    // Probes at 0 and 1.95 s; the deadline at 2 s comes long before a third probe at 3.9 s would,
    // which leaves a margin of 1.5 s for a busy machine.
    ContextFixture f;
    endpoint::EndpointStartGate gate;
    gate.open();
    const auto before = std::chrono::steady_clock::now();
    // The context is never set ready, so the deadline is what ends this call. After the second
    // probe 50 ms remain, and the wait must be cut to that instead of lasting another 1.95 s.
    worker::supervise_startup_readiness(*f.stop, f.state.handle(), gate, policy_of(2s, 1950ms), f.state);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 2s + 1500ms);
    ASSERT_TRUE(f.state.terminal_error().has_value());
    EXPECT_EQ(f.state.terminal_error()->code().text(), "core.readiness_timeout");
    EXPECT_TRUE(f.stop->is_abort_requested());
}

// The gate stays closed, so the stop request has to end the wait or the test would hang. The 1 ms
// timeout would soon give a readiness error if the deadline still counted after the stop, and none
// may be recorded.
TEST(ConnectorReadinessSupervisor, EndsQuietlyWhenStoppedBeforeTheGateOpens) {
    ContextFixture f;
    const endpoint::EndpointStartGate gate;
    f.stop->request_stop();
    worker::supervise_startup_readiness(*f.stop, f.state.handle(), gate, policy_of(1ms, 1ms), f.state);
    EXPECT_EQ(f.state.terminal_error(), std::nullopt);
}

}  // namespace
}  // namespace tindervox::connector::observations
