// Futex calls on a process-private 32-bit atomic word: the sleep and wake underneath the waiting
// primitives whose wakers must never take a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace tindervox::util::futex {

// Sleeps while `word` holds `expected`, until a wake, a signal or the absolute steady-clock
// `deadline` (null: none). False only when the deadline has passed; every other return may be
// spurious, so callers look at the word again.
[[nodiscard]] bool wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                        const std::timespec* deadline) noexcept;

// Wakes one sleeper on `word`, or every sleeper; one system call, no lock.
void wake_one(std::atomic<std::uint32_t>& word) noexcept;
void wake_all(std::atomic<std::uint32_t>& word) noexcept;

// A steady-clock time point as the kernel's CLOCK_MONOTONIC deadline for `wait`.
[[nodiscard]] std::timespec to_timespec(std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace tindervox::util::futex
