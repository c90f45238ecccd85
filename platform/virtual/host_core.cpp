// The simulated host's configuration, clock, processes, applications and catalogue.
#include "platform/virtual/host_core.h"

#include <algorithm>
#include <limits>

#include "platform/linux/clock.h"
#include "platform/linux/process_info.h"

namespace tindervox::platform::vhost {

namespace {

constexpr std::uint32_t max_buffer_frames = 1u << 20;

std::unexpected<ControlError> control_error(ControlErrorKind kind, std::string detail = {}) {
    return std::unexpected(ControlError{kind, std::move(detail)});
}

bool signal_is_valid(const Signal& signal) {
    if (const auto* buffer = std::get_if<BufferSignal>(&signal)) {
        return buffer->channels > 0 && buffer->samples.size() % buffer->channels == 0;
    }
    return true;
}

bool same_start_time(const std::optional<ProcessStartTime>& a, const ProcessStartTime& b) {
    return a && a->seconds == b.seconds && a->microseconds == b.microseconds;
}

}  // namespace

HostCore::HostCore()
    : platform_{*this, *this, *this, *this, *this, *this, *this},
      os_version_(default_os_version),
      next_synthetic_pid_(first_synthetic_pid),
      authorization_(static_cast<std::int32_t>(MicrophoneAuthorization::authorized)) {
    register_live_host(this);
}

HostCore::~HostCore() {
    static_cast<void>(reset());
    register_live_host(nullptr);
}

std::uint64_t HostCore::now_ns() const {
    return manual_clock_.load(std::memory_order_acquire) ? manual_now_ns_.load(std::memory_order_acquire)
                                                         : linux_os::monotonic_now_ns();
}

std::uint64_t HostCore::ns_to_host_time(std::uint64_t ns) const {
    const std::uint32_t numer = timebase_numer_.load(std::memory_order_relaxed);
    const std::uint32_t denom = timebase_denom_.load(std::memory_order_relaxed);
    if (!timebase_available_.load(std::memory_order_relaxed) || numer == 0) return ns;
    const unsigned __int128 ticks = static_cast<unsigned __int128>(ns) * denom / numer;
    return ticks > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                             : static_cast<std::uint64_t>(ticks);
}

std::uint64_t HostCore::host_time() { return ns_to_host_time(now_ns()); }

std::optional<Timebase> HostCore::timebase() {
    if (!timebase_available_.load(std::memory_order_relaxed)) return std::nullopt;
    return Timebase{timebase_numer_.load(std::memory_order_relaxed),
                    timebase_denom_.load(std::memory_order_relaxed)};
}

OsVersion HostCore::os_version() {
    std::lock_guard lock(mutex_);
    return os_version_;
}

// ---- faults -------------------------------------------------------------------------------------

std::optional<AudioStatus> HostCore::operation_fault(HostOperation operation) const {
    const auto it = operation_faults_.find(operation);
    if (it == operation_faults_.end()) return std::nullopt;
    return it->second;
}

std::optional<InputError> HostCore::input_fault(InputOperation operation) const {
    const auto it = input_faults_.find(operation);
    if (it == input_faults_.end()) return std::nullopt;
    return InputError{it->second, std::string("injected ") + std::string(input_error_kind_word(it->second))};
}

void HostCore::fail_operation(HostOperation operation, AudioStatus status) {
    std::lock_guard lock(mutex_);
    operation_faults_[operation] = status;
}

void HostCore::fail_property(PropertySelector selector, AudioStatus status) {
    std::lock_guard lock(mutex_);
    property_faults_[selector] = status;
}

void HostCore::fail_input_operation(InputOperation operation, InputErrorKind kind) {
    std::lock_guard lock(mutex_);
    input_faults_[operation] = kind;
}

void HostCore::clear_faults() {
    std::lock_guard lock(mutex_);
    operation_faults_.clear();
    property_faults_.clear();
    input_faults_.clear();
}

void HostCore::set_os_version(OsVersion version) {
    std::lock_guard lock(mutex_);
    os_version_ = version;
}

void HostCore::set_timebase(std::optional<Timebase> timebase) {
    timebase_available_.store(timebase.has_value(), std::memory_order_relaxed);
    if (timebase) {
        timebase_numer_.store(timebase->numer, std::memory_order_relaxed);
        timebase_denom_.store(timebase->denom, std::memory_order_relaxed);
    }
}

// ---- drivers ------------------------------------------------------------------------------------

std::shared_ptr<Driver> HostCore::start_driver(std::shared_ptr<Driver> driver, const char* thread_name) {
    driver->schedule_first_cycle();
    if (!manual_clock_.load(std::memory_order_acquire)) driver->start_thread(thread_name);
    running_.push_back(driver);
    return driver;
}

void HostCore::remove_running(const Driver* driver) {
    std::erase_if(running_, [&](const auto& d) { return d.get() == driver; });
}

void HostCore::stop_driver(const std::shared_ptr<Driver>& driver) {
    if (!driver || driver->stop()) return;
    std::lock_guard lock(mutex_);
    retired_.push_back(driver);
}

void HostCore::reap_retired() {
    if (in_host_callback()) return;
    std::vector<std::shared_ptr<Driver>> retired;
    {
        std::lock_guard lock(mutex_);
        retired.swap(retired_);
    }
    for (const auto& driver : retired) driver->join();
}

// ---- reset and clock ----------------------------------------------------------------------------

std::expected<void, ControlError> HostCore::reset() {
    if (in_host_callback()) return control_error(ControlErrorKind::inside_callback);
    std::vector<std::shared_ptr<Driver>> drivers;
    std::vector<std::shared_ptr<StreamState>> streams;
    {
        std::lock_guard lock(mutex_);
        drivers = std::move(running_);
        drivers.insert(drivers.end(), retired_.begin(), retired_.end());
        for (const auto& stream : streams_) stream->driver.reset();
        streams = std::move(streams_);
        running_.clear();
        retired_.clear();
        streams_.clear();
        microphones_.clear();
        default_input_uid_.clear();
        processes_.clear();
        taps_.clear();
        aggregates_.clear();
        io_procs_.clear();
        tap_settings_ = {};
        os_version_ = default_os_version;
        operation_faults_.clear();
        property_faults_.clear();
        input_faults_.clear();
        manual_clock_.store(false, std::memory_order_release);
        manual_now_ns_.store(0, std::memory_order_release);
    }
    authorization_.store(static_cast<std::int32_t>(MicrophoneAuthorization::authorized));
    set_timebase(Timebase{1, 1});
    for (const auto& stream : streams) stream->gate.close();
    for (const auto& driver : drivers) {
        driver->stop();
        driver->join();
    }
    std::lock_guard lock(loopback_mutex_);
    loopback_writer_.reset();
    return {};
}

std::expected<void, ControlError> HostCore::use_manual_clock(std::uint64_t start_ns) {
    if (in_host_callback()) return control_error(ControlErrorKind::inside_callback);
    std::lock_guard lock(mutex_);
    if (!running_.empty()) return control_error(ControlErrorKind::clock_busy);
    manual_now_ns_.store(start_ns, std::memory_order_release);
    manual_clock_.store(true, std::memory_order_release);
    return {};
}

std::expected<void, ControlError> HostCore::use_real_clock() {
    if (in_host_callback()) return control_error(ControlErrorKind::inside_callback);
    std::lock_guard lock(mutex_);
    if (!running_.empty()) return control_error(ControlErrorKind::clock_busy);
    manual_clock_.store(false, std::memory_order_release);
    return {};
}

std::expected<void, ControlError> HostCore::advance_clock(std::uint64_t duration_ns) {
    if (in_host_callback()) return control_error(ControlErrorKind::inside_callback);
    if (!manual_clock_.load(std::memory_order_acquire)) return control_error(ControlErrorKind::clock_not_manual);
    const std::uint64_t now = manual_now_ns_.load(std::memory_order_acquire);
    const std::uint64_t target =
        duration_ns > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                      : now + duration_ns;
    for (;;) {
        std::shared_ptr<Driver> next;
        {
            std::lock_guard lock(mutex_);
            for (const auto& driver : running_) {
                if (driver->next_deadline_ns() <= target &&
                    (!next || driver->next_deadline_ns() < next->next_deadline_ns())) {
                    next = driver;
                }
            }
            if (!next) break;
            manual_now_ns_.store(next->next_deadline_ns(), std::memory_order_release);
        }
        if (!next->fire()) {
            // Stopped by another thread after the choice; it must not be chosen again.
            std::lock_guard lock(mutex_);
            remove_running(next.get());
        }
    }
    manual_now_ns_.store(target, std::memory_order_release);
    reap_retired();
    return {};
}

// ---- microphones --------------------------------------------------------------------------------

MicrophoneState* HostCore::find_microphone(std::string_view uid) {
    const auto it = std::ranges::find_if(microphones_, [&](const auto& m) { return m.config.uid == uid; });
    return it == microphones_.end() ? nullptr : &*it;
}

const MicrophoneState* HostCore::find_microphone(std::uint64_t handle) const {
    const auto it = std::ranges::find_if(microphones_, [&](const auto& m) { return m.handle == handle; });
    return it == microphones_.end() ? nullptr : &*it;
}

MicrophoneState* HostCore::find_connected_microphone(std::uint64_t handle) {
    const auto it = std::ranges::find_if(microphones_,
                                         [&](const auto& m) { return m.handle == handle && m.connected; });
    return it == microphones_.end() ? nullptr : &*it;
}

bool HostCore::device_uid_taken(std::string_view uid) const {
    return std::ranges::any_of(microphones_, [&](const auto& m) { return m.config.uid == uid; }) ||
           std::ranges::any_of(aggregates_, [&](const auto& a) { return a.description.uid == uid; });
}

bool HostCore::microphone_silenced() const {
    const auto status = static_cast<MicrophoneAuthorization>(authorization_.load(std::memory_order_relaxed));
    return status == MicrophoneAuthorization::restricted || status == MicrophoneAuthorization::denied;
}

std::expected<void, ControlError> HostCore::add_microphone(MicrophoneConfig config) {
    const bool valid =
        !config.uid.empty() && !config.formats.empty() && config.formats.front().sample_rate_hz > 0 &&
        config.formats.front().channels > 0 && config.buffer_frames > 0 &&
        config.buffer_frames <= max_buffer_frames &&
        (!config.buffer_size_range ||
         (config.buffer_size_range->min_frames <= config.buffer_frames &&
          config.buffer_frames <= config.buffer_size_range->max_frames)) &&
        signal_is_valid(config.signal);
    if (!valid) return control_error(ControlErrorKind::invalid_microphone, config.uid);
    std::lock_guard lock(mutex_);
    if (device_uid_taken(config.uid)) return control_error(ControlErrorKind::duplicate_device_uid, config.uid);
    if (default_input_uid_.empty() && config.supports_input) default_input_uid_ = config.uid;
    MicrophoneState microphone;
    microphone.handle = next_device_handle_++;
    microphone.device_object = allocate_object();
    microphone.stream_object = allocate_object();
    microphone.config = std::move(config);
    microphones_.push_back(std::move(microphone));
    return {};
}

std::expected<void, ControlError> HostCore::set_default_input(std::string_view uid) {
    std::lock_guard lock(mutex_);
    if (find_microphone(uid) == nullptr) return control_error(ControlErrorKind::unknown_microphone, std::string(uid));
    default_input_uid_ = uid;
    return {};
}

std::expected<void, ControlError> HostCore::set_microphone_signal(std::string_view uid, Signal signal) {
    if (!signal_is_valid(signal)) return control_error(ControlErrorKind::invalid_signal);
    std::lock_guard lock(mutex_);
    MicrophoneState* microphone = find_microphone(uid);
    if (microphone == nullptr) return control_error(ControlErrorKind::unknown_microphone, std::string(uid));
    microphone->config.signal = std::move(signal);
    return {};
}

namespace {

void deliver_stream_error(StreamState& stream, InputErrorKind kind) {
    if (!stream.gate.enter()) return;
    struct Leave {
        CallbackGate& gate;
        ~Leave() { gate.leave(); }
    } leave{stream.gate};
    HostCallbackScope scope;
    stream.on_error(kind);
}

}  // namespace

std::expected<void, ControlError> HostCore::unplug_microphone(std::string_view uid) {
    std::vector<std::shared_ptr<StreamState>> affected;
    std::vector<std::shared_ptr<Driver>> drivers;
    {
        std::lock_guard lock(mutex_);
        MicrophoneState* microphone = find_microphone(uid);
        if (microphone == nullptr) return control_error(ControlErrorKind::unknown_microphone, std::string(uid));
        microphone->connected = false;
        for (const auto& stream : streams_) {
            if (stream->microphone != microphone->handle || stream->invalidated) continue;
            stream->invalidated = true;
            if (stream->driver) {
                remove_running(stream->driver.get());
                drivers.push_back(std::move(stream->driver));
                stream->driver.reset();
            }
            affected.push_back(stream);
        }
    }
    for (const auto& driver : drivers) stop_driver(driver);
    for (const auto& stream : affected) deliver_stream_error(*stream, InputErrorKind::device_not_available);
    reap_retired();
    return {};
}

std::expected<void, ControlError> HostCore::replug_microphone(std::string_view uid) {
    std::lock_guard lock(mutex_);
    MicrophoneState* microphone = find_microphone(uid);
    if (microphone == nullptr) return control_error(ControlErrorKind::unknown_microphone, std::string(uid));
    microphone->connected = true;
    return {};
}

std::expected<void, ControlError> HostCore::inject_stream_error(std::string_view uid, InputErrorKind kind) {
    std::vector<std::shared_ptr<StreamState>> affected;
    {
        std::lock_guard lock(mutex_);
        const MicrophoneState* microphone = find_microphone(uid);
        if (microphone == nullptr) return control_error(ControlErrorKind::unknown_microphone, std::string(uid));
        for (const auto& stream : streams_) {
            if (stream->microphone == microphone->handle) affected.push_back(stream);
        }
    }
    for (const auto& stream : affected) deliver_stream_error(*stream, kind);
    return {};
}

void HostCore::set_microphone_authorization(MicrophoneAuthorization status) {
    authorization_.store(static_cast<std::int32_t>(status), std::memory_order_relaxed);
}

MicrophoneAuthorization HostCore::microphone_authorization() {
    return static_cast<MicrophoneAuthorization>(authorization_.load(std::memory_order_relaxed));
}

std::vector<CaptureDevice> HostCore::microphones() {
    std::lock_guard lock(mutex_);
    std::vector<CaptureDevice> devices;
    for (const auto& microphone : microphones_) {
        if (!microphone.config.supports_input) continue;
        CaptureDevice device{microphone.config.uid, microphone.config.name, microphone.connected, {}};
        for (const auto& format : microphone.config.formats) {
            device.formats.push_back({static_cast<double>(format.sample_rate_hz), format.channels});
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

// ---- processes ----------------------------------------------------------------------------------

ProcessState* HostCore::find_process(std::int32_t pid) {
    const auto it = std::ranges::find_if(processes_, [&](const auto& p) { return p.pid == pid; });
    return it == processes_.end() ? nullptr : &*it;
}

bool HostCore::process_alive(const ProcessState& process) const {
    if (process.exited) return false;
    return !process.bound_to_real || same_start_time(linux_os::process_start_time(process.pid), process.start_time);
}

ProcessStartTime HostCore::next_start_time() {
    // Microsecond steps, strictly increasing: a respawned process never shares its predecessor's
    // start time, however fast it comes back.
    const std::uint64_t now_us = linux_os::boot_time_now_ns() / 1000;
    const std::uint64_t us = std::max(now_us, last_start_time_ns_ / 1000 + 1);
    last_start_time_ns_ = us * 1000;
    return ProcessStartTime{us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000)};
}

std::expected<std::int32_t, ControlError> HostCore::add_process(ProcessConfig config) {
    if (!signal_is_valid(config.signal)) return control_error(ControlErrorKind::invalid_signal);
    ProcessState process;
    if (config.real_pid) {
        const std::int32_t pid = *config.real_pid;
        if (pid <= 0) return control_error(ControlErrorKind::invalid_process, std::to_string(pid));
        const auto start_time = linux_os::process_start_time(pid);
        if (!start_time) return control_error(ControlErrorKind::no_such_real_process, std::to_string(pid));
        if (!config.name) config.name = linux_os::process_name(pid);
        process.pid = pid;
        process.start_time = *start_time;
        process.bound_to_real = true;
    }
    std::lock_guard lock(mutex_);
    if (process.bound_to_real) {
        if (find_process(process.pid) != nullptr) {
            return control_error(ControlErrorKind::duplicate_process, std::to_string(process.pid));
        }
    } else {
        process.pid = next_synthetic_pid_++;
        process.start_time = next_start_time();
    }
    process.object = allocate_object();
    process.config = std::move(config);
    processes_.push_back(std::move(process));
    return processes_.back().pid;
}

std::expected<void, ControlError> HostCore::set_process_signal(std::int32_t pid, Signal signal) {
    if (!signal_is_valid(signal)) return control_error(ControlErrorKind::invalid_signal);
    std::lock_guard lock(mutex_);
    ProcessState* process = find_process(pid);
    if (process == nullptr) return control_error(ControlErrorKind::unknown_process, std::to_string(pid));
    process->config.signal = std::move(signal);
    return {};
}

std::expected<void, ControlError> HostCore::exit_process(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    ProcessState* process = find_process(pid);
    if (process == nullptr) return control_error(ControlErrorKind::unknown_process, std::to_string(pid));
    if (process->bound_to_real) return control_error(ControlErrorKind::bound_process, std::to_string(pid));
    process->exited = true;
    return {};
}

std::expected<void, ControlError> HostCore::respawn_process(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    ProcessState* process = find_process(pid);
    if (process == nullptr) return control_error(ControlErrorKind::unknown_process, std::to_string(pid));
    if (process->bound_to_real) return control_error(ControlErrorKind::bound_process, std::to_string(pid));
    process->exited = false;
    process->start_time = next_start_time();
    process->object = allocate_object();
    return {};
}

std::optional<ProcessStartTime> HostCore::process_start_time(std::int32_t pid) {
    {
        std::lock_guard lock(mutex_);
        if (const ProcessState* process = find_process(pid); process != nullptr && !process->bound_to_real) {
            if (process->exited) return std::nullopt;
            return process->start_time;
        }
    }
    return linux_os::process_start_time(pid);
}

std::optional<std::string> HostCore::process_name(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    if (const ProcessState* process = find_process(pid)) {
        if (!process_alive(*process)) return std::nullopt;
        return process->config.name;
    }
    return linux_os::process_name(pid);
}

std::optional<RunningApplication> HostCore::application_with_pid(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    const ProcessState* process = find_process(pid);
    if (process == nullptr || !process->config.application || !process_alive(*process)) return std::nullopt;
    return RunningApplication{pid, process->config.application->localized_name, process->config.bundle_id};
}

std::vector<RunningApplication> HostCore::applications_with_bundle_id(std::string_view bundle_id) {
    std::lock_guard lock(mutex_);
    std::vector<RunningApplication> applications;
    if (bundle_id.empty()) return applications;
    for (const auto& process : processes_) {
        if (process.config.application && process.config.bundle_id == bundle_id && process_alive(process)) {
            applications.push_back(
                {process.pid, process.config.application->localized_name, process.config.bundle_id});
        }
    }
    return applications;
}

// ---- tap devices --------------------------------------------------------------------------------

std::expected<void, ControlError> HostCore::set_tap_device_settings(TapDeviceSettings settings) {
    const auto& range = settings.buffer_size_range;
    const bool valid = settings.sample_rate_hz > 0 && settings.channels > 0 && settings.channels <= 64 &&
                       range.min_frames > 0 && range.min_frames <= range.max_frames &&
                       range.max_frames <= max_buffer_frames && settings.buffer_frames > 0 &&
                       settings.buffer_frames <= max_buffer_frames;
    if (!valid) return control_error(ControlErrorKind::invalid_tap_settings);
    std::lock_guard lock(mutex_);
    tap_settings_ = settings;
    return {};
}

// ---- loopback writer ----------------------------------------------------------------------------

std::expected<void, ControlError> HostCore::start_loopback_writer(LoopbackWriterConfig config) {
    std::lock_guard lock(loopback_mutex_);
    if (loopback_writer_) return control_error(ControlErrorKind::loopback_writer_running);
    auto writer = LoopbackDriverWriter::create(std::move(config));
    if (!writer) return control_error(ControlErrorKind::loopback_writer_failed, writer.error().to_string());
    if (auto started = writer->start(); !started) {
        return control_error(ControlErrorKind::loopback_writer_failed, started.error().to_string());
    }
    loopback_writer_.emplace(std::move(*writer));
    return {};
}

LoopbackDriverWriter* HostCore::loopback_writer() {
    std::lock_guard lock(loopback_mutex_);
    return loopback_writer_ ? &*loopback_writer_ : nullptr;
}

std::expected<void, ControlError> HostCore::stop_loopback_writer() {
    std::lock_guard lock(loopback_mutex_);
    if (!loopback_writer_) return control_error(ControlErrorKind::loopback_writer_not_running);
    loopback_writer_.reset();
    return {};
}

// ---- introspection ------------------------------------------------------------------------------

HostSnapshot HostCore::snapshot() {
    HostSnapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        for (const auto& tap : taps_) snapshot.taps.push_back({tap.id, tap.uid, tap.description});
        for (const auto& aggregate : aggregates_) {
            snapshot.aggregate_devices.push_back(
                {aggregate.id, aggregate.description, aggregate.settings.buffer_frames});
        }
        for (const auto& io_proc : io_procs_) {
            snapshot.io_procs.push_back({io_proc.id, io_proc.device, io_proc.driver != nullptr,
                                         io_proc.driver ? io_proc.driver->callbacks_total() : 0});
        }
        for (const auto& stream : streams_) {
            const MicrophoneState* microphone = find_microphone(stream->microphone);
            snapshot.input_streams.push_back({stream->id, microphone ? microphone->config.uid : std::string(),
                                              stream->config, stream->sample_format, stream->driver != nullptr,
                                              stream->driver ? stream->driver->callbacks_total() : 0});
        }
        snapshot.microphones = microphones_.size();
        snapshot.processes = processes_.size();
    }
    std::lock_guard lock(loopback_mutex_);
    snapshot.loopback_writer = loopback_writer_.has_value();
    return snapshot;
}

}  // namespace tindervox::platform::vhost
