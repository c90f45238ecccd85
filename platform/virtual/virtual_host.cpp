// The process's one simulated host, its control errors, and the platform it provides.
#include "platform/virtual/virtual_host.h"

#include "platform/virtual/host_core.h"

#include <unistd.h>

namespace tindervox::platform::vhost {

namespace {

// Each message is a string literal, so the returned view stays valid after the error that asked
// for it is gone. The switch names every kind and has no default, which lets a compiler that
// checks enum switches point out a kind added without a message.
std::string_view control_error_message(ControlErrorKind kind) {
    switch (kind) {
        case ControlErrorKind::inside_callback:
            return "not allowed from inside a callback of the simulated host";
        case ControlErrorKind::invalid_microphone:
            return "a microphone needs a uid, formats whose rate ranges do not run backwards, and a "
                   "buffer size within its range";
        case ControlErrorKind::duplicate_device_uid: return "a device with this uid or input device id already exists";
        case ControlErrorKind::unknown_microphone: return "no simulated microphone has this uid";
        case ControlErrorKind::unknown_device: return "no simulated microphone or aggregate device has this uid";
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
        case ControlErrorKind::invalid_fault: return "the fault cannot apply to what it names";
        case ControlErrorKind::no_stream: return "the device has no stream to apply this to";
        case ControlErrorKind::stream_error_pending:
            return "a stream of the device still waits for an error to deliver during a data callback";
        case ControlErrorKind::host_thread_failed: return "the host could not start its error thread";
        case ControlErrorKind::clock_busy: return "the clock cannot change while IO procs or input streams run";
        case ControlErrorKind::clock_not_manual: return "the clock is not manual";
        case ControlErrorKind::invalid_loopback_object_name:
            return "a loopback object name is '/' and 1 to 254 more characters, none of them '/'";
        case ControlErrorKind::loopback_writer_running: return "a loopback writer is already running";
        case ControlErrorKind::loopback_writer_not_running: return "no loopback writer is running";
        case ControlErrorKind::loopback_writer_failed: return "the loopback writer could not start";
    }
    // Reached only by a value that is none of the enumerators, such as one made by a cast.
    return "unknown control error";
}

}  // namespace

// The detail follows the fixed text after a colon: unknown_process with the detail "42" reads "no
// simulated process has this pid: 42". An empty detail adds nothing, not even the colon.
std::string ControlError::to_string() const {
    std::string text(control_error_message(kind));
    if (!detail.empty()) {
        text += ": ";
        text += detail;
    }
    return text;
}

// Destroyed at exit only by the process that made it. A forked child holds a copy of the host
// whose device and error threads, and the waiters on its locks and condition variables, live only
// in the parent: destroying it would wait for them for ever, so the child's exit leaves it.
VirtualHost& virtual_host() {
    struct Owned {
        HostCore* host = new HostCore;
        pid_t process = ::getpid();
        Owned() = default;
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        ~Owned() {
            // The pid is compared at exit rather than at the fork, since the child's copy of this
            // object still holds the parent's pid. The delete goes through HostCore because
            // VirtualHost's destructor is protected and not virtual.
            if (::getpid() == process) delete host;
        }
    };
    // A function-local static: the first call builds the host, and threads that arrive meanwhile
    // wait for that one construction.
    static Owned owned;
    return *owned.host;
}

// The unchecked downcast holds because VirtualHost's constructor is protected and the instance
// virtual_host() hands out is a HostCore. Another class derived from VirtualHost would make it
// undefined behaviour.
HostCore& VirtualHost::core() { return static_cast<HostCore&>(*this); }

Platform& VirtualHost::platform() { return core().platform_; }

}  // namespace tindervox::platform::vhost

namespace tindervox::platform {

// The first call from anywhere in the process also creates the host, through virtual_host().
Platform& current() { return vhost::virtual_host().platform(); }

}  // namespace tindervox::platform
