// The simulated audio host: the platform of the process on Linux, and the control surface tests use
// to populate it (microphones, processes, tap-device behaviour), to inject faults, to drive its
// clock by hand and to look at what is live. One instance per process, empty until configured.
//
// Callbacks (IO procs, input data and error callbacks) may call the platform's read-only facilities
// and stop their own IO proc or drop their own stream; control calls that wait for callbacks
// (reset, advance_clock, clock changes) are refused from inside a callback. The host makes its
// devices imperfect on demand: faults aimed at one object, streams that deliver odd buffers or lose
// a cycle, errors delivered while a data callback runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/api/platform.h"
#include "platform/virtual/export.h"
#include "platform/virtual/include/tdvtest.h"  // tdvtest_command, the JSON control entry
#include "platform/virtual/loopback_writer.h"
#include "platform/virtual/signal.h"

namespace tindervox::platform::vhost {

class HostCore;

// One format a microphone offers: one sample rate, or every rate from `sample_rate_hz` up to
// `max_sample_rate_hz`. A format without a rate or channels is listed as it is but is not usable;
// the first usable one is the device's nominal format.
struct MicrophoneFormat {
    std::uint32_t sample_rate_hz = 48000;
    std::uint16_t channels = 1;
    SampleFormat sample_format = SampleFormat::f32;
    std::uint32_t max_sample_rate_hz = 0;  // 0: `sample_rate_hz` only
};

// A microphone as every facility sees it: the capture-device catalogue (uid, name, formats,
// connected), the audio objects (uid, name, nominal rate, input stream configuration and format,
// buffer size and range, latency) and the audio-input library (its own device id, name, ranges,
// streams).
struct MicrophoneConfig {
    std::string uid;
    std::string name;
    // The audio-input library's id of the device; empty: "input:" and the uid. Never the uid by
    // default, so that code confusing the two fails.
    std::string input_device_id;
    std::vector<MicrophoneFormat> formats;
    std::uint32_t buffer_frames = 512;  // the library's default buffer size for this device
    std::optional<BufferSizeRange> buffer_size_range = BufferSizeRange{16, 4096};
    std::uint32_t latency_frames = 0;
    // How far the device's clock runs from the host's, in parts per million (positive: fast), from
    // -max_clock_offset_ppm to max_clock_offset_ppm: its callbacks come that much more (less) often
    // and their capture instants say so, while its buffers keep their frames.
    std::int32_t clock_offset_ppm = 0;
    Signal signal = SilenceSignal{};
    // False: an output-only device, listed by the library and the audio objects but not by the
    // catalogue, with no input streams.
    bool supports_input = true;
};

inline constexpr std::int32_t max_clock_offset_ppm = 1000;

struct ApplicationRecord {
    std::string localized_name;
};

// A process that plays audio. Its output is stereo.
struct ProcessConfig {
    // Binds the simulated process to this running process; otherwise it gets a synthetic pid far
    // above any real one. A bound process is alive while the real one is.
    std::optional<std::int32_t> real_pid;
    std::string bundle_id;  // empty: none
    std::optional<std::string> name;  // the process name; a bound process defaults to the real one
    std::optional<ApplicationRecord> application;  // makes it a running application
    Signal signal = SilenceSignal{};
    bool running_output = true;
};

// How aggregate devices built on taps behave; taken when a device is created.
struct TapDeviceSettings {
    std::uint32_t sample_rate_hz = 48000;
    std::uint32_t buffer_frames = 512;
    BufferSizeRange buffer_size_range{15, 4096};
    bool buffer_size_settable = true;
    std::uint32_t input_latency_frames = 0;
    std::uint32_t safety_offset_frames = 0;
    bool safety_offset_settable = false;
    std::uint32_t stream_latency_frames = 0;
    // Channels delivered: the tap's left and right, then silence; 1 delivers the left only.
    std::uint32_t channels = 2;
    bool planar = false;  // one buffer per channel instead of one interleaved buffer
    bool now_time_valid = true;
    bool input_time_valid = true;
};

enum class HostOperation : std::uint8_t {
    create_process_tap,
    destroy_process_tap,
    create_aggregate_device,
    destroy_aggregate_device,
    create_io_proc,
    destroy_io_proc,
    start_device,
    stop_device,
};

enum class InputOperation : std::uint8_t {
    default_input_device,
    devices,
    device_id,
    device_name,
    supported_input_ranges,
    build_input_stream,
    play,
};

// The object a property fault hits: every object, one object, the device (microphone or aggregate
// device) with a uid, or the object a pid has at the time of the call.
struct AnyObject {
    friend bool operator==(const AnyObject&, const AnyObject&) = default;
};
struct ObjectWithId {
    AudioObjectId id = no_audio_object;
    friend bool operator==(const ObjectWithId&, const ObjectWithId&) = default;
};
struct DeviceWithUid {
    std::string uid;
    friend bool operator==(const DeviceWithUid&, const DeviceWithUid&) = default;
};
struct ProcessWithPid {
    std::int32_t pid = 0;
    friend bool operator==(const ProcessWithPid&, const ProcessWithPid&) = default;
};
using FaultTarget = std::variant<AnyObject, ObjectWithId, DeviceWithUid, ProcessWithPid>;

// Imperfections of the next cycle of a running input stream or IO proc, each taking effect once:
// a buffer in another sample format than the stream's (input streams only); a cycle of only
// `frames` frames, due that much sooner (nothing is lost); a jump of the device's timestamps by
// `ns` from then on; a cycle lost by a late device (no callback, its audio gone, and an input
// stream's error callback told "xrun"); a callback that runs `ns` after its deadline (a thread woken
// late: the cycles due meanwhile follow it at once, and the device says when it really called).
struct OtherFormatBuffer {
    SampleFormat sample_format = SampleFormat::f32;
};
struct ShortBuffer {
    std::uint32_t frames = 0;
};
struct HostTimeJump {
    std::int64_t ns = 0;
};
struct LostCycle {};
struct LateCallback {
    std::uint64_t ns = 0;
};
using StreamFault = std::variant<OtherFormatBuffer, ShortBuffer, HostTimeJump, LostCycle, LateCallback>;

// Where an injected stream error is delivered: now on the calling thread, or, as the audio-input
// library may, from a thread of the host while the stream's next data callback is running.
enum class ErrorDelivery : std::uint8_t { calling_thread, during_data_callback };

// Whether the host's loopback writer writes in real time on its own thread or only when told.
enum class LoopbackWriting : std::uint8_t { real_time, by_hand };

enum class ControlErrorKind : std::uint8_t {
    inside_callback,
    invalid_microphone,
    duplicate_device_uid,
    unknown_microphone,
    unknown_device,
    invalid_process,
    duplicate_process,
    unknown_process,
    no_such_real_process,
    bound_process,
    invalid_signal,
    invalid_tap_settings,
    invalid_fault,
    no_stream,
    stream_error_pending,
    host_thread_failed,
    clock_busy,
    clock_not_manual,
    invalid_loopback_object_name,
    loopback_writer_running,
    loopback_writer_not_running,
    loopback_writer_failed,
};

struct ControlError {
    ControlErrorKind kind;
    std::string detail;

