// The capture timeline reads the session clock, whose first reading fixes the shared origin.
#include "engine/capture/timeline/timeline.h"

#include "engine/model/timing/monotonic_clock.h"

namespace tindervox::capture::timeline {

std::uint64_t monotonic_timestamp_ns() noexcept { return timing::monotonic_timestamp_ns(); }

std::uint64_t initialize_monotonic_timestamp_domain() noexcept {
    // A reading is the elapsed time plus one (saturated readings stay saturated).
    const std::uint64_t now = timing::monotonic_timestamp_ns();
    return now == UINT64_MAX ? now : now - 1;
}

}  // namespace tindervox::capture::timeline
