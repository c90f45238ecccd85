// Completing a failed start: the events it publishes, in order, what it returns when the queue has
// no room, the rollback list, and the start errors' texts.
#include "engine/session_engine/rollback/startup_rollback.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine_event_fixtures.h"

namespace tindervox::session::lifecycle::test {
namespace {

namespace e = control::session_start_error;
using capture::authorization::CaptureError;
using endpoint::EndpointFailure;
using endpoint::EndpointFailureStage;
using runtime::plan::PlanRunnerError;
using control::SessionStartError;
using rollback::complete_start_failure;
using rollback::StartupRollback;

// Completes a failed session start by hand and checks what comes out. A test opens an event
// channel, queues Starting itself, and passes the sender, the receiver, an error and a
// StartupRollback to complete_start_failure. The receiver is moved in and comes back inside the
// returned failure, where drain empties it so that the order of events can be compared. The sender
// stays with the test, which can still read its counters afterwards. The last two tests need no
// channel: one covers the rollback list and the other the text of the start errors.
constexpr std::uint64_t kStartSession = 21;

// Takes events until try_recv yields an empty optional, so it ends at the first moment the queue
// is empty. That is enough here because the calls under test have returned before it runs. The
// events leave the queue, so a second drain would not see them again.
std::vector<SessionEvent> drain(SessionEventReceiver& receiver) {
    std::vector<SessionEvent> events;
    while (auto event = receiver.try_recv()) events.push_back(std::move(*event));
    return events;
}

// Takes the list by value, so a caller can pass the shared constant and only the copy is moved
// from.
StartupRollback rollback_of(std::vector<SessionRollbackFailure> failures) {
    StartupRollback rollback;
    rollback.append(std::move(failures));
    return rollback;
}

// The entries differ in stage, text and kind of component, so a comparison with this list notices
// a swapped, lost or repeated failure.
const std::vector<SessionRollbackFailure> kThreeFailures = {
    rollback_failure(SessionRollbackStage::CancelOperator, "operator did not cancel",
                     session_component::Operator{graph::OperatorInstanceId(2)}),
    rollback_failure(SessionRollbackStage::FinalizeStartedEndpoint, "endpoint did not finalize",
                     session_component::Endpoint{graph::RouteId(1), graph::EndpointId(3)}),
    rollback_failure(SessionRollbackStage::StopOpenedCapture, "capture did not stop",
                     session_component::Source{graph::StemId(4)}),
};

TEST(StartFailure, CancelledStartWithNothingToUnwindPublishesFailedAndAFailedEmptyTerminal) {
    // The channel has room for more events than this test publishes, so nothing can be dropped.
    // The second argument is the optional trace handle, and this test attaches none.
    auto [sender, receiver] = session_event_channel(8, std::nullopt);
    ASSERT_EQ(sender.try_send(lifecycle_event(kStartSession, SessionLifecycleState::Starting)), SessionEventSendResult::Accepted);

    // The receiver must be moved in, and from here on it is reached only through the returned
    // failure.
    control::SessionStartFailure failure =
        complete_start_failure(kStartSession, sender, std::move(receiver), e::Cancelled{}, StartupRollback{});
    EXPECT_TRUE(failure.error.is<e::Cancelled>());
    EXPECT_TRUE(failure.rollback_failures.empty());
    // Asserted rather than expected because the next step dereferences the optional.
    ASSERT_TRUE(failure.event_receiver.has_value());

    const std::vector<SessionEvent> events = drain(*failure.event_receiver);
    // Starting from the test, then Failed and the terminal event. An empty rollback adds no event
    // between them.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], lifecycle_event(kStartSession, SessionLifecycleState::Starting));
    EXPECT_EQ(events[1], lifecycle_event(kStartSession, SessionLifecycleState::Failed));
    // get_if gives null when the payload holds another alternative, so the kind is checked before
    // any field is read.
    const auto* terminal = std::get_if<SessionTerminalOutcome>(&events[2].payload);
    ASSERT_NE(terminal, nullptr);
    // The session id is carried twice, by the event and by the outcome inside it, and both must
    // agree.
    EXPECT_EQ(events[2].session_id, kStartSession);
    EXPECT_EQ(terminal->session_id(), kStartSession);
    EXPECT_TRUE(terminal->failed());
    EXPECT_TRUE(terminal->source_failures().empty());
    EXPECT_TRUE(terminal->endpoint_failures().empty());
    EXPECT_TRUE(terminal->rollback_failures().empty());
    EXPECT_TRUE(terminal->finalization_failures().empty());
}

TEST(StartFailure, RollbackFailuresArePublishedInCollectionOrderBeforeFailed) {
    auto [sender, receiver] = session_event_channel(8, std::nullopt);
    ASSERT_EQ(sender.try_send(lifecycle_event(kStartSession, SessionLifecycleState::Starting)), SessionEventSendResult::Accepted);

    control::SessionStartFailure failure = complete_start_failure(
        kStartSession, sender, std::move(receiver), e::RuntimeWorkerNotReady{"timed out"}, rollback_of(kThreeFailures));
    // The caller gets the failures back as a list as well as through the events.
    EXPECT_EQ(failure.rollback_failures, kThreeFailures);

    const std::vector<SessionEvent> events = drain(*failure.event_receiver);
    // One Starting, three rollback failures, Failed and the terminal event make six.
    ASSERT_EQ(events.size(), 6u);
    // The offset of one skips Starting, so failure 0 is expected at event 1 and failure 2 at event
    // 3.
    for (std::size_t i = 0; i < kThreeFailures.size(); ++i) {
        EXPECT_EQ(events[1 + i], (SessionEvent{kStartSession, kThreeFailures[i]})) << i;
    }
    EXPECT_EQ(events[4], lifecycle_event(kStartSession, SessionLifecycleState::Failed));
    const auto* terminal = std::get_if<SessionTerminalOutcome>(&events[5].payload);
    ASSERT_NE(terminal, nullptr);
    EXPECT_TRUE(terminal->failed());
    // The terminal outcome repeats the failures in the same order. The ranges are compared element
    // by element, so the accessor need not return a vector.
    EXPECT_TRUE(std::ranges::equal(terminal->rollback_failures(), kThreeFailures));
}

TEST(StartFailure, AFullQueueLosesTheRollbackEventsButNeitherTheFinalOnesNorTheReturnedFailures) {
    // The single slot is taken by Starting, and nothing is received until the start has been
    // completed, so the queue is full for the whole call.
    auto [sender, receiver] = session_event_channel(1, std::nullopt);
    ASSERT_EQ(sender.try_send(lifecycle_event(kStartSession, SessionLifecycleState::Starting)), SessionEventSendResult::Accepted);

    control::SessionStartFailure failure = complete_start_failure(
        kStartSession, sender, std::move(receiver), e::NoSource{}, rollback_of(kThreeFailures));
    // The returned list does not depend on the queue, so it is complete although none of these
    // failures could be published.
    EXPECT_EQ(failure.rollback_failures, kThreeFailures);
    EXPECT_TRUE(failure.error.is<e::NoSource>());

    const SessionEventQueueSnapshot state = sender.counters()->snapshot();
    EXPECT_EQ(state.events_dropped_total, 3u) << "three rollback failures";
    // Starting, Failed and the terminal event were all accepted although the capacity is one. The
    // two final events therefore get in past the limit that turned the rollback events away.
    EXPECT_EQ(state.events_enqueued_total, 3u);
    const std::vector<SessionEvent> events = drain(*failure.event_receiver);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], lifecycle_event(kStartSession, SessionLifecycleState::Starting));
    EXPECT_EQ(events[1], lifecycle_event(kStartSession, SessionLifecycleState::Failed));
    EXPECT_EQ(events[2].kind(), SessionEventKind::Terminal);
}

