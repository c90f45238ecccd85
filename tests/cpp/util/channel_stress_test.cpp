// BoundedChannel across threads: many senders, every send mode, each sender's order kept.
#include "engine/util/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace tindervox::util {
namespace {

using namespace std::chrono_literals;

// Several senders push numbered items through a small channel with every send mode; the receiver
// checks that each sender's items arrive complete and in order, and ends on Disconnected alone.
TEST(BoundedChannelStress, ManySendersKeepTheirOrder) {
    constexpr std::uint32_t kSenders = 4;
    constexpr std::uint32_t kItemsPerSender = 25'000;
    struct Item {
        std::uint32_t sender;
        std::uint32_t seq;
    };
    auto [tx, rx] = make_bounded_channel<Item>(8);
    std::vector<std::thread> senders;
    for (std::uint32_t id = 0; id < kSenders; ++id) {
        senders.emplace_back([tx = tx, id]() mutable {
            for (std::uint32_t seq = 0; seq < kItemsPerSender; ++seq) {
                Item item{id, seq};
                switch (seq % 3) {
                    case 0: ASSERT_TRUE(tx.send(item).has_value()); break;
                    case 1: ASSERT_TRUE(tx.send_timeout(item, 60s).has_value()); break;
                    default:
                        for (;;) {
                            auto sent = tx.try_send(item);
                            if (sent) break;
                            ASSERT_EQ(sent.error().kind, TrySendErrorKind::Full);
                            std::this_thread::yield();
                        }
                }
            }
        });
    }
    { auto original = std::move(tx); }

    std::vector<std::uint32_t> next(kSenders, 0);
    std::uint64_t received = 0;
    for (;;) {
        auto item = rx.recv_timeout(60s);
        if (!item) {
            EXPECT_EQ(item.error(), RecvTimeoutError::Disconnected);
            break;
        }
        ASSERT_LT(item->sender, kSenders);
        ASSERT_EQ(item->seq, next[item->sender]) << "sender " << item->sender;
        ++next[item->sender];
        ++received;
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(received, std::uint64_t{kSenders} * kItemsPerSender);
}

}  // namespace
}  // namespace tindervox::util
