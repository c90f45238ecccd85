// The capture timeline: the process-wide monotonic nanosecond clock that stamps captured audio and
// observations. It runs on the platform's host clock, the clock of device timestamps, from the
// session clock's origin, so capture and session times compare.
#pragma once

#include <cstdint>

namespace tindervox::capture::timeline {

// Nanoseconds since the origin plus one; never 0, never decreases. Any thread; realtime-safe once
// the origin exists.
[[nodiscard]] std::uint64_t monotonic_timestamp_ns() noexcept;

// Fixes the origin if nothing has yet, so that a realtime callback never pays for it, and returns
// the nanoseconds elapsed since the origin.
std::uint64_t initialize_monotonic_timestamp_domain() noexcept;

}  // namespace tindervox::capture::timeline
