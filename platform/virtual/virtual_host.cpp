// The exported control surface of the simulated host and the process's one instance of it.
#include "platform/virtual/virtual_host.h"

#include "platform/virtual/host_core.h"

namespace tindervox::platform::vhost {

namespace {

std::string_view control_error_message(ControlErrorKind kind) {
    switch (kind) {
        case ControlErrorKind::inside_callback:
            return "not allowed from inside a callback of the simulated host";
        case ControlErrorKind::invalid_microphone:
            return "a microphone needs a uid, a first format with a sample rate and channels, and a "
                   "buffer size within its range";
        case ControlErrorKind::duplicate_device_uid: return "a device with this uid already exists";
        case ControlErrorKind::unknown_microphone: return "no simulated microphone has this uid";
        case ControlErrorKind::invalid_process: return "a process can only be bound to a positive pid";
        case ControlErrorKind::duplicate_process: return "a simulated process with this pid already exists";
        case ControlErrorKind::unknown_process: return "no simulated process has this pid";
        case ControlErrorKind::no_such_real_process: return "no running process has this pid";
        case ControlErrorKind::bound_process:
            return "a process bound to a real process lives and dies with it";
        case ControlErrorKind::invalid_signal:
            return "a buffer signal needs channels and whole frames of samples";
        case ControlErrorKind::invalid_tap_settings:
            return "tap devices need a sample rate, 1 to 64 channels and a buffer size within a valid range";
        case ControlErrorKind::clock_busy: return "the clock cannot change while IO procs or input streams run";
        case ControlErrorKind::clock_not_manual: return "the clock is not manual";
        case ControlErrorKind::loopback_writer_running: return "a loopback writer is already running";
        case ControlErrorKind::loopback_writer_not_running: return "no loopback writer is running";
        case ControlErrorKind::loopback_writer_failed: return "the loopback writer could not start";
    }
    return "unknown control error";
}

}  // namespace

std::string ControlError::to_string() const {
    std::string text(control_error_message(kind));
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return text;
}

VirtualHost::VirtualHost() : core_(std::make_unique<HostCore>()) {}
VirtualHost::~VirtualHost() = default;

Platform& VirtualHost::platform() { return core_->platform(); }
std::expected<void, ControlError> VirtualHost::reset() { return core_->reset(); }

std::expected<void, ControlError> VirtualHost::add_microphone(MicrophoneConfig config) {
    return core_->add_microphone(std::move(config));
}
std::expected<void, ControlError> VirtualHost::set_default_input(std::string_view uid) {
    return core_->set_default_input(uid);
}
std::expected<void, ControlError> VirtualHost::set_microphone_signal(std::string_view uid, Signal signal) {
    return core_->set_microphone_signal(uid, std::move(signal));
}
std::expected<void, ControlError> VirtualHost::unplug_microphone(std::string_view uid) {
    return core_->unplug_microphone(uid);
}
std::expected<void, ControlError> VirtualHost::replug_microphone(std::string_view uid) {
    return core_->replug_microphone(uid);
}
std::expected<void, ControlError> VirtualHost::inject_stream_error(std::string_view uid, InputErrorKind kind) {
    return core_->inject_stream_error(uid, kind);
}
void VirtualHost::set_microphone_authorization(MicrophoneAuthorization status) {
    core_->set_microphone_authorization(status);
}

std::expected<std::int32_t, ControlError> VirtualHost::add_process(ProcessConfig config) {
    return core_->add_process(std::move(config));
}
std::expected<void, ControlError> VirtualHost::set_process_signal(std::int32_t pid, Signal signal) {
    return core_->set_process_signal(pid, std::move(signal));
}
std::expected<void, ControlError> VirtualHost::exit_process(std::int32_t pid) { return core_->exit_process(pid); }
std::expected<void, ControlError> VirtualHost::respawn_process(std::int32_t pid) {
    return core_->respawn_process(pid);
}

std::expected<void, ControlError> VirtualHost::set_tap_device_settings(TapDeviceSettings settings) {
    return core_->set_tap_device_settings(settings);
}
void VirtualHost::set_os_version(OsVersion version) { core_->set_os_version(version); }
void VirtualHost::set_timebase(std::optional<Timebase> timebase) { core_->set_timebase(timebase); }

void VirtualHost::fail_operation(HostOperation operation, AudioStatus status) {
    core_->fail_operation(operation, status);
}
void VirtualHost::fail_property(PropertySelector selector, AudioStatus status) {
    core_->fail_property(selector, status);
}
void VirtualHost::fail_input_operation(InputOperation operation, InputErrorKind kind) {
    core_->fail_input_operation(operation, kind);
}
void VirtualHost::clear_faults() { core_->clear_faults(); }

std::expected<void, ControlError> VirtualHost::use_manual_clock(std::uint64_t start_ns) {
    return core_->use_manual_clock(start_ns);
}
std::expected<void, ControlError> VirtualHost::use_real_clock() { return core_->use_real_clock(); }
std::expected<void, ControlError> VirtualHost::advance_clock(std::uint64_t duration_ns) {
    return core_->advance_clock(duration_ns);
}

std::expected<void, ControlError> VirtualHost::start_loopback_writer(LoopbackWriterConfig config) {
    return core_->start_loopback_writer(std::move(config));
}
LoopbackDriverWriter* VirtualHost::loopback_writer() { return core_->loopback_writer(); }
std::expected<void, ControlError> VirtualHost::stop_loopback_writer() { return core_->stop_loopback_writer(); }

HostSnapshot VirtualHost::snapshot() { return core_->snapshot(); }

VirtualHost& virtual_host() {
    static VirtualHost host;
    return host;
}

}  // namespace tindervox::platform::vhost

namespace tindervox::platform {

Platform& current() { return vhost::virtual_host().platform(); }

}  // namespace tindervox::platform
