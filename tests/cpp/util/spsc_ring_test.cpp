// SpscRing: exact capacity, wrap-around order, item ownership on failure, leftover destruction,
// end-of-stream reads and the RAII ends (the cross-thread checks are in spsc_ring_stress_test.cpp).
#include "engine/util/spsc_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/alloc_counter.h"

namespace tindervox::util {
namespace {

// Move-only, not default-constructible, and counts live instances.
class Probe {
public:
    // Each constructor, the move included, adds one and the destructor takes one away, so a
    // moved-from Probe still counts until it is destroyed.
    explicit Probe(int value, int& live) : value_(value), live_(&live) { ++*live_; }
    Probe(Probe&& other) noexcept : value_(other.value_), live_(other.live_) { ++*live_; }
    Probe& operator=(Probe&&) = delete;
    Probe(const Probe&) = delete;
    ~Probe() { --*live_; }

    [[nodiscard]] int value() const { return value_; }

private:
    int value_;
    int* live_;
};

class SpscRingCapacity : public ::testing::TestWithParam<std::size_t> {};

// One push past the capacity must fail, so a ring that rounded 3 up to 4 slots, or kept one slot
// unusable, would not pass.
TEST_P(SpscRingCapacity, HoldsExactlyCapacityItems) {
    const std::size_t capacity = GetParam();
    SpscRing<std::uint64_t> ring(capacity);
    EXPECT_EQ(ring.capacity(), capacity);
    EXPECT_TRUE(ring.empty_approx());
    for (std::uint64_t i = 0; i < capacity; ++i) {
        ASSERT_TRUE(ring.try_push(std::uint64_t{i})) << "push " << i;
    }
    EXPECT_FALSE(ring.try_push(std::uint64_t{capacity}));
    EXPECT_EQ(ring.size_approx(), capacity);
    for (std::uint64_t i = 0; i < capacity; ++i) {
        const auto item = ring.try_pop();
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(*item, i);
    }
    EXPECT_FALSE(ring.try_pop().has_value());
    EXPECT_TRUE(ring.empty_approx());
}

// Several laps over the slots with the fill level varying, so that every index wraps while items
// are in flight; order and size must survive each wrap.
TEST_P(SpscRingCapacity, KeepsOrderAcrossWrapAround) {
    const std::size_t capacity = GetParam();
    SpscRing<std::uint64_t> ring(capacity);
    std::uint64_t next_in = 0;
    std::uint64_t next_out = 0;
    for (std::size_t round = 0; round < 4 * (capacity + 1); ++round) {
        // Burst and drain sizes cycle at different paces for most capacities. With capacity 8,
        // round 5 pushes 6 and pops 4, leaving 2; round 6 asks for 7, gets 6 in before the ring is
        // full, and pops 3, leaving 5.
        const std::size_t burst = 1 + round % capacity;
        // A refused push ends the burst before next_in moves on, so that number is offered again
        // in the next round and the sequence has no gap.
        for (std::size_t i = 0; i < burst && ring.try_push(std::uint64_t{next_in}); ++i) ++next_in;
        ASSERT_EQ(ring.size_approx(), next_in - next_out);
        const std::size_t drain = 1 + (round * 7) % capacity;
        for (std::size_t i = 0; i < drain; ++i) {
            const auto item = ring.try_pop();
            if (!item) break;
            ASSERT_EQ(*item, next_out);
            ++next_out;
        }
    }
    while (const auto item = ring.try_pop()) ASSERT_EQ(*item, next_out++);
    EXPECT_EQ(next_out, next_in);
    // Guards the test itself: more than four times the capacity must have gone through, or the
    // indices would not have wrapped often enough.
    EXPECT_GT(next_in, 4 * capacity);
}

// Covers the smallest rings, a power of two (8), its lower neighbour (7), and sizes such as 100
// that are not near one.
INSTANTIATE_TEST_SUITE_P(Capacities, SpscRingCapacity,
                         ::testing::Values(1, 2, 3, 7, 8, 100, 1023));

TEST(SpscRing, RefusesZeroCapacity) {
    EXPECT_THROW(SpscRing<int>(0), std::invalid_argument);
    EXPECT_THROW((void)make_spsc_ring<int>(0), std::invalid_argument);
}

TEST(SpscRing, FailedPushLeavesItemWithCaller) {
    SpscRing<std::unique_ptr<int>> ring(1);
    ASSERT_TRUE(ring.try_push(std::make_unique<int>(1)));
    auto item = std::make_unique<int>(2);
    // std::move is only a cast, so a refused push must not have moved from the pointer. Comparing
    // addresses shows the caller still owns the same object, which can then be pushed again once
    // there is room.
    int* const raw = item.get();
    EXPECT_FALSE(ring.try_push(std::move(item)));
    ASSERT_EQ(item.get(), raw);
    EXPECT_EQ(*item, 2);
    EXPECT_EQ(**ring.try_pop(), 1);
    EXPECT_TRUE(ring.try_push(std::move(item)));
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(**ring.try_pop(), 2);
}

TEST(SpscRing, DestroysEveryItemExactlyOnce) {
    int live = 0;
    {
        SpscRing<Probe> ring(4);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring.try_push(Probe(i, live)));
        // The refused Probe is a temporary that dies at the end of this statement, so the count
        // returns to the four stored items.
        EXPECT_FALSE(ring.try_push(Probe(99, live)));
        EXPECT_EQ(live, 4);
        {
            const auto popped = ring.try_pop();
            ASSERT_TRUE(popped.has_value());
            EXPECT_EQ(popped->value(), 0);
            // Three items in the ring plus the popped one. A pop that moved the value out without
            // destroying the slot's object would give 5.
            EXPECT_EQ(live, 4);
        }
        EXPECT_EQ(live, 3);
        // Wrap the indices so that leftovers straddle the end of the slot array.
        ASSERT_TRUE(ring.try_push(Probe(4, live)));
        // The popped item dies with this statement, so live goes from 4 to 3 and the next push
        // brings it back to 4, with items 2 to 5 left for the ring's destructor.
        EXPECT_EQ(ring.try_pop()->value(), 1);
        ASSERT_TRUE(ring.try_push(Probe(5, live)));
        EXPECT_EQ(live, 4);
    }
    // A positive count would mean a leaked leftover, a negative one an item destroyed twice.
    EXPECT_EQ(live, 0);
}

TEST(SpscRing, PushAndPopDoNotAllocate) {
    SpscRing<std::unique_ptr<int>> ring(3);
    std::vector<std::unique_ptr<int>> items;
    // The integers are allocated before the counting scope opens, so that only the ring's own work
    // is measured.
    for (int i = 0; i < 3; ++i) items.push_back(std::make_unique<int>(i));
    std::size_t allocations = 0;
    {
        test::AllocationScope scope;
        for (int lap = 0; lap < 5; ++lap) {
            for (auto& item : items) ASSERT_TRUE(ring.try_push(std::move(item)));
            for (auto& item : items) {
                PopResult<std::unique_ptr<int>> out = ring.pop_or_end();
                ASSERT_EQ(out.status, PopStatus::Item);
                // Handing the pointer back to the vector lets the next lap push the same three
                // objects, so five laps make 15 pushes without a new allocation in the test.
                item = std::move(*out.item);
            }
        }
        allocations = scope.allocations();
    }
    EXPECT_EQ(allocations, 0u);
}

// One scenario: how many items go in, whether the producer then closes, and the status each
// successive pop_or_end must return.
struct EndOfStreamCase {
    const char* name;
    int pushed;
    bool producer_closed;
    std::vector<PopStatus> expected;
};

class SpscRingEndOfStream : public ::testing::TestWithParam<EndOfStreamCase> {};

TEST_P(SpscRingEndOfStream, DeliversEverythingBeforeEnded) {
    const EndOfStreamCase& c = GetParam();
    SpscRing<int> ring(4);
    for (int i = 0; i < c.pushed; ++i) ASSERT_TRUE(ring.try_push(int{i}));
    if (c.producer_closed) ring.close_producer();
    EXPECT_EQ(ring.producer_closed(), c.producer_closed);
    int next = 0;
    for (const PopStatus expected : c.expected) {
        PopResult<int> result = ring.pop_or_end();
        ASSERT_EQ(result.status, expected) << to_string(result.status);
        // An item is present exactly when the status is Item; Empty and Ended carry none.
        ASSERT_EQ(result.item.has_value(), expected == PopStatus::Item);
        if (result.item) {
            EXPECT_EQ(*result.item, next++);
        }
    }
}

// Closed cases with a repeated Ended check that the end is final, while open_empty stays Empty
// because more items could still come. The lambda makes each case's name part of the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpscRingEndOfStream,
    ::testing::Values(
        EndOfStreamCase{"open_empty", 0, false, {PopStatus::Empty, PopStatus::Empty}},
        EndOfStreamCase{"open_items", 2, false,
                        {PopStatus::Item, PopStatus::Item, PopStatus::Empty}},
        EndOfStreamCase{"closed_empty", 0, true, {PopStatus::Ended, PopStatus::Ended}},
        EndOfStreamCase{"closed_after_push", 1, true,
                        {PopStatus::Item, PopStatus::Ended, PopStatus::Ended}},
        EndOfStreamCase{"closed_full", 4, true,
                        {PopStatus::Item, PopStatus::Item, PopStatus::Item, PopStatus::Item,
                         PopStatus::Ended}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpscEnds, DroppingProducerEndsStreamAfterItsItems) {
    auto [tx, rx] = make_spsc_ring<std::unique_ptr<int>>(3);
    EXPECT_EQ(tx.capacity(), 3u);
    EXPECT_EQ(rx.capacity(), 3u);
    ASSERT_TRUE(tx.try_push(std::make_unique<int>(7)));
    EXPECT_EQ(rx.size_approx(), 1u);
    EXPECT_FALSE(rx.producer_gone());
    { auto dropped = std::move(tx); }
    // The producer counts as gone while its item is still unread, so this flag alone does not mean
    // the stream is finished; only Ended does.
    EXPECT_TRUE(rx.producer_gone());
    auto first = rx.pop_or_end();
    ASSERT_EQ(first.status, PopStatus::Item);
    EXPECT_EQ(**first.item, 7);
    EXPECT_EQ(rx.pop_or_end().status, PopStatus::Ended);
}

TEST(SpscEnds, DroppingConsumerIsSeenByProducer) {
    auto [tx, rx] = make_spsc_ring<int>(2);
    EXPECT_FALSE(tx.consumer_gone());
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.consumer_gone());
    // The ring itself lives on with the producer: pushes still work, they just go nowhere.
    EXPECT_TRUE(tx.try_push(1));
}

TEST(SpscEnds, MoveAssignmentClosesTheReplacedRing) {
    auto [tx1, rx1] = make_spsc_ring<int>(2);
    auto [tx2, rx2] = make_spsc_ring<int>(2);
    ASSERT_TRUE(tx2.try_push(5));
    // tx1 was the producer of the first ring, so overwriting it closes that ring. The second ring
    // only changes hands and must stay open, keeping the 5 already in it ahead of the 6 pushed
    // through tx1.
    tx1 = std::move(tx2);
    EXPECT_TRUE(rx1.producer_gone());
    EXPECT_FALSE(rx2.producer_gone());
    ASSERT_TRUE(tx1.try_push(6));
    EXPECT_EQ(rx2.try_pop(), 5);
    EXPECT_EQ(rx2.try_pop(), 6);

    // The same for the consumer end: rx1 now reads the second ring, whose producer tx1 must not
    // see a departed consumer.
    rx1 = std::move(rx2);
    EXPECT_FALSE(tx1.consumer_gone());
    ASSERT_TRUE(tx1.try_push(7));
    EXPECT_EQ(rx1.try_pop(), 7);
}

}  // namespace
}  // namespace tindervox::util
