// The simulated audio hardware: object properties, process taps, aggregate devices on taps, and IO
// procs driven by the host's clock.
#include <algorithm>

#include <fmt/format.h>

#include "platform/virtual/host_core.h"

namespace tindervox::platform::vhost {

namespace {

// std::unexpected converts to an expected of any value type, so functions with different results
// can share this for their early returns.
std::unexpected<AudioStatus> failure(AudioStatus status) { return std::unexpected(status); }

// What the properties of a device show, whether it is a microphone or an aggregate device.
struct DeviceView {
    // uid and name refer into the state the view was built from, so a view must not outlive that
    // state or a change to the container holding it. read_property() builds one, reads it and
    // drops it under the host lock.
    const std::string& uid;
    const std::string& name;
    std::uint32_t sample_rate_hz;
    std::uint32_t input_channels;  // 0: no input
    bool planar;
    StreamFormat format;
    std::uint32_t buffer_frames;
    std::optional<BufferSizeRange> buffer_size_range;
    std::uint32_t latency_frames;
    std::uint32_t safety_offset_frames;
    AudioObjectId stream_object;
};

DeviceView microphone_view(const MicrophoneState& microphone) {
    const MicrophoneConfig& config = microphone.config;
    // The first usable format is the nominal one; a device without one shows no input.
    const auto usable = std::ranges::find_if(config.formats, [](const MicrophoneFormat& f) {
        // A format with a zero rate, no channels or a sample format without a width is passed
        // over, so one bad entry does not hide a usable one after it.
        return f.sample_rate_hz > 0 && f.channels > 0 && sample_format_width_bytes(f.sample_format) > 0;
    });
    const MicrophoneFormat nominal = usable != config.formats.end() ? *usable : MicrophoneFormat{0, 0};
    const std::uint32_t width = sample_format_width_bytes(nominal.sample_format);
    const bool is_float = nominal.sample_format == SampleFormat::f32 || nominal.sample_format == SampleFormat::f64;
    // The 24-bit formats are told apart because their bit depth is reported as 24 whatever width
    // their samples are stored in; for the others the depth is the width times 8, so 2 bytes give
    // 16.
    const bool is_24 = nominal.sample_format == SampleFormat::i24 || nominal.sample_format == SampleFormat::u24;
    // Zero channels is how the view says that there is no input; device_property() tests this
    // number rather than supports_input.
    const std::uint32_t channels = config.supports_input ? nominal.channels : 0;
    return DeviceView{
        config.uid,
        config.name,
        nominal.sample_rate_hz,
        channels,
        false,
        StreamFormat{static_cast<double>(nominal.sample_rate_hz), channels, is_24 ? 24 : width * 8, is_float, true},
        config.buffer_frames,
        config.buffer_size_range,
        config.latency_frames,
        0,
        microphone.stream_object,
    };
}

// The format is fixed at 32-bit float because that is what IoProcDriver::generate() writes. Its
// last field is the opposite of planar, so it has to agree with the buffer layout chosen there.
DeviceView aggregate_view(const AggregateState& aggregate) {
    const TapDeviceSettings& settings = aggregate.settings;
    return DeviceView{
        aggregate.description.uid,
        aggregate.description.name,
        settings.sample_rate_hz,
        settings.channels,
        settings.planar,
        StreamFormat{static_cast<double>(settings.sample_rate_hz), settings.channels, 32, true, !settings.planar},
        settings.buffer_frames,
        settings.buffer_size_range,
        settings.input_latency_frames,
        settings.safety_offset_frames,
        aggregate.stream_object,
    };
}

std::expected<PropertyValue, AudioStatus> device_property(const DeviceView& device, PropertyAddress address) {
    using S = PropertySelector;
    // An address may have neither scope; then both flags are false and the selectors that need a
    // scope end in unknown_property. Each break in the switch leads to that same result.
    const bool input = address.scope == PropertyScope::input;
    const bool output = address.scope == PropertyScope::output;
    switch (address.selector) {
        case S::device_uid: return device.uid;
        case S::name: return device.name;
        case S::nominal_sample_rate: return static_cast<double>(device.sample_rate_hz);
        case S::buffer_frame_size: return device.buffer_frames;
        case S::buffer_frame_size_range:
            // A device without a range reports the property as unknown instead of giving an
            // invented range.
            if (!device.buffer_size_range) break;
            return ValueRange{static_cast<double>(device.buffer_size_range->min_frames),
                              static_cast<double>(device.buffer_size_range->max_frames)};
        case S::stream_configuration:
            // Asking for the side a device lacks succeeds with an empty configuration, so a client
            // can look for inputs without treating the answer as an error. The streams selector
            // follows the same rule.
            if (output || (input && device.input_channels == 0)) return StreamConfiguration{};
            if (!input) break;
            // One entry per buffer, holding its channel count: three planar channels give {1, 1,
            // 1}, while three interleaved channels give {3} below. This must match the buffer list
            // that the IO proc receives.
            if (device.planar) return StreamConfiguration{std::vector<std::uint32_t>(device.input_channels, 1)};
            return StreamConfiguration{{device.input_channels}};
        case S::stream_format:
            // Unlike the stream configuration, a format has no empty form, so a device without
            // input fails here.
            if (!input || device.input_channels == 0) break;
            return device.format;
        case S::streams:
            if (output || (input && device.input_channels == 0)) return std::vector<AudioObjectId>{};
            if (!input) break;
            return std::vector<AudioObjectId>{device.stream_object};
        case S::latency:
            if (!input) break;
            return device.latency_frames;
        case S::safety_offset:
            if (!input) break;
            return device.safety_offset_frames;
        default: break;
    }
    return failure(audio_status::unknown_property);
}

}  // namespace

// ---- properties ---------------------------------------------------------------------------------

std::expected<PropertyValue, AudioStatus> HostCore::read_property(AudioObjectId object, PropertyAddress address) {
    using S = PropertySelector;
    // This function takes no lock itself: its callers already hold mutex_, which is not recursive,
    // and call it in the middle of their own locked work.
    if (object == system_audio_object) {
        if (address.selector == S::devices) {
            std::vector<AudioObjectId> devices;
            for (const auto& microphone : microphones_) {
                if (microphone.connected) devices.push_back(microphone.device_object);
            }
            // Private aggregate devices belong to their creator and are left out of the system's
            // list, as a tap's own device is never a capture source.
            for (const auto& aggregate : aggregates_) {
                if (!aggregate.description.is_private) devices.push_back(aggregate.id);
            }
            return devices;
        }
        if (address.selector == S::process_object_list) {
            std::vector<AudioObjectId> objects;
            for (const auto& process : processes_) {
                if (process_alive(process)) objects.push_back(process.object);
            }
            return objects;
        }
        return failure(audio_status::unknown_property);
    }
    for (const auto& microphone : microphones_) {
        if (microphone.device_object == object) {
            // An unplugged microphone keeps its entry and object ids but answers as if the object
            // did not exist, the same result as for an unknown id.
            if (!microphone.connected) return failure(audio_status::bad_object);
            return device_property(microphone_view(microphone), address);
        }
        if (microphone.stream_object == object) {
            if (!microphone.connected) return failure(audio_status::bad_object);
            if (address.selector == S::latency) return std::uint32_t{0};
            return failure(audio_status::unknown_property);
        }
    }
    for (const auto& aggregate : aggregates_) {
        if (aggregate.id == object) return device_property(aggregate_view(aggregate), address);
        if (aggregate.stream_object == object) {
            if (address.selector == S::latency) return aggregate.settings.stream_latency_frames;
            return failure(audio_status::unknown_property);
        }
    }
    for (const auto& process : processes_) {
        // A process that has ended is skipped like a non-matching one, so its object id runs
        // through to bad_object at the end.
        if (process.object != object || !process_alive(process)) continue;
        switch (address.selector) {
            case S::process_pid: return process.pid;
            case S::process_bundle_id: return process.config.bundle_id;
            case S::process_is_running_output: return std::uint32_t{process.config.running_output ? 1u : 0u};
            default: return failure(audio_status::unknown_property);
        }
    }
    for (const auto& tap : taps_) {
        if (tap.id != object) continue;
        if (address.selector == S::tap_uid) return tap.uid;
        return failure(audio_status::unknown_property);
    }
    // Reached when no live object has this id. A known object asked for a selector it lacks gives
    // unknown_property instead, so callers can tell the two cases apart.
    return failure(audio_status::bad_object);
}

std::expected<PropertyValue, AudioStatus> HostCore::get_property(AudioObjectId object, PropertyAddress address) {
    std::lock_guard lock(mutex_);
    // Asked before the object is looked up, so a fault set for this property wins over the real
    // value and over the error for an unknown object.
    if (const auto fault = property_fault(object, address.selector)) return failure(*fault);
    return read_property(object, address);
}

std::expected<bool, AudioStatus> HostCore::is_property_settable(AudioObjectId object, PropertyAddress address) {
    std::lock_guard lock(mutex_);
    if (const auto fault = property_fault(object, address.selector)) return failure(*fault);
    // A property that cannot be read returns its read error here, not a plain false; false is kept
    // for properties that exist but are fixed.
    if (auto value = read_property(object, address); !value) return failure(value.error());
    if (address.selector == PropertySelector::buffer_frame_size) {
        for (const auto& microphone : microphones_) {
            // For a microphone, having a size range is what makes the buffer size settable;
            // aggregates carry a separate flag and may be settable without a range. set_property()
            // applies the same two rules and must change along with this.
            if (microphone.device_object == object) return microphone.config.buffer_size_range.has_value();
        }
        if (const AggregateState* aggregate = find_aggregate(object)) return aggregate->settings.buffer_size_settable;
    }
    if (address.selector == PropertySelector::safety_offset) {
        if (const AggregateState* aggregate = find_aggregate(object)) return aggregate->settings.safety_offset_settable;
    }
    return false;
}

std::expected<void, AudioStatus> HostCore::set_property(AudioObjectId object, PropertyAddress address,
                                                        const PropertyValue& value) {
    std::lock_guard lock(mutex_);
    if (const auto fault = property_fault(object, address.selector)) return failure(*fault);
    if (auto current = read_property(object, address); !current) return failure(current.error());
    const auto* frames = std::get_if<std::uint32_t>(&value);
    // Dereferences frames, so it may be called only after the null check in the branch below. Both
    // ends are included: with a range of 64 to 4096, 64 and 4096 pass and 63 fails. Without a
    // range any size above zero passes.
    const auto in_range = [&](const std::optional<BufferSizeRange>& range) {
        return *frames > 0 && (!range || (range->min_frames <= *frames && *frames <= range->max_frames));
    };
    if (address.selector == PropertySelector::buffer_frame_size) {
        if (frames == nullptr) return failure(audio_status::bad_property_size);
        for (auto& microphone : microphones_) {
            if (microphone.device_object != object) continue;
            if (!microphone.config.buffer_size_range) return failure(audio_status::unsupported_operation);
            if (!in_range(microphone.config.buffer_size_range)) return failure(audio_status::illegal_operation);
            microphone.config.buffer_frames = *frames;
            return {};
        }
        for (auto& aggregate : aggregates_) {
            if (aggregate.id != object) continue;
            if (!aggregate.settings.buffer_size_settable) return failure(audio_status::unsupported_operation);
            if (!in_range(aggregate.settings.buffer_size_range)) return failure(audio_status::illegal_operation);
            // Stored before the replanning below, because replan_cycle() reads the new size back
            // through next_cycle_frames(). The mutex_ held here is the one those drivers use for
            // their schedule, as replan_cycle() requires.
            aggregate.settings.buffer_frames = *frames;
            // Running IO procs take the new size from their next cycle on.
            for (const auto& io_proc : io_procs_) {
                if (io_proc.device == object && io_proc.driver) io_proc.driver->replan_cycle();
            }
            return {};
        }
    }
    if (address.selector == PropertySelector::safety_offset) {
        if (frames == nullptr) return failure(audio_status::bad_property_size);
        for (auto& aggregate : aggregates_) {
            if (aggregate.id != object) continue;
            if (!aggregate.settings.safety_offset_settable) return failure(audio_status::unsupported_operation);
            // No range applies and zero is allowed. Nothing is replanned, since the offset does
            // not affect the cycle length; generate() reads it afresh for each cycle and moves the
            // input time accordingly.
            aggregate.settings.safety_offset_frames = *frames;
            return {};
        }
    }
    return failure(audio_status::unsupported_operation);
}

// ---- taps and aggregate devices -----------------------------------------------------------------

std::expected<AudioObjectId, AudioStatus> HostCore::create_process_tap(const TapDescription& description) {
    std::lock_guard lock(mutex_);
    if (auto fault = operation_fault(HostOperation::create_process_tap)) return failure(*fault);
    if (os_version_ < process_tap_minimum_os_version) return failure(audio_status::unsupported_operation);
    // Only this mixdown takes its audio from the listed processes, so each of them must be alive.
    // For other mixdowns the list names processes to leave out, and a dead one there changes
    // nothing.
    if (description.mixdown == TapMixdown::stereo_of_processes) {
        for (const AudioObjectId object : description.processes) {
            const bool live = std::ranges::any_of(
                processes_, [&](const auto& p) { return p.object == object && process_alive(p); });
            if (!live) return failure(audio_status::bad_object);
        }
    }
    TapState tap;
    tap.id = allocate_object();
    // Built from the object id, so the uid differs whenever the id does: id 42 gives
    // 0000002A-7444-4576-8000-00000000002A.
    tap.uid = fmt::format("{:08X}-7444-4576-8000-{:012X}", tap.id, tap.id);
    tap.description = description;
    taps_.push_back(std::move(tap));
    return taps_.back().id;
}

std::expected<void, AudioStatus> HostCore::destroy_process_tap(AudioObjectId tap) {
    std::lock_guard lock(mutex_);
    if (auto fault = operation_fault(HostOperation::destroy_process_tap)) return failure(*fault);
    // Aggregate devices that name this tap are left alone; mix_taps() no longer finds its uid and
    // skips it, so they go on cycling without its audio.
    if (std::erase_if(taps_, [&](const auto& t) { return t.id == tap; }) == 0) {
        return failure(audio_status::bad_object);
    }
    return {};
}

std::expected<AudioObjectId, AudioStatus> HostCore::create_aggregate_device(
    const AggregateDeviceDescription& description) {
    std::lock_guard lock(mutex_);
    if (auto fault = operation_fault(HostOperation::create_aggregate_device)) return failure(*fault);
    // The uid has to be present and not yet in use, and it is tested before any object id is
    // allocated, so a refused call leaves nothing behind.
    if (description.uid.empty() || device_uid_taken(description.uid)) return failure(audio_status::illegal_operation);
    for (const auto& entry : description.taps) {
        // Taps are matched by uid, not by object id, and only have to exist at this moment; one
        // destroyed later does not invalidate the device.
        if (std::ranges::none_of(taps_, [&](const auto& t) { return t.uid == entry.uid; })) {
            return failure(audio_status::bad_object);
        }
    }
    AggregateState aggregate;
    aggregate.id = allocate_object();
    aggregate.stream_object = allocate_object();
    aggregate.description = description;
    // Each device gets its own copy, so a buffer size or safety offset set on one aggregate does
    // not reach the others or the defaults for later ones.
    aggregate.settings = tap_settings_;
    aggregates_.push_back(std::move(aggregate));
    return aggregates_.back().id;
}

std::expected<void, AudioStatus> HostCore::destroy_aggregate_device(AudioObjectId device) {
    // Holds the drivers beyond the locked block. They have to be stopped without mutex_: stopping
    // can wait for a cycle in progress, and that cycle takes the same mutex to generate and to
    // replan, so waiting with it held would deadlock.
    std::vector<std::shared_ptr<Driver>> drivers;
    {
        std::lock_guard lock(mutex_);
        if (auto fault = operation_fault(HostOperation::destroy_aggregate_device)) return failure(*fault);
        if (find_aggregate(device) == nullptr) return failure(audio_status::bad_object);
        // The device's IO procs go with it.
        for (auto& io_proc : io_procs_) {
            if (io_proc.device == device && io_proc.driver) {
                remove_running(io_proc.driver.get());
                // Moved out before the IO procs are erased, which would otherwise drop this
                // reference to the driver while the lock is held.
                drivers.push_back(std::move(io_proc.driver));
            }
        }
        std::erase_if(io_procs_, [&](const auto& p) { return p.device == device; });
        std::erase_if(aggregates_, [&](const auto& a) { return a.id == device; });
    }
    // A cycle may still start between the unlock and this call. Its generate() then finds no
    // aggregate and hands the client an empty buffer list.
    for (const auto& driver : drivers) stop_driver(driver);
    reap_retired();
    return {};
}

// The pointer leads into aggregates_, so it holds only under the host lock and until a device is
// added or removed. Code that needs the device later keeps its id and looks it up again.
const AggregateState* HostCore::find_aggregate(AudioObjectId id) const {
    const auto it = std::ranges::find_if(aggregates_, [&](const auto& a) { return a.id == id; });
    return it == aggregates_.end() ? nullptr : &*it;
}

void HostCore::mix_taps(const AggregateState& aggregate, std::uint64_t position, std::uint32_t frames,
                        float* stereo) const {
    const std::uint32_t rate = aggregate.settings.sample_rate_hz;
    for (const auto& entry : aggregate.description.taps) {
        // A tap destroyed after the device was created is simply not found and adds nothing to the
        // mix.
        const auto tap = std::ranges::find_if(taps_, [&](const auto& t) { return t.uid == entry.uid; });
        if (tap == taps_.end()) continue;
        const auto& listed = tap->description.processes;
        const bool of_listed = tap->description.mixdown == TapMixdown::stereo_of_processes;
        for (const auto& process : processes_) {
            const bool is_listed = std::ranges::find(listed, process.object) != listed.end();
            // One comparison serves both kinds of mixdown. With process 5 listed,
            // stereo_of_processes skips everyone but 5, while any other mixdown skips 5 and mixes
            // the rest.
            if (is_listed != of_listed || !process_alive(process)) continue;
            for (std::uint32_t i = 0; i < frames; ++i) {
                // Samples are added, so the caller must clear the buffer first, and a process
                // covered by two taps is heard twice. Taking each sample at position + i, counted
                // from the start of the stream, keeps the signal continuous from one cycle to the
                // next.
                stereo[2 * i] += signal_sample(process.config.signal, position + i, 0, 2, rate);
                stereo[2 * i + 1] += signal_sample(process.config.signal, position + i, 1, 2, rate);
            }
        }
    }
}

// ---- IO procs -----------------------------------------------------------------------------------

namespace {

// Feeds one IO proc from the taps of its aggregate device. Each cycle, generate() mixes and lays
// out the buffers under the host lock and deliver() passes them to the client without it; the
// members in between carry the result. The device is kept by id and looked up in each cycle,
// because it may be destroyed while the driver still runs.
class IoProcDriver final : public Driver {
public:
    IoProcDriver(HostCore& host, std::mutex& host_mutex, const AggregateState& aggregate, IoProc proc,
                 void* client_data, std::uint64_t start_ns)
        : Driver(host_mutex, aggregate.settings.sample_rate_hz, start_ns),
          host_(host),
          device_(aggregate.id),
          proc_(proc),
          client_data_(client_data),
          last_frames_(aggregate.settings.buffer_frames) {}

private:
    std::uint32_t next_cycle_frames() override {
        // When the device is gone the last known size stays in use, so the cycles keep their
        // length until the driver is stopped.
        if (const AggregateState* aggregate = host_.find_aggregate(device_)) {
            last_frames_ = aggregate->settings.buffer_frames;
        }
        return last_frames_;
    }

