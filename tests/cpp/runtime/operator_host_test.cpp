// The operator host: results and deadlines of `execute`, failures inside tasks, and shutdown, also
// with a thread wedged inside a synchronous call, left behind or kept for its owner to join.
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/model/graph/node_error.h"
#include "engine/runtime/operators/async_runtime_host.h"
#include "engine/util/named_thread.h"

namespace tindervox::runtime::operators {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using HostError = AsyncRuntimeHostError;

// Unwraps the created host. A failure becomes an exception carrying the host's own error text,
// which gtest reports as a failure of the running test.
AsyncRuntimeHost make_host(std::string name) {
    auto host = AsyncRuntimeHost::create(std::move(name));
    if (!host) throw std::runtime_error(host.error().to_string());
    return std::move(*host);
}

// Finds a thread by name alone, so two live hosts with the same name could not be told apart. For
// that reason each test below gives its host a different name.
bool thread_alive(const std::string& name) {
    for (const auto& live : util::live_thread_names()) {
        if (live == name) return true;
    }
    return false;
}

// Polls every 2 ms for a thread that nobody joins. The name is looked up before the deadline is
// checked, so a thread already gone gives true even with a limit of zero.
bool wait_thread_gone(const std::string& name, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (thread_alive(name)) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

template <class T>
asio::awaitable<T> host_value_after(T value, std::chrono::milliseconds delay) {
    // The value sits in the coroutine frame across the wait. Even a delay of 0 ms completes
    // through the executor, so callers exercise a real suspend and resume.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
}

// Waits until the executor is dropped; `held` lives in the frame so a test can see it released.
asio::awaitable<int> never_completes(std::shared_ptr<int> held = nullptr) {
    // No clock reading reaches this time point, so the wait does not end by expiry.
    asio::steady_timer timer(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    co_return held ? *held : 0;
}

asio::awaitable<int> throws_after_suspending() {
    // Suspending first makes the exception surface when the host thread resumes the task, not
    // during its first run.
    co_await host_value_after(0, 1ms);
    throw std::runtime_error("operation failed");
}

// Blocks the host thread until `release` is set, as a synchronous operator call that hangs does.
asio::awaitable<int> wedged(std::shared_ptr<std::atomic<bool>> entered, std::shared_ptr<std::atomic<bool>> release) {
    // Set before the loop, so a test can tell a call that is stuck from one that was never
    // started.
    entered->store(true);
    while (!release->load()) std::this_thread::sleep_for(1ms);
    co_return 1;
}

TEST(OperatorHost, StartsItsNamedThreadAndDropJoinsIt) {
    {
        AsyncRuntimeHost host = make_host(std::string(kSessionOperatorsThreadName));
        EXPECT_TRUE(thread_alive(std::string(kSessionOperatorsThreadName)));
    }
    // Checked at once, without polling, because the destructor must have joined the thread by the
    // time the scope ends.
    EXPECT_FALSE(thread_alive(std::string(kSessionOperatorsThreadName)));
}

TEST(OperatorHost, ExecuteReturnsTheOperationsOwnValueAlsoWhenItIsAnError) {
    AsyncRuntimeHost host = make_host("op-host-values");
    EXPECT_EQ(host.execute(1s, host_value_after(42, 0ms)), 42);
    EXPECT_EQ(host.execute(1s, host_value_after(7, 5ms)), 7);

    using Status = util::Result<void, graph::NodeError>;
    // Two results are nested here. The outer one tells whether the host delivered anything, the
    // inner one is what the operation returned. A failed Status is therefore an ordinary value to
    // the host and must arrive unchanged inside a successful outer result.
    const Status failed = util::fail(graph::NodeError::process_failed("boom"));
    auto result = host.execute(1s, host_value_after(failed, 1ms));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), graph::NodeError::process_failed("boom"));
}

TEST(OperatorHost, NeverCompletingOperationTimesOutOnTheExecutorTimer) {
    AsyncRuntimeHost host = make_host("op-host-timeout");
    const auto start = Clock::now();
    auto result = host.execute(250ms, never_completes());
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), HostError(HostError::TimedOut{250}));
    EXPECT_EQ(result.error().to_string(), "owned async runtime did not return within 250 ms");
    EXPECT_GE(elapsed, 250ms);
    // Generous: shared machines stall; the bound that matters is "not unbounded".
    EXPECT_LT(elapsed, 2000ms);

    // The abandoned task goes on waiting; the executor still serves new work.
    EXPECT_EQ(host.execute(1s, host_value_after(3, 1ms)), 3);
}

TEST(OperatorHost, CallerWaitsTheTimeoutPlusAMarginThatSaturates) {
    // The margin here is 100 ms: 1950 + 100 = 2050. At the largest duration the addition would
    // overflow, so the sum stays at the maximum.
    EXPECT_EQ(execute_wait_budget(1950ms), 2050ms);
    EXPECT_EQ(execute_wait_budget(std::chrono::nanoseconds::max()), std::chrono::nanoseconds::max());
    // Nanoseconds are cut down to whole milliseconds, not rounded: 1999999 ns is reported as 1 ms.
    EXPECT_EQ(HostError::timed_out(std::chrono::nanoseconds::max()),
              HostError(HostError::TimedOut{static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) /
                                            1'000'000}));
    EXPECT_EQ(HostError::timed_out(1999999ns), HostError(HostError::TimedOut{1}));

    AsyncRuntimeHost host = make_host("op-host-max");
    // A deadline computed from this timeout must not wrap into the past, or the call would time
    // out at once instead of returning 5.
    EXPECT_EQ(host.execute(std::chrono::nanoseconds::max(), host_value_after(5, 1ms)), 5);
}

