// Signal edges across threads: a million items with nothing lost, duplicated or reordered, and
// counters that agree with what both sides saw.
#include "engine/runtime/typed/signal_edge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>

namespace tindervox::runtime::typed {
namespace {

using namespace std::chrono_literals;

// Items are numbered; the consumer sees every number once, in order, though the producer retries
// on a full ring and the consumer parks on an empty one.
TEST(SignalEdgeStress, MillionItemsAcrossThreads) {
    constexpr std::uint64_t kItems = 1'000'000;
    auto [tx, rx] = SignalEdge::bounded_with_payload_limit<std::uint64_t>(64, 8);
    const auto stats = tx.stats();
    std::uint64_t retries = 0;
    std::uint64_t received = 0;
    bool in_order = true;
    std::thread consumer([&, rx = std::move(rx)]() mutable {
        rx.register_current_thread();
        for (;;) {
            auto next = rx.recv_or_end();
            if (next.status == util::PopStatus::Ended) break;
            if (next.status == util::PopStatus::Empty) {
                (void)current_thread_parker()->park_for(1ms);
                continue;
            }
            in_order = in_order && *next.item == received;
            ++received;
        }
    });
    std::thread producer([&, tx = std::move(tx)]() mutable {
        for (std::uint64_t i = 0; i < kItems; ++i) {
            while (!tx.try_send(std::uint64_t{i})) {
                ++retries;
                std::this_thread::yield();
            }
        }
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(received, kItems);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(stats->enqueued_total, kItems);
    EXPECT_EQ(stats->received_total, kItems);
    EXPECT_EQ(stats->dropped_total, retries);
    EXPECT_EQ(stats->depth_signals, 0U);
    EXPECT_LE(stats->peak_depth_signals, 64U);
}

}  // namespace
}  // namespace tindervox::runtime::typed
