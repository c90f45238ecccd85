// The formats a real audio device delivers. Every backend checks the rate and channel count it is
// given by the loopback driver's ring, the tap or the input device against these at open, before
// either sizes a buffer, so that an absurd announcement fails the capture with an error naming the
// value instead of reaching an allocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/capture/authorization/capture_error.h"

namespace tindervox::capture::platform::macos {

inline constexpr std::uint32_t min_capture_sample_rate_hz = 8'000;
inline constexpr std::uint32_t max_capture_sample_rate_hz = 768'000;
inline constexpr std::uint32_t max_capture_channels = 255;

// None for a rate inside the bounds; otherwise `loopback backend error: {announcer} sample rate
// {rate} Hz is outside the supported 8000 to 768000 Hz`.
[[nodiscard]] std::optional<authorization::CaptureError> unsupported_sample_rate(std::string_view announcer,
                                                                                 std::uint64_t rate_hz);

}  // namespace tindervox::capture::platform::macos
