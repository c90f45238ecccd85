// SpscRing across threads: end-of-stream reads racing the close, and numbered streams through
// rings that are full and empty many times over.
#include "engine/util/spsc_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace tindervox::util {
namespace {

// Many one-item streams, each closed right after its push while the consumer is polling it: the
// end-of-stream read must never report Ended with the final item still unread.
TEST(SpscRingStress, FinalItemSurvivesRacingClose) {
    constexpr int kStreams = 20'000;
    std::vector<std::unique_ptr<SpscRing<int>>> rings;
    for (int i = 0; i < kStreams; ++i) rings.push_back(std::make_unique<SpscRing<int>>(1));
    std::thread producer([&rings] {
        for (int i = 0; i < kStreams; ++i) {
            (void)rings[i]->try_push(int{i});
            rings[i]->close_producer();
        }
    });
    int lost = 0;
    for (int i = 0; i < kStreams; ++i) {
        int items = 0;
        for (;;) {
            PopResult<int> result = rings[i]->pop_or_end();
            if (result.status == PopStatus::Ended) break;
            if (result.status == PopStatus::Item) ++items;
        }
        if (items != 1) ++lost;
    }
    producer.join();
    EXPECT_EQ(lost, 0);
}

// One producer and one consumer thread move a numbered stream through a small ring that is full
// and empty many times over; the consumer finishes on the end-of-stream read alone, so an item
// published just before the producer went away would show up as a short count.
struct StressCase {
    std::size_t capacity;
    std::uint64_t items;
};

class SpscRingStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(SpscRingStress, NoItemLostDuplicatedOrReordered) {
    const auto [capacity, items] = GetParam();
    auto [tx, rx] = make_spsc_ring<std::uint64_t>(capacity);
    std::thread producer([tx = std::move(tx), items]() mutable {
        for (std::uint64_t seq = 0; seq < items; ++seq) {
            while (!tx.try_push(std::uint64_t{seq})) std::this_thread::yield();
        }
        // Dropping `tx` at the end of the body closes the producer side.
    });
    std::uint64_t expected = 0;
    bool ordered = true;
    for (;;) {
        PopResult<std::uint64_t> result = rx.pop_or_end();
        if (result.status == PopStatus::Ended) break;
        if (result.status == PopStatus::Empty) {
            std::this_thread::yield();
            continue;
        }
        if (*result.item != expected) {
            ordered = false;
            break;
        }
        ++expected;
    }
    producer.join();
    EXPECT_TRUE(ordered) << "item " << expected << " out of sequence";
    EXPECT_EQ(expected, items);
    EXPECT_TRUE(rx.try_pop() == std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SpscRingStress,
                         ::testing::Values(StressCase{127, 1'000'000}, StressCase{1, 100'000}));

}  // namespace
}  // namespace tindervox::util
