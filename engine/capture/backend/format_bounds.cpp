// The one sample-rate check of every capture backend.
#include "engine/capture/backend/format_bounds.h"

#include <fmt/format.h>

namespace tindervox::capture::platform::macos {

// Both bounds are inclusive, so 8000 and 768000 pass while 7999 is refused. The 64-bit rate is
// compared without narrowing, so a huge announcement cannot wrap into range, and the error names
// it unaltered.
std::optional<authorization::CaptureError> unsupported_sample_rate(std::string_view announcer, std::uint64_t rate_hz) {
    if (rate_hz >= min_capture_sample_rate_hz && rate_hz <= max_capture_sample_rate_hz) return std::nullopt;
    return authorization::CaptureError{authorization::CaptureError::LoopbackBackendError{
        fmt::format("{} sample rate {} Hz is outside the supported {} to {} Hz", announcer, rate_hz,
                    min_capture_sample_rate_hz, max_capture_sample_rate_hz)}};
}

}  // namespace tindervox::capture::platform::macos
