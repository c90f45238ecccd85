// Signal edges: counters on send and receive, the peak kept after a drain, the write-once wake-up
// slot, waking a parked consumer from another thread, and end of stream (the stress run across
// threads is in typed_edge_stress_test.cpp).
#include "engine/runtime/typed/signal_edge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "engine/util/parker.h"
#include "support/alloc_counter.h"

namespace tindervox::runtime::typed {
namespace {

using namespace std::chrono_literals;

// Drives both ends of a small SignalEdge and checks what an operation leaves in the statistics
// object that sender and receiver share. The first tests use one thread and cover the counters, a
// saturated limit, end of stream and allocations. The wake-up tests move the receiving side to its
// own thread, where the consumer registers, publishes its parker and parks. The test thread waits
// for that parked state before it sends or drops the sender, and reads the consumer's results
// after the join.
TEST(SignalEdge, SendAndReceiveKeepTheCounters) {
    auto [tx, rx] = SignalEdge::bounded_with_payload_limit<int>(2, 1000);
    const auto& stats = *tx.stats();
    EXPECT_EQ(stats.capacity_signals, 2U);
    EXPECT_EQ(stats.max_payload_bytes, 1000U);
    EXPECT_EQ(stats.maximum_buffered_payload_bytes, 2000U);
    // Both ends hand out the same object, so the reference taken through the sender also shows
    // what the receiver counts.
    EXPECT_EQ(rx.stats(), tx.stats());

    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    // Both slots are taken, so this send is refused; it adds to dropped_total and leaves
    // enqueued_total at 2.
    auto refused = tx.try_send(3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), 3);  // handed back to the caller
    EXPECT_EQ(stats.depth_signals, 2U);
    EXPECT_EQ(stats.peak_depth_signals, 2U);
    EXPECT_EQ(stats.enqueued_total, 2U);
    EXPECT_EQ(stats.dropped_total, 1U);

    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), 2);
    // An empty ring gives nullopt, and this third call leaves received_total at 2.
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_EQ(stats.depth_signals, 0U);
    EXPECT_EQ(stats.peak_depth_signals, 2U);
    EXPECT_EQ(stats.received_total, 2U);
}

