// The session event queue: count and byte limits, the charge of each kind of event, oversized and
// disconnected sends, receipt, and the failure vocabulary's debug forms.
#include "engine/session_engine/events/event_queue.h"

#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/session_engine/observations/endpoint_observation_stage.h"
#include "engine/session_engine/trace/session_trace.h"
#include "engine/session_engine/trace/trace_recorder.h"
#include "engine_event_fixtures.h"
#include "support/scratch_directory.h"

namespace tindervox::session::lifecycle::test {
namespace {

constexpr std::uint64_t kEventsSession = 11;

// A one-entry list that keeps the entry's texts as allocated: a braced list would copy them.
template <class T>
std::vector<T> list_of(T entry) {
    // The elements of an initializer list are const and cannot be moved from, hence `push_back`
    // with a move.
    std::vector<T> list;
    list.push_back(std::move(entry));
    return list;
}

// Depth and peak are checked separately here: receiving lowers the depth in events and bytes,
// while the peaks keep their highest values.
TEST(SessionEventQueue, CapacityTwoDropsTheThirdEventAndReceivingReleasesItsPlace) {
    auto [sender, receiver] = session_event_channel(2, std::nullopt);
    EXPECT_EQ(sender.try_send(lifecycle_event(kEventsSession, SessionLifecycleState::Starting)), SessionEventSendResult::Accepted);
    EXPECT_EQ(sender.try_send(lifecycle_event(kEventsSession, SessionLifecycleState::Running)), SessionEventSendResult::Accepted);
    // A full queue refuses the new event and keeps the older ones, so Starting is still the first
    // to be received below.
    EXPECT_EQ(sender.try_send(lifecycle_event(kEventsSession, SessionLifecycleState::Stopping)), SessionEventSendResult::Full);

    SessionEventQueueSnapshot state = sender.counters()->snapshot();
    EXPECT_EQ(state.events_dropped_total, 1u);
    EXPECT_EQ(state.events_dropped_oversized_total, 0u);
    EXPECT_EQ(state.event_depth_count, 2u);
    EXPECT_EQ(state.event_peak_depth_count, 2u);
    // Lifecycle events own no text and cost 96 bytes each, so two of them make 192. The refused
    // third adds nothing.
    EXPECT_EQ(state.event_depth_owned_bytes, 192u);
    EXPECT_EQ(state.events_enqueued_total, 2u);

    auto first = receiver.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, lifecycle_event(kEventsSession, SessionLifecycleState::Starting));
    ASSERT_TRUE(receiver.try_recv().has_value());
    // Receiver and sender report the same counters, so either end can be asked.
    state = receiver.counters()->snapshot();
    EXPECT_EQ(state.event_depth_count, 0u);
    EXPECT_EQ(state.event_depth_owned_bytes, 0u);
    EXPECT_EQ(state.event_peak_depth_count, 2u);
    EXPECT_EQ(state.event_peak_depth_owned_bytes, 192u);
    EXPECT_EQ(sender.try_send(lifecycle_event(kEventsSession, SessionLifecycleState::Stopping)), SessionEventSendResult::Accepted)
        << "a received event gives its place back";
}

// The queue has one ordinary place. `try_send_final` can go two places beyond it, which leaves
// room for the closing events of a session even when ordinary events have filled the queue.
TEST(SessionEventQueue, TheFinalEventsTakeThePlacesKeptForThemAndAClosedSenderEndsTheStream) {
    auto [sender, receiver] = session_event_channel(1, std::nullopt);
    ASSERT_EQ(sender.try_send(lifecycle_event(kEventsSession, SessionLifecycleState::Stopping)), SessionEventSendResult::Accepted);
    // An ordinary send cannot use the kept places, although both are still free at this point.
    EXPECT_EQ(sender.try_send({kEventsSession, rollback_failure(SessionRollbackStage::StopOpenedCapture, "stuck")}),
              SessionEventSendResult::Full);
    EXPECT_EQ(sender.try_send_final(lifecycle_event(kEventsSession, SessionLifecycleState::Failed)),
              SessionEventSendResult::Accepted);
    EXPECT_EQ(sender.try_send_final({kEventsSession, SessionTerminalOutcome(kEventsSession, {}, {}, {}, {})}),
              SessionEventSendResult::Accepted);
    EXPECT_EQ(sender.try_send_final(lifecycle_event(kEventsSession, SessionLifecycleState::Failed)),
              SessionEventSendResult::Full)
        << "only two places are kept";
    const SessionEventQueueSnapshot state = sender.counters()->snapshot();
    // One ordinary event plus two final ones gives a depth of 3, above the capacity of 1 passed to
    // the channel.
    EXPECT_EQ(state.event_depth_count, 3u);
    // The refused rollback failure and the refused third final event both count as dropped.
    EXPECT_EQ(state.events_dropped_total, 2u);
    EXPECT_EQ(state.events_enqueued_total, 3u);

    // Closing stops further sends but leaves the queued events in place, so the receiver still
    // gets all three before it sees the end.
    sender.close();
    std::vector<SessionEventKind> kinds;
    // Declared outside the loop so that the error which ended it can be checked afterwards.
    auto received = receiver.try_recv();
    for (; received; received = receiver.try_recv()) kinds.push_back(received->kind());
    // Final events join the same order as ordinary ones: Stopping, then Failed, then the terminal
    // outcome.
    EXPECT_EQ(kinds, (std::vector{SessionEventKind::Lifecycle, SessionEventKind::Lifecycle, SessionEventKind::Terminal}));
    EXPECT_EQ(received.error(), util::TryRecvError::Disconnected);
    EXPECT_EQ(sender.try_send(lifecycle_event(kEventsSession, SessionLifecycleState::Failed)),
              SessionEventSendResult::Disconnected);
    EXPECT_EQ(receiver.counters()->snapshot().event_depth_count, 0u);
}

// Each kind's charge, worked out from the allocated sizes of the texts the event owns. Events are
// moved, never copied, into the queue: a copy owns texts of another allocated size.
TEST(SessionEventQueue, EachKindIsChargedNinetySixBytesPlusWhatItOwns) {
    // A lambda instead of a string, because each use moves its text away. A fresh call gives
    // another text with the same reserved size.
    const auto message = [] { return text_with_capacity("runtime worker did not stop", 300); };
    // The expected charge is taken from the capacity actually allocated, since `reserve` may give
    // more than the 300 bytes asked for.
    const std::uint64_t m = message().capacity();
    ASSERT_GE(m, 300u) << "allocated sizes count, not lengths";
    const auto source = [] { return source_failure(3, text_with_capacity("tap-stopped", 40)); };
    // Only the stable key and the code are added up here; the event's operation is not part of the
    // expected charge.
    const std::uint64_t source_owned = source().event.source.stable_key.capacity() + source().event.code->capacity();
    const SessionSourceFailure without_code = source_failure(3, std::nullopt);
    const auto endpoint_with_details = [&] {
        return SessionEndpointFailure{graph::RouteId(1), graph::EndpointId(2),
                                      endpoint::EndpointFailure(endpoint::EndpointFailureStage::Start, message())
                                          .with_external_details("endpoint.delivery_refused_by_remote_peer",
                                                                 std::nullopt)};
    };
    // The external details are charged by capacity too, in addition to the failure's message.
    const std::uint64_t details = endpoint_with_details().failure.external_details()->capacity();
    const auto rollback = [&] { return rollback_failure(SessionRollbackStage::CancelOperator, message()); };
    const auto finalization = [&] { return finalization_failure(SessionFinalizationStage::JoinEndpoint, message()); };

    struct Case {
        const char* name;
        SessionEvent event;
        std::uint64_t charge;
    };
    // Filled by `push_back` for the same reason as `list_of`: a braced list of cases would copy
    // the events and could change the sizes under test.
    std::vector<Case> cases;
    cases.push_back({"lifecycle", lifecycle_event(kEventsSession, SessionLifecycleState::Running), 96});
    cases.push_back({"source failure", {kEventsSession, source()}, 96 + source_owned});
    cases.push_back({"source failure without code", {kEventsSession, without_code},
                     96 + without_code.event.source.stable_key.capacity()});
    cases.push_back({"endpoint failure", {kEventsSession, endpoint_failure(1, 2, message())}, 96 + m});
    cases.push_back({"endpoint failure with details", {kEventsSession, endpoint_with_details()}, 96 + m + details});
    cases.push_back({"rollback failure", {kEventsSession, rollback()}, 96 + m});
    cases.push_back({"finalization failure", {kEventsSession, finalization()}, 96 + m});
    // Empty lists add nothing, so a terminal event without failures costs as much as a lifecycle
    // event.
    cases.push_back({"empty terminal", terminal_event(kEventsSession, false), 96});
    // Each listed failure costs a fixed part for its entry plus the texts it owns: 88 for a source
    // failure, 80 for an endpoint failure, 72 for a rollback or finalization failure. The fixed
    // parts come to 96 + 88 + 80 + 72 + 72 = 408, and the texts add `source_owned`, `details` and
    // three times `m`.
    cases.push_back({"terminal with one failure of each list",
                     {kEventsSession, SessionTerminalOutcome(kEventsSession, list_of(source()), list_of(endpoint_with_details()),
                                                       list_of(rollback()), list_of(finalization()))},
                     96 + (88 + source_owned) + (80 + m + details) + (72 + m) + (72 + m)});
    // The reference is not const because the event is moved into the queue. Its charge therefore
    // has to be checked before the send, while it still owns its texts.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(charge_bytes(c.event), c.charge);
        // A new channel for each case makes the byte depth equal to the charge of that single
        // event.
        auto [sender, receiver] = session_event_channel(1, std::nullopt);
        ASSERT_EQ(sender.try_send(std::move(c.event)), SessionEventSendResult::Accepted);
        EXPECT_EQ(sender.counters()->snapshot().event_depth_owned_bytes, c.charge) << "the queue holds what it charged";
    }
}

