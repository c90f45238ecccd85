// Taking events off the session's event queue on the worker: one try, a bounded wait, a closed
// queue, and draining what is left.
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "python/observations/event_copy.h"
#include "python/observations/stage_names.h"

namespace tindervox::python::observations {
namespace {

namespace events = tindervox::session::lifecycle::events;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Fills the event in field order, session id first and then the state.
events::SessionEvent lifecycle(std::uint64_t session_id, events::SessionLifecycleState state) {
    return {session_id, state};
}

class EventCopy : public ::testing::Test {
protected:
    // The pair owns both ends of the channel, and the two references below only name its halves.
    // They must stay declared after it, because members are initialised in declaration order. Each
    // test gets its own fixture and so starts with an empty, open queue.
    std::pair<events::SessionEventSender, events::SessionEventReceiver> queue =
        events::session_event_channel(8, std::nullopt);
    events::SessionEventSender& sender = queue.first;
    events::SessionEventReceiver& receiver = queue.second;
};

TEST_F(EventCopy, AZeroTimeoutTriesOnceAndAnEmptyQueueWaitsOutItsTimeout) {
    ASSERT_EQ(sender.try_send(lifecycle(3, events::SessionLifecycleState::Running)),
              events::SessionEventSendResult::Accepted);
    const CopiedSessionEvent taken = copy_event_until(receiver, milliseconds(0));
    // The result has two layers. The outer one fails when the queue is closed; the inner one is
    // empty when the queue is open but had no event. Both must hold before the event is read.
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->lifecycle_state, "running");

    const auto once = Clock::now();
    const CopiedSessionEvent none = copy_event_until(receiver, milliseconds(0));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // A generous bound: it only shows that a zero timeout does not block, without failing on a
    // slow machine.
    EXPECT_LT(Clock::now() - once, milliseconds(500));

    // Read before the call, so the measured span includes the whole wait and cannot come out
    // shorter than the timeout if the wait ran to its end.
    const auto started = Clock::now();
    const CopiedSessionEvent waited = copy_event_until(receiver, milliseconds(50));
    EXPECT_GE(Clock::now() - started, milliseconds(50));
    ASSERT_TRUE(waited);
    EXPECT_FALSE(*waited);
}

TEST_F(EventCopy, AWaitTakesAnEventSentWhileItWaits) {
    std::thread late([&] {
        std::this_thread::sleep_for(milliseconds(20));
        (void)sender.try_send(lifecycle(3, events::SessionLifecycleState::Stopping));
    });
    // The timeout is far longer than the sender's 20 ms delay, so a wait that works returns early
    // and a broken one still ends.
    const CopiedSessionEvent waited = copy_event_until(receiver, milliseconds(5000));
    // Joined before the assertions, because a failing ASSERT leaves the function at once and
    // destroying a thread that is still joinable terminates the process.
    late.join();
    ASSERT_TRUE(waited && *waited);
    EXPECT_EQ((*waited)->lifecycle_state, "stopping");
}

// The event is sent first, then the sender is moved into a local that dies at the end of its
// block. That closes the queue with one event still in it, which must come out before the closure
// is reported.
TEST_F(EventCopy, AClosedQueueIsReportedOnceItsEventsAreTaken) {
    (void)sender.try_send(lifecycle(3, events::SessionLifecycleState::Stopped));
    { auto gone = std::move(sender); }

    const CopiedSessionEvent last = copy_event(receiver);
    ASSERT_TRUE(last && *last);
    // Both calls are made, in this order, before the loop body runs. The bounded wait has to
    // report the closure as an error, not as an empty result after its timeout.
    for (const CopiedSessionEvent& closed : {copy_event(receiver), copy_event_until(receiver, milliseconds(1000))}) {
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error(), "native Session event queue is closed");
    }
}

