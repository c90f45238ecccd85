// The capture timeline: the monotonic nanosecond clock that stamps a session's captured audio. It
// runs on the platform's host clock, the clock of device timestamps, from an origin each session
// fixes as it starts: there its reading is the session clock's, so capture and session times compare
// however the host clock moved before (a hand-driven test clock standing still, say).
#pragma once

#include <cstdint>

namespace tindervox::capture::timeline {

// One session's capture timeline; a plain value that every capture of the session copies. Reading
// it takes no lock and allocates nothing, so realtime callbacks read their own copy.
class CaptureTimeline {
public:
    // Fixes the origin now: the session clock is read between two host-clock readings, and the
    // timeline reads what the session clock read at the middle of them.
    [[nodiscard]] static CaptureTimeline initialize_monotonic_timestamp_domain() noexcept;

    // The session's start time plus the host clock's advance since the origin; never 0, never
    // decreases, saturating. Any thread.
    [[nodiscard]] std::uint64_t monotonic_timestamp_ns() const noexcept;

    // The session clock's reading at the origin (never 0): the session's start time.
    [[nodiscard]] std::uint64_t started_at_ns() const noexcept { return started_at_ns_; }

    friend bool operator==(const CaptureTimeline&, const CaptureTimeline&) = default;

private:
    CaptureTimeline(std::uint64_t origin_on_host_ns, std::uint64_t started_at_ns) noexcept
        : origin_on_host_ns_(origin_on_host_ns), started_at_ns_(started_at_ns) {}

    // The origin: the host clock's reading (`HostClock::monotonic_ns`) at which the session clock
    // read `started_at_ns_`.
    std::uint64_t origin_on_host_ns_;
    std::uint64_t started_at_ns_;
};

}  // namespace tindervox::capture::timeline
