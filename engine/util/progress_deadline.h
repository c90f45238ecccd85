// A deadline that progress pushes back: it passes once nothing has moved for its quiet limit, and
// stays passed from then on, whoever looks. Shared by the threads that work towards one goal (the
// stages of a stop's drain): each says when it moved something, each asks whether to give up, and
// a stage that waits for another waits through `wait_until`.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

namespace tindervox::util {

// Lock-free; any thread may use it. `moved` is realtime-safe: a few atomic operations and, only
// while somebody waits in `wait_until`, one futex wake.
class ProgressDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // The quiet limit counts from now.
    explicit ProgressDeadline(std::chrono::nanoseconds quiet_limit) noexcept;

    ProgressDeadline(const ProgressDeadline&) = delete;
    ProgressDeadline& operator=(const ProgressDeadline&) = delete;

    // Something moved: the quiet limit counts again from now. A move that comes once the quiet
    // limit has run out changes nothing: the deadline has passed, even if nobody had looked yet.
    void moved() noexcept;

    // For a waiter that watches a counter of the work it waits for: when `value` differs from
    // `seen`, which then takes it, the quiet limit counts again from now, however long since the last
    // move, unless the deadline has already passed. The look tells only that the work moved since
    // the previous one, not when: a look that comes late because the looking thread was held up
    // must not end a wait on work that kept moving. The deadline passes on a look that finds
    // nothing moved within the quiet limit.
    void watch(std::uint64_t& seen, std::uint64_t value) noexcept {
        if (value == seen) return;
        seen = value;
        seen_moving();
    }

    // Whether nothing moved for the quiet limit at some time since the deadline was made. Once
    // true, true for every caller from then on.
    [[nodiscard]] bool passed() const noexcept { return passed_at(Clock::now()); }

    // Whether a look (`passed`, `wait_until`) or a late move has found the deadline passed. It does
    // not look itself: it tells whether the threads sharing the deadline gave up on it, not whether
    // the quiet limit has run out since they stopped looking.
    [[nodiscard]] bool found_passed() const noexcept { return moved_at_.load(std::memory_order_acquire) == kPassed; }

    // When the deadline passes if nothing moves before; a time already gone once it has passed.
    [[nodiscard]] Clock::time_point deadline() const noexcept;

    // Waits until `done()` holds (true) or the deadline passes (false). `progress()` reads a count
    // of the work waited for: each change of it is a move. The wait sleeps until the deadline, a
    // move reported by any thread, or `look_every`, whichever comes first, and asks `done` again;
    // `look_every` bounds how late it sees a `done` that nobody reports.
    template <class Done, class Progress>
    bool wait_until(Done&& done, Progress&& progress, std::chrono::nanoseconds look_every = kLookEvery) {
        std::uint64_t seen = progress();
        for (;;) {
            const std::uint32_t moves = moves_.load(std::memory_order_acquire);
            if (done()) return true;
            // Judged at the time of the look, not after it: a waiter held up once it has read the
            // counter did not see the work stand still for that long.
            const Clock::time_point looked_at = Clock::now();
            watch(seen, progress());
            if (passed_at(looked_at)) return done();
            sleep_until_moved(moves, std::min(deadline(), Clock::now() + look_every));
        }
    }
    template <class Done>
    bool wait_until(Done&& done, std::chrono::nanoseconds look_every = kLookEvery) {
        return wait_until(std::forward<Done>(done), [] { return std::uint64_t{0}; }, look_every);
    }

    // `wait_until`, and once the deadline has passed, once more with a quiet limit of its own as
    // long: for a stage with no slow step of its own, which still hands on what it can once the
    // stages sharing the deadline have given up on a slow one.
    template <class Done, class Progress>
    bool wait_until_then_rest(Done&& done, Progress&& progress) {
        if (wait_until(done, progress)) return true;
        ProgressDeadline rest{Clock::duration(quiet_limit_)};
        return rest.wait_until(done, progress);
    }

    static constexpr std::chrono::nanoseconds kLookEvery = std::chrono::milliseconds(1);

private:
    // A move found by a look: counts from now unless the deadline has passed.
    void seen_moving() noexcept;
    // A move at `now`; one the mover timed itself (`moved`) that comes after the limit ran out
    // passes the deadline instead.
    void move_at(Clock::rep now, bool timed_by_mover) noexcept;
    // Sleeps while `moves_` still holds `moves`, until `until` at the latest.
    void sleep_until_moved(std::uint32_t moves, Clock::time_point until) noexcept;
    // `passed`, as seen by a look at `at`.
    [[nodiscard]] bool passed_at(Clock::time_point at) const noexcept;
    // Marks the deadline passed unless the time of the last move changed from `last`.
    bool pass_unless_moved(Clock::rep& last) const noexcept;

    // The time of the last move, or kPassed once the deadline has passed: one word, so that a move
    // and a look that finds the limit run out decide between them which came first.
    static constexpr Clock::rep kPassed = std::numeric_limits<Clock::rep>::min();

    Clock::rep quiet_limit_;
    mutable std::atomic<Clock::rep> moved_at_;
    // Raised by every move and on passing, and slept on by `wait_until`.
    mutable std::atomic<std::uint32_t> moves_{0};
    mutable std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace tindervox::util
