// Driver scheduling and the callback gate.
#include "platform/virtual/driver.h"

#include <pthread.h>

#include <type_traits>
#include <utility>
#include <variant>

#include <chrono>
#include <limits>

#include "engine/util/host_signals.h"
#include "engine/util/sample_time.h"

namespace tindervox::platform::vhost {

namespace {
// A count rather than a flag: when a callback runs another cycle on the same thread, the end of
// the inner scope takes 2 back to 1 and the thread still counts as inside.
thread_local int callback_depth = 0;
}

bool in_host_callback() noexcept { return callback_depth > 0; }

HostCallbackScope::HostCallbackScope() noexcept { ++callback_depth; }
HostCallbackScope::~HostCallbackScope() { --callback_depth; }

bool CallbackGate::enter() {
    std::unique_lock lock(mutex_);
    const auto self = std::this_thread::get_id();
    // Tested before the re-entry case, so once the gate is closed even the thread already inside
    // gets no nested entry.
    if (closed_) return false;
    if (depth_ > 0 && owner_ == self) {
        ++depth_;
        return true;
    }
    changed_.wait(lock, [&] { return closed_ || depth_ == 0; });
    if (closed_) return false;
    owner_ = self;
    depth_ = 1;
    return true;
}

void CallbackGate::leave() {
    std::lock_guard lock(mutex_);
    // Entering threads, close() and sleep_until() wait on one condition variable with different
    // predicates, so every waiter has to be woken to test its own.
    if (--depth_ == 0) {
        owner_ = {};
        changed_.notify_all();
    }
}

bool CallbackGate::close() {
    std::unique_lock lock(mutex_);
    // Set before the wait below: with no further entries let in, depth_ can only fall, so the wait
    // ends when the callback in progress leaves.
    closed_ = true;
    changed_.notify_all();
    if (depth_ > 0 && owner_ == std::this_thread::get_id()) return false;
    changed_.wait(lock, [&] { return depth_ == 0; });
    return true;
}

bool CallbackGate::closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool CallbackGate::sleep_until(std::uint64_t deadline_ns) {
    // libstdc++'s steady_clock is CLOCK_MONOTONIC, so the wait runs to an absolute deadline.
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return closed_; });
    return !closed_;
}

std::uint64_t frames_to_ns(std::uint64_t frames, std::uint32_t sample_rate_hz) noexcept {
    return tindervox::util::time_of_samples(frames, sample_rate_hz);
}

Driver::Driver(std::mutex& host_mutex, std::uint32_t sample_rate_hz, std::uint64_t start_ns,
               std::int32_t clock_offset_ppm)
    : host_mutex_(host_mutex),
      sample_rate_hz_(sample_rate_hz),
      start_ns_(start_ns),
      clock_offset_ppm_(clock_offset_ppm) {}

