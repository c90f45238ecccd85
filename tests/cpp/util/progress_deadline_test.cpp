// ProgressDeadline: a deadline that passed stays passed for every thread, however late a move
// comes and whether anybody looked in between, and reads as found passed only once a look or a
// late move found it so; moves in time push it back; `wait_until` ends on what it waits for, on
// the deadline, and sleeps through moves without giving up.
#include "engine/util/progress_deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tindervox::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Which looks the deadline answers, in order, for a move that comes before or after the quiet limit
// ran out, with or without a look in between.
TEST(ProgressDeadline, AMoveAfterTheLimitRanOutLeavesItPassedWhetherOrNotAnybodyLooked) {
    struct Case {
        const char* what;
        std::chrono::milliseconds quiet;
        bool look_before_the_move;
        bool passed_after_the_move;
    };
    const Case cases[] = {
        {"late move, nobody looked", 20ms, false, true},
        {"late move after a look", 20ms, true, true},
        {"move in time", 10s, false, false},
        {"move in time after a look", 10s, true, false},
    };
    for (const Case& c : cases) {
        ProgressDeadline deadline{c.quiet};
        std::this_thread::sleep_for(40ms);
        // The limit may have run out, but nobody has found it so yet.
        EXPECT_FALSE(deadline.found_passed()) << c.what;
        if (c.look_before_the_move) {
            EXPECT_EQ(deadline.passed(), c.passed_after_the_move) << c.what;
            EXPECT_EQ(deadline.found_passed(), c.passed_after_the_move) << c.what;
        }
        deadline.moved();
        EXPECT_EQ(deadline.found_passed(), c.passed_after_the_move) << c.what;
        EXPECT_EQ(deadline.passed(), c.passed_after_the_move) << c.what;
        deadline.moved();
        EXPECT_EQ(deadline.passed(), c.passed_after_the_move) << c.what;
        if (c.passed_after_the_move) {
            EXPECT_LE(deadline.deadline(), Clock::now()) << c.what;
        }
    }
}

TEST(ProgressDeadline, MovesInTimePushItBackAndOnlyAChangedCounterMoves) {
    ProgressDeadline deadline{1s};
    const Clock::time_point first = deadline.deadline();
    std::this_thread::sleep_for(5ms);
    std::uint64_t seen = 3;
    deadline.watch(seen, 3);
    EXPECT_EQ(deadline.deadline(), first);
    deadline.watch(seen, 4);
    EXPECT_EQ(seen, 4u);
    EXPECT_GT(deadline.deadline(), first);
    EXPECT_FALSE(deadline.passed());
}

// Threads that move and look at once: once any look saw it passed, no later look on any thread
// sees it otherwise, even while moves keep coming.
TEST(ProgressDeadline, OncePassedEveryThreadSeesItPassed) {
    for (int round = 0; round < 20; ++round) {
        ProgressDeadline deadline{2ms};
        std::atomic<bool> seen_passed{false};
        std::atomic<int> unpassed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                const auto until = Clock::now() + 30ms;
                while (Clock::now() < until) {
                    if (t % 2 == 0) {
                        deadline.moved();
                        // Now and then quiet for longer than the limit.
                        if ((Clock::now().time_since_epoch().count() & 0xff) == 0) std::this_thread::sleep_for(3ms);
                    }
                    const bool before = seen_passed.load();
                    const bool now = deadline.passed();
                    if (before && !now) unpassed.fetch_add(1);
                    if (now) seen_passed.store(true);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(unpassed.load(), 0) << "round " << round;
    }
}

TEST(ProgressDeadline, WaitUntilEndsOnWhatItWaitsForOrOnTheDeadline) {
    {
        ProgressDeadline deadline{10s};
        std::atomic<bool> done{false};
        std::thread setter([&] {
            std::this_thread::sleep_for(20ms);
            done.store(true);
        });
        EXPECT_TRUE(deadline.wait_until([&] { return done.load(); }));
        setter.join();
        EXPECT_FALSE(deadline.passed());
    }
    {
        ProgressDeadline deadline{30ms};
        const auto started = Clock::now();
        EXPECT_FALSE(deadline.wait_until([] { return false; }));
        EXPECT_GE(Clock::now() - started, 30ms);
        EXPECT_TRUE(deadline.passed());
    }
}

// Moves reported by another thread, or a rising counter of the work waited for, keep the wait going
// past the quiet limit; it gives up once they stop. The limit leaves room for a mover that a loaded
// machine runs late.
TEST(ProgressDeadline, WaitUntilGoesOnWhileSomethingMoves) {
    for (const bool by_counter : {false, true}) {
        ProgressDeadline deadline{1500ms};
        std::atomic<std::uint64_t> counter{0};
        std::atomic<bool> stop{false};
        std::thread mover([&] {
            while (!stop.load()) {
                std::this_thread::sleep_for(10ms);
                if (by_counter) {
                    counter.fetch_add(1);
                } else {
                    deadline.moved();
                }
            }
        });
        const auto started = Clock::now();
        const bool done = deadline.wait_until([&] { return Clock::now() - started >= 2s; },
                                              [&] { return counter.load(); });
        EXPECT_TRUE(done) << "by counter: " << by_counter;
        stop.store(true);
        mover.join();
        EXPECT_FALSE(deadline.wait_until([] { return false; })) << "by counter: " << by_counter;
    }
}

// A waiter that was itself held up past the quiet limit, while the work it watches went on moving,
// finds the counter moved and waits on: the late look tells nothing of when the work moved.
TEST(ProgressDeadline, ALateLookThatFindsTheCounterMovedKeepsWaiting) {
    ProgressDeadline deadline{1500ms};
    std::atomic<std::uint64_t> counter{0};
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        while (!stop.load()) {
            std::this_thread::sleep_for(5ms);
            counter.fetch_add(1);
        }
    });
    // The second look (the first inside the wait) comes 2.5 s late; the wait ends a few looks later.
    int looks = 0;
    const bool done = deadline.wait_until([&] { return looks > 5; },
                                          [&] {
                                              if (++looks == 2) std::this_thread::sleep_for(2500ms);
                                              return counter.load();
                                          });
    stop.store(true);
    mover.join();
    EXPECT_TRUE(done);
}

}  // namespace
}  // namespace tindervox::util