// The constructor works out the result from its lists, so one entry is enough to fail.
// `with_failed_flag` takes the result as given and lets it disagree with the lists in either
// direction.
TEST(SessionEventQueue, TerminalOutcomeFailsWhenAnyListHoldsAFailureUnlessTheFlagIsGiven) {
    EXPECT_FALSE(SessionTerminalOutcome(kEventsSession, {}, {}, {}, {}).failed());
    // Braced lists will do here, since only the presence of an entry matters and not its allocated
    // size.
    EXPECT_TRUE(
        SessionTerminalOutcome(kEventsSession, {}, {}, {}, {finalization_failure(SessionFinalizationStage::DrainRuntime, "x")})
            .failed());
    EXPECT_TRUE(SessionTerminalOutcome(kEventsSession, {source_failure(1, std::nullopt)}, {}, {}, {}).failed());
    EXPECT_TRUE(SessionTerminalOutcome::with_failed_flag(kEventsSession, true, {}, {}, {}, {}).failed())
        << "a cancelled start fails with nothing to list";
    EXPECT_FALSE(SessionTerminalOutcome::with_failed_flag(
                     kEventsSession, false, {}, {}, {}, {finalization_failure(SessionFinalizationStage::DrainSidecar, "x")})
                     .failed())
        << "a stop that ended stopped reports its failures without failing";
}