std::uint64_t Driver::host_ns_of_frames(std::uint64_t frames) const noexcept {
    if (clock_offset_ppm_ == 0) return frames_to_ns(frames, sample_rate_hz_);
    // frames / (rate × (1 + ppm / 10^6)) seconds.
    constexpr unsigned __int128 million = 1'000'000;
    const auto per_second = static_cast<unsigned __int128>(sample_rate_hz_) *
                            static_cast<unsigned __int128>(static_cast<std::int64_t>(million) + clock_offset_ppm_);
    // Reached with a rate of zero or an offset of -1,000,000 ppm, where the division below would
    // have a zero divisor.
    if (per_second == 0) return 0;
    // Adding half the divisor rounds to the nearest nanosecond. At 48000 Hz and +100 ppm,
    // per_second is 48,004,800,000 and 48000 frames last 999,900,010 ns instead of 1,000,000,000.
    // The product frames × 10^15 no longer fits 64 bits from 18,447 frames on, hence the 128-bit
    // type.
    const unsigned __int128 ns = (static_cast<unsigned __int128>(frames) * 1'000'000'000u * million + per_second / 2) /
                                 per_second;
    return ns > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(ns);
}

Driver::~Driver() {
    gate_.close();
    join();
}

// Planning calls the virtual next_cycle_frames(), which the base constructor cannot dispatch to
// the derived class, so the first plan needs this separate call.
void Driver::schedule_first_cycle() { plan_cycle(); }

void Driver::plan_cycle() {
    cycle_frames_ = next_cycle_frames();
    cycle_is_short_ = short_cycle_frames_ > 0 && short_cycle_frames_ < cycle_frames_;
    if (cycle_is_short_) cycle_frames_ = short_cycle_frames_;
    // Deadlines come from the total of frames since the start, so periods that are not whole
    // nanoseconds never drift.
    deadline_ns_ = start_ns_ + host_ns_of_frames(position_frames_ + cycle_frames_);
}

bool Driver::arm(const StreamFault& fault) {
    return std::visit(
        [&]<class F>(const F& f) {
            if constexpr (std::is_same_v<F, OtherFormatBuffer>) {
                return arm_other_format(f.sample_format);
            } else if constexpr (std::is_same_v<F, ShortBuffer>) {
                if (f.frames == 0 || f.frames >= next_cycle_frames()) return false;
                short_cycle_frames_ = f.frames;
                // A cycle in progress replans when it ends; otherwise the next one is replanned now.
                plan_cycle();
                return true;
            } else if constexpr (std::is_same_v<F, HostTimeJump>) {
                time_shift_ns_ += f.ns;
                return true;
            } else if constexpr (std::is_same_v<F, LateCallback>) {
                // The maximum keeps a longer delay armed earlier. With a deadline at 10 ms and 25
                // ms of lateness nothing runs before 35 ms; the cycles due at 20 and 30 ms then
                // follow at once.
                late_until_ns_ = std::max(late_until_ns_, deadline_ns_ + f.ns);
                return true;
            } else {
                lose_next_cycle_ = true;
                return true;
            }
        },
        fault);
}

std::uint64_t Driver::device_time(std::uint64_t deadline_ns) const noexcept {
    if (time_shift_ns_ >= 0) {
        const auto shift = static_cast<std::uint64_t>(time_shift_ns_);
        return deadline_ns > std::numeric_limits<std::uint64_t>::max() - shift
                   ? std::numeric_limits<std::uint64_t>::max()
                   : deadline_ns + shift;
    }
    // Negating in unsigned arithmetic also covers the lowest int64 value, whose positive
    // counterpart does not fit an int64.
    const std::uint64_t back = 0 - static_cast<std::uint64_t>(time_shift_ns_);
    return deadline_ns > back ? deadline_ns - back : 0;
}

bool Driver::fire() {
    const GateEntry entry(gate_);
    if (!entry) return false;
    std::uint32_t frames = 0;
    bool lost = false;
    {
        std::lock_guard lock(host_mutex_);
        // Copied because arm() or replan_cycle() may overwrite cycle_frames_ during the callback,
        // while the position below must advance by the frames this cycle really had.
        frames = cycle_frames_;
        if (std::exchange(cycle_is_short_, false)) short_cycle_frames_ = 0;
        // Cleared before the client runs, so a loss armed from inside the callback applies to the
        // following cycle.
        lost = std::exchange(lose_next_cycle_, false);
        // Only the time shown to the client carries the armed jumps; the schedule keeps the plain
        // deadline. A lost cycle generates nothing, yet its frames still count in the position.
        if (!lost) generate(position_frames_, frames, device_time(deadline_ns_));
    }
    {
        HostCallbackScope scope;
        if (lost) {
            lose();
        } else {
            deliver();
        }
    }
    {
        std::lock_guard lock(host_mutex_);
        position_frames_ += frames;
        plan_cycle();
    }
    if (!lost) callbacks_total_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void Driver::start_thread(const char* os_thread_name) {
    // A new thread inherits the signal mask of its creator, so the guard has to be in place before
    // the std::thread is built.
    const util::ScopedHostSignalsBlocked blocked;
    thread_ = std::thread([this, os_thread_name] {
        pthread_setname_np(pthread_self(), os_thread_name);
        run();
    });
}

void Driver::run() noexcept {
    try {
        for (;;) {
            std::uint64_t deadline = 0;
            {
                std::lock_guard lock(host_mutex_);
                deadline = next_callback_ns();
            }
            if (!gate_.sleep_until(deadline)) return;
            {
                // A cycle replanned to a later deadline (or armed late) while this thread slept
                // waits for it.
                std::lock_guard lock(host_mutex_);
                if (next_callback_ns() > deadline) continue;
            }
            if (!fire()) return;
        }
    } catch (...) {
        // A throwing client callback ends this device's cycles; the host itself stays usable.
    }
}

bool Driver::stop() {
    const bool outside = gate_.close();
    if (outside) join();
    return outside;
}

// Calling this again after a join does nothing, and the thread-id test keeps a driver's own thread
// from waiting for itself.
void Driver::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tindervox::platform::vhost
