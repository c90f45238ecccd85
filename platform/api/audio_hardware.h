// The audio hardware interface the capture code uses: audio objects and their properties, process
// taps, private aggregate devices built on taps, and IO procs that deliver a device's input buffers
// with the device's timestamps.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "platform/api/audio_status.h"

namespace tindervox::platform {

using AudioObjectId = std::uint32_t;

// 0 never names an object; the system object is the root that lists devices and processes.
inline constexpr AudioObjectId no_audio_object = 0;
inline constexpr AudioObjectId system_audio_object = 1;

// Properties are named by four-character codes.
enum class PropertySelector : std::uint32_t {
    devices = four_char_code("dev#"),              // system: device object ids
    process_object_list = four_char_code("prs#"),  // system: process object ids
    device_uid = four_char_code("uid "),           // device: text
    name = four_char_code("lnam"),                 // device: text
    nominal_sample_rate = four_char_code("nsrt"),  // device: f64 Hz
    stream_configuration = four_char_code("slay"), // device, per scope: channels of each buffer
    stream_format = four_char_code("sfmt"),        // device, per scope: StreamFormat
    buffer_frame_size = four_char_code("fsiz"),    // device: u32 frames, may be settable
    buffer_frame_size_range = four_char_code("fsz#"),  // device: ValueRange of frames
    latency = four_char_code("ltnc"),              // device (input scope) or stream (global): u32 frames
    safety_offset = four_char_code("saft"),        // device (input scope): u32 frames, may be settable
    streams = four_char_code("stm#"),              // device, per scope: stream object ids
    process_pid = four_char_code("ppid"),          // process: i32
    process_bundle_id = four_char_code("pbid"),    // process: text, empty without a bundle
    process_is_running_output = four_char_code("piro"),  // process: u32, non-zero while playing
    tap_uid = four_char_code("tuid"),              // tap: text
};

enum class PropertyScope : std::uint8_t { global, input, output };

struct PropertyAddress {
    PropertySelector selector;
    PropertyScope scope = PropertyScope::global;
};

struct ValueRange {
    double minimum = 0;
    double maximum = 0;
};

// The part of a stream description the capture code reads.
struct StreamFormat {
    double sample_rate_hz = 0;
    std::uint32_t channels_per_frame = 0;
    std::uint32_t bits_per_channel = 0;
    bool is_float = false;
    bool is_interleaved = true;
};

// One entry per buffer the device delivers in that scope: the buffer's channel count.
struct StreamConfiguration {
    std::vector<std::uint32_t> buffer_channels;
};

using PropertyValue = std::variant<std::uint32_t, std::int32_t, double, std::string,
                                   std::vector<AudioObjectId>, ValueRange, StreamFormat,
                                   StreamConfiguration>;

// A tap's source: the stereo mix of the listed process objects, or of the whole system's output
// except the listed process objects.
enum class TapMixdown : std::uint8_t { stereo_of_processes, stereo_global_excluding };

// Whether tapped processes stay audible on their own output.
enum class TapMuteBehavior : std::uint8_t { unmuted, muted };

struct TapDescription {
    TapMixdown mixdown = TapMixdown::stereo_of_processes;
    std::vector<AudioObjectId> processes;
    TapMuteBehavior mute_behavior = TapMuteBehavior::unmuted;
};

struct AggregateTap {
    std::string uid;
    bool drift_compensation = false;
};

// What an aggregate device is made of: its uid and name, whether only this process sees it, and
// the taps (by uid) whose audio it delivers as input.
struct AggregateDeviceDescription {
    std::string uid;
    std::string name;
    bool is_private = false;
    std::vector<AggregateTap> taps;
};

// Device time of a buffer in host-clock units (see HostClock).
struct AudioTimeStamp {
    std::uint64_t host_time = 0;
    bool host_time_valid = false;
};

// One buffer of f32 samples: `channels` interleaved channels, `byte_size` bytes.
struct AudioBuffer {
    std::uint32_t channels = 0;
    std::uint32_t byte_size = 0;
    const void* data = nullptr;
};

// One interleaved buffer, or one buffer per channel (planar).
struct AudioBufferList {
    std::uint32_t buffer_count = 0;
    const AudioBuffer* buffers = nullptr;
};

// Called once per device cycle on the device's IO thread with the cycle's "now" timestamp, the
// input buffers (null when the device has none) and the timestamp of their first frame.
// Realtime: the callee must not block; the buffers are valid only during the call.
using IoProc = void (*)(AudioObjectId device, const AudioTimeStamp& now, const AudioBufferList* input,
                        const AudioTimeStamp& input_time, void* client_data);

using IoProcId = std::uint64_t;

// Every method may be called from any thread. From inside an IO proc only property reads and
// stop_device of that same IO proc are allowed (a stop from inside takes effect when the IO proc
// returns); everything else may wait for IO threads.
class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    [[nodiscard]] virtual std::expected<PropertyValue, AudioStatus> get_property(
        AudioObjectId object, PropertyAddress address) = 0;
    [[nodiscard]] virtual std::expected<bool, AudioStatus> is_property_settable(
        AudioObjectId object, PropertyAddress address) = 0;
    [[nodiscard]] virtual std::expected<void, AudioStatus> set_property(
        AudioObjectId object, PropertyAddress address, const PropertyValue& value) = 0;

    [[nodiscard]] virtual std::expected<AudioObjectId, AudioStatus> create_process_tap(
        const TapDescription& description) = 0;
    [[nodiscard]] virtual std::expected<void, AudioStatus> destroy_process_tap(AudioObjectId tap) = 0;

    [[nodiscard]] virtual std::expected<AudioObjectId, AudioStatus> create_aggregate_device(
        const AggregateDeviceDescription& description) = 0;
    [[nodiscard]] virtual std::expected<void, AudioStatus> destroy_aggregate_device(
        AudioObjectId device) = 0;

    [[nodiscard]] virtual std::expected<IoProcId, AudioStatus> create_io_proc(AudioObjectId device,
                                                                              IoProc proc,
                                                                              void* client_data) = 0;
    // Stops the IO proc first when it runs; no call of it is in progress when this returns.
    [[nodiscard]] virtual std::expected<void, AudioStatus> destroy_io_proc(AudioObjectId device,
                                                                           IoProcId proc) = 0;
    [[nodiscard]] virtual std::expected<void, AudioStatus> start_device(AudioObjectId device,
                                                                        IoProcId proc) = 0;
    // Called from outside the IO proc, no call of it is in progress when this returns.
    [[nodiscard]] virtual std::expected<void, AudioStatus> stop_device(AudioObjectId device,
                                                                       IoProcId proc) = 0;
};

// Reads a property of one expected value type; a value of another type is a size mismatch.
template <class T>
[[nodiscard]] std::expected<T, AudioStatus> get_property_as(AudioHardware& hardware,
                                                             AudioObjectId object,
                                                             PropertyAddress address) {
    auto value = hardware.get_property(object, address);
    if (!value) return std::unexpected(value.error());
    if (auto* typed = std::get_if<T>(&*value)) return std::move(*typed);
    return std::unexpected(audio_status::bad_property_size);
}

}  // namespace tindervox::platform