    [[nodiscard]] TDV_VHOST_API std::string to_string() const;
};

struct TapSnapshot {
    AudioObjectId id = no_audio_object;
    std::string uid;
    TapDescription description;
};

struct AggregateDeviceSnapshot {
    AudioObjectId id = no_audio_object;
    AggregateDeviceDescription description;
    std::uint32_t buffer_frames = 0;
};

struct IoProcSnapshot {
    IoProcId id = 0;
    AudioObjectId device = no_audio_object;
    bool running = false;
    std::uint64_t callbacks_total = 0;
};

struct InputStreamSnapshot {
    std::uint64_t id = 0;
    std::string device_uid;
    InputStreamConfig config;  // with the buffer size in use
    SampleFormat sample_format = SampleFormat::f32;
    bool playing = false;
    std::uint64_t callbacks_total = 0;
};

struct HostSnapshot {
    std::vector<TapSnapshot> taps;
    std::vector<AggregateDeviceSnapshot> aggregate_devices;
    std::vector<IoProcSnapshot> io_procs;
    std::vector<InputStreamSnapshot> input_streams;
    std::size_t microphones = 0;
    std::size_t processes = 0;  // alive or exited
    bool loopback_writer = false;
    std::string loopback_object_name;  // where the loopback capture looks

    [[nodiscard]] bool empty() const {
        return taps.empty() && aggregate_devices.empty() && io_procs.empty() && input_streams.empty() &&
               microphones == 0 && processes == 0 && !loopback_writer;
    }
};

// The control surface; the process's one instance is the host itself (see virtual_host()).
class TDV_VHOST_API VirtualHost {
public:
    VirtualHost(const VirtualHost&) = delete;
    VirtualHost& operator=(const VirtualHost&) = delete;

    [[nodiscard]] Platform& platform();

