// EndpointSignalReceiver: order across wrap-around, edge statistics, and end of stream — including
// an envelope pushed just before the producer lets go, which must not be lost (raced from another
// thread in signal_receiver_stress_test.cpp).
#include "engine/model/contract/endpoint/endpoint_signal_receiver.h"
#include "support/alloc_counter.h"
#include "tests/cpp/model/signal_receiver_fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace tindervox::endpoint {
namespace {

using graph::SharedSignalEnvelope;
using testing::envelope;
using testing::make_edge;
using testing::sequence_of;

// Single-threaded tests of how an endpoint receiver reads its ring. make_edge returns a sender and
// a receiver that share one statistics object, so either side can be used to check the counters.
// Destroying the sender with reset() is what ends the stream. recv() gives an envelope or nothing,
// while recv_or_end() also tells an empty ring from a finished one.
TEST(EndpointSignalReceiver, EmptyWhileTheProducerLives) {
    auto [sender, receiver] = make_edge(4);
    EXPECT_FALSE(receiver.recv());
    EXPECT_FALSE(receiver.is_abandoned());
    EXPECT_EQ(receiver.recv_or_end().status, util::PopStatus::Empty);
    EXPECT_EQ(receiver.capacity(), 4u);
}

TEST(EndpointSignalReceiver, DeliversQueuedEnvelopesAfterTheProducerIsGone) {
    auto [sender, receiver] = make_edge(4);
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(sender->send(envelope(i)));
    sender.reset();

    // Abandoned says only that the producer is gone. Three envelopes are still queued here, so a
    // reader that stopped on this flag would lose them.
    EXPECT_TRUE(receiver.is_abandoned());
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto item = receiver.recv();
        ASSERT_TRUE(item);
        EXPECT_EQ(sequence_of(*item), i);
    }
    EXPECT_FALSE(receiver.recv());
    EXPECT_TRUE(receiver.is_abandoned());
    EXPECT_EQ(receiver.recv_or_end().status, util::PopStatus::Ended);
}

// Ended may come only after the queue is drained: 41, then 42, then Ended. The final read must not
// count as received, so the total stays at 2.
TEST(EndpointSignalReceiver, EndOfStreamReadDeliversTheLastEnvelopeBeforeEnded) {
    auto [sender, receiver] = make_edge(2);
    ASSERT_TRUE(sender->send(envelope(41)));
    ASSERT_TRUE(sender->send(envelope(42)));
    sender.reset();

    auto first = receiver.recv_or_end();
    ASSERT_EQ(first.status, util::PopStatus::Item);
    EXPECT_EQ(sequence_of(*first.item), 41u);
    auto second = receiver.recv_or_end();
    ASSERT_EQ(second.status, util::PopStatus::Item);
    EXPECT_EQ(sequence_of(*second.item), 42u);
    EXPECT_EQ(receiver.recv_or_end().status, util::PopStatus::Ended);
    EXPECT_EQ(receiver.stats()->received_total.load(), 2u);
}

TEST(EndpointSignalReceiver, KeepsOrderAcrossManyWrapArounds) {
    constexpr std::size_t kCapacity = 3;
    auto [sender, receiver] = make_edge(kCapacity);
    std::uint64_t next_sent = 0;
    std::uint64_t next_received = 0;
    // Batches of every size from 1 to the capacity, so that the positions pass the capacity and
    // twice the capacity at every offset.
    for (int round = 0; round < 10; ++round) {
        // One round sends 1 + 2 + 3 = 6 envelopes, twice the capacity.
        for (std::size_t batch = 1; batch <= kCapacity; ++batch) {
            for (std::size_t i = 0; i < batch; ++i) ASSERT_TRUE(sender->send(envelope(next_sent++)));
            if (batch == kCapacity) {
                // The refused envelope does not advance next_sent. Had it overwritten a slot, 999
                // would turn up in the sequence check below.
                EXPECT_FALSE(sender->send(envelope(999)));  // full
            }
            // A refused send raises the depth and lowers it again, so the full batch reads 3, not
            // 4.
            EXPECT_EQ(sender->stats->depth_signals.load(), batch);
            for (std::size_t i = 0; i < batch; ++i) {
                auto item = receiver.recv();
                ASSERT_TRUE(item);
                EXPECT_EQ(sequence_of(*item), next_received++);
            }
            EXPECT_FALSE(receiver.recv());
        }
    }
    const auto& stats = *receiver.stats();
    EXPECT_EQ(stats.received_total.load(), next_received);
    EXPECT_EQ(stats.enqueued_total.load(), next_sent);
    // One send is refused in each of the 10 rounds, while 60 envelopes are sent and received.
    EXPECT_EQ(stats.dropped_total.load(), 10u);
    EXPECT_EQ(stats.depth_signals.load(), 0u);
}

TEST(EndpointSignalReceiver, ReceivingDoesNotAllocate) {
    auto [sender, receiver] = make_edge(8);
    for (std::uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(sender->send(envelope(i)));
    std::vector<SharedSignalEnvelope> kept;
    // Reserving up front keeps push_back from growing the vector inside the measured scope. The
    // envelopes are also built before it, so only the reads are measured.
    kept.reserve(8);

    test::AllocationScope scope;
    for (int i = 0; i < 4; ++i) kept.push_back(*receiver.recv());
    for (int i = 0; i < 4; ++i) kept.push_back(*receiver.recv_or_end().item);
    // The read that finds nothing is inside the scope too.
    EXPECT_FALSE(receiver.recv());
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(kept.size(), 8u);
}

}  // namespace
}  // namespace tindervox::endpoint