TEST(SignalEdge, CapacityProductSaturates) {
    // Half the maximum is 2^63 - 1, and four times that no longer fits in 64 bits. A wrapped
    // product would end up just 3 below the maximum, so the exact comparison tells wrapping from
    // saturation.
    auto [tx, rx] = SignalEdge::bounded_with_payload_limit<int>(4, std::numeric_limits<std::uint64_t>::max() / 2);
    EXPECT_EQ(tx.stats()->maximum_buffered_payload_bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(SignalEdge, EndOfStreamComesAfterEveryItem) {
    // The optional lets the test destroy the sender at a chosen moment, while the receiver lives
    // on.
    std::optional<SignalEdgeSender<int>> tx;
    auto [sender, rx] = SignalEdge::bounded_with_payload_limit<int>(4, 8);
    tx.emplace(std::move(sender));
    EXPECT_TRUE(tx->try_send(1));
    EXPECT_EQ(rx.recv_or_end().status, util::PopStatus::Item);
    EXPECT_EQ(rx.recv_or_end().status, util::PopStatus::Empty);
    EXPECT_TRUE(tx->try_send(2));
    EXPECT_TRUE(tx->try_send(3));
    // Items 2 and 3 are still buffered here. The edge counts as abandoned at once, but Ended is
    // held back until both have been taken out.
    tx.reset();
    EXPECT_TRUE(rx.is_abandoned());
    EXPECT_EQ(rx.recv_or_end().item, 2);
    EXPECT_EQ(rx.recv_or_end().item, 3);
    EXPECT_EQ(rx.recv_or_end().status, util::PopStatus::Ended);
    // The Empty and Ended results are not counted, just items 1, 2 and 3.
    EXPECT_EQ(rx.stats()->received_total, 3U);
    EXPECT_EQ(rx.stats()->depth_signals, 0U);
}

TEST(SignalEdge, SendAndReceiveAllocateNothing) {
    auto [tx, rx] = SignalEdge::bounded_with_payload_limit<std::uint64_t>(4, 8);
    // Registration comes before the scope opens, so whatever it may allocate is not measured.
    ASSERT_TRUE(rx.register_current_thread());
    test::AllocationScope scope;
    // Two sends against one receive leave 1, 2, then 3 items after the first rounds; in the fourth
    // round the second send finds the ring full. The loop therefore measures refused sends as well
    // as accepted ones.
    for (std::uint64_t i = 0; i < 100; ++i) {
        (void)tx.try_send(std::uint64_t{i});
        (void)tx.try_send(std::uint64_t{i});
        (void)rx.try_recv();
    }
    EXPECT_EQ(scope.allocations(), 0U);
}

TEST(SignalEdgeWakeup, OnlyTheFirstRegistrationCounts) {
    auto [tx, rx] = SignalEdge::bounded_with_payload_limit<int>(1, 8);
    EXPECT_TRUE(rx.register_current_thread());
    EXPECT_FALSE(rx.register_current_thread());
    // Starts as true, so the check below passes only if the other thread really ran the call and
    // was refused.
    bool from_other_thread = true;
    std::thread([&rx = rx, &from_other_thread] { from_other_thread = rx.register_current_thread(); }).join();
    EXPECT_FALSE(from_other_thread);
}

// The consumer thread's parker, once it has registered with its edge.
using PublishedParker = std::atomic<util::Parker*>;

void register_and_publish(SignalEdgeReceiver<int>& rx, PublishedParker& published) {
    rx.register_current_thread();
    // The release store pairs with the acquire load in wait_until_parked: whoever sees the pointer
    // knows that registration is already done and a send can find the consumer.
    published.store(current_thread_parker().get(), std::memory_order_release);
}

// Spins until the consumer sleeps on its parker, so that what the test does next must wake it;
// false if it never parks.
bool wait_until_parked(const PublishedParker& published) {
    // The deadline turns a consumer that never parks into a failed check instead of an endless
    // spin.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        const util::Parker* parker = published.load(std::memory_order_acquire);
        if (parker != nullptr && parker->is_parked()) return true;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::yield();
    }
}

TEST(SignalEdgeWakeup, SendWakesAParkedConsumerWithoutAllocating) {
    auto [tx, rx] = SignalEdge::bounded_with_payload_limit<int>(4, 8);
    PublishedParker published{nullptr};
    std::optional<int> got;
    std::chrono::steady_clock::duration waited{};
    // The consumer borrows the receiver by reference, so the join has to come before the edge goes
    // out of scope.
    std::thread consumer([&, &rx = rx] {
        register_and_publish(rx, published);
        const auto start = std::chrono::steady_clock::now();
        // One long park: only the sender's wake-up can end it in time.
        while (!(got = rx.try_recv()) && std::chrono::steady_clock::now() - start < 30s) {
            (void)current_thread_parker()->park_for(30s);
        }
        waited = std::chrono::steady_clock::now() - start;
    });
    const bool parked = wait_until_parked(published);
    std::size_t allocations = 0;
    {
        // The scope opens after the wait for the parked consumer and encloses just the send, which
        // has to do the wake-up as well.
        test::AllocationScope scope;
        EXPECT_TRUE(tx.try_send(42));
        allocations = scope.allocations();
    }
    consumer.join();
    EXPECT_TRUE(parked);
    EXPECT_EQ(got, 42);
    // A consumer that woke by its own timeout would still find 42, but after about 30 s; this
    // bound is what proves that the send woke it.
    EXPECT_LT(waited, 10s);
    EXPECT_EQ(allocations, 0U) << "the producer's wake-up allocated";
}

TEST(SignalEdgeWakeup, DroppingTheSenderWakesAParkedConsumerThatThenSeesTheEnd) {
    auto [tx, rx] = SignalEdge::bounded_with_payload_limit<int>(4, 8);
    std::optional<SignalEdgeSender<int>> sender(std::move(tx));
    PublishedParker published{nullptr};
    bool ended = false;
    std::chrono::steady_clock::duration waited{};
    std::thread consumer([&, &rx = rx] {
        register_and_publish(rx, published);
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < 30s) {
            if (rx.recv_or_end().status == util::PopStatus::Ended) {
                ended = true;
                break;
            }
            (void)current_thread_parker()->park_for(30s);
        }
        waited = std::chrono::steady_clock::now() - start;
    });
    const bool parked = wait_until_parked(published);
    // No item is sent in this test, so the sender's destruction is the one event that can end the
    // park early.
    sender.reset();
    consumer.join();
    EXPECT_TRUE(parked);
    EXPECT_TRUE(ended);
    EXPECT_LT(waited, 10s);
}

}  // namespace
}  // namespace tindervox::runtime::typed
