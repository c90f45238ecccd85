// The Linux clocks the platform layer stands on: CLOCK_MONOTONIC is the host clock (timebase 1/1),
// CLOCK_BOOTTIME the domain of process start times.
#pragma once

#include <cstdint>

namespace tindervox::platform::linux_os {

// Realtime-safe.
[[nodiscard]] std::uint64_t monotonic_now_ns() noexcept;

// Time since boot, suspend included: the clock /proc stamps process start times with.
[[nodiscard]] std::uint64_t boot_time_now_ns() noexcept;

}  // namespace tindervox::platform::linux_os