TEST(OperatorHost, ThrowingTaskStopsBeforeResultAndTheNextExecuteWorks) {
    AsyncRuntimeHost host = make_host("op-host-throw");
    auto result = host.execute(1s, throws_after_suspending());
    ASSERT_FALSE(result.has_value());
    // The exception does not reach the caller; it shows up as a missing result. The execute that
    // follows proves that the host thread survived it.
    EXPECT_EQ(result.error(), HostError(HostError::StoppedBeforeResult{}));
    EXPECT_EQ(result.error().to_string(), "owned async runtime stopped before returning a lifecycle result");
    EXPECT_EQ(host.execute(1s, host_value_after(9, 0ms)), 9);
    EXPECT_TRUE(std::move(host).shutdown(1s).has_value());
}

TEST(OperatorHost, ShutdownAbandonsPendingTasksAndReleasesWhatTheyHold) {
    AsyncRuntimeHost host = make_host("op-host-abandon");
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    // Moving `held` leaves the coroutine as the sole owner, so `watch` tells directly whether the
    // frame still exists. It must outlive the timeout, since giving up on a result does not
    // destroy the task.
    EXPECT_FALSE(host.execute(20ms, never_completes(std::move(held))).has_value());
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(std::move(host).shutdown(5s).has_value());
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(thread_alive("op-host-abandon"));
}

TEST(OperatorHost, ShutdownWithAWedgedCallReturnsWithinItsDeadlineAndTheHostCanGo) {
    const std::string name = "op-host-wedged";
    auto entered = std::make_shared<std::atomic<bool>>(false);
    // Both flags are shared because the stuck thread outlives the host and goes on reading
    // `release`.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    {
        AsyncRuntimeHost host = make_host(name);
        // Queued behind the wedged call; owned by the executor, not by this test.
        EXPECT_FALSE(host.execute(1ms, never_completes(std::move(held))).has_value());
        // While the call blocks the host thread, no timer on that executor can fire, so the
        // caller's own wait has to end this. The error still names the 50 ms asked for, without
        // the margin.
        auto result = host.execute(50ms, wedged(entered, release));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), HostError(HostError::TimedOut{50}));
        // Without this check, a task that had merely not started yet would also explain the
        // timeout.
        ASSERT_TRUE(entered->load());

        const auto start = Clock::now();
        auto shutdown = std::move(host).shutdown(200ms);
        const auto elapsed = Clock::now() - start;
        ASSERT_FALSE(shutdown.has_value());
        EXPECT_EQ(shutdown.error(), HostError(HostError::TimedOut{200}));
        EXPECT_GE(elapsed, 200ms);
        EXPECT_LT(elapsed, 2000ms);
    }
    // The host is gone while its thread is still inside the call.
    EXPECT_TRUE(thread_alive(name));
    // The queued task still belongs to the executor, which the stuck thread keeps in use, so its
    // frame cannot be freed yet.
    EXPECT_FALSE(watch.expired());
    release->store(true);
    // Nobody joins this thread, so its end has to be polled for. Only after that is the queued
    // frame expected to be gone.
    EXPECT_TRUE(wait_thread_gone(name, 5000ms));
    EXPECT_TRUE(watch.expired());
}

TEST(OperatorHost, AThreadTheShutdownGivesUpOnIsKeptForItsOwnerToJoin) {
    const std::string name = "op-host-kept";
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Passed to create, this takes over a thread that shutdown gives up on, and it must outlive
    // the host so the test can still join through it.
    auto abandoned = std::make_shared<AbandonedHostThreads>();
    {
        auto host = AsyncRuntimeHost::create(name, abandoned);
        ASSERT_TRUE(host.has_value());
        EXPECT_FALSE(host->execute(50ms, wedged(entered, release)).has_value());
        ASSERT_TRUE(entered->load());
        auto shutdown = std::move(*host).shutdown(100ms);
        ASSERT_FALSE(shutdown.has_value());
        EXPECT_EQ(shutdown.error(), HostError(HostError::TimedOut{100}));
    }
    EXPECT_TRUE(thread_alive(name));
    // The flag has to be set from another thread, because join_all blocks this one until the stuck
    // call returns.
    std::thread releaser([release] {
        std::this_thread::sleep_for(100ms);
        release->store(true);
    });
    // Returns only once the thread has left the call and ended.
    abandoned->join_all();
    EXPECT_TRUE(release->load());
    // No polling is needed after a join, unlike in the test above where the thread is left behind.
    EXPECT_FALSE(thread_alive(name));
    releaser.join();
}

TEST(OperatorHost, ExecuteAfterTheThreadEndedStopsBeforeResult) {
    auto entered = std::make_shared<std::atomic<bool>>(false);
    // Already true, so the call skips its wait loop and returns 1 immediately.
    auto release = std::make_shared<std::atomic<bool>>(true);
    AsyncRuntimeHost host = make_host("op-host-ended");
    EXPECT_EQ(host.execute(1s, wedged(entered, release)), 1);
    AsyncRuntimeHost moved = std::move(host);
    EXPECT_TRUE(std::move(moved).shutdown(1s).has_value());
    // A moved-from host has neither executor nor thread.
    auto result = host.execute(1s, host_value_after(1, 0ms));
    // With no executor to run on, execute must report the missing result instead of waiting out
    // its 1 s.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), HostError(HostError::StoppedBeforeResult{}));
    // Shutting down a host that has nothing left to stop counts as success.
    EXPECT_TRUE(std::move(host).shutdown(1s).has_value());
}

}  // namespace
}  // namespace tindervox::runtime::operators
