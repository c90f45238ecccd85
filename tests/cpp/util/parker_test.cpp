// Parker: token semantics and timeouts (the cross-thread rounds are in parker_stress_test.cpp).
#include "engine/util/parker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tindervox::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Parker, UnparkBeforeParkLeavesOneToken) {
    Parker parker;
    parker.unpark();
    parker.unpark();
    parker.unpark();
    // Generous timeouts: a consumed token returns at once, so these never wait.
    EXPECT_TRUE(parker.park_for(10s));
    EXPECT_FALSE(parker.park_for(0ns));
    parker.unpark();
    parker.park();  // would hang if the token were lost
    EXPECT_FALSE(parker.park_for(1ms));
}

TEST(Parker, ParkForTimesOutWithoutToken) {
    Parker parker;
    const auto start = Clock::now();
    EXPECT_FALSE(parker.park_for(30ms));
    EXPECT_GE(Clock::now() - start, 30ms);
    // A timeout leaves the parker usable.
    parker.unpark();
    EXPECT_TRUE(parker.park_for(10s));
}

TEST(Parker, NonPositiveTimeoutOnlyTakesAPendingToken) {
    Parker parker;
    EXPECT_FALSE(parker.park_for(0ns));
    EXPECT_FALSE(parker.park_for(-5ms));
    parker.unpark();
    EXPECT_TRUE(parker.park_for(-5ms));
}

TEST(Parker, ParkReturnsAfterUnparkFromAnotherThread) {
    Parker parker;
    std::atomic<bool> published{false};
    std::thread waker([&] {
        published.store(true, std::memory_order_relaxed);
        parker.unpark();
    });
    parker.park();
    // The token carries the waker's earlier writes with it.
    EXPECT_TRUE(published.load(std::memory_order_relaxed));
    waker.join();
}

TEST(Parker, HugeTimeoutBehavesLikePark) {
    Parker parker;
    std::thread waker([&] { parker.unpark(); });
    EXPECT_TRUE(parker.park_for(std::chrono::nanoseconds::max()));
    waker.join();
}

TEST(SteadyDeadline, SaturatesInsteadOfOverflowing) {
    const auto before = Clock::now();
    EXPECT_EQ(steady_deadline_after(std::chrono::nanoseconds::max()), Clock::time_point::max());
    const auto past = steady_deadline_after(-1s);
    EXPECT_LE(past, Clock::now());
    const auto deadline = steady_deadline_after(1s);
    EXPECT_GE(deadline, before + 1s);
    EXPECT_LE(deadline, Clock::now() + 1s);
}

}  // namespace
}  // namespace tindervox::util