// The size limit applies to one event's charge, separately from the number of free places: the
// channel has four, and the second event is still refused.
TEST(SessionEventQueue, AnEventOverOneMebibyteIsDroppedAsOversizedAndStillTraced) {
    tindervox::test::ScratchDirectory dir;
    auto recorder = trace::SessionTraceRecorder::start(dir.path() / "events.trace", kEventsSession, 8);
    ASSERT_TRUE(recorder.has_value()) << recorder.error().to_string();
    auto [sender, receiver] = session_event_channel(4, recorder->handle());

    // A message exactly at the limit is still queued.
    SessionEvent at_limit{kEventsSession, endpoint_failure(5, 6, text_with_capacity("slow", 1'048'576 - 96))};
    // 96 + (1,048,576 - 96) is exactly the limit. This is an assertion because `reserve` may round
    // up; the event would then be over the limit and the next check would no longer test the
    // boundary.
    ASSERT_EQ(charge_bytes(at_limit), 1'048'576u);
    EXPECT_EQ(sender.try_send(std::move(at_limit)), SessionEventSendResult::Accepted);
    // This text alone takes 2,097,152 bytes, so the charge is at least 2,097,248.
    EXPECT_EQ(sender.try_send({kEventsSession, endpoint_failure(5, 6, text_with_capacity("huge", 2 * 1'048'576))}),
              SessionEventSendResult::Oversized);

    const SessionEventQueueSnapshot state = sender.counters()->snapshot();
    // An oversized event is counted in the general drop total as well as in its own, so the two
    // counters must not be added together.
    EXPECT_EQ(state.events_dropped_total, 1u);
    EXPECT_EQ(state.events_dropped_oversized_total, 1u);
    EXPECT_EQ(state.events_enqueued_total, 1u);
    EXPECT_EQ(state.event_depth_count, 1u);
    EXPECT_EQ(state.event_depth_owned_bytes, 1'048'576u);

    // Finishing comes before reading, as the outcome carries the path of the trace that is read
    // next.
    auto outcome = recorder->finish();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(outcome->records_written_total, 2u) << "the trace keeps what the queue dropped";
    auto read = trace::SessionTrace::read(outcome->path);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    ASSERT_EQ(read->records.size(), 2u);
    // Both events carry ids 5 and 6, so it is the position that tells them apart: index 1 is the
    // oversized event that the queue refused.
    EXPECT_EQ(read->records[1].kind, SessionEventKind::EndpointFailure);
    // For an endpoint failure the first id is the route and the second the endpoint.
    EXPECT_EQ(read->records[1].first_id, 5u);
    EXPECT_EQ(read->records[1].second_id, 6u);
}

