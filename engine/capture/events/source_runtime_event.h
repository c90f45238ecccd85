// SourceRuntimeEvent: what a running capture reports after it has opened (its capture failed, or the
// selected application ended), with the fixed operation texts the capture paths use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/model/source_identity/stable_source_id.h"

namespace tindervox::capture::events {

// Event kinds.
inline constexpr std::uint32_t source_runtime_event_application_ended = 0;
inline constexpr std::uint32_t source_runtime_event_capture_failed = 1;

// Operations named by the capture paths' events.
inline constexpr std::string_view microphone_stream_callback_operation = "macOS input stream callback";
inline constexpr std::string_view loopback_driver_reader_operation = "macOS ASP reader";
inline constexpr std::string_view process_tap_reader_operation = "macOS tap reader";
inline constexpr std::string_view application_lifetime_operation = "observe selected application lifetime";

// The event queue charges an event this fixed amount plus the reserved sizes of its owned texts.
inline constexpr std::uint64_t source_runtime_event_fixed_charge_bytes = 80;

struct SourceRuntimeEvent {
    std::uint32_t kind = source_runtime_event_capture_failed;
    // The source generation the event belongs to; the capture paths send 1.
    std::uint32_t source_generation = 1;
    // A short hyphenated code; absent when the application ended.
    std::optional<std::string> code;
    // A fixed text naming what was running when it happened.
    std::string_view operation;
    identity::StableSourceId source;

    // The fixed charge plus the reserved sizes of the two owned texts (the code, when present, and
    // the source's stable key), saturating at the largest value.
    [[nodiscard]] std::uint64_t owned_bytes() const noexcept;

    friend bool operator==(const SourceRuntimeEvent&, const SourceRuntimeEvent&) = default;
};

}  // namespace tindervox::capture::events
