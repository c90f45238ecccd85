// Polling the polled-audio receipt: lease exhaustion, rotation over consumers, stale generations,
// waiting (at once, timing out, woken by another thread), a poller lagging far behind its edge, and
// allocation-free polling.
#include "polled_audio_test_support.h"
#include "support/alloc_counter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tindervox::endpoint::polled_audio {
namespace {

using endpoint::testing::binding_of;
using endpoint::testing::carries;
using testing::Consumer;
using testing::delivered;
using testing::endpoint_of;
using testing::eventually;
using testing::open_gate;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// (route id, sequence number) of every frame of the lease, in lease order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> contents(const PolledAudioBatchLease& lease) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::size_t i = 0; i < lease.len(); ++i) {
        // Each consumer in these tests numbers its frames from 0, so the sequence number alone
        // can't tell two consumers' frames apart; the route id in front of it does.
        out.emplace_back(lease.frame(i).binding().route_id.value(), lease.frame(i).lineage().sequence_number);
    }
    return out;
}

TEST(PolledAudioReceipt, LeaseExhaustionIsCountedEvenWithFramesWaiting) {
    // With batches of one frame and a single lease, the first poll takes frame 0 and the only
    // buffer. Frames 1 and 2 stay queued, so the refusals that follow come from the missing lease
    // and not from an empty queue.
    const PolledAudioEndpoint endpoint = endpoint_of(8, 1, 1);
    Consumer consumer;
    consumer.run(endpoint, 1, open_gate());
    consumer.send_all(0, 3);
    ASSERT_TRUE(delivered(endpoint.receipt(), 3));

    auto first = endpoint.receipt().try_poll();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->len(), 1U);
    const auto second = endpoint.receipt().try_poll();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), PolledAudioPollError::LeaseExhausted);
    EXPECT_EQ(to_string(second.error()), "polled-audio lease capacity is exhausted");
    // Exhaustion is an error here too, unlike a timeout, which gives a result without a lease.
    const auto waited = endpoint.receipt().wait_poll(milliseconds(10));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), PolledAudioPollError::LeaseExhausted);
    // One refused try_poll and one refused wait_poll make 2: a wait counts once, however often it
    // may look again before it gives up.
    EXPECT_EQ(endpoint.receipt().counters().audio_lease_exhausted_total, 2U);
    EXPECT_EQ(endpoint.receipt().counters().audio_outstanding_leases, 1U);

    // Moving a lease keeps it out; dropping it brings the buffer back.
    PolledAudioBatchLease moved = std::move(*first);
    EXPECT_EQ(first->len(), 0U);
    moved.release();
    auto third = endpoint.receipt().try_poll();
    ASSERT_TRUE(third);
    // Frame 1 comes next, so the two refused polls took nothing out of the queue.
    EXPECT_EQ(third->frame(0).lineage().sequence_number, 1U);
    EXPECT_EQ(endpoint.receipt().counters().audio_lease_exhausted_total, 2U);
}

TEST(PolledAudioReceipt, PollsRotateOverConsumers) {
    const PolledAudioEndpoint endpoint = endpoint_of(8, 4, 4);
    const EndpointStartGate gate = open_gate();
    Consumer a;
    Consumer b;
    a.run(endpoint, 1, gate);
    b.run(endpoint, 2, gate);
    a.send_all(0, 3);
    b.send_all(0, 3);
    ASSERT_TRUE(delivered(endpoint.receipt(), 6));

    using Contents = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    {
        auto lease = endpoint.receipt().try_poll();
        ASSERT_TRUE(lease);
        // The batch of 4 takes all three frames of route 1 and fills its last place from route 2,
        // which leaves frames 1 and 2 of route 2 queued.
        EXPECT_EQ(contents(*lease), (Contents{{1, 0}, {1, 1}, {1, 2}, {2, 0}}));
    }
    // The last poll visited the second consumer last, so the next starts at the first again: a
    // frame that reaches it meanwhile comes before the second's remaining two.
    ASSERT_TRUE(a.send(3));
    // The delivered count is cumulative and does not fall when frames are polled: 6 from before
    // plus this one make 7.
    ASSERT_TRUE(delivered(endpoint.receipt(), 7));
    {
        auto lease = endpoint.receipt().try_poll();
        ASSERT_TRUE(lease);
        EXPECT_EQ(contents(*lease), (Contents{{1, 3}, {2, 1}, {2, 2}}));
    }
    // This poll finds nothing and must not count as a batch: the total below stays at 2, with 4 +
    // 3 = 7 frames.
    EXPECT_EQ(endpoint.receipt().try_poll().error(), PolledAudioPollError::QueueEmpty);
    const PolledAudioReceiptCounters counters = endpoint.receipt().counters();
    EXPECT_EQ(counters.audio_batches_polled_total, 2U);
    EXPECT_EQ(counters.audio_frames_polled_total, 7U);
    // The peak dates from before the first poll. Afterwards the queue held 2 frames and then 3,
    // which must not lower it.
    EXPECT_EQ(counters.audio_queue_peak_frames, 6U);
}

