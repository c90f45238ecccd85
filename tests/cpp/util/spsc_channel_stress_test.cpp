// SpscChannel across threads: a receiver that falls asleep between bursts is woken by every send
// and by the sender's departure, and gets every item in order.
#include "engine/util/spsc_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace tindervox::util {
namespace {

// Pauses of growing length between bursts let the receiver fall asleep at every point of a send;
// a lost wake-up would hang the test, a lost or reordered item would show in the sum.
TEST(SpscChannelStress, SleepingReceiverGetsEveryItemThenTheEnd) {
    constexpr std::uint64_t kItems = 20'000;
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{16}}) {
        SCOPED_TRACE(capacity);
        auto [sender, receiver] = make_spsc_channel<std::uint64_t>(capacity);
        std::thread producer([&sender, capacity] {
            auto tx = std::move(sender);
            for (std::uint64_t i = 0; i < kItems;) {
                auto sent = tx.try_send(std::uint64_t{i});
                if (!sent) {
                    ASSERT_EQ(sent.error().kind, TrySendErrorKind::Full);
                    std::this_thread::yield();
                    continue;
                }
                ++i;
                if (i % (capacity * 3 + 1) == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
            }
        });
        std::uint64_t expected = 0;
        for (auto item = receiver.recv(); item; item = receiver.recv()) {
            ASSERT_EQ(*item, expected);
            ++expected;
        }
        producer.join();
        EXPECT_EQ(expected, kItems);
    }
}

// A receiver that leaves while the sender is sending: the sender learns it and stops.
TEST(SpscChannelStress, SenderSeesTheReceiverLeave) {
    for (int round = 0; round < 200; ++round) {
        auto [sender, receiver] = make_spsc_channel<int>(4);
        std::thread consumer([rx = std::move(receiver), round]() mutable {
            for (int k = 0; k < round % 7; ++k) (void)rx.recv();
        });
        for (;;) {
            auto sent = sender.try_send(1);
            if (!sent && sent.error().kind == TrySendErrorKind::Disconnected) break;
            std::this_thread::yield();
        }
        consumer.join();
    }
}

}  // namespace
}  // namespace tindervox::util
