// The simulated host's configuration, clock, faults, processes, applications and catalogue: the
// control calls and the facilities that read what they set.
#include "platform/virtual/host_core.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "engine/util/host_signals.h"
#include "platform/linux/clock.h"
#include "platform/linux/process_info.h"

namespace tindervox::platform::vhost {

namespace {

// Bounds the buffer sizes of microphones and tap devices: 1,048,576 frames, about 21.8 seconds at
// 48000 Hz.
constexpr std::uint32_t max_buffer_frames = 1u << 20;

std::unexpected<ControlError> control_error(ControlErrorKind kind, std::string detail = {}) {
    return std::unexpected(ControlError{kind, std::move(detail)});
}

// Only buffer signals carry a constraint: their interleaved samples must form whole frames. With 2
// channels, 6 samples pass and 7 do not; an empty buffer passes too. Testing channels first also
// prevents a remainder by zero.
bool signal_is_valid(const Signal& signal) {
    if (const auto* buffer = std::get_if<BufferSignal>(&signal)) {
        return buffer->channels > 0 && buffer->samples.size() % buffer->channels == 0;
    }
    return true;
}

// A missing start time never equals a recorded one, so a process that has gone counts as a
// different process.
bool same_start_time(const std::optional<ProcessStartTime>& a, const ProcessStartTime& b) {
    return a && a->seconds == b.seconds && a->microseconds == b.microseconds;
}

// Set while a thread runs an action on the host's loopback writer, which then must not take the
// writer away.
thread_local bool in_loopback_action = false;

}  // namespace

HostCore::HostCore()
    : platform_{*this, *this, *this, *this, *this, *this, *this, *this},
      os_version_(default_os_version),
      loopback_object_name_(fresh_loopback_object_name()),
      next_synthetic_pid_(first_synthetic_pid),
      authorization_(static_cast<std::int32_t>(MicrophoneAuthorization::authorized)) {
    // Registered in the constructor's body, when all members exist, because a stream handle that
    // sees the host here may call into it.
    register_live_host(this);
}

HostCore::~HostCore() {
    // Stops and joins the drivers while the members they use still exist.
    static_cast<void>(reset());
    {
        // The flag is set under the mutex that the error thread's wait uses, so the thread cannot
        // test its condition, miss the change and then sleep on.
        std::lock_guard lock(error_thread_mutex_);
        error_thread_stopping_ = true;
        error_thread_wake_.notify_all();
    }
    // The thread exists only if inject_stream_error ever had to start it.
    if (error_thread_.joinable()) error_thread_.join();
    register_live_host(nullptr);
}

// ---- clock --------------------------------------------------------------------------------------

std::uint64_t HostCore::now_ns() const {
    // The only place that chooses between the clocks, so drivers, timestamps and host time all
    // follow the same one.
    return manual_clock_.load(std::memory_order_acquire) ? manual_now_ns_.load(std::memory_order_acquire)
                                                         : linux_os::monotonic_now_ns();
}

std::uint64_t HostCore::monotonic_ns() {
    // A sequence lock: a reading taken while the clock was being replaced is taken again.
    for (;;) {
        const std::uint32_t before = clock_sequence_.load(std::memory_order_acquire);
        // An odd count means switch_clock is between its two increments, and its values may not
        // belong together.
        if (before % 2 != 0) continue;
        const std::uint64_t device = now_ns();
        const std::uint64_t offset = monotonic_offset_ns_.load(std::memory_order_relaxed);
        // Keeps the clock and offset loads ahead of the second reading of the sequence. Without it
        // they could take effect after the check that is meant to cover them.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (clock_sequence_.load(std::memory_order_relaxed) == before) return device + offset;
    }
}

// Replaces the device clock while the monotonic reading carries on. With a real clock at 5000,
// offset 0 and a manual start of 100, the offset becomes 4900 and the sum stays 5000. A start of
// 9000 works too, as the unsigned offset wraps and the addition wraps back. Callers hold mutex_,
// so there is one writer at a time.
void HostCore::switch_clock(bool manual, std::uint64_t manual_start_ns) {
    // Has to be read before the stores below, while clock and offset still belong together.
    const std::uint64_t monotonic = now_ns() + monotonic_offset_ns_.load(std::memory_order_relaxed);
    // Makes the sequence odd, which sends readers round again. The fence after it keeps the new
    // values from becoming visible ahead of the odd count.
    clock_sequence_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    manual_now_ns_.store(manual_start_ns, std::memory_order_release);
    manual_clock_.store(manual, std::memory_order_release);
    monotonic_offset_ns_.store(monotonic - now_ns(), std::memory_order_relaxed);
    // Makes the sequence even again; the release order publishes the three stores along with it.
    clock_sequence_.fetch_add(1, std::memory_order_release);
}

// The timebase gives nanoseconds per tick as numer / denom, so the conversion multiplies by denom
// and divides by numer: at 125/3, 1000 ns become 24 ticks. With no timebase, or a zero numer that
// could not be divided by, nanoseconds pass through unchanged.
std::uint64_t HostCore::ns_to_host_time(std::uint64_t ns) const {
    const std::uint32_t numer = timebase_numer_.load(std::memory_order_relaxed);
    const std::uint32_t denom = timebase_denom_.load(std::memory_order_relaxed);
    if (!timebase_available_.load(std::memory_order_relaxed) || numer == 0) return ns;
    // The product can exceed 64 bits, so it is formed in 128 and the quotient is capped at the
    // largest 64-bit value instead of wrapping.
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

std::expected<void, ControlError> VirtualHost::use_manual_clock(std::uint64_t start_ns) {
    if (in_host_callback()) return control_error(ControlErrorKind::inside_callback);
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    // start_driver decides from the current clock whether a driver gets a thread. Changing clocks
    // under a running driver would leave it with no one to fire it, or with both a thread and
    // advance_clock.
    if (!h.running_.empty()) return control_error(ControlErrorKind::clock_busy);
    h.switch_clock(true, start_ns);
    return {};
}

std::expected<void, ControlError> VirtualHost::use_real_clock() {
    if (in_host_callback()) return control_error(ControlErrorKind::inside_callback);
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    if (!h.running_.empty()) return control_error(ControlErrorKind::clock_busy);
    h.switch_clock(false, 0);
    return {};
}

// Runs the manual clock as a sequence of events on the calling thread: pick the earliest driver
// due by the target, set the clock to its due time, fire it, and look again. With drivers due at
// 10 and 15 ms and a target of 12 ms, the first fires at 10 ms; if it is next due after 12 ms, the
// clock then ends at 12 ms.
std::expected<void, ControlError> VirtualHost::advance_clock(std::uint64_t duration_ns) {
    if (in_host_callback()) return control_error(ControlErrorKind::inside_callback);
    HostCore& h = core();
    if (!h.manual_clock_.load(std::memory_order_acquire)) return control_error(ControlErrorKind::clock_not_manual);
    const std::uint64_t now = h.manual_now_ns_.load(std::memory_order_acquire);
    // The sum is capped at the largest value, so a huge duration cannot wrap the clock backwards.
    const std::uint64_t target =
        duration_ns > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                      : now + duration_ns;
    for (;;) {
        std::shared_ptr<Driver> next;
        {
            std::lock_guard lock(h.mutex_);
            for (const auto& driver : h.running_) {
                // The strict comparison settles ties in favour of the driver that started first.
                // The list is searched afresh each round because callbacks may start or drop
                // streams.
                if (driver->next_callback_ns() <= target &&
                    (!next || driver->next_callback_ns() < next->next_callback_ns())) {
                    next = driver;
                }
            }
            if (!next) break;
            // Set before firing, so that a callback reading the clock sees its own due time and
            // not the final target.
            h.manual_now_ns_.store(next->next_callback_ns(), std::memory_order_release);
        }
        // Fired without the lock, since a callback may call host methods that take it. The shared
        // pointer keeps the driver alive if another thread drops its stream in the meantime.
        if (!next->fire()) {
            // Stopped by another thread after the choice; it must not be chosen again.
            std::lock_guard lock(h.mutex_);
            h.remove_running(next.get());
        }
    }
    {
        std::lock_guard lock(h.mutex_);
        // Covers the stretch after the last callback, or the whole duration when no driver was
        // due.
        h.manual_now_ns_.store(target, std::memory_order_release);
    }
    h.reap_retired();
    return {};
}

void VirtualHost::set_timebase(std::optional<Timebase> timebase) {
    HostCore& h = core();
    // With no timebase given, the old ratio stays stored but goes unused, because both readers
    // test this flag first.
    h.timebase_available_.store(timebase.has_value(), std::memory_order_relaxed);
    if (timebase) {
        h.timebase_numer_.store(timebase->numer, std::memory_order_relaxed);
        h.timebase_denom_.store(timebase->denom, std::memory_order_relaxed);
    }
}

// ---- OS version and faults ----------------------------------------------------------------------

OsVersion HostCore::os_version() {
    std::lock_guard lock(mutex_);
    return os_version_;
}

void VirtualHost::set_os_version(OsVersion version) {
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    h.os_version_ = version;
}

// Takes no lock, so the caller must hold mutex_; the same goes for the other fault lookups below.
std::optional<AudioStatus> HostCore::operation_fault(HostOperation operation) const {
    const auto it = operation_faults_.find(operation);
    if (it == operation_faults_.end()) return std::nullopt;
    return it->second;
}

// Uids and pids are matched against the current lists at each lookup, not when the fault is set. A
// fault may therefore name a device that is added later, and a fault on a pid follows the process
// to the new object it gets on a respawn. A device uid matches the device object, not the
// microphone's separate stream object.
bool HostCore::is_target(const FaultTarget& target, AudioObjectId object) const {
    return std::visit(
        [&]<class T>(const T& t) {
            if constexpr (std::is_same_v<T, AnyObject>) {
                return true;
            } else if constexpr (std::is_same_v<T, ObjectWithId>) {
                return t.id == object;
            } else if constexpr (std::is_same_v<T, DeviceWithUid>) {
                return std::ranges::any_of(microphones_,
                                           [&](const auto& m) { return m.config.uid == t.uid && m.device_object == object; }) ||
                       std::ranges::any_of(aggregates_,
                                           [&](const auto& a) { return a.description.uid == t.uid && a.id == object; });
            } else {
                return std::ranges::any_of(processes_, [&](const auto& p) { return p.pid == t.pid && p.object == object; });
            }
        },
        target);
}

std::optional<AudioStatus> HostCore::property_fault(AudioObjectId object, PropertySelector selector) const {
    // The fault set last wins where several hit the same object.
    for (auto it = property_faults_.rbegin(); it != property_faults_.rend(); ++it) {
        if (it->selector == selector && is_target(it->target, object)) return it->status;
    }
    return std::nullopt;
}

std::optional<InputError> HostCore::input_fault(InputOperation operation, std::uint64_t microphone) const {
    // Handle 0 stands for a call that concerns no particular device. The lookup ignores the
    // connection, so a fault can also hit an unplugged microphone.
    const MicrophoneState* device = microphone == 0 ? nullptr : find_microphone(microphone);
    for (auto it = input_faults_.rbegin(); it != input_faults_.rend(); ++it) {
        if (it->operation != operation) continue;
        // A fault without a uid applies to every microphone; one with a uid needs a known device
        // carrying it. The search runs from the newest fault back, so the last one set wins.
        if (it->microphone_uid && (device == nullptr || device->config.uid != *it->microphone_uid)) continue;
        return InputError{it->kind, std::string("injected ") + std::string(input_error_kind_word(it->kind))};
    }
    return std::nullopt;
}

void VirtualHost::fail_operation(HostOperation operation, AudioStatus status) {
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    // An operation holds one fault at a time, and setting another replaces its status.
    h.operation_faults_[operation] = status;
}

void VirtualHost::fail_property(PropertySelector selector, AudioStatus status, FaultTarget target) {
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    // Removing the equal entry before appending makes a repeated fault the newest. If a fault on
    // any object is followed by one on a single object, the single one wins there; setting the
    // general fault again puts it back in front.
    std::erase_if(h.property_faults_,
                  [&](const PropertyFault& f) { return f.selector == selector && f.target == target; });
    h.property_faults_.push_back({selector, status, std::move(target)});
}

std::expected<void, ControlError> VirtualHost::fail_input_operation(InputOperation operation, InputErrorKind kind,
                                                                    std::optional<std::string> microphone_uid) {
    // These two operations query their fault without a microphone, so a fault tied to a uid could
    // never match. It is refused instead of being stored without effect.
    if (microphone_uid &&
        (operation == InputOperation::default_input_device || operation == InputOperation::devices)) {
        return control_error(ControlErrorKind::invalid_fault, "the host's device list belongs to no device");
    }
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    std::erase_if(h.input_faults_,
                  [&](const InputFault& f) { return f.operation == operation && f.microphone_uid == microphone_uid; });
    h.input_faults_.push_back({operation, kind, std::move(microphone_uid)});
    return {};
}

void VirtualHost::clear_faults() {
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    h.operation_faults_.clear();
    h.property_faults_.clear();
    h.input_faults_.clear();
}

// ---- drivers ------------------------------------------------------------------------------------

std::shared_ptr<Driver> HostCore::start_driver(std::shared_ptr<Driver> driver, const char* thread_name) {
    // The first due time must be set before the thread runs or advance_clock looks at the driver.
    driver->schedule_first_cycle();
    // Under the manual clock no thread is made; advance_clock fires the driver.
    if (!manual_clock_.load(std::memory_order_acquire)) driver->start_thread(thread_name);
    // Listed last, so that an exception from starting the thread leaves no trace in running_. The
    // caller holds mutex_.
    running_.push_back(driver);
    return driver;
}

void HostCore::remove_running(const Driver* driver) {
    std::erase_if(running_, [&](const auto& d) { return d.get() == driver; });
}

void HostCore::stop_driver(const std::shared_ptr<Driver>& driver) {
    // A false result from stop() means the driver still has to be joined later, so it is parked in
    // retired_. The lock is taken here, which means callers must not hold it.
    if (!driver || driver->stop()) return;
    std::lock_guard lock(mutex_);
    retired_.push_back(driver);
}

void HostCore::reap_retired() {
    // A callback may be running on the very thread that would be joined, and a thread cannot wait
    // for itself. The list simply waits for the next call from outside a callback.
    if (in_host_callback()) return;
    std::vector<std::shared_ptr<Driver>> retired;
    {
        std::lock_guard lock(mutex_);
        // Taken over under the lock but joined after it, because a driver's cycle needs the same
        // mutex to finish.
        retired.swap(retired_);
    }
    for (const auto& driver : retired) driver->join();
}

std::expected<void, ControlError> VirtualHost::inject_stream_fault(std::string_view device_uid, StreamFault fault) {
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    // Plain pointers are enough here, since the lock is held until every driver is armed and
    // nothing can release one meanwhile.
    std::vector<Driver*> drivers;
    if (const MicrophoneState* microphone = h.find_microphone(device_uid)) {
        for (const auto& stream : h.streams_) {
            // A stream that was built but not played has no driver. If no driver is found at all,
            // the call reports no_stream.
            if (stream->microphone == microphone->handle && stream->driver) drivers.push_back(stream->driver.get());
        }
    } else if (const auto aggregate = std::ranges::find_if(
                   h.aggregates_, [&](const auto& a) { return a.description.uid == device_uid; });
               aggregate != h.aggregates_.end()) {
        for (const auto& io_proc : h.io_procs_) {
            if (io_proc.device == aggregate->id && io_proc.driver) drivers.push_back(io_proc.driver.get());
        }
    } else {
        return control_error(ControlErrorKind::unknown_device, std::string(device_uid));
    }
    if (drivers.empty()) return control_error(ControlErrorKind::no_stream, std::string(device_uid));
    for (Driver* driver : drivers) {
        // A driver refuses a fault it cannot carry out, such as another sample format with no
        // encoding.
        if (!driver->arm(fault)) return control_error(ControlErrorKind::invalid_fault, std::string(device_uid));
    }
    return {};
}

// ---- reset --------------------------------------------------------------------------------------

std::expected<void, ControlError> VirtualHost::reset() {
    // Joining drivers from a callback could wait for the calling thread itself. A loopback action
    // already holds loopback_mutex_, which the end of this method locks.
    if (in_host_callback() || in_loopback_action) return control_error(ControlErrorKind::inside_callback);
    HostCore& h = core();
    std::vector<std::shared_ptr<Driver>> drivers;
    std::vector<std::shared_ptr<StreamState>> streams;
    {
        std::lock_guard lock(h.mutex_);
        // Everything is detached under the lock, and the threads are stopped after it is released,
        // since their cycles need the mutex to finish. Stream ids and device handles are not
        // restarted, so handles from before the reset cannot match anything created later.
        drivers = std::move(h.running_);
        drivers.insert(drivers.end(), h.retired_.begin(), h.retired_.end());
        for (const auto& stream : h.streams_) stream->driver.reset();
        streams = std::move(h.streams_);
        // Clearing after the move matters because a moved-from container has no guaranteed
        // contents.
        h.running_.clear();
        h.retired_.clear();
        h.streams_.clear();
        h.microphones_.clear();
        h.default_input_uid_.clear();
        h.processes_.clear();
        h.taps_.clear();
        h.aggregates_.clear();
        h.io_procs_.clear();
        h.tap_settings_ = {};
        h.os_version_ = default_os_version;
        h.operation_faults_.clear();
        h.property_faults_.clear();
        h.input_faults_.clear();
        h.loopback_object_name_ = fresh_loopback_object_name();
        // Comes after running_ is emptied, and the monotonic reading continues across it.
        h.switch_clock(false, 0);
    }
    {
        std::lock_guard lock(h.error_thread_mutex_);
        // Queued errors hold shared pointers to their streams; dropping them lets those streams go
        // and leaves nothing to deliver.
        h.released_errors_.clear();
    }
    h.authorization_.store(static_cast<std::int32_t>(MicrophoneAuthorization::authorized));
    set_timebase(Timebase{1, 1});
    // The gates close before the drivers stop, so a cycle that is still under way can no longer
    // enter a callback.
    for (const auto& stream : streams) {
        stream->data_gate.close();
        stream->error_gate.close();
    }
    for (const auto& driver : drivers) {
        driver->stop();
        driver->join();
    }
    std::lock_guard lock(h.loopback_mutex_);
    h.loopback_writer_.reset();
    return {};
}

// ---- microphones --------------------------------------------------------------------------------

MicrophoneState* HostCore::find_microphone(std::string_view uid) {
    const auto it = std::ranges::find_if(microphones_, [&](const auto& m) { return m.config.uid == uid; });
    // The pointer refers into microphones_, so it may be used only while mutex_ stays held.
    return it == microphones_.end() ? nullptr : &*it;
}

const MicrophoneState* HostCore::find_microphone(std::uint64_t handle) const {
    const auto it = std::ranges::find_if(microphones_, [&](const auto& m) { return m.handle == handle; });
    return it == microphones_.end() ? nullptr : &*it;
}

// Unplugged microphones stay in the list with connected unset, which lets the same handle work
// again after a replug. This lookup hides them in the meantime.
MicrophoneState* HostCore::find_connected_microphone(std::uint64_t handle) {
    const auto it = std::ranges::find_if(microphones_,
                                         [&](const auto& m) { return m.handle == handle && m.connected; });
    return it == microphones_.end() ? nullptr : &*it;
}

// Microphones and aggregate devices share one set of uids, which lets inject_stream_fault find
// either kind by uid alone. An unplugged microphone still occupies its uid.
bool HostCore::device_uid_taken(std::string_view uid) const {
    return std::ranges::any_of(microphones_, [&](const auto& m) { return m.config.uid == uid; }) ||
           std::ranges::any_of(aggregates_, [&](const auto& a) { return a.description.uid == uid; });
}

// Only restricted and denied silence the input; the other states let the signal through. The
// status is atomic, so a change takes effect at the next buffer.
bool HostCore::microphone_silenced() const {
    const auto status = static_cast<MicrophoneAuthorization>(authorization_.load(std::memory_order_relaxed));
    return status == MicrophoneAuthorization::restricted || status == MicrophoneAuthorization::denied;
}

std::expected<void, ControlError> VirtualHost::add_microphone(MicrophoneConfig config) {
    // An upper rate of 0 means a fixed rate; otherwise it must not lie below the base rate. The
    // device's own buffer size has to fit its declared range, as build_input_stream falls back to
    // it when the caller names no size.
    const bool valid =
        !config.uid.empty() && !config.formats.empty() &&
        std::ranges::all_of(config.formats,
                            [](const MicrophoneFormat& f) {
                                return f.max_sample_rate_hz == 0 || f.max_sample_rate_hz >= f.sample_rate_hz;
                            }) &&
        config.buffer_frames > 0 && config.buffer_frames <= max_buffer_frames &&
        config.clock_offset_ppm >= -max_clock_offset_ppm && config.clock_offset_ppm <= max_clock_offset_ppm &&
        (!config.buffer_size_range ||
         (config.buffer_size_range->min_frames <= config.buffer_frames &&
          config.buffer_frames <= config.buffer_size_range->max_frames)) &&
        signal_is_valid(config.signal);
    if (!valid) return control_error(ControlErrorKind::invalid_microphone, config.uid);
    // Done before the duplicate test, so derived ids are compared as well: uid mic1 gives
    // input:mic1, which another microphone may have been given explicitly.
    if (config.input_device_id.empty()) config.input_device_id = "input:" + config.uid;
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    if (h.device_uid_taken(config.uid) ||
        std::ranges::any_of(h.microphones_,
                            [&](const auto& m) { return m.config.input_device_id == config.input_device_id; })) {
        return control_error(ControlErrorKind::duplicate_device_uid, config.uid);
    }
    // The first microphone that supports input becomes the default. The uid is copied here because
    // config is moved away below.
    if (h.default_input_uid_.empty() && config.supports_input) h.default_input_uid_ = config.uid;
    MicrophoneState microphone;
    microphone.handle = h.next_device_handle_++;
    microphone.device_object = h.allocate_object();
    microphone.stream_object = h.allocate_object();
    microphone.config = std::move(config);
    h.microphones_.push_back(std::move(microphone));
    return {};
}

std::expected<void, ControlError> VirtualHost::set_default_input(std::string_view uid) {
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    // An unplugged microphone, or one without input, is accepted as the default;
    // default_input_device falls back to another one when it is asked.
    if (h.find_microphone(uid) == nullptr) return control_error(ControlErrorKind::unknown_microphone, std::string(uid));
    h.default_input_uid_ = uid;
    return {};
}

std::expected<void, ControlError> VirtualHost::set_microphone_signal(std::string_view uid, Signal signal) {
    if (!signal_is_valid(signal)) return control_error(ControlErrorKind::invalid_signal);
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    MicrophoneState* microphone = h.find_microphone(uid);
    if (microphone == nullptr) return control_error(ControlErrorKind::unknown_microphone, std::string(uid));
    microphone->config.signal = std::move(signal);
    return {};
}

void deliver_stream_error(StreamState& stream, InputErrorKind kind) {
    // A closed error gate drops the error, so nothing reaches a stream that was dropped or reset.
    const GateEntry entry(stream.error_gate);
    if (!entry) return;
    // Marks the thread as being inside a callback. Control calls that could wait for this thread,
    // such as reset, then refuse, and reap_retired puts off its joins.
    HostCallbackScope scope;
    stream.on_error(kind);
}

std::expected<void, ControlError> VirtualHost::unplug_microphone(std::string_view uid) {
    HostCore& h = core();
    std::vector<std::shared_ptr<StreamState>> affected;
    std::vector<std::shared_ptr<Driver>> drivers;
    {
        std::lock_guard lock(h.mutex_);
        MicrophoneState* microphone = h.find_microphone(uid);
        if (microphone == nullptr) return control_error(ControlErrorKind::unknown_microphone, std::string(uid));
        microphone->connected = false;
        for (const auto& stream : h.streams_) {
            // A stream is invalidated once, so unplugging the same microphone again, or after a
            // replug, sends it no second error.
            if (stream->microphone != microphone->handle || stream->invalidated) continue;
            stream->invalidated = true;
            if (stream->driver) {
                h.remove_running(stream->driver.get());
                drivers.push_back(std::move(stream->driver));
                stream->driver.reset();
            }
            // Streams that were never played are told too, as they can no longer start.
            affected.push_back(stream);
        }
    }
    // Drivers are stopped before the errors go out, and both happen without the lock, because
    // stop_driver takes it and an error callback may call the host.
    for (const auto& driver : drivers) h.stop_driver(driver);
    for (const auto& stream : affected) deliver_stream_error(*stream, InputErrorKind::device_not_available);
    h.reap_retired();
    return {};
}

std::expected<void, ControlError> VirtualHost::replug_microphone(std::string_view uid) {
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    MicrophoneState* microphone = h.find_microphone(uid);
    if (microphone == nullptr) return control_error(ControlErrorKind::unknown_microphone, std::string(uid));
    // Only the device comes back. Streams invalidated by the unplug stay so, and their owner has
    // to build new ones.
    microphone->connected = true;
    return {};
}

std::expected<void, ControlError> VirtualHost::inject_stream_error(std::string_view uid, InputErrorKind kind,
                                                                   ErrorDelivery delivery) {
    HostCore& h = core();
    std::vector<std::shared_ptr<StreamState>> affected;
    {
        std::lock_guard lock(h.mutex_);
        const MicrophoneState* microphone = h.find_microphone(uid);
        if (microphone == nullptr) return control_error(ControlErrorKind::unknown_microphone, std::string(uid));
        for (const auto& stream : h.streams_) {
            if (stream->microphone == microphone->handle) affected.push_back(stream);
        }
        // Errors timed to a data callback need a stream to wait on, and each stream has room for
        // one. The test covers all streams before any is armed, so a refusal leaves every stream
        // as it was.
        if (delivery == ErrorDelivery::during_data_callback) {
            if (affected.empty()) return control_error(ControlErrorKind::no_stream, std::string(uid));
            if (std::ranges::any_of(affected, [](const auto& s) { return s->concurrent_error_armed.load(); })) {
                return control_error(ControlErrorKind::stream_error_pending, std::string(uid));
            }
        }
    }
    if (delivery == ErrorDelivery::calling_thread) {
        // Delivered before the call returns, on the caller's own thread; with no streams this
        // succeeds and does nothing.
        for (const auto& stream : affected) deliver_stream_error(*stream, kind);
        return {};
    }
    {
        std::lock_guard lock(h.error_thread_mutex_);
        // The thread is started on first use and serves all later errors, including those after a
        // reset.
        if (!h.error_thread_.joinable()) {
            try {
                // A new thread inherits the signal mask of its creator, so the mask in force here
                // also holds in the error thread from its start.
                const util::ScopedHostSignalsBlocked blocked;
                h.error_thread_ = std::thread([&h] {
                    pthread_setname_np(pthread_self(), "tdv-vhost-error");
                    h.run_error_thread();
                });
            } catch (const std::system_error& error) {
                return control_error(ControlErrorKind::host_thread_failed, error.what());
            }
        }
    }
    for (const auto& stream : affected) {
        // The kind is stored first and the flag is set with release order, so a driver that sees
        // the flag also sees the kind. A stream that is not playing stays armed until its first
        // delivered buffer.
        stream->concurrent_error_kind.store(kind, std::memory_order_relaxed);
        stream->concurrent_error_armed.store(true, std::memory_order_release);
    }
    return {};
}

void HostCore::release_concurrent_error(const std::shared_ptr<StreamState>& stream) {
    std::lock_guard lock(error_thread_mutex_);
    // The queue shares ownership, so the stream outlives a drop until its error has been handled.
    released_errors_.push_back({stream, stream->concurrent_error_kind.load(std::memory_order_relaxed)});
    error_thread_wake_.notify_all();
}

void HostCore::run_error_thread() noexcept {
    try {
        std::unique_lock lock(error_thread_mutex_);
        for (;;) {
            error_thread_wake_.wait(lock, [&] { return error_thread_stopping_ || !released_errors_.empty(); });
            // Stopping takes precedence over queued errors, which are then not delivered.
            if (error_thread_stopping_) return;
            const ReleasedError error = std::move(released_errors_.front());
            released_errors_.erase(released_errors_.begin());
            // The callback runs unlocked, so data threads can queue further errors and
            // inject_stream_error can proceed while it lasts.
            lock.unlock();
            deliver_stream_error(*error.stream, error.kind);
            lock.lock();
        }
    } catch (...) {
        // A throwing error callback ends concurrent deliveries; the host itself stays usable.
    }
}

void VirtualHost::set_microphone_authorization(MicrophoneAuthorization status) {
    core().authorization_.store(static_cast<std::int32_t>(status), std::memory_order_relaxed);
}

MicrophoneAuthorization HostCore::microphone_authorization() {
    return static_cast<MicrophoneAuthorization>(authorization_.load(std::memory_order_relaxed));
}

// Unlike devices(), this keeps unplugged microphones and marks them as not connected, but leaves
// out those without input. Each format reports its base rate only, not the upper end of its range.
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

// A synthetic process lives until exit_process marks it. For a real one the system's current start
// time is compared with the recorded one, so a pid reused by another process does not count as
// alive.
bool HostCore::process_alive(const ProcessState& process) const {
    if (process.exited) return false;
    return !process.bound_to_real || same_start_time(linux_os::process_start_time(process.pid), process.start_time);
}

ProcessStartTime HostCore::next_start_time() {
    // Microsecond steps, strictly increasing: a respawned process never shares its predecessor's
    // start time, however fast it comes back.
    const std::uint64_t now_us = linux_os::boot_time_now_ns() / 1000;
    // If the last start was at 5,000,000 us and the clock still reads that, the result is
    // 5,000,001 us, returned as 5 seconds and 1 microsecond. Callers hold mutex_, which protects
    // the stored last value.
    const std::uint64_t us = std::max(now_us, last_start_time_ns_ / 1000 + 1);
    last_start_time_ns_ = us * 1000;
    return ProcessStartTime{us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000)};
}

std::expected<std::int32_t, ControlError> VirtualHost::add_process(ProcessConfig config) {
    if (!signal_is_valid(config.signal)) return control_error(ControlErrorKind::invalid_signal);
    ProcessState process;
    // The system is queried before the lock is taken, so other host calls do not wait for it. The
    // recorded start time later tells this process from another that reuses its pid.
    if (config.real_pid) {
        const std::int32_t pid = *config.real_pid;
        if (pid <= 0) return control_error(ControlErrorKind::invalid_process, std::to_string(pid));
        const auto start_time = linux_os::process_start_time(pid);
        if (!start_time) return control_error(ControlErrorKind::no_such_real_process, std::to_string(pid));
        // A name given in the configuration wins over the system's.
        if (!config.name) config.name = linux_os::process_name(pid);
        process.pid = pid;
        process.start_time = *start_time;
        process.bound_to_real = true;
    }
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    if (process.bound_to_real) {
        if (h.find_process(process.pid) != nullptr) {
            return control_error(ControlErrorKind::duplicate_process, std::to_string(process.pid));
        }
    } else {
        process.pid = h.next_synthetic_pid_++;
        process.start_time = h.next_start_time();
    }
    process.object = h.allocate_object();
    process.config = std::move(config);
    h.processes_.push_back(std::move(process));
    // The pid is read back from the list because the local process has been moved from.
    return h.processes_.back().pid;
}

std::expected<void, ControlError> VirtualHost::set_process_signal(std::int32_t pid, Signal signal) {
    if (!signal_is_valid(signal)) return control_error(ControlErrorKind::invalid_signal);
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    ProcessState* process = h.find_process(pid);
    if (process == nullptr) return control_error(ControlErrorKind::unknown_process, std::to_string(pid));
    process->config.signal = std::move(signal);
    return {};
}

std::expected<void, ControlError> VirtualHost::set_process_running_output(std::int32_t pid, bool running_output) {
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    ProcessState* process = h.find_process(pid);
    if (process == nullptr) return control_error(ControlErrorKind::unknown_process, std::to_string(pid));
    process->config.running_output = running_output;
    return {};
}

std::expected<void, ControlError> VirtualHost::exit_process(std::int32_t pid) {
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    ProcessState* process = h.find_process(pid);
    if (process == nullptr) return control_error(ControlErrorKind::unknown_process, std::to_string(pid));
    // The host only simulates exits, so it does not mark a process that the system really runs.
    if (process->bound_to_real) return control_error(ControlErrorKind::bound_process, std::to_string(pid));
    // The entry stays in the list, so lookups report the process as gone instead of asking the
    // system about the same pid.
    process->exited = true;
    return {};
}

std::expected<void, ControlError> VirtualHost::respawn_process(std::int32_t pid) {
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    ProcessState* process = h.find_process(pid);
    if (process == nullptr) return control_error(ControlErrorKind::unknown_process, std::to_string(pid));
    if (process->bound_to_real) return control_error(ControlErrorKind::bound_process, std::to_string(pid));
    process->exited = false;
    // The pid is kept while start time and object are new, so anyone holding the old pair or the
    // old object id can tell that this is another process.
    process->start_time = h.next_start_time();
    process->object = h.allocate_object();
    return {};
}

std::optional<ProcessStartTime> HostCore::process_start_time(std::int32_t pid) {
    {
        std::lock_guard lock(mutex_);
        // Only synthetic processes are answered from the host's own data. Bound and unknown pids
        // go to the system below, after the lock is released, so a bound pid yields its current
        // start time and not the recorded one.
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
        // A listed process that has ended gives no name, even if its pid now belongs to another
        // process on the system.
        if (!process_alive(*process)) return std::nullopt;
        return process->config.name;
    }
    return linux_os::process_name(pid);
}

std::optional<RunningApplication> HostCore::application_with_pid(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    const ProcessState* process = find_process(pid);
    // Being listed is not enough: the process must be configured as an application and still be
    // alive.
    if (process == nullptr || !process->config.application || !process_alive(*process)) return std::nullopt;
    return RunningApplication{pid, process->config.application->localized_name, process->config.bundle_id};
}

std::vector<RunningApplication> HostCore::applications_with_bundle_id(std::string_view bundle_id) {
    std::lock_guard lock(mutex_);
    std::vector<RunningApplication> applications;
    // An empty query returns an empty list without comparing. Otherwise several living processes
    // may share one bundle id, and they come back in the order they were added.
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

std::expected<void, ControlError> VirtualHost::set_tap_device_settings(TapDeviceSettings settings) {
    const auto& range = settings.buffer_size_range;
    // Channels run from 1 to 64 and the range must start at 1 or more and not be reversed. Invalid
    // settings leave the present ones in place.
    const bool valid = settings.sample_rate_hz > 0 && settings.channels > 0 && settings.channels <= 64 &&
                       range.min_frames > 0 && range.min_frames <= range.max_frames &&
                       range.max_frames <= max_buffer_frames && settings.buffer_frames > 0 &&
                       settings.buffer_frames <= max_buffer_frames;
    if (!valid) return control_error(ControlErrorKind::invalid_tap_settings);
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    h.tap_settings_ = settings;
    return {};
}

// ---- loopback driver ----------------------------------------------------------------------------

std::string fresh_loopback_object_name() {
    // The counter is shared by the whole process and the pid separates processes running at the
    // same time. In process 4242 the first two names end in vhost-4242-1 and vhost-4242-2.
    static std::atomic<std::uint64_t> next{1};
    return fmt::format("/tindervox-loopback-v3.vhost-{}-{}", getpid(), next.fetch_add(1));
}

std::string HostCore::object_name() {
    std::lock_guard lock(mutex_);
    return loopback_object_name_;
}

std::expected<void, ControlError> VirtualHost::set_loopback_object_name(std::string name) {
    // A portable POSIX shared-memory name: one leading '/', then a file name.
    const bool valid = name.size() >= 2 && name.size() <= 255 && name.front() == '/' &&
                       name.find('/', 1) == std::string::npos && name.find('\0') == std::string::npos &&
                       name != "/." && name != "/..";
    // A lone slash is too short and /a/b has a second slash, so both are refused, while /a is
    // accepted.
    if (!valid) return control_error(ControlErrorKind::invalid_loopback_object_name, name);
    HostCore& h = core();
    std::lock_guard lock(h.mutex_);
    h.loopback_object_name_ = std::move(name);
    return {};
}

std::expected<void, ControlError> VirtualHost::start_loopback_writer(LoopbackWriterConfig config,
                                                                     LoopbackWriting writing) {
    // Tested before locking, because the action's thread already holds loopback_mutex_ and would
    // block on itself.
    if (in_loopback_action) return control_error(ControlErrorKind::inside_callback);
    HostCore& h = core();
    // object_name takes and releases mutex_ before loopback_mutex_ is locked, so the two are not
    // held together. The name is fixed here; changing it later affects only the next writer.
    if (config.object_name.empty()) config.object_name = h.object_name();
    std::lock_guard lock(h.loopback_mutex_);
    if (h.loopback_writer_) return control_error(ControlErrorKind::loopback_writer_running);
    auto writer = LoopbackDriverWriter::create(std::move(config));
    if (!writer) return control_error(ControlErrorKind::loopback_writer_failed, writer.error().to_string());
    // In the other mode no start is made, and the writer is reached through with_loopback_writer.
    if (writing == LoopbackWriting::real_time) {
        if (auto started = writer->start(); !started) {
            return control_error(ControlErrorKind::loopback_writer_failed, started.error().to_string());
        }
    }
    // Stored only after creation and any start have succeeded, so a failure leaves no writer and
    // the call can be repeated.
    h.loopback_writer_.emplace(std::move(*writer));
    return {};
}

std::expected<void, ControlError> VirtualHost::with_loopback_writer(
    const std::function<void(LoopbackDriverWriter&)>& action) {
    if (in_loopback_action) return control_error(ControlErrorKind::inside_callback);
    HostCore& h = core();
    std::lock_guard lock(h.loopback_mutex_);
    if (!h.loopback_writer_) return control_error(ControlErrorKind::loopback_writer_not_running);
    // The flag belongs to the thread, so a nested start, stop or reset from the action is refused
    // while other threads merely wait for the mutex. The destructor clears it even if the action
    // throws, and before the lock is released.
    struct Scope {
        Scope() { in_loopback_action = true; }
        ~Scope() { in_loopback_action = false; }
    } scope;
    action(*h.loopback_writer_);
    return {};
}

std::expected<void, ControlError> VirtualHost::stop_loopback_writer() {
    if (in_loopback_action) return control_error(ControlErrorKind::inside_callback);
    HostCore& h = core();
    std::lock_guard lock(h.loopback_mutex_);
    if (!h.loopback_writer_) return control_error(ControlErrorKind::loopback_writer_not_running);
    // Destroys the writer under the lock, so no action can be using it.
    h.loopback_writer_.reset();
    return {};
}

// ---- introspection ------------------------------------------------------------------------------

HostSnapshot VirtualHost::snapshot() {
    HostCore& h = core();
    HostSnapshot snapshot;
    {
        // Each mutex is held in turn, not both together, so the loopback state may be slightly
        // newer than the rest.
        std::lock_guard lock(h.mutex_);
        for (const auto& tap : h.taps_) snapshot.taps.push_back({tap.id, tap.uid, tap.description});
        for (const auto& aggregate : h.aggregates_) {
            snapshot.aggregate_devices.push_back(
                {aggregate.id, aggregate.description, aggregate.settings.buffer_frames});
        }
        for (const auto& io_proc : h.io_procs_) {
            // The callback count belongs to the driver, so it reads 0 before the start and again
            // once the driver is gone.
            snapshot.io_procs.push_back({io_proc.id, io_proc.device, io_proc.driver != nullptr,
                                         io_proc.driver ? io_proc.driver->callbacks_total() : 0});
        }
        for (const auto& stream : h.streams_) {
            const MicrophoneState* microphone = h.find_microphone(stream->microphone);
            snapshot.input_streams.push_back({stream->id, microphone ? microphone->config.uid : std::string(),
                                              stream->config, stream->sample_format, stream->driver != nullptr,
                                              stream->driver ? stream->driver->callbacks_total() : 0});
        }
        // These totals include unplugged microphones and, on the next line, exited processes, as
        // both stay in their lists.
        snapshot.microphones = h.microphones_.size();
        snapshot.processes = h.processes_.size();
        snapshot.loopback_object_name = h.loopback_object_name_;
    }
    std::lock_guard lock(h.loopback_mutex_);
    snapshot.loopback_writer = h.loopback_writer_.has_value();
    return snapshot;
}

}  // namespace tindervox::platform::vhost