TEST_F(EventCopy, DrainingTakesTheQueueInOrderAndLeavesItEmpty) {
    using events::SessionLifecycleState;
    for (const auto state : {SessionLifecycleState::Starting, SessionLifecycleState::Running,
                             SessionLifecycleState::Stopping, SessionLifecycleState::Stopped}) {
        ASSERT_EQ(sender.try_send(lifecycle(3, state)), events::SessionEventSendResult::Accepted);
    }
    const std::vector<OwnedSessionEvent> drained = drain_events(receiver);
    ASSERT_EQ(drained.size(), 4U);
    EXPECT_EQ(drained[0].lifecycle_state, "starting");
    EXPECT_EQ(drained[1].lifecycle_state, "running");
    EXPECT_EQ(drained[2].lifecycle_state, "stopping");
    EXPECT_EQ(drained[3].lifecycle_state, "stopped");
    // Draining also has to bring the queue's depth counter back to zero, not just hand over the
    // events.
    EXPECT_EQ(receiver.counters()->snapshot().event_depth_count, 0U);
    const CopiedSessionEvent after = copy_event(receiver);
    // The sender is still alive, so an emptied queue gives success without an event, unlike the
    // closed queue's error.
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
    EXPECT_TRUE(drain_events(receiver).empty());
}

// Each table in the engine's order, then a value from beyond it.
TEST(StageNames, EveryTableNamesEachValueAndFallsBackBeyondIt) {
    // The first argument only fixes the enum type. The loop includes `count` itself, the first
    // value past the table, and 200 is added as one far beyond it. A count of 5 thus gives seven
    // texts: values 0 to 5, then 200, the last two being the fallback.
    const auto all = []<class E>(E, std::size_t count, auto name) {
        std::vector<std::string_view> texts;
        for (std::size_t i = 0; i <= count; ++i) texts.push_back(name(static_cast<E>(i)));
        texts.push_back(name(static_cast<E>(200)));
        return texts;
    };
    using V = std::vector<std::string_view>;
    EXPECT_EQ(all(events::SessionLifecycleState{}, 5, lifecycle_state_name),
              (V{"starting", "running", "stopping", "stopped", "failed", "unrecognized-lifecycle-state",
                 "unrecognized-lifecycle-state"}));
    EXPECT_EQ(all(endpoint::EndpointFailureStage{}, 5, endpoint_failure_stage_name),
              (V{"prepare", "cancel-preparation", "start", "request-stop", "join-finalize",
                 "unrecognized-endpoint-failure-stage", "unrecognized-endpoint-failure-stage"}));
    EXPECT_EQ(all(events::SessionRollbackStage{}, 5, rollback_stage_name),
              (V{"cancel-operator", "cancel-endpoint-preparation", "finalize-started-endpoint", "stop-opened-capture",
                 "discard-runtime-queues", "unrecognized-rollback-stage", "unrecognized-rollback-stage"}));
    // Seven stages here, so nine texts are expected; a stage added to the enum changes both the
    // count and the list.
    EXPECT_EQ(all(events::SessionFinalizationStage{}, 7, finalization_stage_name),
              (V{"stop-capture", "drain-runtime", "drain-operator", "request-endpoint-stop", "join-endpoint",
                 "finalize-endpoint", "drain-sidecar", "unrecognized-finalization-stage",
                 "unrecognized-finalization-stage"}));
    using tindervox::session::lifecycle::observations::EndpointObservationStage;
    EXPECT_EQ(all(EndpointObservationStage{}, 3, endpoint_observation_stage_name),
              (V{"unavailable", "live", "finalized", "unrecognized-endpoint-observation-stage",
                 "unrecognized-endpoint-observation-stage"}));
    EXPECT_EQ(terminal_state_name(false), "stopped");
    EXPECT_EQ(terminal_state_name(true), "failed");

    using endpoint::EndpointRetryDisposition;
    const auto retry = [](std::optional<EndpointRetryDisposition> d) { return retry_disposition_name(d); };
    EXPECT_EQ(retry(EndpointRetryDisposition::Never), "never");
    EXPECT_EQ(retry(EndpointRetryDisposition::Retryable), "retryable");
    EXPECT_EQ(retry(EndpointRetryDisposition::ReconfigurationRequired), "reconfiguration-required");
    EXPECT_EQ(retry(static_cast<EndpointRetryDisposition>(3)), "unrecognized-retry-disposition");
    // No disposition gives no name at all, which keeps it apart from an unrecognised value, whose
    // fallback is a text.
    EXPECT_EQ(retry(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tindervox::python::observations
