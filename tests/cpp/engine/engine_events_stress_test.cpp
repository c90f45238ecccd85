// Cross-thread stress of the session event queue and the trace recorder: every event is accounted
// for, and a trace written by many threads at once keeps its records in index order.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/session_engine/events/event_queue.h"
#include "engine/session_engine/trace/session_trace.h"
#include "engine/session_engine/trace/trace_recorder.h"
#include "engine_event_fixtures.h"
#include "support/scratch_directory.h"

namespace tindervox::session::lifecycle::test {
namespace {

// The recorder is started with the same id that the events carry.
constexpr std::uint64_t kEventsStressSession = 31;
constexpr int kSenders = 8;

// Failure events only, which a trace accepts between any two lifecycle states.
SessionEvent nth_event(int sender, int i) {
    // The index picks one of three kinds in turn, so neighbouring events from one sender differ in
    // kind and in charge.
    if (i % 3 == 0) return {kEventsStressSession, finalization_failure(SessionFinalizationStage::DrainOperator, "late")};
    if (i % 3 == 1) {
        // The reserved size runs from 64 bytes (i = 400) to 263 (i = 199). With charges that vary
        // like this, the byte depth returns to zero only if each receipt gives back what its own
        // send took.
        return {kEventsStressSession, rollback_failure(SessionRollbackStage::DiscardRuntimeQueues,
                                           text_with_capacity("queue", 64 + i % 200))};
    }
    return {kEventsStressSession, endpoint_failure(static_cast<std::uint64_t>(sender), static_cast<std::uint64_t>(i), "refused")};
}

// Eight threads make 160,000 sends into 16 places while one thread polls. Drops are expected and
// their number depends on timing, so the checks compare totals with each other instead of with
// fixed counts.
TEST(SessionEventQueueStress, EightSendersAndOneReceiverAccountForEveryEvent) {
    constexpr int kPerSender = 20'000;
    auto [sender, receiver] = session_event_channel(16, std::nullopt);
    // Taken now because `sender` is moved away below, while the totals are read after the threads
    // have ended.
    const auto counters = sender.counters();

    std::atomic<std::uint64_t> received{0};
    std::thread drain([&received, receiver = std::move(receiver)]() mutable {
        for (;;) {
            // Empty only means that nothing is queued at the moment, so the loop yields and polls
            // again. Disconnected is the one way out, and it is reported once the senders are gone
            // and the queue has been emptied.
            auto event = receiver.try_recv();
            if (event) {
                // Relaxed order is enough, since the total is read after `drain.join()`, which
                // already orders these additions before the read.
                received.fetch_add(1, std::memory_order_relaxed);
            } else if (event.error() == util::TryRecvError::Disconnected) {
                return;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        // Each thread owns a copy of the sender, and the channel stays open until the last copy is
        // destroyed.
        senders.emplace_back([s, tx = sender]() mutable {
            for (int i = 0; i < kPerSender; ++i) (void)tx.try_send(nth_event(s, i));
        });
    }
    { auto last = std::move(sender); }
    // The block above has destroyed the original sender. If it lived on, the receiver would keep
    // seeing Empty and `drain.join()` would never return.
    for (auto& t : senders) t.join();
    drain.join();

    const SessionEventQueueSnapshot state = counters->snapshot();
    EXPECT_EQ(state.events_enqueued_total, received.load());
    // A send either enters the queue or counts as dropped, so the two totals add up to 8 × 20,000
    // = 160,000.
    EXPECT_EQ(state.events_enqueued_total + state.events_dropped_total, std::uint64_t{kSenders} * kPerSender);
    EXPECT_EQ(state.events_dropped_oversized_total, 0u);
    // The receiver leaves its loop only after the senders have gone, so no send can find it
    // closed.
    EXPECT_EQ(state.event_receiver_closed_total, 0u);
    EXPECT_EQ(state.event_depth_count, 0u);
    EXPECT_EQ(state.event_depth_owned_bytes, 0u);
    EXPECT_LE(state.event_peak_depth_count, 16u);
    EXPECT_GT(state.event_peak_depth_owned_bytes, 0u);
}

// Records take their index and time and enter the queue as one step, so a trace written by many
// threads at once still validates.
TEST(SessionTraceStress, EightThreadsOfferingAtOnceWriteATraceThatValidates) {
    constexpr int kPerThread = 10'000;
    // The three extra records are the Starting event, the Failed event and the terminal event sent
    // from the main thread.
    constexpr std::uint64_t kTotal = std::uint64_t{kSenders} * kPerThread + 3;
    tindervox::test::ScratchDirectory dir("tdv-trace-stress");
    auto recorder = trace::SessionTraceRecorder::start(dir.path() / "stress.trace", kEventsStressSession, kTotal);
    ASSERT_TRUE(recorder.has_value()) << recorder.error().to_string();
    // A small event queue that nobody drains: the queue drops, the trace keeps everything.
    auto [sender, receiver] = session_event_channel(4, recorder->handle());

    (void)sender.try_send(lifecycle_event(kEventsStressSession, SessionLifecycleState::Starting));
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
        threads.emplace_back([s, tx = sender]() mutable {
            for (int i = 0; i < kPerThread; ++i) (void)tx.try_send(nth_event(s, i));
        });
    }
    // Joining before the Failed and terminal events are sent puts those two after all the failures
    // in the trace. Starting was likewise sent before the first thread began.
    for (auto& t : threads) t.join();
    (void)sender.try_send(lifecycle_event(kEventsStressSession, SessionLifecycleState::Failed));
    (void)sender.try_send(terminal_event(kEventsStressSession, true));

    // The recorder is finished before the file is read back; the outcome supplies both the counts
    // and the path.
    auto outcome = recorder->finish();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(outcome->records_written_total, kTotal);
    EXPECT_EQ(outcome->records_dropped_total, 0u);
    auto trace = trace::SessionTrace::read(outcome->path);
    ASSERT_TRUE(trace.has_value()) << trace.error().to_string();
    auto validation = trace->validate();
    ASSERT_TRUE(validation.has_value()) << validation.error().to_string();
    // The reader must find the count the writer reported: 8 × 10,000 + 3 = 80,003.
    EXPECT_EQ(validation->record_count, kTotal);
    // `nth_event` makes no lifecycle events, so the two states sent from the main thread are the
    // only ones in the trace.
    EXPECT_EQ(validation->lifecycle_states,
              (std::vector<SessionLifecycleState>{SessionLifecycleState::Starting, SessionLifecycleState::Failed}));
}

}  // namespace
}  // namespace tindervox::session::lifecycle::test