TEST(PolledAudioReceipt, StaleFramesAreNeverLeased) {
    const PolledAudioEndpoint endpoint = endpoint_of(8, 8, 2);
    Consumer consumer;
    consumer.run(endpoint, 1, open_gate());
    auto counter = frame::OutputGeneration::make_counter();
    const auto generation = frame::OutputGeneration::begin(counter);
    ASSERT_TRUE(generation);
    // Frames 0 and 1 belong to the generation and frame 2 is sent without it, so the cancellation
    // below makes exactly the first two stale.
    ASSERT_TRUE(consumer.edge.send(consumer.maker.make(0, *generation)));
    ASSERT_TRUE(consumer.edge.send(consumer.maker.make(1, *generation)));
    ASSERT_TRUE(consumer.send(2));
    // All three must have reached the receipt before the cancellation. A stale frame still in the
    // edge could be dropped there and would then be missing from the receipt's discard count.
    ASSERT_TRUE(delivered(endpoint.receipt(), 3));

    // Cancelled while queued in the receipt, past the edge's own check.
    ASSERT_EQ(generation->cancel(), frame::OutputGenerationCancel::Cancelled);
    auto lease = endpoint.receipt().try_poll();
    ASSERT_TRUE(lease);
    ASSERT_EQ(lease->len(), 1U);
    EXPECT_EQ(lease->frame(0).lineage().sequence_number, 2U);
    // The one poll removes the stale frames along with the good one: 2 discarded, 1 polled, none
    // left queued. Discarded frames do not count as polled.
    EXPECT_EQ(endpoint.receipt().discarded_output_frames_total(), 2U);
    EXPECT_EQ(endpoint.receipt().counters().audio_queue_depth_frames, 0U);
    EXPECT_EQ(endpoint.receipt().counters().audio_frames_polled_total, 1U);
}

TEST(PolledAudioReceipt, AStaleOnlyQueuePollsEmpty) {
    const PolledAudioEndpoint endpoint = endpoint_of(8, 8, 2);
    Consumer consumer;
    consumer.run(endpoint, 1, open_gate());
    auto counter = frame::OutputGeneration::make_counter();
    const auto generation = frame::OutputGeneration::begin(counter);
    ASSERT_TRUE(generation);
    ASSERT_TRUE(consumer.edge.send(consumer.maker.make(0, *generation)));
    ASSERT_TRUE(delivered(endpoint.receipt(), 1));
    ASSERT_EQ(generation->cancel(), frame::OutputGenerationCancel::Cancelled);

    // With its only frame stale, the poll reports an empty queue rather than handing out a lease
    // of zero frames, and still counts the discard.
    EXPECT_EQ(endpoint.receipt().try_poll().error(), PolledAudioPollError::QueueEmpty);
    EXPECT_EQ(endpoint.receipt().discarded_output_frames_total(), 1U);
    EXPECT_EQ(endpoint.receipt().counters().audio_outstanding_leases, 0U) << "the buffer went back";
}

