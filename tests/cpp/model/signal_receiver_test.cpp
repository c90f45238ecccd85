// EndpointSignalReceiver: order across wrap-around, edge statistics, and end of stream — including
// an envelope pushed just before the producer lets go, which must not be lost.
#include "engine/model/contract/endpoint/endpoint_signal_receiver.h"
#include "support/alloc_counter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace tindervox::endpoint {
namespace {

using graph::SharedSignalEnvelope;
using graph::SignalEdgeStats;

SharedSignalEnvelope envelope(std::uint64_t sequence) {
    auto lineage = graph::SignalLineage::try_new({.sequence_number = sequence, .source_generation = 1});
    auto timing = graph::SignalTiming::try_new({.session_timestamp_ns = sequence + 1});
    return std::make_shared<const graph::SignalEnvelope>(graph::SignalEnvelope{
        .signal = graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Utf8), {}, {}},
        .payload = graph::SignalPayload::text("x"),
        .lineage = *lineage,
        .timing = *timing,
        .derivation = std::nullopt});
}

std::uint64_t sequence_of(const SharedSignalEnvelope& e) { return e->lineage->sequence_number(); }

// The producer side as the typed edge drives it: the depth gauge rises before the push.
struct Sender {
    util::SpscProducer<SharedSignalEnvelope> ring;
    std::shared_ptr<SignalEdgeStats> stats;

    bool send(SharedSignalEnvelope item) {
        stats->depth_signals.fetch_add(1);
        if (!ring.try_push(std::move(item))) {
            stats->depth_signals.fetch_sub(1);
            stats->dropped_total.fetch_add(1);
            return false;
        }
        stats->enqueued_total.fetch_add(1);
        return true;
    }
};

std::pair<std::unique_ptr<Sender>, EndpointSignalReceiver> make_edge(std::size_t capacity) {
    auto [tx, rx] = util::make_spsc_ring<SharedSignalEnvelope>(capacity);
    auto stats = std::make_shared<SignalEdgeStats>(capacity, 1024);
    auto sender = std::make_unique<Sender>(Sender{std::move(tx), stats});
    return {std::move(sender), EndpointSignalReceiver(std::move(rx), std::move(stats))};
}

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
        for (std::size_t batch = 1; batch <= kCapacity; ++batch) {
            for (std::size_t i = 0; i < batch; ++i) ASSERT_TRUE(sender->send(envelope(next_sent++)));
            if (batch == kCapacity) {
                EXPECT_FALSE(sender->send(envelope(999)));  // full
            }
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
    EXPECT_EQ(stats.dropped_total.load(), 10u);
    EXPECT_EQ(stats.depth_signals.load(), 0u);
}

TEST(EndpointSignalReceiver, ReceivingDoesNotAllocate) {
    auto [sender, receiver] = make_edge(8);
    for (std::uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(sender->send(envelope(i)));
    std::vector<SharedSignalEnvelope> kept;
    kept.reserve(8);

    test::AllocationScope scope;
    for (int i = 0; i < 4; ++i) kept.push_back(*receiver.recv());
    for (int i = 0; i < 4; ++i) kept.push_back(*receiver.recv_or_end().item);
    EXPECT_FALSE(receiver.recv());
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(kept.size(), 8u);
}

// The producer sends a short stream and lets go at once, many times over; the consumer reads
// until Ended. Every envelope must arrive, in order, however the two threads interleave.
TEST(EndpointSignalReceiver, TwoThreadStreamsArriveWholeAndInOrder) {
    const struct {
        std::size_t capacity;
        std::uint64_t items;
        int repeats;
    } cases[] = {
        {1, 1, 100},
        {2, 3, 100},
        {4, 1000, 1},
    };
    for (const auto& c : cases) {
        for (int repeat = 0; repeat < c.repeats; ++repeat) {
            auto [sender, receiver] = make_edge(c.capacity);
            std::vector<SharedSignalEnvelope> stream;
            for (std::uint64_t i = 0; i < c.items; ++i) stream.push_back(envelope(i));

            std::thread producer([&, sender = std::move(sender)]() mutable {
                for (auto& item : stream) {
                    while (!sender->send(item)) std::this_thread::yield();
                }
                sender.reset();
            });
            std::uint64_t expected = 0;
            bool in_order = true;
            for (;;) {
                auto result = receiver.recv_or_end();
                if (result.status == util::PopStatus::Ended) break;
                // Spinning without yielding keeps the reader inside its empty-then-ended check
                // as often as possible, where a lost last envelope would show.
                if (result.status == util::PopStatus::Empty) continue;
                in_order = in_order && sequence_of(*result.item) == expected;
                ++expected;
            }
            producer.join();
            ASSERT_TRUE(in_order) << c.capacity << "/" << c.items;
            ASSERT_EQ(expected, c.items) << c.capacity << "/" << c.items << " repeat " << repeat;
            EXPECT_EQ(receiver.stats()->depth_signals.load(), 0u);
        }
    }
}

}  // namespace
}  // namespace tindervox::endpoint
