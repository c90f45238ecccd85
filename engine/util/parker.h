// Parker: lets one thread sleep until another wakes it, with a single wake-up token so that a wake
// sent before the sleep is never lost. The waker never takes a lock, so a realtime thread may wake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "engine/util/futex.h"

namespace tindervox::util {

// The steady-clock time `timeout` from now, saturated instead of overflowing for huge timeouts; a
// negative timeout gives now.
[[nodiscard]] std::chrono::steady_clock::time_point steady_deadline_after(
    std::chrono::nanoseconds timeout) noexcept;

// One thread (the owner) parks; any thread unparks. An unpark leaves a token: the next park
// consumes it and returns at once, and several unparks before one park leave one token. Shared by
// reference or through std::shared_ptr; never copied or moved, since a waiter may be inside it.
class Parker {
public:
    Parker() = default;
    Parker(const Parker&) = delete;
    Parker& operator=(const Parker&) = delete;

    // Owner thread: blocks until a token is available and consumes it.
    void park() noexcept;

    // Owner thread: like park, but gives up after `timeout`. True when it consumed a token, false
    // when the time ran out.
    [[nodiscard]] bool park_for(std::chrono::nanoseconds timeout) noexcept;

    // Owner thread: like park_for, but once the wait is announced `ready` is asked once more, and
    // the owner sleeps only when it says no. This lets a producer wake with unpark_if_parked: it
    // either sees the announcement or `ready` sees what it made ready. True when a token or `ready`
    // ended the wait, false when the time ran out.
    template <class Ready>
    [[nodiscard]] bool park_for_unless(std::chrono::nanoseconds timeout, Ready&& ready) noexcept;

    // Any thread; realtime-safe: one atomic exchange and, only when the owner is parked, one
    // futex wake system call. No lock, no allocation, never waits for the owner.
    void unpark() noexcept;

    // Any thread; realtime-safe: a single load when the owner is not parked, so a producer may call
    // it after every item. It leaves no token for a later park, so it serves only an owner that
    // parks through park_for_unless with a `ready` that sees the item; the ordering that takes: the
    // waker makes a sequentially consistent store that `ready` loads before it publishes the item
    // (or publishes it with such a store), then calls this.
    void unpark_if_parked() noexcept {
        if (state_.load(std::memory_order_seq_cst) == kParked) unpark();
    }

    // Any thread: whether the owner is inside park or park_for waiting for a token, so that the
    // next unpark wakes it. Lets a test reach the wake-up of a sleeping owner instead of guessing.
    [[nodiscard]] bool is_parked() const noexcept {
        return state_.load(std::memory_order_relaxed) == kParked;
    }

private:
    // The futex word: only the owner moves it to kParked or back to kEmpty; unpark moves it to
    // kNotified from any state.
    enum State : std::uint32_t { kEmpty, kParked, kNotified };

    // Consumes a pending token without blocking.
    bool take_token() noexcept;
    // Announces the wait and sleeps until a token arrives or the absolute steady-clock `deadline`
    // passes (null: no deadline). True when it consumed a token.
    bool wait_for_token(const std::timespec* deadline) noexcept;
    // Announces the wait (sequentially consistent, so a waker's later check of the state sees it);
    // false when a token arrived first, which it then consumed.
    bool announce() noexcept;
    // Takes the announcement back; whether a token had arrived meanwhile (consumed).
    bool withdraw() noexcept;
    // After announce: sleeps until a token arrives or `deadline` passes. True when it consumed a
    // token.
    bool sleep_announced(const std::timespec* deadline) noexcept;

    std::atomic<std::uint32_t> state_{kEmpty};
};

template <class Ready>
bool Parker::park_for_unless(std::chrono::nanoseconds timeout, Ready&& ready) noexcept {
    if (take_token()) return true;
    if (timeout <= std::chrono::nanoseconds::zero()) return false;
    if (!announce()) return true;
    if (ready()) {
        (void)withdraw();
        return true;
    }
    const std::timespec deadline = futex::to_timespec(steady_deadline_after(timeout));
    return sleep_announced(&deadline);
}

}  // namespace tindervox::util
