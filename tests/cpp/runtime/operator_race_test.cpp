// Racing a call against its deadline and a notification: the first event wins and a losing call
// runs on, detached, with its result discarded.
#include <chrono>
#include <memory>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/runtime/operators/async_runtime_host.h"
#include "engine/runtime/operators/race.h"

namespace tindervox::runtime::operators {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs race_call and wait_notified_until on a real runtime host, using short timers to decide
// which event comes first. Small coroutines play the call, the failing call and the notifier, and
// race_scenario combines them and reports what it saw. The finished flag and the notification are
// held by shared pointers because a detached coroutine can outlive the one that started it. Delays
// that should win are a few milliseconds and those that should lose are far longer, so the order
// does not hang on exact scheduling.
asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// The flag is set only after the delay, so it tells a call that ran to its end from one that never
// started or was dropped midway.
asio::awaitable<int> finishes_after(std::chrono::milliseconds delay, std::shared_ptr<bool> finished) {
    co_await sleep_for(delay);
    *finished = true;
    co_return 7;
}

asio::awaitable<int> fails_after(std::chrono::milliseconds delay) {
    co_await sleep_for(delay);
    throw std::runtime_error("call failed");
}

asio::awaitable<void> notify_after(std::chrono::milliseconds delay, std::shared_ptr<Notification> notification) {
    co_await sleep_for(delay);
    notification->notify_one();
}

// Here value is filled only when the call won, while finished_at_end is read after the linger and
// can be true for a call that lost.
struct Observed {
    RaceOutcome outcome;
    std::optional<int> value;
    bool finished_at_end;
};

// Races `finishes_after(call_delay)` against `deadline_after` and a notification sent after
// `notify_delay` (or before the race when zero), then waits `linger` so a detached call can end.
asio::awaitable<Observed> race_scenario(std::chrono::milliseconds call_delay, std::chrono::milliseconds deadline_after,
                                        std::optional<std::chrono::milliseconds> notify_delay,
                                        std::chrono::milliseconds linger) {
    auto finished = std::make_shared<bool>(false);
    auto notification = std::make_shared<Notification>();
    // An empty optional does not equal 0ms, so there are three paths: zero stores a permit before
    // the race, a positive delay spawns a notifier, and no value sends nothing.
    if (notify_delay == 0ms) notification->notify_one();
    else if (notify_delay)
        asio::co_spawn(co_await asio::this_coro::executor, notify_after(*notify_delay, notification), asio::detached);
    // The race gets a plain pointer to the notification; the shared pointer in this coroutine's
    // frame keeps it alive until the race returns.
    RaceResult<int> result =
        co_await race_call(finishes_after(call_delay, finished), Clock::now() + deadline_after, notification.get());
    // A losing 60 ms call is still running when the race ends at about 5 ms; the 150 ms wait lets
    // it finish before the flag is read.
    co_await sleep_for(linger);
    co_return Observed{result.outcome, result.value, *finished};
}

class OperatorRace : public ::testing::Test {
protected:
    AsyncRuntimeHost host_ = AsyncRuntimeHost::create("op-race").value();
};

TEST_F(OperatorRace, FirstEventWinsAndALosingCallRunsOnDetached) {
    const struct {
        const char* name;
        std::chrono::milliseconds call_delay;
        std::chrono::milliseconds deadline_after;
        std::optional<std::chrono::milliseconds> notify_delay;
        RaceOutcome outcome;
        bool finished_at_end;
    } cases[] = {
        {"call first", 1ms, 5s, std::nullopt, RaceOutcome::Completed, true},
        {"deadline first", 60ms, 5ms, std::nullopt, RaceOutcome::TimedOut, true},
        {"notification first", 60ms, 5s, 5ms, RaceOutcome::Notified, true},
        // A stored permit wins before the call starts; the call is never run.
        {"permit stored before", 1ms, 5s, 0ms, RaceOutcome::Notified, false},
    };
    for (const auto& c : cases) {
        auto observed = host_.execute(10s, race_scenario(c.call_delay, c.deadline_after, c.notify_delay, 150ms));
        ASSERT_TRUE(observed.has_value()) << c.name;
        EXPECT_EQ(observed->outcome, c.outcome) << c.name;
        EXPECT_EQ(observed->value.has_value(), c.outcome == RaceOutcome::Completed) << c.name;
        EXPECT_EQ(observed->finished_at_end, c.finished_at_end) << c.name;
    }
}

// Turns the exception into a bool, so the test can tell a rethrow from a normal return. With no
// notification passed, only the 5 s deadline competes with the call.
asio::awaitable<bool> failing_call_rethrows() {
    try {
        (void)co_await race_call(fails_after(1ms), Clock::now() + 5s, nullptr);
    } catch (const std::runtime_error&) {
        co_return true;
    }
    co_return false;
}

TEST_F(OperatorRace, AWinningCallThatThrowsRethrowsToTheWaiter) {
    EXPECT_EQ(host_.execute(5s, failing_call_rethrows()), true);
}

asio::awaitable<std::pair<bool, bool>> idle_waits(std::shared_ptr<Notification> notification) {
    // Nothing has notified yet, so this wait runs out after 2 ms and gives false; the next one is
    // woken long before its 5 s deadline and gives true.
    const bool timed = co_await wait_notified_until(Clock::now() + 2ms, *notification);
    asio::co_spawn(co_await asio::this_coro::executor, notify_after(2ms, notification), asio::detached);
    const bool notified = co_await wait_notified_until(Clock::now() + 5s, *notification);
    co_return std::pair{timed, notified};
}

TEST_F(OperatorRace, IdleWaitEndsOnTimeOrNotification) {
    const auto start = Clock::now();
    EXPECT_EQ(host_.execute(10s, idle_waits(std::make_shared<Notification>())), std::pair(false, true));
    // Staying under 4 s shows that the second wait ended on the notification and did not sit out
    // its 5 s deadline.
    EXPECT_LT(Clock::now() - start, 4s);
}

}  // namespace
}  // namespace tindervox::runtime::operators
