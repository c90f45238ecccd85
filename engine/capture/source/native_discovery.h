// Native source discovery: the platform shim's discovery records mapped to capture sources that keep
// the process start time (for the process-tap capture's audits), and the input devices as the
// audio-input layer lists them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/capture/source/capture_source.h"
#include "platform/shim/source_discovery.h"

namespace tindervox::capture::platform::macos::discovery {

// A discovered source and the start time of its process in nanoseconds (0 when unknown or not a
// process), which tells a process from a later one with the same id.
struct AuditedCaptureSource {
    identity::CaptureSource source;
    std::uint64_t process_start_time_ns = 0;

    friend bool operator==(const AuditedCaptureSource&, const AuditedCaptureSource&) = default;
};

// How many records one native discovery maps at most.
inline constexpr std::size_t native_discovery_capacity = 128;

// One record as a macOS source. Unknown kinds are applications and unknown states available; a
// source without an identifier is keyed by its object id (devices) or process id (the others), and
// a source without a name is named by its process id. Invalid UTF-8 becomes U+FFFD.
[[nodiscard]] AuditedCaptureSource audited_source_from_record(const tdv_source_record& record);

// The shim's records, in their order.
[[nodiscard]] std::vector<AuditedCaptureSource> discover_sources_native_with_audit();

// The audio-input layer's input devices with a usable configuration (their device id is the stable
// key and the device uid), the default input first, the rest by name in byte order. Empty when the
// layer cannot list its devices.
[[nodiscard]] std::vector<identity::CaptureSource> discover_input_sources_native();

}  // namespace tindervox::capture::platform::macos::discovery