TEST(PolledAudioReceipt, WaitPollReturnsAtOnceWithFrames) {
    const PolledAudioEndpoint endpoint = endpoint_of(8, 8, 2);
    Consumer consumer;
    consumer.run(endpoint, 1, open_gate());
    consumer.send_all(0, 2);
    ASSERT_TRUE(delivered(endpoint.receipt(), 2));

    const auto start = Clock::now();
    auto lease = endpoint.receipt().wait_poll(std::chrono::seconds(30));
    // The outer result tells an error from a completed wait; the inner one tells whether that wait
    // brought a lease. Both need checking before the lease is used.
    ASSERT_TRUE(lease);
    ASSERT_TRUE(*lease);
    // Two frames are enough although a batch holds 8: the wait does not hold out for a full one.
    EXPECT_EQ((*lease)->len(), 2U);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(PolledAudioReceipt, WaitPollGivesNothingAfterTheTimeout) {
    const PolledAudioEndpoint endpoint = endpoint_of(8, 8, 2);
    Consumer consumer;
    consumer.run(endpoint, 1, open_gate());

    const auto start = Clock::now();
    const auto waited = endpoint.receipt().wait_poll(milliseconds(50));
    // Running out of time is a success without a lease, not an error.
    ASSERT_TRUE(waited);
    EXPECT_FALSE(*waited);
    // Only the lower bound is checked, since a busy machine may wake the waiter late.
    EXPECT_GE(Clock::now() - start, milliseconds(50));

    // A receipt without any consumer waits just the same.
    const PolledAudioEndpoint bare = endpoint_of(8, 8, 2);
    const auto bare_wait = bare.receipt().wait_poll(milliseconds(20));
    ASSERT_TRUE(bare_wait);
    EXPECT_FALSE(*bare_wait);
}

TEST(PolledAudioReceipt, WaitPollIsWokenByAnEnqueueFromAnotherThread) {
    const PolledAudioEndpoint endpoint = endpoint_of(8, 8, 2);
    Consumer consumer;
    consumer.run(endpoint, 1, open_gate());

    std::thread producer([&] {
        // The delay gives the main thread time to be inside wait_poll before the frame is sent.
        // Should it be slower than that, the frame is already queued and the test still passes.
        std::this_thread::sleep_for(milliseconds(100));
        static_cast<void>(consumer.send(0));
    });
    const auto start = Clock::now();
    auto lease = endpoint.receipt().wait_poll(std::chrono::seconds(60));
    const auto waited = Clock::now() - start;
    // The join comes before the first ASSERT, which would return from the test on failure:
    // destroying a thread that is still joinable ends the process. The elapsed time is taken
    // earlier so that it leaves out the join.
    producer.join();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(*lease) << "the wait ended without the frame";
    EXPECT_EQ((*lease)->frame(0).lineage().sequence_number, 0U);
    EXPECT_LT(waited, std::chrono::seconds(10)) << "woken by the enqueue, not by the timeout";
}

TEST(PolledAudioReceipt, AnUnrepresentableDeadlineMakesOneAttempt) {
    const PolledAudioEndpoint endpoint = endpoint_of(8, 8, 2);
    Consumer consumer;
    consumer.run(endpoint, 1, open_gate());
    // Added to the current time, this overflows a 64-bit nanosecond count, so no deadline can be
    // formed from it.
    const auto forever = std::chrono::nanoseconds::max();

    const auto empty = endpoint.receipt().wait_poll(forever);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty) << "an empty queue gives nothing rather than waiting without end";

    consumer.send_all(0, 1);
    ASSERT_TRUE(delivered(endpoint.receipt(), 1));
    const auto lease = endpoint.receipt().wait_poll(forever);
    ASSERT_TRUE(lease);
    ASSERT_TRUE(*lease);
    EXPECT_EQ((*lease)->len(), 1U);
}

