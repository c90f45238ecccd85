// Doorbell: a ring count that waiters sleep on with a futex and a count of sleepers that spares the
// ringer the system call while nobody sleeps.
#include "engine/util/doorbell.h"

#include <ctime>

#include "engine/util/futex.h"

namespace tindervox::util {

// The ringer moves the count, then reads the sleepers; a waiter counts itself, then the kernel
// compares the count (all sequentially consistent): either the ringer sees the sleeper and wakes
// it, or the kernel sees the new count and does not let it sleep.
void Doorbell::ring_waking(bool all) noexcept {
    rings_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    if (all) {
        futex::wake_all(rings_);
    } else {
        futex::wake_one(rings_);
    }
}

void Doorbell::ring() noexcept { ring_waking(false); }

void Doorbell::ring_all() noexcept { ring_waking(true); }

bool Doorbell::wait_until(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) noexcept {
    using Clock = std::chrono::steady_clock;
    if (rings_.load(std::memory_order_seq_cst) != seen) return true;
    if (Clock::now() >= deadline) return false;
    const bool bounded = deadline != Clock::time_point::max();
    const std::timespec until = bounded ? futex::to_timespec(deadline) : std::timespec{};
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    (void)futex::wait(rings_, seen, bounded ? &until : nullptr);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return rings_.load(std::memory_order_seq_cst) != seen;
}

}  // namespace tindervox::util
