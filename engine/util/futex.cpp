// The futex system calls behind util::futex; the steady clock is CLOCK_MONOTONIC, the clock a
// bitset wait measures its absolute deadline on.
#include "engine/util/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace tindervox::util::futex {

// Puts threads to sleep on a 32-bit atomic and wakes them through raw futex system calls. A timed
// waiter converts its deadline with `to_timespec` and passes the result to `wait`, which sleeps
// only if the word still holds the expected value.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the kernel sleeps on the atomic's own 32-bit word");

bool wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, const std::timespec* deadline) noexcept {
    // The bitset variant takes an absolute deadline, where plain FUTEX_WAIT takes a relative one;
    // matching any bit lets ordinary wakes reach this sleeper.
    const long rc = syscall(SYS_futex, static_cast<void*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected, deadline,
                            nullptr, FUTEX_BITSET_MATCH_ANY);
    // A changed word (EAGAIN) or a signal (EINTR) also yields true.
    return rc == 0 || errno != ETIMEDOUT;
}

void wake_one(std::atomic<std::uint32_t>& word) noexcept {
    (void)syscall(SYS_futex, static_cast<void*>(&word), FUTEX_WAKE_PRIVATE, 1);
}

void wake_all(std::atomic<std::uint32_t>& word) noexcept {
    (void)syscall(SYS_futex, static_cast<void*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX);
}

std::timespec to_timespec(std::chrono::steady_clock::time_point deadline) noexcept {
    const auto since_epoch = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    // Removing whole seconds keeps `tv_nsec` below one billion: 2.5 s becomes 2 and 500000000.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    return std::timespec{.tv_sec = static_cast<std::time_t>(seconds.count()),
                         .tv_nsec = static_cast<long>(nanoseconds.count())};
}

}  // namespace tindervox::util::futex
