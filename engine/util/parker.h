// Parker: lets one thread sleep until another wakes it, with a single wake-up token so that a wake
// sent before the sleep is never lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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
    void park();

    // Owner thread: like park, but gives up after `timeout`. True when it consumed a token, false
    // when the time ran out.
    [[nodiscard]] bool park_for(std::chrono::nanoseconds timeout);

    // Any thread. Without a parked owner this is one atomic exchange: no lock, no syscall.
    void unpark();

private:
    enum State : std::uint8_t { kEmpty, kParked, kNotified };

    // Consumes a pending token without blocking.
    bool take_token() noexcept;

    std::atomic<std::uint8_t> state_{kEmpty};
    std::mutex mutex_;
    std::condition_variable wakeup_;
};

}  // namespace tindervox::util
