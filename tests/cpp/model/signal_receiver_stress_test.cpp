// EndpointSignalReceiver across threads: short streams whose producer lets go at once, read until
// the end of stream, must arrive whole and in order however the two threads interleave.
#include "engine/model/contract/endpoint/endpoint_signal_receiver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cpp/model/signal_receiver_fixtures.h"

namespace tindervox::endpoint {
namespace {

using graph::SharedSignalEnvelope;
using testing::envelope;
using testing::make_edge;
using testing::sequence_of;

// The producer sends a short stream and lets go at once, many times over; the consumer reads
// until Ended. Every envelope must arrive, in order, however the two threads interleave.
TEST(EndpointSignalReceiverStress, StreamsArriveWholeAndInOrder) {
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
