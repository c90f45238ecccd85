// Checks of the session runtime options. The upper bounds keep each value inside what the part of
// the engine that reads it can honour: typed source branches take the source queue capacity and
// typed edges hold at most 64 items, the capture ring is allocated whole, and the runtime worker
// only sees a stop between idle sleeps.
#include "engine/session_engine/runtime_options.h"

#include "engine/runtime/typed/typed_edge_fanout.h"
#include "engine/session_engine/limits.h"

namespace tindervox::session::lifecycle {

// Builds, checks and words the runtime options, keeping no state between calls. The defaults
// builder fills a complete set from a sample format without checking it, so a bad format surfaces
// only when validation runs on the result. Validation stops at the first broken rule and returns
// its error code, which the text function turns into a fixed message. The messages spell out the
// numeric bounds, so bounds and wording have to change together.
std::string_view to_string(SessionRuntimeOptionsError error) noexcept {
    using E = SessionRuntimeOptionsError;
    // There is no default label: an enumerator added without a case here falls through to the
    // general text after the switch.
    switch (error) {
        case E::ZeroSampleRate: return "sample rate must be greater than zero hertz";
        case E::BadChannelCount: return "channel count must be one or two";
        case E::ZeroSourceQueueCapacity: return "source queue capacity must be greater than zero frames";
        case E::SourceQueueCapacityTooLarge: return "source queue capacity must be at most 64 frames";
        case E::ZeroCaptureFrameCapacity: return "capture frame capacity must be greater than zero frames";
        case E::CaptureFrameCapacityTooLarge: return "capture frame capacity must be at most 4096 frames";
        case E::ZeroCaptureRuntimeEventCapacity:
            return "capture runtime-event capacity must be greater than zero events";
        case E::ZeroRuntimeWorkBudget: return "runtime work budget must be greater than zero frames";
        case E::ZeroRuntimeIdlePollInterval:
            return "runtime idle poll interval must be greater than zero milliseconds";
        case E::RuntimeIdlePollIntervalTooLong:
            return "runtime idle poll interval must be at most 1000 milliseconds";
        case E::ZeroRuntimeReadyTimeout: return "runtime ready timeout must be greater than zero milliseconds";
        case E::ZeroSessionEventCapacity: return "Session event capacity must be greater than zero events";
    }
    return "invalid Session runtime options";
}

// The format is copied as given: 48000 Hz with 3 channels yields a set that validate() rejects
// with BadChannelCount. The other values pass its checks, for example 32 against the limit of 64.
SessionRuntimeOptions SessionRuntimeOptions::facade_defaults(std::uint32_t sample_rate_hz,
                                                             std::uint8_t channels) noexcept {
    // Designated initializers must follow the declaration order of the fields. One left out would
    // silently stay zero, which validate() refuses.
    return {
        .sample_rate_hz = sample_rate_hz,
        .channels = channels,
        .source_queue_capacity_frames = 32,
        .capture_frame_capacity_frames = 32,
        .capture_runtime_event_capacity = 8,
        .runtime_work_budget_frames = 64,
        .runtime_idle_poll_interval_ms = 1,
        .runtime_ready_timeout_ms = 1000,
        .session_event_capacity = 32,
    };
}

// A default-constructed set, all zeros, reports ZeroSampleRate alone, since later checks are never
// reached.
util::Result<void, SessionRuntimeOptionsError> SessionRuntimeOptions::validate() const noexcept {
    using E = SessionRuntimeOptionsError;
    // These stop the build when a limit moves while the literal in to_string() still names the old
    // number.
    static_assert(runtime::typed::max_typed_edge_capacity == 64, "the source queue bound's text names 64");
    static_assert(max_capture_frame_capacity_frames == 4096, "the capture frame bound's text names 4096");
    static_assert(max_runtime_idle_poll_interval_ms == 1000, "the idle poll bound's text names 1000");

    if (sample_rate_hz == 0) return util::fail(E::ZeroSampleRate);
    if (channels != 1 && channels != 2) return util::fail(E::BadChannelCount);
    if (source_queue_capacity_frames == 0) return util::fail(E::ZeroSourceQueueCapacity);
    // The bound is inclusive: 64 passes, 65 fails.
    if (source_queue_capacity_frames > runtime::typed::max_typed_edge_capacity) {
        return util::fail(E::SourceQueueCapacityTooLarge);
    }
    if (capture_frame_capacity_frames == 0) return util::fail(E::ZeroCaptureFrameCapacity);
    if (capture_frame_capacity_frames > max_capture_frame_capacity_frames) {
        return util::fail(E::CaptureFrameCapacityTooLarge);
    }
    if (capture_runtime_event_capacity == 0) return util::fail(E::ZeroCaptureRuntimeEventCapacity);
    if (runtime_work_budget_frames == 0) return util::fail(E::ZeroRuntimeWorkBudget);
    // With zero, a worker turn that found nothing to do would not really sleep, and the loop would
    // spin.
    if (runtime_idle_poll_interval_ms == 0) return util::fail(E::ZeroRuntimeIdlePollInterval);
    if (runtime_idle_poll_interval_ms > max_runtime_idle_poll_interval_ms) {
        return util::fail(E::RuntimeIdlePollIntervalTooLong);
    }
    if (runtime_ready_timeout_ms == 0) return util::fail(E::ZeroRuntimeReadyTimeout);
    if (session_event_capacity == 0) return util::fail(E::ZeroSessionEventCapacity);
    return {};
}

}  // namespace tindervox::session::lifecycle
