// Parker across threads: rounds that would hang or miscount on a lost or invented wake-up.
#include "engine/util/parker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tindervox::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ping-pong: each side parks until the other has answered, with a long timeout that only a lost
// wake-up could exhaust.
TEST(ParkerStress, PingPongLosesNoWakeUp) {
    constexpr std::uint64_t kRounds = 20'000;
    Parker ping_parker;
    Parker pong_parker;
    std::atomic<std::uint64_t> ping{0};
    std::atomic<std::uint64_t> pong{0};
    std::atomic<bool> stalled{false};

    std::thread responder([&] {
        for (std::uint64_t round = 1; round <= kRounds; ++round) {
            while (ping.load(std::memory_order_acquire) < round) {
                if (!pong_parker.park_for(10s)) {
                    stalled.store(true);
                    return;
                }
            }
            pong.store(round, std::memory_order_release);
            ping_parker.unpark();
        }
    });
    for (std::uint64_t round = 1; round <= kRounds && !stalled.load(); ++round) {
        ping.store(round, std::memory_order_release);
        pong_parker.unpark();
        while (pong.load(std::memory_order_acquire) < round) {
            if (!ping_parker.park_for(10s)) {
                stalled.store(true);
                break;
            }
        }
    }
    responder.join();
    EXPECT_FALSE(stalled.load()) << "a wake-up was lost";
    EXPECT_EQ(pong.load(), kRounds);
}

// Every unpark races a parker that keeps timing out after a few microseconds, so unparks land
// before, during and just after each timed wait. One unpark at a time: each must be consumed by
// exactly one successful park, and a success without an unpark would run ahead of `sent`.
TEST(ParkerStress, TokensSurviveTimeoutRaces) {
    constexpr std::uint64_t kRounds = 20'000;
    Parker parker;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> lost{false};
    std::atomic<bool> invented{false};

    std::thread waker([&] {
        for (std::uint64_t round = 1; round <= kRounds; ++round) {
            while (received.load(std::memory_order_acquire) < round - 1) {
                if (lost.load()) return;
                std::this_thread::yield();
            }
            sent.store(round, std::memory_order_release);
            parker.unpark();
        }
    });
    const auto give_up = Clock::now() + 60s;
    for (std::uint64_t round = 1; round <= kRounds && !lost.load(); ++round) {
        const auto timeout = std::chrono::microseconds(round % 7);
        while (!parker.park_for(timeout)) {
            if (Clock::now() >= give_up) {
                lost.store(true);
                break;
            }
        }
        if (lost.load()) break;
        if (sent.load(std::memory_order_acquire) < round) invented.store(true);
        received.store(round, std::memory_order_release);
    }
    waker.join();
    EXPECT_FALSE(lost.load()) << "a token was lost";
    EXPECT_FALSE(invented.load()) << "park_for reported a wake-up nobody sent";
    EXPECT_FALSE(parker.park_for(0ns)) << "a token was left over";
}

}  // namespace
}  // namespace tindervox::util
