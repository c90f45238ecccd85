// Source discovery in fixed records: the microphones and the processes the platform knows as audio
// clients, and the microphone authorization status. Internal to the engine: C linkage, never
// exported.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// One discovered source; little-endian, zero-filled before use. Texts are NUL-terminated UTF-8 and
// are stored only when they fit with the NUL; a text that does not fit counts as empty.
struct tdv_source_record {
    std::uint32_t object_id;   // the audio object; 0 for a device found through the catalogue
    std::int32_t process_id;   // processes only
    char identifier[256];      // a device's uid, or a process's bundle id (may be empty)
    char name[256];
    std::uint8_t kind;         // 0 application process, 1 input device, 2 output device, 3 system mix
    std::uint8_t state;        // 0 available, 1 playing, 2 silent, 3 unavailable
    std::uint8_t reserved_0[2];
    std::uint32_t sample_rate_hz;
    std::uint16_t channels;
    std::uint8_t reserved_1[6];
    std::uint64_t start_time_ns;  // a process's start time as tdv_process_start_time_ns gives it; else 0
};

static_assert(sizeof(tdv_source_record) == 544);
static_assert(offsetof(tdv_source_record, object_id) == 0);
static_assert(offsetof(tdv_source_record, process_id) == 4);
static_assert(offsetof(tdv_source_record, identifier) == 8);
static_assert(offsetof(tdv_source_record, name) == 264);
static_assert(offsetof(tdv_source_record, kind) == 520);
static_assert(offsetof(tdv_source_record, state) == 521);
static_assert(offsetof(tdv_source_record, reserved_0) == 522);
static_assert(offsetof(tdv_source_record, sample_rate_hz) == 524);
static_assert(offsetof(tdv_source_record, channels) == 528);
static_assert(offsetof(tdv_source_record, reserved_1) == 530);
static_assert(offsetof(tdv_source_record, start_time_ns) == 536);

// Fills up to `capacity` records, in order: the catalogue's microphones (OS 14.0 or later); the
// audio devices with input, only when the catalogue gave none; the audio processes. Returns the
// number filled; 0 for a null list or a capacity below 1. Any thread except audio threads; slow.
int tdv_discover_sources(tdv_source_record* records, int capacity);

// The platform's microphone authorization: 0 not determined, 1 restricted, 2 denied, 3 authorized,
// or another value the platform reports.
std::int32_t tdv_microphone_authorization_status(void);

}  // extern "C"

namespace tindervox::platform::shim {

inline constexpr std::uint8_t source_record_kind_application = 0;
inline constexpr std::uint8_t source_record_kind_input_device = 1;
inline constexpr std::uint8_t source_record_kind_output_device = 2;
inline constexpr std::uint8_t source_record_kind_system_mix = 3;

inline constexpr std::uint8_t source_record_state_available = 0;
inline constexpr std::uint8_t source_record_state_playing = 1;
inline constexpr std::uint8_t source_record_state_silent = 2;
inline constexpr std::uint8_t source_record_state_unavailable = 3;

}  // namespace tindervox::platform::shim
