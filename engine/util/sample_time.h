// Sample frames and nanoseconds at a sample rate: the one rule by which this system turns a count
// of sample frames into time, and time back into sample frames.
//
// `n` sample frames at `rate_hz` last n × 10^9 / rate_hz nanoseconds rounded to the nearest one, a
// half up; `ns` nanoseconds hold ns × rate_hz / 10^9 sample frames rounded the same way. Every
// frame's duration is the first, and every stamp placed by a count of samples is its first stamp
// plus the time of all the samples since (`time_after_samples`), never a sum of rounded frame
// durations: durations that are no whole number of nanoseconds then never add up to a drift.
//
// What two places that follow the rule agree on: counted from the same first stamp, the same
// count of samples gives the same time, to the nanosecond. Counted from two stamps of one timeline
// (a recording whose first frame is a later frame of its source), the times may differ by 1 ns,
// since two roundings stand where the other has one; converted back to sample frames
// (`samples_in_time`), a time 1 ns off still gives the same count at any rate below 333 MHz.
#pragma once

#include <cstdint>
#include <optional>

namespace tindervox::util {

inline constexpr std::uint64_t ns_per_second = 1'000'000'000;

// The time `sample_frames` last at `rate_hz`; 0 at rate 0, and 2^64 - 1 ns at most.
[[nodiscard]] constexpr std::uint64_t time_of_samples(std::uint64_t sample_frames, std::uint32_t rate_hz) noexcept {
    if (rate_hz == 0) return 0;
    const unsigned __int128 time =
        (static_cast<unsigned __int128>(sample_frames) * ns_per_second + rate_hz / 2) / rate_hz;
    return time > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(time);
}

// The time of an offset of `sample_frames` (negative: before the point it is counted from) at
// `rate_hz`, rounded as `time_of_samples` on either side of 0; 0 at rate 0.
[[nodiscard]] constexpr __int128 time_of_sample_offset(__int128 sample_frames, std::uint32_t rate_hz) noexcept {
    if (rate_hz == 0) return 0;
    const auto frames = static_cast<unsigned __int128>(sample_frames);
    const unsigned __int128 magnitude = sample_frames < 0 ? -frames : frames;
    const auto time = static_cast<__int128>((magnitude * ns_per_second + rate_hz / 2) / rate_hz);
    return sample_frames < 0 ? -time : time;
}

// `first_ns` plus the time of `sample_frames` at `rate_hz` (non-zero); none past 2^64 - 1 ns.
[[nodiscard]] constexpr std::optional<std::uint64_t> time_after_samples(std::uint64_t first_ns,
                                                                        std::uint64_t sample_frames,
                                                                        std::uint32_t rate_hz) noexcept {
    const unsigned __int128 time =
        first_ns + (static_cast<unsigned __int128>(sample_frames) * ns_per_second + rate_hz / 2) / rate_hz;
    if (time > static_cast<unsigned __int128>(UINT64_MAX)) return std::nullopt;
    return static_cast<std::uint64_t>(time);
}

// The sample frames that `ns` nanoseconds hold at `rate_hz`, the inverse of `time_of_samples`: a
// count of sample frames turned into time and back is the same count at any rate below 1 GHz.
[[nodiscard]] constexpr std::uint64_t samples_in_time(std::uint64_t ns, std::uint32_t rate_hz) noexcept {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(rate_hz) * ns + ns_per_second / 2) /
                                      ns_per_second);
}

}  // namespace tindervox::util
