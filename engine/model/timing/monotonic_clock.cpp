// The origin and reading of the process monotonic clock.
#include "engine/model/timing/monotonic_clock.h"

#include <chrono>

namespace tindervox::timing {

// Reads the steady clock against a static origin set once by the first call, and splits the
// difference for the overflow-checked sum: 2.5 seconds become 2 and 500000000, hence 2500000001.
std::uint64_t monotonic_timestamp_ns() noexcept {
    using Clock = std::chrono::steady_clock;
    static const Clock::time_point origin = Clock::now();
    const auto elapsed = Clock::now() - origin;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    // What is left is below one second, so it fits 32 bits.
    const auto subsec = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    return timestamp_from_elapsed(static_cast<std::uint64_t>(seconds.count()),
                                  static_cast<std::uint32_t>(subsec.count()));
}

}  // namespace tindervox::timing