// The poller falls 200 frames behind an edge of 9 frames whose producer has 10 pool slots, as a
// branch-pool edge has, possibly while the application still holds every lease full. Frames queued
// or leased in the receipt must not hold those slots, or the producer would run dry after 10 frames
// and audio would be lost although the receipt's queue has room.
TEST(PolledAudioReceipt, APollerLaggingFarBehindLosesNothing) {
    // 200 is not a multiple of 64, so draining takes batches of 64, 64, 64 and 8 and covers a
    // partly filled lease. It also fits the queue of 256, so no drop for lack of room is expected.
    constexpr std::uint64_t kFrames = 200;
    constexpr std::size_t kBatch = 64;
    const struct {
        const char* name;
        std::size_t held_leases;
    } cases[] = {
        {"no lease held", 0},
        {"every lease held full", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PolledAudioEndpoint endpoint = endpoint_of(256, kBatch, 4);
        Consumer consumer(9, 10);
        consumer.run(endpoint, 1, open_gate());
        std::uint64_t sequence = 0;
        // Sends `count` frames as fast as the edge and its pool let the producer.
        const auto produce = [&](std::uint64_t count) {
            for (const std::uint64_t end = sequence + count; sequence < end; ++sequence) {
                std::optional<frame::LineagedAudioFrame> made;
                // An ASSERT inside the lambda returns only from the lambda, which is why the calls
                // are wrapped in ASSERT_NO_FATAL_FAILURE.
                ASSERT_TRUE(eventually([&] {
                    // Room in the edge is checked before a pool slot is taken. This thread is the
                    // only sender, so the room seen here is still there at the send below.
                    if (consumer.edge.sender.is_full()) return false;
                    made = consumer.maker.try_make(sequence);
                    return made.has_value();
                })) << "the producer ran out of slots at frame " << sequence;
                ASSERT_TRUE(consumer.edge.send(std::move(*made)));
            }
        };

        std::vector<PolledAudioBatchLease> held;
        for (std::size_t l = 0; l < c.held_leases; ++l) {
            ASSERT_NO_FATAL_FAILURE(produce(kBatch));
            // `sequence` equals the number of frames sent so far (64, 128, 192, 256), which
            // matches the cumulative delivered count. Waiting for it makes sure the next poll
            // fills its lease.
            ASSERT_TRUE(delivered(endpoint.receipt(), sequence));
            auto lease = endpoint.receipt().try_poll();
            ASSERT_TRUE(lease);
            ASSERT_EQ(lease->len(), kBatch);
            held.push_back(std::move(*lease));
        }
        const std::uint64_t first = sequence;
        ASSERT_NO_FATAL_FAILURE(produce(kFrames));
        ASSERT_TRUE(delivered(endpoint.receipt(), sequence));
        // The leases go back only after all 200 frames are queued, which is the situation under
        // test, and before the drain, whose first poll would otherwise fail with LeaseExhausted.
        held.clear();

        std::vector<std::uint64_t> sequences;
        bool samples_intact = true;
        for (;;) {
            // The lease lives for one pass of the loop, so its buffer is back before the next
            // poll.
            auto lease = endpoint.receipt().try_poll();
            if (!lease) {
                EXPECT_EQ(lease.error(), PolledAudioPollError::QueueEmpty);
                break;
            }
            for (std::size_t i = 0; i < lease->len(); ++i) {
                const std::uint64_t polled = lease->frame(i).lineage().sequence_number;
                samples_intact = samples_intact && carries(lease->frame(i).samples(), polled);
                sequences.push_back(polled);
            }
        }
        std::vector<std::uint64_t> expected(kFrames);
        // Numbering goes on from the held batches: 0 to 199 in the first case, 256 to 455 in the
        // second.
        for (std::uint64_t s = 0; s < kFrames; ++s) expected[s] = first + s;
        EXPECT_EQ(sequences, expected);
        EXPECT_TRUE(samples_intact);

        const PolledAudioReceiptCounters counters = endpoint.receipt().counters();
        // Receipt, edge and driver each keep their own drop count, so all three are checked.
        EXPECT_EQ(counters.audio_queue_full_drops_total, 0U);
        EXPECT_EQ(counters.audio_queue_peak_frames, kFrames);
        EXPECT_EQ(endpoint.receipt().frames_kept_in_edge_slots_total(), 0U);
        EXPECT_EQ(consumer.edge.telemetry->snapshot().frames_dropped_total, 0U);
        EXPECT_EQ(consumer.running->observations().frames_dropped_total, 0U);
        EXPECT_TRUE(consumer.maker.all_free()) << "a delivered frame still holds its edge slot";
    }
}

TEST(PolledAudioReceipt, PollingAndReleasingDoNotAllocate) {
    const PolledAudioEndpoint endpoint = endpoint_of(16, 4, 2);
    Consumer consumer;
    consumer.run(endpoint, 1, open_gate());
    consumer.send_all(0, 8);
    ASSERT_TRUE(delivered(endpoint.receipt(), 8));
    const PolledAudioReceipt& receipt = endpoint.receipt();

    // Setup and delivery are finished before counting starts. The scope then covers two full polls
    // of 4, the release of each lease at the end of its round, and a poll that finds the queue
    // empty.
    test::AllocationScope scope;
    for (int round = 0; round < 2; ++round) {
        auto lease = receipt.try_poll();
        ASSERT_TRUE(lease);
        EXPECT_EQ(lease->len(), 4U);
    }
    EXPECT_EQ(receipt.try_poll().error(), PolledAudioPollError::QueueEmpty);
    EXPECT_EQ(scope.allocations(), 0U);
}

}  // namespace
}  // namespace tindervox::endpoint::polled_audio