    void generate(std::uint64_t position, std::uint32_t frames, std::uint64_t deadline_ns) override {
        const AggregateState* aggregate = host_.find_aggregate(device_);
        // The previous cycle's list and times are cleared, because deliver() still calls the
        // client and would otherwise hand it old audio again.
        if (aggregate == nullptr) {
            input_list_ = {};
            now_ = input_time_ = {};
            return;
        }
        const TapDeviceSettings& settings = aggregate->settings;
        const std::uint32_t channels = settings.channels;
        // Buffers grow only when the device's buffer size does, never in steady state.
        if (stereo_.size() < 2u * frames) stereo_.resize(2u * frames);
        if (samples_.size() < std::size_t{channels} * frames) samples_.resize(std::size_t{channels} * frames);
        if (buffers_.size() < channels) buffers_.resize(channels);
        // mix_taps() only adds, and the vector still holds the previous cycle. Just the part for
        // this cycle is cleared, as the vector may be longer after a larger buffer size or before
        // a short cycle.
        std::fill_n(stereo_.begin(), 2u * frames, 0.0f);
        host_.mix_taps(*aggregate, position, frames, stereo_.data());
        const auto channel_sample = [&](std::uint32_t i, std::uint32_t c) {
            // The mix is stereo: a device with four channels gets left, right and two silent ones,
            // and one with a single channel gets the left side only.
            return c < 2 ? stereo_[2 * i + c] : 0.0f;
        };
        if (settings.planar) {
            for (std::uint32_t c = 0; c < channels; ++c) {
                // Planes lie one after the other in a single vector: with 512 frames, channel 1
                // starts at sample 512. The spacing follows this cycle's frame count, so a short
                // cycle packs them closer.
                float* plane = samples_.data() + std::size_t{c} * frames;
                for (std::uint32_t i = 0; i < frames; ++i) plane[i] = channel_sample(i, c);
                // The second field is a size in bytes, at 4 bytes per float: 512 frames make a
                // plane of 2048.
                buffers_[c] = {1, frames * 4u, plane};
            }
            input_list_ = {channels, buffers_.data()};
        } else {
            for (std::uint32_t i = 0; i < frames; ++i) {
                // Channels alternate within a frame, so with two channels frame 10 of channel 1
                // lands at index 21.
                for (std::uint32_t c = 0; c < channels; ++c) samples_[std::size_t{i} * channels + c] = channel_sample(i, c);
            }
            // A single buffer carries all channels: 512 frames of two channels are 4096 bytes.
            buffers_[0] = {channels, frames * channels * 4u, samples_.data()};
            input_list_ = {1, buffers_.data()};
        }
        const std::uint32_t rate = settings.sample_rate_hz;
        // The input time is that of the buffer's first frame, so it lies a whole buffer plus both
        // delays before now. At 48000 Hz, 480 frames are 10 ms and a latency of 96 plus an offset
        // of 48 frames adds 3 ms, 13 ms in total. The 64-bit cast keeps the sum of the two delays
        // from wrapping.
        const std::uint64_t behind_ns =
            frames_to_ns(frames, rate) +
            frames_to_ns(std::uint64_t{settings.input_latency_frames} + settings.safety_offset_frames, rate);
        now_ = {host_.ns_to_host_time(deadline_ns), settings.now_time_valid};
        // Clamped to zero when the delays reach back past the start of the clock, where the
        // unsigned subtraction would wrap to a huge time.
        input_time_ = {host_.ns_to_host_time(deadline_ns > behind_ns ? deadline_ns - behind_ns : 0),
                       settings.input_time_valid};
    }