    // Stops every IO proc, stream and the loopback writer, then forgets everything: devices,
    // processes, taps, faults, settings, the OS version, authorization and the manual clock; the
    // loopback object name becomes a new one of its own. Handles from before keep failing safely.
    // Ids are never reused.
    std::expected<void, ControlError> reset();

    // Microphones. The first input-capable microphone becomes the default input.
    std::expected<void, ControlError> add_microphone(MicrophoneConfig config);
    std::expected<void, ControlError> set_default_input(std::string_view uid);
    std::expected<void, ControlError> set_microphone_signal(std::string_view uid, Signal signal);
    // The device disappears from the library and the audio objects and shows as disconnected in
    // the catalogue; its streams stop and report device-not-available. Replugging brings the device
    // back; its old streams stay dead.
    std::expected<void, ControlError> unplug_microphone(std::string_view uid);
    std::expected<void, ControlError> replug_microphone(std::string_view uid);
    // Calls the error callback of each of the device's streams. From another thread during a data
    // callback, the device needs a stream and each stream takes one such error at a time.
    std::expected<void, ControlError> inject_stream_error(
        std::string_view uid, InputErrorKind kind, ErrorDelivery delivery = ErrorDelivery::calling_thread);
    // While restricted or denied, input streams deliver silence.
    void set_microphone_authorization(MicrophoneAuthorization status);

    // Processes. Returns the pid.
    std::expected<std::int32_t, ControlError> add_process(ProcessConfig config);
    std::expected<void, ControlError> set_process_signal(std::int32_t pid, Signal signal);
    // Whether the process is running audio output now, as discovery reports it (playing or silent).
    std::expected<void, ControlError> set_process_running_output(std::int32_t pid, bool running_output);
    // The process's object, application record and start time disappear; taps lose its audio.
    std::expected<void, ControlError> exit_process(std::int32_t pid);
    // The same pid comes back as a new process: new start time, new audio object.
    std::expected<void, ControlError> respawn_process(std::int32_t pid);

    // Aggregate devices created afterwards take these settings.
    std::expected<void, ControlError> set_tap_device_settings(TapDeviceSettings settings);
    // Before 14.2 process taps cannot be created.
    void set_os_version(OsVersion version);
    // None: the timebase cannot be read. Host time is nanoseconds × denom ÷ numer.
    void set_timebase(std::optional<Timebase> timebase);

    // Faults stay until cleared. A property fault hits its selector on its target only; an input
    // operation fault names a microphone (by uid) or hits every device; the host's default device
    // and device list belong to no device.
    void fail_operation(HostOperation operation, AudioStatus status);
    void fail_property(PropertySelector selector, AudioStatus status, FaultTarget target = AnyObject{});
    std::expected<void, ControlError> fail_input_operation(InputOperation operation, InputErrorKind kind,
                                                           std::optional<std::string> microphone_uid = {});
    void clear_faults();
    // Arms `fault` on every running stream of the microphone, or every running IO proc of the
    // aggregate device, with this uid.
    std::expected<void, ControlError> inject_stream_fault(std::string_view device_uid, StreamFault fault);

    // The manual clock reads `start_ns` until advanced; IO procs and streams started under it
    // cycle only when advance_clock passes their deadlines, on the calling thread, in deadline
    // order, the clock reading each deadline as its cycle runs. The platform's monotonic
    // nanoseconds go on from where they were across clock changes and resets.
    std::expected<void, ControlError> use_manual_clock(std::uint64_t start_ns);
    std::expected<void, ControlError> use_real_clock();
    std::expected<void, ControlError> advance_clock(std::uint64_t duration_ns);

    // The shared-memory object the platform names for the loopback driver: a POSIX name ('/' and
    // up to 254 more characters, no other '/').
    std::expected<void, ControlError> set_loopback_object_name(std::string name);
    // A loopback writer owned by the host; without an object name it writes the platform's.
    std::expected<void, ControlError> start_loopback_writer(LoopbackWriterConfig config,
                                                            LoopbackWriting writing = LoopbackWriting::real_time);
    // Runs `action` on the host's writer while no stop or reset can take it away (starting,
    // stopping and resetting are refused inside the action).
    std::expected<void, ControlError> with_loopback_writer(const std::function<void(LoopbackDriverWriter&)>& action);
    std::expected<void, ControlError> stop_loopback_writer();

    [[nodiscard]] HostSnapshot snapshot();

protected:
    VirtualHost() = default;
    ~VirtualHost() = default;

private:
    HostCore& core();
};

// The process's one simulated host.
[[nodiscard]] TDV_VHOST_API VirtualHost& virtual_host();

}  // namespace tindervox::platform::vhost

