// The process-tap shim: creates a process tap of some processes (or of the whole system) wrapped in
// a private aggregate device, runs an IO proc on it that copies the tapped stereo audio into a ring
// inside the tap handle, and lets one reader take frames from that ring together with the device
// time of the callback that wrote them. Also answers whether process taps exist, when a process
// started and what the host time is. Internal to the engine: C linkage, never exported.
//
// Failures are a platform status plus a stage (`TapStage`) that the capture turns into the text of
// its error (`tap_stage_operation`).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/api/audio_hardware.h"
#include "platform/api/system.h"

// The tap handle; made by tdv_create_process_tap, freed by tdv_destroy_process_tap.
struct tdv_process_tap;

extern "C" {

// 1 when the OS has process taps (14.2 or later), else 0.
int tdv_process_tap_available(void);

// The process's start time in nanoseconds; 0 when unknown or unrepresentable (see
// `process_start_time_ns`). Only equality is meaningful: the same pid with another value is another
// process.
std::uint64_t tdv_process_start_time_ns(std::int32_t pid);

// The host clock in nanoseconds; 0 when it reads 0 or its timebase cannot be read.
std::uint64_t tdv_tap_current_host_time_ns(void);

// Taps the processes with these pids (those without an audio object are skipped), or the whole
// system when `pids` is null or `count` 0. Null on failure with `out_status` and `out_stage` set
// (either may be null); nothing made by a failed call is left behind.
tdv_process_tap* tdv_create_process_tap(const std::int32_t* pids, std::uint32_t count, std::int32_t* out_status,
                                        std::uint8_t* out_stage);

// Sizes the device's IO buffer towards `io_buffer_ms` (never larger than it is), then starts the IO
// proc. 0 on success, −1 with status and stage set on failure; a failed start leaves no IO proc.
int tdv_tap_start(tdv_process_tap* tap, std::uint16_t io_buffer_ms, std::int32_t* out_status,
                  std::uint8_t* out_stage);

// The IO proc the aggregate device runs, with the handle's ring as client data.
// Realtime: no allocation, no lock, no system call; never fails (oversized buffers count as drops).
void tap_io_proc(tindervox::platform::AudioObjectId device, const tindervox::platform::AudioTimeStamp& now,
                 const tindervox::platform::AudioBufferList* input,
                 const tindervox::platform::AudioTimeStamp& input_time, void* client_data);

// What tdv_tap_start hands the device with tap_io_proc; null for a null handle.
void* tdv_tap_io_proc_client_data(tdv_process_tap* tap);

// Copies up to `max_frames` frames (left, right) into `destination`, which holds 2 × max_frames
// floats, and returns how many. `out_first_position` gets the ring position of the first frame;
// `out_callback_position` and `out_callback_host_time_ns` the ring position and device time of the
// start of the last callback, read as one consistent pair. Each output may be null. A reader lapped
// by the IO proc skips to the oldest frame still in the ring and counts the skipped frames, and
// frames overwritten while they were being copied, as drops.
// One reader thread only; realtime-safe (no allocation, no lock).
std::uint32_t tdv_tap_read_frames_timed(tdv_process_tap* tap, float* destination, std::uint32_t max_frames,
                                        std::uint64_t* out_first_position, std::uint64_t* out_callback_position,
                                        std::uint64_t* out_callback_host_time_ns);

// Accessors; 0 for a null handle. The IO buffer diagnostics are set by tdv_tap_start; the latencies
// and the safety offset are read from the device on each call (0 when unreadable).
std::uint64_t tdv_tap_drop_count(const tdv_process_tap* tap);
std::uint32_t tdv_tap_io_buffer_before_frames(const tdv_process_tap* tap);
std::uint32_t tdv_tap_io_buffer_requested_frames(const tdv_process_tap* tap);
std::uint32_t tdv_tap_io_buffer_applied_frames(const tdv_process_tap* tap);
std::uint32_t tdv_tap_io_buffer_min_frames(const tdv_process_tap* tap);
std::uint32_t tdv_tap_io_buffer_max_frames(const tdv_process_tap* tap);
std::uint32_t tdv_tap_input_device_latency_frames(const tdv_process_tap* tap);
std::uint32_t tdv_tap_input_safety_offset_frames(const tdv_process_tap* tap);
std::uint32_t tdv_tap_input_safety_offset_settable(const tdv_process_tap* tap);
std::uint32_t tdv_tap_input_stream_latency_frames(const tdv_process_tap* tap);
// The device's rate once started (48000 before, and for a null handle); always 2 channels.
std::uint32_t tdv_tap_sample_rate(const tdv_process_tap* tap);
std::uint32_t tdv_tap_channels(const tdv_process_tap* tap);

// Stops and destroys the IO proc, the aggregate device and the tap, then frees the handle. Null is
// ignored.
void tdv_destroy_process_tap(tdv_process_tap* tap);

}  // extern "C"

