/*
 * Keeps the whole deadline in one atomic word, `moved_at_`, which holds either the time of the
 * last move or `kPassed`. Moves go through `move_at` and looks through `passed_at`; both turn to
 * `pass_unless_moved` once the limit has run out, and a compare-exchange settles which thread came
 * first. Each change of the word then raises `moves_`, the counter that `sleep_until_moved` sleeps
 * on.
 */
#include "engine/util/progress_deadline.h"

#include "engine/util/futex.h"

namespace tindervox::util {

namespace {

ProgressDeadline::Clock::rep now_rep() noexcept { return ProgressDeadline::Clock::now().time_since_epoch().count(); }

}  // namespace

ProgressDeadline::ProgressDeadline(std::chrono::nanoseconds quiet_limit) noexcept
    : quiet_limit_(std::max<Clock::rep>(0, std::chrono::duration_cast<Clock::duration>(quiet_limit).count())),
      moved_at_(now_rep()) {}

// A failed exchange loads the current value into `last`, so on false the caller can judge again
// without another load.
bool ProgressDeadline::pass_unless_moved(Clock::rep& last) const noexcept {
    if (!moved_at_.compare_exchange_strong(last, kPassed, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return last == kPassed;
    }
    moves_.fetch_add(1, std::memory_order_release);
    if (waiters_.load(std::memory_order_seq_cst) > 0) futex::wake_all(moves_);
    return true;
}

void ProgressDeadline::moved() noexcept { move_at(now_rep(), true); }

void ProgressDeadline::seen_moving() noexcept { move_at(now_rep(), false); }

void ProgressDeadline::move_at(Clock::rep now, bool timed_by_mover) noexcept {
    Clock::rep last = moved_at_.load(std::memory_order_acquire);
    for (;;) {
        if (last == kPassed) return;
        // With a limit of 100 and a last move at 1000, a move at 1099 counts and one at 1100
        // passes the deadline.
        if (timed_by_mover && now - last >= quiet_limit_) {
            // The limit ran out before this move: it passed, whether or not anybody looked.
            if (pass_unless_moved(last)) return;
            continue;
        }
        // A later move by another thread already counts from later.
        if (now <= last) return;
        if (moved_at_.compare_exchange_weak(last, now, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
    moves_.fetch_add(1, std::memory_order_release);
    if (waiters_.load(std::memory_order_seq_cst) > 0) futex::wake_all(moves_);
}

bool ProgressDeadline::passed_at(Clock::time_point at) const noexcept {
    const Clock::rep looked = at.time_since_epoch().count();
    Clock::rep last = moved_at_.load(std::memory_order_acquire);
    for (;;) {
        if (last == kPassed) return true;
        // A move later than the look makes the difference negative, which even a limit of zero
        // does not count as passed.
        if (looked - last < quiet_limit_) return false;
        if (pass_unless_moved(last)) return true;
    }
}

ProgressDeadline::Clock::time_point ProgressDeadline::deadline() const noexcept {
    const Clock::rep last = moved_at_.load(std::memory_order_acquire);
    if (last == kPassed) return Clock::time_point{};
    return Clock::time_point(Clock::duration(last + quiet_limit_));
}

void ProgressDeadline::sleep_until_moved(std::uint32_t moves, Clock::time_point until) noexcept {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    // Checked after registering as a waiter: a move since the caller read `moves` skips the sleep.
    if (moves_.load(std::memory_order_seq_cst) == moves) {
        const std::timespec at = futex::to_timespec(until);
        (void)futex::wait(moves_, moves, &at);
    }
    waiters_.fetch_sub(1, std::memory_order_release);
}

}  // namespace tindervox::util
