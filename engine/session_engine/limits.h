// Bounds of the session engine: event charges, trace file sizes and the largest runtime options.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tindervox::session::lifecycle {

// Every session event is charged this much on top of the texts it owns.
inline constexpr std::uint64_t session_event_fixed_charge_bytes = 96;
// An event charged more than this is dropped instead of queued.
inline constexpr std::uint64_t session_event_maximum_event_owned_bytes = 1'048'576;
// Per-entry charges of the four failure lists of a terminal outcome, before their texts.
inline constexpr std::uint64_t terminal_source_failure_charge_bytes = 88;
inline constexpr std::uint64_t terminal_endpoint_failure_charge_bytes = 80;
inline constexpr std::uint64_t terminal_control_failure_charge_bytes = 72;

// The capture ring is allocated whole when a capture opens, so its size is bounded up front.
inline constexpr std::uint64_t max_capture_frame_capacity_frames = 4096;
// The runtime worker notices a stop request only between sleeps.
inline constexpr std::uint64_t max_runtime_idle_poll_interval_ms = 1000;
// How long an ordered stop's drain goes on with nothing moving: the typed sources finishing, the
// operators finishing while the runtime worker runs the plan, the worker's last run over what the
// source rings still hold, and each native extension endpoint handing on what its input holds.
// Every move starts it again; once it passes, what is left is discarded, and the stop fails.
inline constexpr std::uint64_t runtime_stop_drain_deadline_ms = 1000;

// The trace reader streams records through a buffer of this many (about 8 KiB).
inline constexpr std::size_t trace_read_buffer_records = 93;
// The largest trace file read back: a header, a footer and 2^20 records. Anything longer is
// refused before it is read.
inline constexpr std::uint64_t trace_read_max_records = std::uint64_t{1} << 20;

}  // namespace tindervox::session::lifecycle
