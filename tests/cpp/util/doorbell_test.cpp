// Doorbell: a ring between a waiter's look and its sleep is never slept through, sleepers wake on a
// ring (one) or an ending (all), and a sleep without a ring ends at its deadline. Sleepers are
// reached through `sleepers()`, never by guessing how long a thread takes to fall asleep.
#include "engine/util/doorbell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tindervox::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Spins until `count` threads sleep on `doorbell`; false if they never do.
bool wait_for_sleepers(const Doorbell& doorbell, std::uint32_t count) {
    const auto give_up = Clock::now() + 30s;
    while (doorbell.sleepers() != count) {
        if (Clock::now() >= give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(Doorbell, ARingSinceTheCountWasNotedEndsTheWaitAtOnce) {
    Doorbell doorbell;
    const std::uint32_t seen = doorbell.count();
    doorbell.ring();
    // Without the ring this would sleep for an hour.
    EXPECT_TRUE(doorbell.wait_until(seen, Clock::now() + 1h));
    EXPECT_TRUE(doorbell.wait_until(seen, Clock::time_point::max()));
}

TEST(Doorbell, AWaitWithoutARingEndsAtItsDeadline) {
    Doorbell doorbell;
    const auto began = Clock::now();
    EXPECT_FALSE(doorbell.wait_until(doorbell.count(), began + 30ms));
    EXPECT_GE(Clock::now() - began, 30ms);
    EXPECT_FALSE(doorbell.wait_until(doorbell.count(), began)) << "a deadline already past";
    EXPECT_EQ(doorbell.sleepers(), 0u);
}

// What each kind of ring wakes among `sleeping` threads without a deadline: a thread left asleep
// would hang the test, so the rest are woken by a final ring_all.
struct RingCase {
    const char* name;
    bool all;
    std::uint32_t woken;
};

TEST(Doorbell, ARingWakesOneSleeperAndAnEndingWakesEveryOne) {
    constexpr std::uint32_t sleeping = 4;
    for (const RingCase& c : {RingCase{"ring", false, 1}, RingCase{"ring_all", true, sleeping}}) {
        SCOPED_TRACE(c.name);
        Doorbell doorbell;
        std::atomic<std::uint32_t> woke{0};
        const std::uint32_t seen = doorbell.count();
        std::vector<std::thread> threads;
        for (std::uint32_t i = 0; i < sleeping; ++i) {
            threads.emplace_back([&] {
                // Spurious wake-ups end a sleep without a ring; only a ring counts.
                while (!doorbell.wait_until(seen, Clock::time_point::max())) {
                }
                woke.fetch_add(1);
            });
        }
        ASSERT_TRUE(wait_for_sleepers(doorbell, sleeping));
        if (c.all) {
            doorbell.ring_all();
        } else {
            doorbell.ring();
        }
        const auto give_up = Clock::now() + 30s;
        while (woke.load() < c.woken && Clock::now() < give_up) std::this_thread::yield();
        // A woken thread stops counting as a sleeper before it counts itself as woken.
        EXPECT_EQ(woke.load(), c.woken);
        EXPECT_EQ(doorbell.sleepers(), sleeping - c.woken);
        doorbell.ring_all();
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(woke.load(), sleeping);
    }
}

// A waiter that looks, then sleeps, against a ringer that publishes, then rings: every item is
// seen without any sleep running to its (far) deadline.
TEST(Doorbell, NoItemIsSleptThroughBetweenTheLookAndTheSleep) {
    constexpr std::uint32_t items = 20000;
    Doorbell doorbell;
    std::atomic<std::uint32_t> published{0};
    std::thread ringer([&] {
        for (std::uint32_t i = 1; i <= items; ++i) {
            published.store(i, std::memory_order_release);
            doorbell.ring();
        }
    });
    std::uint32_t taken = 0;
    std::uint32_t timed_out = 0;
    while (taken < items) {
        const std::uint32_t seen = doorbell.count();
        const std::uint32_t now = published.load(std::memory_order_acquire);
        if (now > taken) {
            taken = now;
            continue;
        }
        const auto deadline = Clock::now() + 10s;
        if (!doorbell.wait_until(seen, deadline) && Clock::now() >= deadline) ++timed_out;
    }
    ringer.join();
    EXPECT_EQ(timed_out, 0u);
}

}  // namespace
}  // namespace tindervox::util
