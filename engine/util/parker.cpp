// Parker: an atomic token state in front of a mutex and condition variable, so that the common
// cases (token already there, nobody parked) never touch the lock.
#include "engine/util/parker.h"

namespace tindervox::util {

std::chrono::steady_clock::time_point steady_deadline_after(
    std::chrono::nanoseconds timeout) noexcept {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (timeout <= std::chrono::nanoseconds::zero()) return now;
    const auto room = Clock::time_point::max() - now;
    if (timeout >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

bool Parker::take_token() noexcept {
    std::uint8_t expected = kNotified;
    return state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire,
                                          std::memory_order_relaxed);
}

void Parker::park() {
    if (take_token()) return;
    std::unique_lock lock(mutex_);
    std::uint8_t expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_relaxed,
                                        std::memory_order_relaxed)) {
        // A token arrived between the fast check and the lock.
        state_.exchange(kEmpty, std::memory_order_acquire);
        return;
    }
    for (;;) {
        wakeup_.wait(lock);
        if (take_token()) return;
        // Spurious wake-up: still parked.
    }
}

bool Parker::park_for(std::chrono::nanoseconds timeout) {
    if (take_token()) return true;
    if (timeout <= std::chrono::nanoseconds::zero()) return false;
    const auto deadline = steady_deadline_after(timeout);
    std::unique_lock lock(mutex_);
    std::uint8_t expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kParked, std::memory_order_relaxed,
                                        std::memory_order_relaxed)) {
        state_.exchange(kEmpty, std::memory_order_acquire);
        return true;
    }
    for (;;) {
        const bool timed_out = wakeup_.wait_until(lock, deadline) == std::cv_status::timeout;
        if (take_token()) return true;
        if (timed_out) {
            // An unpark may land between the check above and this exchange: it still counts.
            return state_.exchange(kEmpty, std::memory_order_acquire) == kNotified;
        }
    }
}

void Parker::unpark() {
    if (state_.exchange(kNotified, std::memory_order_release) != kParked) return;
    // The owner moved to kParked under the lock and releases it only inside wait: taking the lock
    // here ensures it is waiting, so the notification cannot fall between its check and its wait.
    { std::lock_guard lock(mutex_); }
    wakeup_.notify_one();
}

}  // namespace tindervox::util
