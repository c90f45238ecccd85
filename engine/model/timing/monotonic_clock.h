// The process-wide monotonic clock of session timestamps: nanoseconds since an origin fixed on
// first use, never zero, so that zero can stand for "no timestamp" wherever a record needs one.
#pragma once

#include <cstdint>
#include <limits>

namespace tindervox::timing {

// Any thread; realtime-safe after the first call (which fixes the origin). Never decreases.
[[nodiscard]] std::uint64_t monotonic_timestamp_ns() noexcept;

// The timestamp for an elapsed time since the origin: seconds times 10^9 plus the sub-second
// nanoseconds, plus one; the largest 64-bit value when that does not fit.
[[nodiscard]] constexpr std::uint64_t timestamp_from_elapsed(std::uint64_t seconds,
                                                             std::uint32_t subsec_ns) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t ns = 0;
    if (__builtin_mul_overflow(seconds, std::uint64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, std::uint64_t{subsec_ns}, &ns)) {
        return kMax;
    }
    return ns == kMax ? kMax : ns + 1;
}

}  // namespace tindervox::timing
