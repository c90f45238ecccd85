// The capture timeline: the monotonic nanosecond clock that stamps a session's captured audio. It
// runs on the platform's host clock, the clock of device timestamps, from an origin each session
// fixes as it starts: there its reading is the session clock's, so capture and session times compare
// however the host clock moved before (a hand-driven test clock standing still, say).
#pragma once

#include <cstdint>
#include <optional>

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

// Where instants of the host clock in nanoseconds (the clock of device timestamps) fall on one
// session's timeline: both clocks read together once, when a capture opens. A device's capture
// instant then lands where the session clock read at that instant, whenever its callback ran.
class HostTimeMapping {
public:
    // None when the host clock cannot be read in nanoseconds.
    [[nodiscard]] static std::optional<HostTimeMapping> anchor(const CaptureTimeline& timeline) noexcept;

    // The session-clock time of `host_ns`, signed and unbounded: before the session's start for an
    // instant before it. Any thread; no lock, no allocation.
    [[nodiscard]] __int128 on_timeline(__int128 host_ns) const noexcept {
        return static_cast<__int128>(anchor_timeline_ns_) + host_ns - static_cast<__int128>(anchor_host_ns_);
    }

private:
    HostTimeMapping(std::uint64_t anchor_host_ns, std::uint64_t anchor_timeline_ns) noexcept
        : anchor_host_ns_(anchor_host_ns), anchor_timeline_ns_(anchor_timeline_ns) {}

    std::uint64_t anchor_host_ns_;
    std::uint64_t anchor_timeline_ns_;
};

}  // namespace tindervox::capture::timeline
