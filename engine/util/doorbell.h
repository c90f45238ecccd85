// Doorbell: lets any number of threads sleep until what they wait for may have come. A waiter notes
// the count, looks for what it waits for, and sleeps only while the count is still the one it noted,
// so a ring between its look and its sleep is never slept through. Ringing never takes a lock, so a
// realtime thread may ring.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tindervox::util {

// Shared by reference or through std::shared_ptr; never copied or moved, since a waiter may be
// inside it.
class Doorbell {
public:
    Doorbell() = default;
    Doorbell(const Doorbell&) = delete;
    Doorbell& operator=(const Doorbell&) = delete;

    // Any thread: the count to hand `wait_until`, read before looking for what the wait is for.
    [[nodiscard]] std::uint32_t count() const noexcept { return rings_.load(std::memory_order_seq_cst); }

    // Any thread; realtime-safe: one atomic increment and one load, plus one futex wake system call
    // only while someone sleeps. `ring` wakes one sleeper, for an arrival that one reader takes;
    // a woken waiter always looks again, so the arrival is never left behind a sleeping reader.
    // `ring_all` wakes every sleeper, for an ending that every waiter must see.
    void ring() noexcept;
    void ring_all() noexcept;

    // Sleeps while the count is still `seen`, until `deadline` at the latest (time_point::max():
    // none). True when the doorbell has rung since `seen`; false when the time ran out, or a signal
    // or a spurious wake-up ended the sleep.
    bool wait_until(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) noexcept;

    // Any thread: how many threads sleep in `wait_until` now, so a test can reach a sleeping
    // waiter instead of guessing.
    [[nodiscard]] std::uint32_t sleepers() const noexcept { return sleepers_.load(std::memory_order_relaxed); }

private:
    void ring_waking(bool all) noexcept;

    // The futex word: every ring moves it on.
    std::atomic<std::uint32_t> rings_{0};
    std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace tindervox::util
