// Parker: one atomic token word that the owner sleeps on with a futex, so that waking is an
// exchange plus, when someone sleeps, a wake system call, and never a lock the owner might hold.
#include "engine/util/parker.h"

#include "engine/util/futex.h"

namespace tindervox::util {

using futex::to_timespec;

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
    std::uint32_t expected = kNotified;
    return state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire,
                                          std::memory_order_relaxed);
}

bool Parker::announce() noexcept {
    std::uint32_t expected = kEmpty;
    if (state_.compare_exchange_strong(expected, kParked, std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
        return true;
    }
    // A token arrived since the caller looked: the state can only be kNotified.
    state_.exchange(kEmpty, std::memory_order_acquire);
    return false;
}

bool Parker::withdraw() noexcept {
    return state_.exchange(kEmpty, std::memory_order_acquire) == kNotified;
}

bool Parker::sleep_announced(const std::timespec* deadline) noexcept {
    for (;;) {
        // An unpark between the announcement and the sleep changes the word, and the kernel then
        // refuses to sleep: no wake-up falls in between.
        const bool in_time = futex::wait(state_, kParked, deadline);
        if (take_token()) return true;
        // An unpark may land between the check above and this exchange: it still counts.
        if (!in_time) return withdraw();
    }
}

bool Parker::wait_for_token(const std::timespec* deadline) noexcept {
    if (!announce()) return true;
    return sleep_announced(deadline);
}

void Parker::park() noexcept {
    if (take_token()) return;
    (void)wait_for_token(nullptr);
}

bool Parker::park_for(std::chrono::nanoseconds timeout) noexcept {
    if (take_token()) return true;
    if (timeout <= std::chrono::nanoseconds::zero()) return false;
    const std::timespec deadline = to_timespec(steady_deadline_after(timeout));
    return wait_for_token(&deadline);
}

void Parker::unpark() noexcept {
    if (state_.exchange(kNotified, std::memory_order_release) == kParked) futex::wake_one(state_);
}

}  // namespace tindervox::util