// One event is queued before the receiver goes away, so the enqueued total stays at 1 while the
// three later sends all fail.
TEST(SessionEventQueue, SendsWithoutAReceiverAreCountedAsClosedAndLeaveNothingReserved) {
    auto [sender, receiver] = session_event_channel(4, std::nullopt);
    ASSERT_EQ(sender.try_send(lifecycle_event(kEventsSession, SessionLifecycleState::Starting)), SessionEventSendResult::Accepted);
    { auto gone = std::move(receiver); }

    // Taken after the receiver is gone. The depths are compared with this snapshot and not with
    // fixed numbers, so the test does not settle whether the event left in the queue still counts.
    const SessionEventQueueSnapshot before = sender.counters()->snapshot();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sender.try_send({kEventsSession, rollback_failure(SessionRollbackStage::StopOpenedCapture, "stuck")}),
                  SessionEventSendResult::Disconnected);
    }
    const SessionEventQueueSnapshot after = sender.counters()->snapshot();
    EXPECT_EQ(after.event_receiver_closed_total, 3u);
    // A send to a closed receiver counts as dropped too, besides its own closed total.
    EXPECT_EQ(after.events_dropped_total, 3u);
    EXPECT_EQ(after.events_enqueued_total, 1u);
    // Whatever a failed send sets aside must be given back; otherwise the depths would grow with
    // each of the three attempts.
    EXPECT_EQ(after.event_depth_count, before.event_depth_count);
    EXPECT_EQ(after.event_depth_owned_bytes, before.event_depth_owned_bytes);
}

TEST(SessionEventQueue, ReceivingTellsEmptyFromDisconnectedAfterDeliveringWhatIsQueued) {
    auto [sender, receiver] = session_event_channel(4, std::nullopt);
    // Nothing has been sent, but a sender still exists, so the answer is Empty and not
    // Disconnected.
    EXPECT_EQ(receiver.try_recv().error(), util::TryRecvError::Empty);

    // A second sender on the same channel, which stays connected until both have been destroyed.
    SessionEventSender clone = sender;
    ASSERT_EQ(clone.try_send(lifecycle_event(kEventsSession, SessionLifecycleState::Failed)), SessionEventSendResult::Accepted);
    EXPECT_EQ(sender.counters(), clone.counters()) << "clones share one block of counters";
    { auto gone = std::move(sender); }
    { auto gone = std::move(clone); }

    // Both senders are gone by now, yet the queued event is still delivered; Disconnected follows
    // only when nothing is left.
    auto last = receiver.try_recv();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->kind(), SessionEventKind::Lifecycle);
    EXPECT_EQ(receiver.try_recv().error(), util::TryRecvError::Disconnected);
}

