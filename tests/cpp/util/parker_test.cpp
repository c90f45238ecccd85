// Parker: token semantics, timeouts and the parked state a waker can observe (the cross-thread
// rounds that would hang or miscount on a lost or invented wake-up are in parker_stress_test.cpp).
#include "engine/util/parker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tindervox::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole Parker is the word the owner sleeps on: there is no lock for an unpark to take or to
// wait for, so a realtime thread may wake a parked consumer.
static_assert(sizeof(Parker) == sizeof(std::uint32_t));

// Spins until `parker`'s owner sleeps in park or park_for; false if it never does.
bool wait_until_parked(const Parker& parker) {
    const auto give_up = Clock::now() + 30s;
    while (!parker.is_parked()) {
        if (Clock::now() >= give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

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

TEST(Parker, IsParkedOnlyWhileTheOwnerWaits) {
    Parker parker;
    EXPECT_FALSE(parker.is_parked());
    EXPECT_FALSE(parker.park_for(1ms));
    EXPECT_FALSE(parker.is_parked()) << "a timed-out park leaves the parker idle";

    for (const bool timed : {false, true}) {
        std::atomic<bool> woken{false};
        std::thread owner([&] {
            if (timed) {
                woken = parker.park_for(60s);
            } else {
                parker.park();
                woken = true;
            }
        });
        const bool parked = wait_until_parked(parker);
        parker.unpark();
        owner.join();
        EXPECT_TRUE(parked) << "timed " << timed;
        EXPECT_TRUE(woken.load()) << "timed " << timed;
        EXPECT_FALSE(parker.is_parked()) << "timed " << timed;
        EXPECT_FALSE(parker.park_for(0ns)) << "the wake-up consumed its token";
    }
}

TEST(Parker, HugeTimeoutBehavesLikePark) {
    Parker parker;
    // The owner really sleeps with the saturated deadline before the wake-up comes.
    std::thread waker([&] {
        (void)wait_until_parked(parker);
        parker.unpark();
    });
    EXPECT_TRUE(parker.park_for(std::chrono::nanoseconds::max()));
    waker.join();
}

// park_for_unless: a ready condition or a pending token ends the wait without sleeping; an unpark
// that finds nobody parked leaves nothing behind.
TEST(Parker, ParkForUnlessSleepsOnlyWhenNotReady) {
    Parker parker;
    int asked = 0;
    EXPECT_TRUE(parker.park_for_unless(10s, [&] { return ++asked > 0; })) << "ready: no sleep";
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(parker.is_parked());

    parker.unpark();
    EXPECT_TRUE(parker.park_for_unless(10s, [&] { return ++asked < 0; })) << "a pending token ends it";
    EXPECT_EQ(asked, 1) << "a token taken before the announcement spares the question";

    parker.unpark_if_parked();
    const auto start = Clock::now();
    EXPECT_FALSE(parker.park_for_unless(20ms, [] { return false; })) << "no token left by unpark_if_parked";
    EXPECT_GE(Clock::now() - start, 20ms);
    EXPECT_FALSE(parker.is_parked());
}

TEST(Parker, UnparkIfParkedWakesASleepingOwner) {
    Parker parker;
    std::atomic<bool> woken{false};
    std::thread owner([&] { woken = parker.park_for_unless(60s, [] { return false; }); });
    ASSERT_TRUE(wait_until_parked(parker));
    parker.unpark_if_parked();
    owner.join();
    EXPECT_TRUE(woken.load());
    EXPECT_FALSE(parker.park_for(0ns)) << "the wake-up consumed its token";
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
