// The capture timeline reads the platform's host clock, so that it moves with device timestamps
// (a hand-driven test clock included), from the origin its session fixed.
#include "engine/capture/timeline/timeline.h"

#include "engine/model/timing/monotonic_clock.h"
#include "engine/util/saturating.h"
#include "platform/api/platform.h"
#include "platform/shim/process_tap.h"

namespace tindervox::capture::timeline {

namespace {

platform::HostClock& host_clock() noexcept { return platform::current().host_clock; }

}  // namespace

CaptureTimeline CaptureTimeline::initialize_monotonic_timestamp_domain() noexcept {
    const std::uint64_t before = host_clock().monotonic_ns();
    const std::uint64_t session = timing::monotonic_timestamp_ns();
    const std::uint64_t after = host_clock().monotonic_ns();
    return CaptureTimeline(before + (after - before) / 2, session);
}

std::uint64_t CaptureTimeline::monotonic_timestamp_ns() const noexcept {
    // The host clock never goes back; a reading on another thread may still come from before the
    // middle of the origin's two.
    const std::uint64_t now = host_clock().monotonic_ns();
    const std::uint64_t advanced = now > origin_on_host_ns_ ? now - origin_on_host_ns_ : 0;
    return util::saturating_add(started_at_ns_, advanced);
}

std::optional<HostTimeMapping> HostTimeMapping::anchor(const CaptureTimeline& timeline) noexcept {
    // The timeline is read between two host readings and taken to match their middle.
    const std::uint64_t before = tdv_tap_current_host_time_ns();
    const std::uint64_t on_timeline = timeline.monotonic_timestamp_ns();
    const std::uint64_t after = tdv_tap_current_host_time_ns();
    if (before == 0 || after < before) return std::nullopt;
    return HostTimeMapping(before + (after - before) / 2, on_timeline);
}

}  // namespace tindervox::capture::timeline
