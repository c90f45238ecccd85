// The capture timeline reads the platform's host clock, so that it moves with device timestamps
// (a hand-driven test clock included); its origin is the session clock's, seen on the host clock.
#include "engine/capture/timeline/timeline.h"

#include "engine/model/timing/monotonic_clock.h"
#include "platform/api/platform.h"

namespace tindervox::capture::timeline {

namespace {

platform::HostClock& host_clock() noexcept { return platform::current().host_clock; }

// The session clock's origin in the host clock's nanoseconds, taken once: the host clock read on
// both sides of a session-clock reading, the middle taken as that reading's instant.
std::uint64_t origin_on_host_clock() noexcept {
    static const std::uint64_t origin = [] {
        const std::uint64_t before = host_clock().monotonic_ns();
        const std::uint64_t session = timing::monotonic_timestamp_ns();
        const std::uint64_t after = host_clock().monotonic_ns();
        const std::uint64_t at = before + (after - before) / 2;
        const std::uint64_t elapsed = session - 1;  // a reading is the elapsed time plus one
        return at > elapsed ? at - elapsed : 0;
    }();
    return origin;
}

}  // namespace

std::uint64_t monotonic_timestamp_ns() noexcept {
    const std::uint64_t origin = origin_on_host_clock();
    const std::uint64_t now = host_clock().monotonic_ns();
    const std::uint64_t elapsed = now > origin ? now - origin : 0;
    return elapsed == UINT64_MAX ? elapsed : elapsed + 1;
}

std::uint64_t initialize_monotonic_timestamp_domain() noexcept {
    // A reading is the elapsed time plus one (saturated readings stay saturated).
    const std::uint64_t now = monotonic_timestamp_ns();
    return now == UINT64_MAX ? now : now - 1;
}

}  // namespace tindervox::capture::timeline