TEST(StartFailure, AppendMovesFailuresToTheEndInOrderAndAnEmptyListChangesNothing) {
    StartupRollback rollback;
    // Appending nothing is tried on an empty list here and on a filled one below.
    rollback.append({});
    EXPECT_TRUE(rollback.failures().empty());

    rollback.push(kThreeFailures[0]);
    rollback.append({});
    ASSERT_EQ(rollback.failures().size(), 1u);
    // Two failures join the one already pushed, and the comparison below shows that they follow it
    // in the order given.
    rollback.append({kThreeFailures[1], kThreeFailures[2]});
    EXPECT_TRUE(std::ranges::equal(rollback.failures(), kThreeFailures));
    // Moves the list out of the rollback, so this has to be the last use of it.
    EXPECT_EQ(std::move(rollback).into_failures(), kThreeFailures);
}

TEST(StartFailure, StartErrorsDisplayTheirFixedTexts) {
    // The expected texts are views of string literals, which live as long as the program, so the
    // pairs may be moved when the vector grows.
    std::vector<std::pair<SessionStartError, std::string_view>> cases;
    cases.emplace_back(e::InvalidOptions{"event capacity is zero"}, "invalid Session start options: event capacity is zero");
    cases.emplace_back(e::NoSource{}, "Session requires at least one built-in or registered source");
    cases.emplace_back(e::ExternalSourcePreparation{"bad config"}, "external source preparation failed: bad config");
    cases.emplace_back(e::ExternalSourceAudioIngress{"no pool"}, "external source audio ingress failed: no pool");
    cases.emplace_back(e::GeneratedAudioReentry{"no ring"}, "generated audio reentry failed: no ring");
    cases.emplace_back(e::ExternalSourceStart{"spawn"}, "external source start failed: spawn");
    cases.emplace_back(e::OperatorRuntimeHost{"no thread"}, "async operator runtime host could not start: no thread");
    // Ids are printed with their type name, as in OperatorInstanceId(7), so the text shows which
    // kind of id the number is.
    cases.emplace_back(e::OperatorPreparation{graph::OperatorInstanceId(7), "timed out"},
                       "operator OperatorInstanceId(7) preparation failed: timed out");
    cases.emplace_back(e::EndpointDeclarationAbsent{graph::EndpointId(12)}, "endpoint EndpointId(12) declaration is absent");
    // An error that wraps another prints its own prefix followed by the text of the inner error.
    cases.emplace_back(e::EndpointPreparation{endpoint::EndpointPrepareError{endpoint::EndpointPrepareError::EmptyBatch{}}},
                       "endpoint preparation failed: endpoint driver batch cannot be empty");
    cases.emplace_back(
        e::CapturePreparation{graph::StemId(3), CaptureError{CaptureError::FrameCapacityZero{}}},
        "capture preparation failed for stem StemId(3): captured-frame stream capacity must be greater than zero");
    cases.emplace_back(
        e::CaptureOpen{graph::StemId(4), CaptureError{CaptureError::PermissionDenied{"opening the tap"}}},
        "capture open failed for stem StemId(4): capture permission denied while opening the tap");
    // GCC 12 takes the prepared endpoint of the failure's other alternative, moved along with the
    // variant that does not hold it, for a maybe-uninitialized one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    // The inner failure names its stage, so the word start appears twice, once from the outer
    // error and once as the stage Start.
    cases.emplace_back(
        e::EndpointStart{endpoint::EndpointStartFailure{EndpointFailure(EndpointFailureStage::Start, "refused")}},
        "endpoint start failed: endpoint Start failed: refused");
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    cases.emplace_back(e::RuntimeRunnerPreparation{PlanRunnerError{PlanRunnerError::ZeroWorkBudget{}}},
                       "runtime runner preparation failed: runner work budget must be greater than zero");
    cases.emplace_back(e::RuntimeWorkerSpawn{"Resource temporarily unavailable"},
                       "runtime worker thread could not start: Resource temporarily unavailable");
    cases.emplace_back(e::RuntimeWorkerNotReady{"no reply within 1000 ms"},
                       "runtime worker did not become ready: no reply within 1000 ms");
    cases.emplace_back(e::Cancelled{}, "Session start was cancelled");

    // Guards the table itself: a case removed from the list would otherwise shorten the loop
    // unnoticed.
    ASSERT_EQ(cases.size(), 17u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The position in the table must equal the index of the alternative, so NoSource has to be
        // 1 and Cancelled 16. New cases belong at the place where the variant holds them.
        EXPECT_EQ(cases[i].first.value().index(), i) << "variants keep their order";
        EXPECT_EQ(cases[i].first.to_string(), cases[i].second);
    }
}

}  // namespace
}  // namespace tindervox::session::lifecycle::test