// The bound is (capacity + 2) × 1,048,576 bytes, the 2 being the final places. Capacity 1 gives 3
// × 1,048,576 = 3,145,728 and capacity 32 gives 34 × 1,048,576 = 35,651,584.
TEST(SessionEventQueue, BufferedBoundIsCapacityAndTheFinalPlacesTimesTheEventLimitSaturating) {
    struct Case {
        std::uint64_t capacity;
        std::uint64_t bound;
    };
    // The last case would need more than 2^44 × 2^20 = 2^64 bytes, which does not fit in 64 bits,
    // so the bound stops at the largest value instead of wrapping to a small one.
    for (const Case c : {Case{1, 3'145'728}, Case{32, 35'651'584},
                         Case{std::uint64_t{1} << 44, std::numeric_limits<std::uint64_t>::max()}}) {
        // The counters are built on their own, without a channel, so no queue of 2^44 places is
        // needed.
        const SessionEventQueueCounters counters(c.capacity);
        const SessionEventQueueSnapshot state = counters.snapshot();
        EXPECT_EQ(state.event_capacity_count, c.capacity);
        EXPECT_EQ(state.event_maximum_event_owned_bytes, 1'048'576u);
        EXPECT_EQ(state.event_maximum_buffered_owned_bytes, c.bound) << c.capacity;
    }
}

// Each component has three forms: a number, a lower-case kind text and a debug text with its
// fields. The debug text names the id types around their values, while the sidecar's id is a bare
// number.
TEST(SessionFailureVocabulary, ComponentsPrintTheirKindAndFieldsInDebugForm) {
    struct Case {
        SessionComponentId component;
        std::uint8_t kind;
        std::string_view kind_text;
        std::string_view debug;
    };
    // The sidecar id is the largest 64-bit value, which would show up as -1 if it were printed as
    // signed. Runtime has no fields and prints without braces.
    const Case cases[] = {
        {session_component::Source{graph::StemId(3)}, 0, "source", "Source { stem_id: StemId(3) }"},
        {session_component::Endpoint{graph::RouteId(2), graph::EndpointId(9)}, 1, "endpoint",
         "Endpoint { route_id: RouteId(2), endpoint_id: EndpointId(9) }"},
        {session_component::Operator{graph::OperatorInstanceId(5)}, 2, "operator",
         "Operator { operator_instance_id: OperatorInstanceId(5) }"},
        {session_component::Sidecar{18446744073709551615u}, 3, "sidecar", "Sidecar { sidecar_id: 18446744073709551615 }"},
        {session_component::Runtime{}, 4, "runtime", "Runtime"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(debug_form(c.component), c.debug);
        EXPECT_EQ(c.component.kind(), c.kind);
        EXPECT_EQ(c.component.kind_text(), c.kind_text);
    }
}

// The trace file stores states and stages by number, so the numbers are pinned with the names.
TEST(SessionFailureVocabulary, StatesAndStagesKeepTheirNumbersAndNames) {
    using graph::debug_form;
    using graph::to_text;
    // Two text forms are pinned below: `to_text` gives lower-case words joined by hyphens,
    // `debug_form` the enumerator's own spelling.
    EXPECT_EQ(static_cast<int>(SessionLifecycleState::Failed), 4);
    EXPECT_EQ(to_text(SessionLifecycleState::Stopping), "stopping");
    // Rollback and finalization stages are separate enumerations, each with its own numbering.
    EXPECT_EQ(static_cast<int>(SessionRollbackStage::DiscardRuntimeQueues), 4);
    EXPECT_EQ(debug_form(SessionRollbackStage::FinalizeStartedEndpoint), "FinalizeStartedEndpoint");
    EXPECT_EQ(to_text(SessionRollbackStage::CancelEndpointPreparation), "cancel-endpoint-preparation");
    EXPECT_EQ(static_cast<int>(SessionFinalizationStage::DrainSidecar), 6);
    EXPECT_EQ(debug_form(SessionFinalizationStage::RequestEndpointStop), "RequestEndpointStop");
    EXPECT_EQ(to_text(SessionFinalizationStage::StopCapture), "stop-capture");
    EXPECT_EQ(to_text(SessionEventKind::FinalizationFailure), "finalization-failure");
    EXPECT_EQ(static_cast<int>(observations::EndpointObservationStage::Finalized), 2);
    EXPECT_EQ(debug_form(observations::EndpointObservationStage::Live), "Live");
}

}  // namespace
}  // namespace tindervox::session::lifecycle::test
