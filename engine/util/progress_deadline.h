// A deadline that progress pushes back: it passes once nothing has moved for its quiet limit, and
// stays passed from then on. Shared by the threads that work towards one goal (the stages of a
// stop's drain): each says when it moved something, each asks whether to give up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tindervox::util {

// Lock-free; any thread may use it.
class ProgressDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // The quiet limit counts from now.
    explicit ProgressDeadline(std::chrono::nanoseconds quiet_limit) noexcept
        : quiet_limit_(quiet_limit), moved_at_(Clock::now().time_since_epoch().count()) {}

    ProgressDeadline(const ProgressDeadline&) = delete;
    ProgressDeadline& operator=(const ProgressDeadline&) = delete;

    // Something moved: the quiet limit counts again from now, unless the deadline has passed.
    void moved() noexcept { moved_at_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

    // `moved` when `value` differs from `seen`, which then takes it: for a waiter that watches a
    // counter of the work it waits for.
    void watch(std::uint64_t& seen, std::uint64_t value) noexcept {
        if (value == seen) return;
        seen = value;
        moved();
    }

    // Whether nothing has moved for the quiet limit, now or at any earlier look.
    [[nodiscard]] bool passed() const noexcept {
        if (passed_.load(std::memory_order_acquire)) return true;
        if (Clock::now() < deadline()) return false;
        passed_.store(true, std::memory_order_release);
        return true;
    }

    // When the deadline passes if nothing moves before.
    [[nodiscard]] Clock::time_point deadline() const noexcept {
        return Clock::time_point(Clock::duration(moved_at_.load(std::memory_order_relaxed))) +
               std::chrono::duration_cast<Clock::duration>(quiet_limit_);
    }

private:
    std::chrono::nanoseconds quiet_limit_;
    std::atomic<Clock::rep> moved_at_;
    mutable std::atomic<bool> passed_{false};
};

}  // namespace tindervox::util