namespace tindervox::platform::shim {

// The step a tap operation failed at.
enum class TapStage : std::uint8_t {
    none = 0,
    resolve_process = 1,    // no requested pid has an audio object
    create_tap = 2,         // the tap could not be created
    read_tap_uid = 3,       // the tap's uid could not be read
    create_aggregate = 4,   // the aggregate device could not be created
    allocate_handle = 5,    // the handle could not be allocated
    create_io_proc = 6,     // null or started handle, or the IO proc could not be created
    start_device = 7,       // the device could not be started
    platform_support = 8,   // the OS has no process taps
};

// What the capture says it was doing when a tap operation failed at `stage`.
[[nodiscard]] constexpr std::string_view tap_stage_operation(std::uint8_t stage) noexcept {
    switch (static_cast<TapStage>(stage)) {
        case TapStage::resolve_process: return "resolving the selected process";
        case TapStage::create_tap: return "creating the CoreAudio process tap";
        case TapStage::read_tap_uid: return "reading the CoreAudio process tap identifier";
        case TapStage::create_aggregate: return "creating the CoreAudio aggregate device";
        case TapStage::allocate_handle: return "allocating the CoreAudio process tap handle";
        case TapStage::create_io_proc: return "creating the CoreAudio device callback";
        case TapStage::start_device: return "starting the CoreAudio aggregate device";
        case TapStage::platform_support: return "checking CoreAudio process tap platform support";
        case TapStage::none: break;
    }
    return "opening the CoreAudio process tap";
}

inline constexpr std::uint64_t tap_ring_frames = 65536;

// The aggregate device that carries a tap: uid "io.tindervox.tap." and the tap's uid.
inline constexpr std::string_view tap_device_uid_prefix = "io.tindervox.tap.";
inline constexpr std::string_view tap_device_name = "Tindervox Tap";

// Seconds × 10^9 + microseconds × 1000; 0 when unknown, when the microseconds exceed 999999, the
// seconds exceed 18446744073 or the sum overflows.
[[nodiscard]] std::uint64_t process_start_time_ns(std::optional<ProcessStartTime> start_time) noexcept;

// Host time × numer ÷ denom (128-bit intermediate, saturating at 2^64 − 1); 0 when the host time
// is 0, the timebase is unknown or its denominator is 0. Realtime-safe.
[[nodiscard]] std::uint64_t host_time_to_ns(std::uint64_t host_time, std::optional<Timebase> timebase) noexcept;

// What tdv_tap_start does to the device's IO buffer, decided from what the device reports.
struct IoBufferPlan {
    std::uint32_t before_frames = 0;
    std::uint32_t requested_frames = 0;  // 0 when the range or the request was unusable
    std::uint32_t min_frames = 0;        // 0 when the range was unusable
    std::uint32_t max_frames = 0;
    bool shrink = false;                 // set the buffer to requested_frames, if it is settable
};

// Requests `io_buffer_ms` at the device's rate (0: 48000) within a range whose bounds are finite
// with 0 < minimum ≤ maximum ≤ 2^32 − 1, and asks to shrink only: a request below the current size
// and inside the range. The buffer is never enlarged, since a larger one only adds latency.
[[nodiscard]] IoBufferPlan plan_io_buffer(std::uint32_t before_frames, std::optional<ValueRange> range,
                                          std::uint16_t io_buffer_ms, std::uint32_t sample_rate_hz) noexcept;

// Test-only: while set, allocating a tap handle fails as if memory ran out.
void fail_tap_handle_allocation(bool fail) noexcept;

}  // namespace tindervox::platform::shim
