// The simulated host's state and its implementation of every platform facility; its control surface
// (VirtualHost) works on the same state. One mutex guards the state; no client callback is ever
// called with it held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/api/platform.h"
#include "platform/virtual/driver.h"
#include "platform/virtual/virtual_host.h"

namespace tindervox::platform::vhost {

struct MicrophoneState {
    std::uint64_t handle = 0;  // the library's device handle
    MicrophoneConfig config;
    AudioObjectId device_object = no_audio_object;
    AudioObjectId stream_object = no_audio_object;
    bool connected = true;
};

struct ProcessState {
    std::int32_t pid = 0;
    AudioObjectId object = no_audio_object;
    ProcessStartTime start_time;
    bool bound_to_real = false;
    bool exited = false;
    ProcessConfig config;
};

struct TapState {
    AudioObjectId id = no_audio_object;
    std::string uid;
    TapDescription description;
};

struct AggregateState {
    AudioObjectId id = no_audio_object;
    AudioObjectId stream_object = no_audio_object;
    AggregateDeviceDescription description;
    TapDeviceSettings settings;  // buffer_frames and safety_offset_frames change when set
};

struct IoProcState {
    IoProcId id = 0;
    AudioObjectId device = no_audio_object;
    IoProc proc = nullptr;
    void* client_data = nullptr;
    std::shared_ptr<Driver> driver;  // while started
};

// Shared by the host, the stream's handle and its driver.
struct StreamState {
    std::uint64_t id = 0;
    std::uint64_t microphone = 0;  // the device handle
    InputStreamConfig config;      // buffer_frames always set
    SampleFormat sample_format = SampleFormat::f32;
    InputDataCallback on_data;
    InputErrorCallback on_error;
    // Closed when the handle is dropped: no data or error callback after that. Data and error
    // callbacks have a gate each, since the library may run them at the same time.
    CallbackGate data_gate;
    CallbackGate error_gate;
    // Set by a control call, taken by the next data callback, which hands the error to the host's
    // error thread as it starts.
    std::atomic<bool> concurrent_error_armed{false};
    std::atomic<InputErrorKind> concurrent_error_kind{InputErrorKind::other};
    // Guarded by the host mutex.
    bool invalidated = false;
    std::shared_ptr<Driver> driver;
};

// Calls the stream's error callback through its error gate, unless the stream was dropped.
void deliver_stream_error(StreamState& stream, InputErrorKind kind);

struct PropertyFault {
    PropertySelector selector;
    AudioStatus status;
    FaultTarget target;
};

struct InputFault {
    InputOperation operation;
    InputErrorKind kind;
    std::optional<std::string> microphone_uid;  // none: every device
};

class HostCore final : public VirtualHost,
                       public AudioHardware,
                       public AudioInputHost,
                       public CaptureDeviceCatalogue,
                       public RunningApplications,
                       public HostClock,
                       public ProcessInfo,
                       public OsInfo,
                       public LoopbackDriverLocation {
public:
    HostCore();
    ~HostCore() override;

    // AudioHardware
    std::expected<PropertyValue, AudioStatus> get_property(AudioObjectId object,
                                                           PropertyAddress address) override;
    std::expected<bool, AudioStatus> is_property_settable(AudioObjectId object,
                                                          PropertyAddress address) override;
    std::expected<void, AudioStatus> set_property(AudioObjectId object, PropertyAddress address,
                                                  const PropertyValue& value) override;
    std::expected<AudioObjectId, AudioStatus> create_process_tap(const TapDescription& description) override;
    std::expected<void, AudioStatus> destroy_process_tap(AudioObjectId tap) override;
    std::expected<AudioObjectId, AudioStatus> create_aggregate_device(
        const AggregateDeviceDescription& description) override;
    std::expected<void, AudioStatus> destroy_aggregate_device(AudioObjectId device) override;
    std::expected<IoProcId, AudioStatus> create_io_proc(AudioObjectId device, IoProc proc,
                                                        void* client_data) override;
    std::expected<void, AudioStatus> destroy_io_proc(AudioObjectId device, IoProcId proc) override;
    std::expected<void, AudioStatus> start_device(AudioObjectId device, IoProcId proc) override;
    std::expected<void, AudioStatus> stop_device(AudioObjectId device, IoProcId proc) override;

    // AudioInputHost
    std::optional<InputDevice> default_input_device() override;
    std::expected<std::vector<InputDevice>, InputError> devices() override;
    bool supports_input(InputDevice device) override;
    std::expected<std::string, InputError> device_id(InputDevice device) override;
    std::expected<std::string, InputError> device_name(InputDevice device) override;
    std::expected<std::vector<SupportedInputRange>, InputError> supported_input_ranges(
        InputDevice device) override;
    std::expected<InputStream, InputError> build_input_stream(InputDevice device,
                                                              const InputStreamConfig& config,
                                                              SampleFormat sample_format,
                                                              InputDataCallback on_data,
                                                              InputErrorCallback on_error) override;

    // CaptureDeviceCatalogue
    std::vector<CaptureDevice> microphones() override;
    MicrophoneAuthorization microphone_authorization() override;

    // RunningApplications
    std::optional<RunningApplication> application_with_pid(std::int32_t pid) override;
    std::vector<RunningApplication> applications_with_bundle_id(std::string_view bundle_id) override;

    // HostClock
    std::uint64_t host_time() override;
    std::optional<Timebase> timebase() override;
    std::uint64_t monotonic_ns() override;

    // ProcessInfo
    std::optional<ProcessStartTime> process_start_time(std::int32_t pid) override;
    std::optional<std::string> process_name(std::int32_t pid) override;

    // OsInfo
    OsVersion os_version() override;

    // LoopbackDriverLocation
    std::string object_name() override;

    // For the drivers and stream handles; host lock held unless said otherwise.
    const MicrophoneState* find_microphone(std::uint64_t handle) const;
    const AggregateState* find_aggregate(AudioObjectId id) const;
    // Adds the stereo mix of the aggregate's taps for `frames` frames from stream frame `position`
    // into `stereo` (2 × frames values, zeroed by the caller).
    void mix_taps(const AggregateState& aggregate, std::uint64_t position, std::uint32_t frames,
                  float* stereo) const;
    [[nodiscard]] bool microphone_silenced() const;
    std::uint64_t ns_to_host_time(std::uint64_t ns) const;
    // No lock held: the stream handle's operations.
    std::expected<void, InputError> play_stream(std::uint64_t stream_id);
    void drop_stream(std::uint64_t stream_id);
    // No lock held, from a data callback as it starts: the error thread delivers the stream's
    // armed error now.
    void release_concurrent_error(const std::shared_ptr<StreamState>& stream);
    // The clock devices run on: the manual clock, or CLOCK_MONOTONIC. Any thread, no lock.
    [[nodiscard]] std::uint64_t now_ns() const;

private:
    friend class VirtualHost;

    // Host lock held: replaces the device clock, keeping monotonic_ns() where it was.
    void switch_clock(bool manual, std::uint64_t manual_start_ns);
    [[nodiscard]] bool process_alive(const ProcessState& process) const;
    [[nodiscard]] std::optional<AudioStatus> operation_fault(HostOperation operation) const;
    [[nodiscard]] std::optional<AudioStatus> property_fault(AudioObjectId object, PropertySelector selector) const;
    [[nodiscard]] bool is_target(const FaultTarget& target, AudioObjectId object) const;
    // `microphone` names the device the operation is about (0: none).
    [[nodiscard]] std::optional<InputError> input_fault(InputOperation operation, std::uint64_t microphone = 0) const;
    MicrophoneState* find_microphone(std::string_view uid);
    MicrophoneState* find_connected_microphone(std::uint64_t handle);
    ProcessState* find_process(std::int32_t pid);
    [[nodiscard]] bool device_uid_taken(std::string_view uid) const;
    AudioObjectId allocate_object() { return next_object_++; }
    ProcessStartTime next_start_time();
    std::expected<PropertyValue, AudioStatus> read_property(AudioObjectId object, PropertyAddress address);
    std::shared_ptr<Driver> start_driver(std::shared_ptr<Driver> driver, const char* thread_name);
    // No lock held: stops a driver taken out of the running list; a driver stopped from inside its
    // own callback is kept until its thread can be joined.
    void stop_driver(const std::shared_ptr<Driver>& driver);
    void remove_running(const Driver* driver);
    void reap_retired();

    Platform platform_;

    mutable std::mutex mutex_;
    std::vector<MicrophoneState> microphones_;
    std::string default_input_uid_;
    std::vector<ProcessState> processes_;
    std::vector<TapState> taps_;
    std::vector<AggregateState> aggregates_;
    std::vector<IoProcState> io_procs_;
    std::vector<std::shared_ptr<StreamState>> streams_;
    std::vector<std::shared_ptr<Driver>> running_;
    std::vector<std::shared_ptr<Driver>> retired_;
    TapDeviceSettings tap_settings_;
    OsVersion os_version_;
    std::map<HostOperation, AudioStatus> operation_faults_;
    std::vector<PropertyFault> property_faults_;
    std::vector<InputFault> input_faults_;
    std::uint64_t last_start_time_ns_ = 0;
    std::string loopback_object_name_;

    // Never reset, so that a handle from before a reset never names something new.
    AudioObjectId next_object_ = 2;
    std::int32_t next_synthetic_pid_;
    std::uint64_t next_device_handle_ = 1;
    IoProcId next_io_proc_ = 1;
    std::uint64_t next_stream_ = 1;

    // Read on audio threads without the lock. The clock's mode, the manual reading and the offset
    // of monotonic_ns() from the device clock change together under a sequence count (odd while
    // changing); the manual reading alone also changes as the clock is advanced.
    std::atomic<std::uint32_t> clock_sequence_{0};
    std::atomic<bool> manual_clock_{false};
    std::atomic<std::uint64_t> manual_now_ns_{0};
    std::atomic<std::uint64_t> monotonic_offset_ns_{0};  // modulo 2^64
    std::atomic<std::int32_t> authorization_;
    std::atomic<bool> timebase_available_{true};
    std::atomic<std::uint32_t> timebase_numer_{1};
    std::atomic<std::uint32_t> timebase_denom_{1};

    std::mutex loopback_mutex_;
    std::optional<LoopbackDriverWriter> loopback_writer_;

    // The library's error thread: delivers errors armed to arrive during a data callback.
    struct ReleasedError {
        std::shared_ptr<StreamState> stream;
        InputErrorKind kind;
    };
    void run_error_thread() noexcept;
    std::mutex error_thread_mutex_;
    std::condition_variable error_thread_wake_;
    std::vector<ReleasedError> released_errors_;
    bool error_thread_stopping_ = false;
    std::thread error_thread_;
};

// Tells stream handles whether the host they were made by still exists.
void register_live_host(HostCore* host);

// A fresh loopback object name for this process, never handed out before.
[[nodiscard]] std::string fresh_loopback_object_name();

// Synthetic pids start here, far above the largest pid Linux hands out (2^22).
inline constexpr std::int32_t first_synthetic_pid = 100'000'000;

inline constexpr OsVersion default_os_version{15, 0, 0};

}  // namespace tindervox::platform::vhost
