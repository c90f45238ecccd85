// Sample frames and nanoseconds at a sample rate.
#pragma once

#include <cstdint>
#include <optional>

namespace tindervox::util {

inline constexpr std::uint64_t ns_per_second = 1'000'000'000;

// `first_ns` plus the time of `sample_frames` at `rate_hz` (non-zero), rounded to the nearest
// nanosecond; none past 2^64 - 1 ns. Stamping every frame this way from one first stamp keeps a
// timeline on the samples: durations that are no whole number of nanoseconds never add up to a
// drift, and whoever stamps and whoever places the frames agree to the nanosecond.
[[nodiscard]] constexpr std::optional<std::uint64_t> time_after_samples(std::uint64_t first_ns,
                                                                        std::uint64_t sample_frames,
                                                                        std::uint32_t rate_hz) noexcept {
    const unsigned __int128 time =
        first_ns + (static_cast<unsigned __int128>(sample_frames) * ns_per_second + rate_hz / 2) / rate_hz;
    if (time > static_cast<unsigned __int128>(UINT64_MAX)) return std::nullopt;
    return static_cast<std::uint64_t>(time);
}

}  // namespace tindervox::util