    // Runs without the host lock, so the client may call back into the host. The list points into
    // this driver's own vectors, which the next cycle overwrites, so the client has to copy what
    // it wants to keep.
    void deliver() override { proc_(device_, now_, &input_list_, input_time_, client_data_); }

    HostCore& host_;
    const AudioObjectId device_;
    const IoProc proc_;
    void* const client_data_;
    std::uint32_t last_frames_;
    std::vector<float> stereo_;
    std::vector<float> samples_;
    std::vector<AudioBuffer> buffers_;
    // Points into buffers_, whose entries point into samples_. Resizing either vector can leave it
    // dangling, so generate() does its resizing first and fills this in afterwards.
    AudioBufferList input_list_;
    AudioTimeStamp now_;
    AudioTimeStamp input_time_;
};

}  // namespace

std::expected<IoProcId, AudioStatus> HostCore::create_io_proc(AudioObjectId device, IoProc proc, void* client_data) {
    std::lock_guard lock(mutex_);
    if (auto fault = operation_fault(HostOperation::create_io_proc)) return failure(*fault);
    if (proc == nullptr) return failure(audio_status::illegal_operation);
    if (find_aggregate(device) == nullptr) {
        // Microphones are reached through the audio-input library only.
        const bool microphone = std::ranges::any_of(
            microphones_, [&](const auto& m) { return m.device_object == device && m.connected; });
        return failure(microphone ? audio_status::unsupported_operation : audio_status::bad_object);
    }
    // The empty driver marks the IO proc as registered but not running; start_device() fills it
    // in.
    io_procs_.push_back(IoProcState{next_io_proc_++, device, proc, client_data, nullptr});
    return io_procs_.back().id;
}

std::expected<void, AudioStatus> HostCore::start_device(AudioObjectId device, IoProcId proc) {
    std::lock_guard lock(mutex_);
    if (auto fault = operation_fault(HostOperation::start_device)) return failure(*fault);
    const auto io_proc =
        std::ranges::find_if(io_procs_, [&](const auto& p) { return p.id == proc && p.device == device; });
    const AggregateState* aggregate = find_aggregate(device);
    if (io_proc == io_procs_.end() || aggregate == nullptr) return failure(audio_status::bad_object);
    // Starting an IO proc that already runs succeeds without creating a second driver, which would
    // call the client twice per period.
    if (io_proc->driver) return {};
    try {
        // Each start builds a new driver whose position begins at zero and whose clock starts now,
        // so the first callback is due one buffer later and a restarted stream does not resume
        // where it stopped.
        io_proc->driver = start_driver(
            std::make_shared<IoProcDriver>(*this, mutex_, *aggregate, io_proc->proc, io_proc->client_data, now_ns()),
            "tdv-vhost-io");
    } catch (const std::system_error&) {
        // std::thread throws system_error when the system cannot create a thread. The assignment
        // has not happened then, so the IO proc stays stopped and may be started again.
        return failure(audio_status::unspecified);
    }
    return {};
}

std::expected<void, AudioStatus> HostCore::stop_device(AudioObjectId device, IoProcId proc) {
    std::shared_ptr<Driver> driver;
    {
        std::lock_guard lock(mutex_);
        if (auto fault = operation_fault(HostOperation::stop_device)) return failure(*fault);
        const auto io_proc =
            std::ranges::find_if(io_procs_, [&](const auto& p) { return p.id == proc && p.device == device; });
        if (io_proc == io_procs_.end()) return failure(audio_status::bad_object);
        // Taken out of the IO proc under the lock, so a concurrent stop or destroy finds no driver
        // and cannot stop the same one twice. The IO proc itself stays registered and can be
        // started again.
        driver = std::move(io_proc->driver);
        io_proc->driver.reset();
        if (driver) remove_running(driver.get());
    }
    // Called after the lock is released, for the same reason as in destroy_aggregate_device(): the
    // cycle being waited for may need mutex_ to finish.
    stop_driver(driver);
    reap_retired();
    return {};
}

std::expected<void, AudioStatus> HostCore::destroy_io_proc(AudioObjectId device, IoProcId proc) {
    std::shared_ptr<Driver> driver;
    {
        std::lock_guard lock(mutex_);
        if (auto fault = operation_fault(HostOperation::destroy_io_proc)) return failure(*fault);
        const auto io_proc =
            std::ranges::find_if(io_procs_, [&](const auto& p) { return p.id == proc && p.device == device; });
        if (io_proc == io_procs_.end()) return failure(audio_status::bad_object);
        driver = std::move(io_proc->driver);
        if (driver) remove_running(driver.get());
        // Comes last in the block because erasing invalidates io_proc, which the lines above still
        // read. The driver was moved out first and so outlives its entry until it is stopped
        // below.
        io_procs_.erase(io_proc);
    }
    stop_driver(driver);
    reap_retired();
    return {};
}

}  // namespace tindervox::platform::vhost
