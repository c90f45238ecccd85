// SessionRuntimeOptions: the sizes and times one session engine runs with, fixed when the engine
// host is built, and the checks the host builder runs on them.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "engine/util/result.h"

namespace tindervox::session::lifecycle {

// The first failing check, in check order.
enum class SessionRuntimeOptionsError : std::uint8_t {
    ZeroSampleRate,
    BadChannelCount,
    ZeroSourceQueueCapacity,
    SourceQueueCapacityTooLarge,
    ZeroCaptureFrameCapacity,
    CaptureFrameCapacityTooLarge,
    ZeroCaptureRuntimeEventCapacity,
    ZeroRuntimeWorkBudget,
    ZeroRuntimeIdlePollInterval,
    RuntimeIdlePollIntervalTooLong,
    ZeroRuntimeReadyTimeout,
    ZeroSessionEventCapacity,
};

[[nodiscard]] std::string_view to_string(SessionRuntimeOptionsError error) noexcept;

struct SessionRuntimeOptions {
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channels = 0;
    // Capacity of every plan source ring and of every typed source's audio branch.
    std::uint64_t source_queue_capacity_frames = 0;
    std::uint64_t capture_frame_capacity_frames = 0;
    std::uint64_t capture_runtime_event_capacity = 0;
    std::uint64_t runtime_work_budget_frames = 0;
    std::uint64_t runtime_idle_poll_interval_ms = 0;
    // Bounds the wait for the runtime worker's ready reply and for its replacement replies.
    std::uint64_t runtime_ready_timeout_ms = 0;
    std::uint64_t session_event_capacity = 0;

    // The values the Session facade starts with, for the session's sample format.
    [[nodiscard]] static SessionRuntimeOptions facade_defaults(std::uint32_t sample_rate_hz,
                                                               std::uint8_t channels) noexcept;

    // Runs every check in order and reports the first that fails.
    [[nodiscard]] util::Result<void, SessionRuntimeOptionsError> validate() const noexcept;

    friend bool operator==(const SessionRuntimeOptions&, const SessionRuntimeOptions&) = default;
};

}  // namespace tindervox::session::lifecycle

template <>
struct fmt::formatter<tindervox::session::lifecycle::SessionRuntimeOptionsError>
    : tindervox::util::DisplayFormatter<tindervox::session::lifecycle::SessionRuntimeOptionsError> {};
