// Reads the Linux clocks.
#include "platform/linux/clock.h"

#include <time.h>

namespace tindervox::platform::linux_os {

namespace {
std::uint64_t read_clock(clockid_t clock) noexcept {
    timespec now{};
    clock_gettime(clock, &now);
    // Folds seconds and nanoseconds into one count: 2 s and 5 ns give 2'000'000'005. The cast
    // comes before the multiplication, so the product is formed in unsigned 64-bit arithmetic.
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}
}  // namespace

std::uint64_t monotonic_now_ns() noexcept { return read_clock(CLOCK_MONOTONIC); }

std::uint64_t boot_time_now_ns() noexcept { return read_clock(CLOCK_BOOTTIME); }

}  // namespace tindervox::platform::linux_os
