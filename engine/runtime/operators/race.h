// Racing one pending call against a deadline and a cancel notification on the operator executor.
// The first event wins; a losing call is detached rather than awaited, so a call that never ends
// cannot hold its caller past the deadline, and its late result is discarded.
#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tindervox::runtime::operators {

// A wake-up for one waiter at a time on the executor: `notify_one` wakes the current waiter, or
// leaves one permit that the next wait takes at once, so a notification sent while nobody waits
// is not lost. Executor thread only: every user (the worker task and the join operations run
// through the host) lives there, so no lock is needed.
class Notification {
public:
    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    void notify_one() {
        if (waiters_.empty()) {
            permit_ = true;
            return;
        }
        Waiter waiter = waiters_.front();
        waiters_.pop_front();
        *waiter.notified = true;
        waiter.waker->cancel();
    }

    // Wakes every current waiter and leaves no permit.
    void notify_waiters() {
        while (!waiters_.empty()) {
            Waiter waiter = waiters_.front();
            waiters_.pop_front();
            *waiter.notified = true;
            waiter.waker->cancel();
        }
    }

    // Takes the stored permit, if any.
    [[nodiscard]] bool take_permit() noexcept { return std::exchange(permit_, false); }

    // A waiter whose `waker` is cancelled (and `notified` set) by the next notification. Leaves the
    // queue when it goes out of scope.
    class Registration {
    public:
        Registration(Notification* notification, asio::steady_timer& waker, bool& notified)
            : notification_(notification), waker_(&waker) {
            if (notification_) notification_->waiters_.push_back(Waiter{&waker, &notified});
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() {
            if (!notification_) return;
            std::erase_if(notification_->waiters_, [this](const Waiter& w) { return w.waker == waker_; });
        }

    private:
        Notification* notification_;
        asio::steady_timer* waker_;
    };

private:
    struct Waiter {
        asio::steady_timer* waker;
        bool* notified;
    };

    std::deque<Waiter> waiters_;
    bool permit_ = false;
};

enum class RaceOutcome { Completed, TimedOut, Notified };

template <class T>
struct RaceResult {
    RaceOutcome outcome;
    // Present exactly when the call completed.
    std::optional<T> value;
};

namespace detail {

// Shared by the waiter and the detached call; the call may outlive the waiter.
template <class T>
struct RaceState {
    explicit RaceState(const asio::any_io_executor& executor)
        : waker(executor, std::chrono::steady_clock::time_point::max()) {}

    asio::steady_timer waker;
    std::optional<T> value;
    std::exception_ptr failure;
    bool settled = false;
};

template <class T>
asio::awaitable<void> run_raced_call(std::shared_ptr<RaceState<T>> state, asio::awaitable<T> call) {
    try {
        T value = co_await std::move(call);
        if (state->settled) co_return;
        state->value.emplace(std::move(value));
    } catch (...) {
        if (state->settled) co_return;
        state->failure = std::current_exception();
    }
    state->waker.cancel();
}

}  // namespace detail

// Runs `call` as its own task and waits for the first of: the call completes, `deadline` passes,
// or `notification` (may be null) fires. A call that throws rethrows here when it wins. A permit
// already stored in the notification wins before the call is started; the unstarted call is then
// dropped.
template <class T>
asio::awaitable<RaceResult<T>> race_call(asio::awaitable<T> call, std::chrono::steady_clock::time_point deadline,
                                         Notification* notification) {
    if (notification && notification->take_permit()) co_return RaceResult<T>{RaceOutcome::Notified, std::nullopt};
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<detail::RaceState<T>>(executor);
    bool notified = false;
    Notification::Registration registration(notification, state->waker, notified);
    asio::co_spawn(executor, detail::run_raced_call(state, std::move(call)), asio::detached);
    if (!state->value && !state->failure) {
        state->waker.expires_at(deadline);
        asio::error_code ignored;
        co_await state->waker.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    state->settled = true;
    if (state->value) co_return RaceResult<T>{RaceOutcome::Completed, std::move(state->value)};
    if (state->failure) std::rethrow_exception(state->failure);
    co_return RaceResult<T>{notified ? RaceOutcome::Notified : RaceOutcome::TimedOut, std::nullopt};
}

// Waits until `deadline` passes or `notification` fires; true when notified.
asio::awaitable<bool> wait_notified_until(std::chrono::steady_clock::time_point deadline, Notification& notification);

}  // namespace tindervox::runtime::operators
