// The source runtime event queue: byte charges, the per-event limit, the queue bound, receipt and
// disconnection, and the budget of very large queues.
#include "engine/capture/events/runtime_event_queue.h"

#include <limits>

#include <gtest/gtest.h>

namespace tindervox::capture::events {
namespace {

// An event whose charge is exactly `bytes` (at least the fixed charge plus the key's buffer).
SourceRuntimeEvent event_costing(std::uint64_t bytes) {
    // Starts from the smallest event, with no code text, so that the code's buffer can make up the
    // remaining bytes.
    SourceRuntimeEvent event{.kind = source_runtime_event_capture_failed,
                             .source_generation = 1,
                             .code = std::nullopt,
                             .operation = loopback_driver_reader_operation,
                             .source = {"system:mix", identity::SourceKind::SystemMix, identity::Platform::Macos}};
    // Measured and not assumed, because the capacity of the short key string depends on the
    // standard library.
    const std::uint64_t base = event.owned_bytes();
    if (bytes > base) {
        std::string code;
        // The reserved buffer supplies the difference. With a key capacity of 15 the base is 80 +
        // 15 = 95, and a cost of 500 reserves 405. The code text has 24 characters, so a smaller
        // difference would let the text itself enlarge the buffer. How far reserve rounds up is
        // the library's choice, which is why the limit test asserts the cost first.
        code.reserve(bytes - base);
        code = "native-timeline-rejected";
        event.code = std::move(code);
    }
    return event;
}

// Checks the formula the other tests build on: 80 bytes plus the capacities of the key and, if
// present, the code.
TEST(CaptureRuntimeEvents, ChargeIsTheFixedPartPlusTheReservedTextBuffers) {
    SourceRuntimeEvent event = event_costing(0);
    const std::uint64_t key_bytes = event.source.stable_key.capacity();
    EXPECT_EQ(event.owned_bytes(), 80 + key_bytes);
    std::string code = "xrun";
    code.reserve(1000);
    event.code = std::move(code);
    EXPECT_EQ(event.owned_bytes(), 80 + key_bytes + event.code->capacity());
    EXPECT_GE(event.code->capacity(), 1000u) << "the reserved size counts, not the length";
}

// Sits on both sides of the limit, one byte apart. The queue has room for four events, so the
// second is refused for its size and not for lack of space.
TEST(CaptureRuntimeEvents, EventsUpTo65536BytesAreAcceptedLargerOnesRefusedAndCountedTwice) {
    auto [sender, receiver] = make_source_runtime_event_queue(4);
    SourceRuntimeEvent exact = event_costing(65536);
    ASSERT_EQ(exact.owned_bytes(), 65536u);
    SourceRuntimeEvent oversized = event_costing(65537);
    ASSERT_EQ(oversized.owned_bytes(), 65537u);

    // Moved in: a copy would own buffers of another size.
    EXPECT_EQ(sender.try_send(std::move(exact)), SourceRuntimeEventSendResult::Sent);
    EXPECT_EQ(sender.try_send(std::move(oversized)), SourceRuntimeEventSendResult::TooLarge);
    const SourceRuntimeEventQueueSnapshot state = sender.state()->snapshot();
    EXPECT_EQ(state.runtime_events_enqueued_total, 1u);
    // The refused event appears in the general drop total and again in the oversized total below;
    // it is one event, not two.
    EXPECT_EQ(state.runtime_events_dropped_total, 1u);
    EXPECT_EQ(state.runtime_events_dropped_oversized_total, 1u);
    EXPECT_EQ(state.runtime_event_depth_owned_bytes, 65536u);
    // The peak stays at 65536, so an oversized event is turned away before its bytes are reserved.
    // A full queue behaves differently, as the next test shows.
    EXPECT_EQ(state.runtime_event_peak_depth_owned_bytes, 65536u);
}

TEST(CaptureRuntimeEvents, FullQueueGivesTheReservationBackAndReceivingReleasesTheCharge) {
    auto [sender, receiver] = make_source_runtime_event_queue(1);
    // A separate copy of the content for the later comparison, since the event that is sent is
    // moved into the queue.
    const SourceRuntimeEvent first_content = event_costing(500);
    EXPECT_EQ(sender.try_send(event_costing(500)), SourceRuntimeEventSendResult::Sent);
    // The bytes are reserved before the lack of a slot is found. The charge rises briefly to 500 +
    // 700 = 1200, which the peak keeps, and falls back to 500.
    EXPECT_EQ(sender.try_send(event_costing(700)), SourceRuntimeEventSendResult::Full);
    SourceRuntimeEventQueueSnapshot state = sender.state()->snapshot();
    EXPECT_EQ(state.runtime_event_depth_owned_bytes, 500u);
    EXPECT_EQ(state.runtime_event_depth_count, 1u);
    EXPECT_EQ(state.runtime_events_dropped_total, 1u);
    EXPECT_EQ(state.runtime_events_dropped_oversized_total, 0u);
    EXPECT_EQ(state.runtime_event_peak_depth_owned_bytes, 1200u) << "the refused reservation was the high-water mark";

    auto received = receiver.try_recv();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, first_content);
    // Read through the receiver this time; the released charge shows that the count follows what
    // has been received.
    state = receiver.state()->snapshot();
    EXPECT_EQ(state.runtime_event_depth_owned_bytes, 0u);
    EXPECT_EQ(state.runtime_event_depth_count, 0u);
    // Empty, not Disconnected, because the sender still exists.
    EXPECT_EQ(receiver.try_recv().error(), util::TryRecvError::Empty);
}

TEST(CaptureRuntimeEvents, SendingWithoutAReceiverIsDisconnectedAndNotCounted) {
    auto [sender, receiver] = make_source_runtime_event_queue(2);
    { auto gone = std::move(receiver); }
    // A missing receiver is reported as its own result and raises neither the drop nor the enqueue
    // total. The charge for the event must not remain behind.
    EXPECT_EQ(sender.try_send(event_costing(300)), SourceRuntimeEventSendResult::Disconnected);
    const SourceRuntimeEventQueueSnapshot state = sender.state()->snapshot();
    EXPECT_EQ(state.runtime_events_dropped_total, 0u);
    EXPECT_EQ(state.runtime_events_enqueued_total, 0u);
    EXPECT_EQ(state.runtime_event_depth_owned_bytes, 0u);
    EXPECT_EQ(state.runtime_event_depth_count, 0u);
}

TEST(CaptureRuntimeEvents, ReceiverReportsDisconnectionOnceEverySenderIsGone) {
    auto [sender, receiver] = make_source_runtime_event_queue(2);
    // A copied sender counts as a sender in its own right, so the queue stays connected until both
    // are gone.
    SourceRuntimeEventSender second = sender;
    EXPECT_EQ(second.try_send(event_costing(100)), SourceRuntimeEventSendResult::Sent);
    { auto gone = std::move(sender); }
    { auto gone = std::move(second); }
    EXPECT_TRUE(receiver.try_recv().has_value()) << "queued events come before the disconnection";
    // With the queue drained and no sender left, the same call that would give Empty now reports
    // the disconnection.
    EXPECT_EQ(receiver.try_recv().error(), util::TryRecvError::Disconnected);
}

TEST(CaptureRuntimeEvents, BufferedBudgetIsCapacityTimes65536UntilItWouldOverflow) {
    struct Case {
        std::uint64_t capacity;
        std::uint64_t budget;
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The rows meet at the overflow point. (2^48 - 1) * 65536 is 2^64 - 65536 and still fits,
    // while 2^48 * 65536 is 2^64 and does not, so the budget stays at the largest value instead of
    // wrapping to 0.
    const Case cases[] = {
        {1, 65536},
        {8, 8 * 65536},
        {(std::uint64_t{1} << 48) - 1, ((std::uint64_t{1} << 48) - 1) * 65536},
        {std::uint64_t{1} << 48, kMax},
        {kMax, kMax},
    };
    for (const Case& c : cases) {
        // Only the accounting state is built, without a queue, so even the largest capacity can be
        // tested without storage for that many events.
        const SourceRuntimeEventQueueState state(c.capacity);
        const SourceRuntimeEventQueueSnapshot snapshot = state.snapshot();
        EXPECT_EQ(snapshot.runtime_event_capacity_count, c.capacity);
        EXPECT_EQ(snapshot.runtime_event_maximum_event_owned_bytes, 65536u);
        EXPECT_EQ(snapshot.runtime_event_maximum_buffered_owned_bytes, c.budget) << c.capacity;
    }
}

}  // namespace
}  // namespace tindervox::capture::events
