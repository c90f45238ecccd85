// The simulated audio-input library: the host's microphones as input devices, and input streams
// that deliver the microphone's signal in the stream's sample format at the buffer period.
#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "platform/virtual/host_core.h"
#include "platform/virtual/sample_codec.h"

namespace tindervox::platform::vhost {

namespace {

// The result converts to std::expected of different value types, so host methods can return it as
// it is, whatever they yield on success.
std::unexpected<InputError> input_error(InputErrorKind kind, std::string message) {
    return std::unexpected(InputError{kind, std::move(message)});
}

// A max_sample_rate_hz of 0 marks a fixed rate, and taking the larger value handles it without a
// branch: 48000 with max 0 gives 48000, while 44100 with max 96000 gives 96000.
std::uint32_t highest_rate(const MicrophoneFormat& format) {
    return std::max(format.sample_rate_hz, format.max_sample_rate_hz);
}

// Serves an unknown handle and an unplugged microphone alike, since find_connected_microphone
// returns null for both. play_stream also uses it for a stream id that reset has removed.
std::unexpected<InputError> device_gone() {
    return input_error(InputErrorKind::device_not_available, "the requested device is no longer available");
}

// Set while the host exists: a stream handle that outlives the process's host (at exit) has
// nothing left to stop.
std::atomic<HostCore*> live_host{nullptr};

// The handle owns no stream state, only the id under which the host keeps it. After a reset that
// id is no longer listed, so play reports an error and the destructor's drop_stream does nothing.
class VirtualInputStream final : public InputStreamControl {
public:
    VirtualInputStream(HostCore& host, std::uint64_t id) : host_(host), id_(id) {}
    ~VirtualInputStream() override {
        // Only the address of host_ is compared, so the test touches no member of a host that may
        // already be destroyed.
        if (live_host.load(std::memory_order_acquire) == &host_) host_.drop_stream(id_);
    }
    std::expected<void, InputError> play() override { return host_.play_stream(id_); }

private:
    HostCore& host_;
    const std::uint64_t id_;
};

class InputStreamDriver final : public Driver {
public:
    // The base class is initialised first, so it still reads the stream parameter before stream_
    // takes it over. bytes_ has to go through stream_, which is declared before it. For 512 frames
    // of 2 channels the buffer is 512 * 2 * 8 = 8192 bytes.
    InputStreamDriver(HostCore& host, std::mutex& host_mutex, std::shared_ptr<StreamState> stream,
                      std::uint64_t start_ns)
        : Driver(host_mutex, stream->config.sample_rate_hz, start_ns, clock_offset_ppm_of(host, *stream)),
          host_(host),
          stream_(std::move(stream)),
          // Room for a buffer in the widest format, so that a buffer in another format than the
          // stream's needs no allocation on the device's thread.
          bytes_(std::size_t{*stream_->config.buffer_frames} * stream_->config.channels * widest_sample_bytes) {}

private:
    // Must not be smaller than the largest width sample_format_width_bytes can return, or generate
    // would write past the end of bytes_.
    static constexpr std::uint32_t widest_sample_bytes = 8;

    // Host lock held, as the driver is made.
    static std::int32_t clock_offset_ppm_of(const HostCore& host, const StreamState& stream) {
        const MicrophoneState* microphone = host.find_microphone(stream.microphone);
        return microphone != nullptr ? microphone->config.clock_offset_ppm : 0;
    }

    // The optional is filled for every stream, because build_input_stream stores the resolved
    // buffer size in the config. The count stays the same for the stream's life, which is what
    // bytes_ is sized for.
    std::uint32_t next_cycle_frames() override { return *stream_->config.buffer_frames; }

    bool arm_other_format(SampleFormat format) override {
        // Width 0 marks a format that cannot be encoded. Refusing it here lets inject_stream_fault
        // report invalid_fault instead of a buffer with no bytes going out.
        if (sample_format_width_bytes(format) == 0) return false;
        next_format_ = format;
        return true;
    }

    // Fills bytes_ and sets data_ and timestamps_ for deliver to hand on. It reads the host's
    // microphones without locking, so it must run with the host mutex held. Samples depend on the
    // absolute position, which keeps the signal continuous across buffers: position 1024 with 512
    // frames renders frames 1024 to 1535.
    void generate(std::uint64_t position, std::uint32_t frames, std::uint64_t deadline_ns) override {
        // Looked up by handle in every cycle, so no pointer into microphones_ is kept while
        // microphones are added or cleared, and a changed signal is heard from the next buffer.
        const MicrophoneState* microphone = host_.find_microphone(stream_->microphone);
        // A refused microphone permission gives buffers of zeros at the normal pace, not an error.
        // The flag also guards the pointer: the signal is read only when silent is false, which
        // implies a microphone was found.
        const bool silent = microphone == nullptr || !microphone->connected || host_.microphone_silenced();
        // The exchange empties next_format_, so an armed format lasts for exactly one buffer and
        // the next one is back in the stream's own format.
        const SampleFormat format = std::exchange(next_format_, std::nullopt).value_or(stream_->sample_format);
        const std::uint32_t width = sample_format_width_bytes(format);
        const std::uint32_t channels = stream_->config.channels;
        const std::uint32_t rate = stream_->config.sample_rate_hz;
        std::byte* out = bytes_.data();
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Samples are interleaved by channel. With 2 channels of 2 bytes, frame 3 of channel 1
            // starts at byte (3 * 2 + 1) * 2 = 14.
            for (std::uint32_t c = 0; c < channels; ++c, out += width) {
                const float value =
                    silent ? 0.0f : signal_sample(microphone->config.signal, position + i, c, channels, rate);
                encode_sample(value, format, out);
            }
        }
        // The span covers just the bytes written, not the whole of bytes_: 512 frames of 2
        // channels at 2 bytes fill 2048 of 8192. It points into bytes_, so its contents last only
        // until the next generate.
        data_ = InputData{std::span<const std::byte>(bytes_.data(), static_cast<std::size_t>(out - bytes_.data())),
                          format};
        const std::uint32_t latency_frames = microphone != nullptr ? microphone->config.latency_frames : 0;
        // A real device says when it really called back, however late against its schedule (a
        // thread woken late); the capture instant is the schedule's, the device's own clock.
        const std::uint64_t now = host_.now_ns();
        // The comparison keeps the unsigned subtraction from wrapping when the cycle runs at or
        // before its deadline; the lateness is then 0.
        const std::uint64_t late = now > next_deadline_ns() ? now - next_deadline_ns() : 0;
        const auto scheduled_ns = static_cast<std::int64_t>(deadline_ns);
        // The second time is when the buffer's first frame was captured, one buffer plus the
        // device latency before the deadline. At 48000 Hz without clock offset, 480 frames and a
        // latency of 240 put it 15 ms earlier. The arithmetic is signed because a manual clock may
        // start near 0, where that instant is negative.
        timestamps_ = InputTimestamps{
            scheduled_ns + static_cast<std::int64_t>(late),
            scheduled_ns - static_cast<std::int64_t>(host_ns_of_frames(std::uint64_t{frames} + latency_frames)),
        };
    }

    void deliver() override {
        // The entry is held until the method returns, so it spans the whole data callback. Once
        // drop_stream or reset has closed the gate, the buffer is dropped silently.
        const GateEntry entry(stream_->data_gate);
        if (!entry) return;
        // The exchange disarms the error so that it is released once, and its acquire side makes
        // the kind stored by inject_stream_error visible. Releasing it before on_data lets the
        // error thread call on_error while the data callback runs.
        if (stream_->concurrent_error_armed.exchange(false, std::memory_order_acq_rel)) {
            host_.release_concurrent_error(stream_);
        }
        stream_->on_data(data_, timestamps_);
    }

    // The library reports the lost buffer as an overrun.
    void lose() override { deliver_stream_error(*stream_, InputErrorKind::xrun); }

    HostCore& host_;
    // Shared ownership keeps the gates and callbacks alive for a cycle still in progress after
    // drop_stream has taken the stream out of the host's list.
    const std::shared_ptr<StreamState> stream_;
    std::vector<std::byte> bytes_;
    std::optional<SampleFormat> next_format_;  // guarded by the host mutex
    InputData data_;
    InputTimestamps timestamps_;
};

}  // namespace

void register_live_host(HostCore* host) { live_host.store(host, std::memory_order_release); }

std::optional<InputDevice> HostCore::default_input_device() {
    std::lock_guard lock(mutex_);
    // The return type has no room for an error, so an injected fault looks like a host without an
    // input device.
    if (input_fault(InputOperation::default_input_device)) return std::nullopt;
    const auto usable = [](const MicrophoneState& m) { return m.connected && m.config.supports_input; };
    // When the chosen default is gone the system falls back to another input, as it would.
    if (MicrophoneState* preferred = find_microphone(default_input_uid_); preferred && usable(*preferred)) {
        return InputDevice{preferred->handle};
    }
    // Takes the first usable microphone in the order they were added.
    const auto other = std::ranges::find_if(microphones_, usable);
    if (other == microphones_.end()) return std::nullopt;
    return InputDevice{other->handle};
}

// Connected microphones are listed even if they do not support input, so callers have to ask
// supports_input. Unplugged ones are left out.
std::expected<std::vector<InputDevice>, InputError> HostCore::devices() {
    std::lock_guard lock(mutex_);
    if (auto fault = input_fault(InputOperation::devices)) return std::unexpected(*fault);
    std::vector<InputDevice> devices;
    for (const auto& microphone : microphones_) {
        if (microphone.connected) devices.push_back(InputDevice{microphone.handle});
    }
    return devices;
}

bool HostCore::supports_input(InputDevice device) {
    std::lock_guard lock(mutex_);
    const MicrophoneState* microphone = find_connected_microphone(device.handle);
    return microphone != nullptr && microphone->config.supports_input;
}

std::expected<std::string, InputError> HostCore::device_id(InputDevice device) {
    std::lock_guard lock(mutex_);
    // The injected fault is tested before the device lookup, so it wins even when the device is
    // gone.
    if (auto fault = input_fault(InputOperation::device_id, device.handle)) return std::unexpected(*fault);
    const MicrophoneState* microphone = find_connected_microphone(device.handle);
    if (microphone == nullptr) return device_gone();
    return microphone->config.input_device_id;
}

std::expected<std::string, InputError> HostCore::device_name(InputDevice device) {
    std::lock_guard lock(mutex_);
    if (auto fault = input_fault(InputOperation::device_name, device.handle)) return std::unexpected(*fault);
    const MicrophoneState* microphone = find_connected_microphone(device.handle);
    if (microphone == nullptr) return device_gone();
    return microphone->config.name;
}

std::expected<std::vector<SupportedInputRange>, InputError> HostCore::supported_input_ranges(InputDevice device) {
    std::lock_guard lock(mutex_);
    if (auto fault = input_fault(InputOperation::supported_input_ranges, device.handle)) {
        return std::unexpected(*fault);
    }
    const MicrophoneState* microphone = find_connected_microphone(device.handle);
    if (microphone == nullptr) return device_gone();
    std::vector<SupportedInputRange> ranges;
    // A connected device without input succeeds with an empty list; the error is kept for devices
    // that are gone.
    if (!microphone->config.supports_input) return ranges;
    for (const auto& format : microphone->config.formats) {
        ranges.push_back(SupportedInputRange{format.channels, format.sample_rate_hz, highest_rate(format),
                                             microphone->config.buffer_size_range, format.sample_format});
    }
    return ranges;
}

std::expected<InputStream, InputError> HostCore::build_input_stream(InputDevice device,
                                                                    const InputStreamConfig& config,
                                                                    SampleFormat sample_format,
                                                                    InputDataCallback on_data,
                                                                    InputErrorCallback on_error) {
    std::lock_guard lock(mutex_);
    if (auto fault = input_fault(InputOperation::build_input_stream, device.handle)) return std::unexpected(*fault);
    const MicrophoneState* microphone = find_connected_microphone(device.handle);
    if (microphone == nullptr) return device_gone();
    // Checked before a StreamState exists, because the driver and the error path later call both
    // callbacks without testing them.
    if (!on_data || !on_error) return input_error(InputErrorKind::invalid_input, "a stream needs both callbacks");
    const MicrophoneConfig& mic = microphone->config;
    // Channels and sample format must match one entry exactly, while the rate may lie anywhere in
    // that entry's range: a format from 44100 to 96000 accepts 48000. One entry has to satisfy all
    // three together.
    const bool offered = mic.supports_input && sample_format_width_bytes(sample_format) > 0 &&
                         config.sample_rate_hz > 0 && config.channels > 0 &&
                         std::ranges::any_of(mic.formats, [&](const MicrophoneFormat& f) {
                             return f.sample_rate_hz <= config.sample_rate_hz &&
                                    config.sample_rate_hz <= highest_rate(f) && f.channels == config.channels &&
                                    f.sample_format == sample_format;
                         });
    const std::uint32_t buffer_frames = config.buffer_frames.value_or(mic.buffer_frames);
    // Without a declared range any positive buffer size fits. With a range of 64 to 4096, a
    // request for 32 frames fails and both ends are accepted.
    const bool buffer_fits =
        buffer_frames > 0 && (!mic.buffer_size_range || (mic.buffer_size_range->min_frames <= buffer_frames &&
                                                          buffer_frames <= mic.buffer_size_range->max_frames));
    if (!offered || !buffer_fits) {
        return input_error(InputErrorKind::unsupported_config,
                           fmt::format("the device does not support {} Hz, {} channels, format {}, {} frames",
                                       config.sample_rate_hz, config.channels,
                                       static_cast<unsigned>(sample_format), buffer_frames));
    }
    auto stream = std::make_shared<StreamState>();
    stream->id = next_stream_++;
    stream->microphone = microphone->handle;
    stream->config = config;
    // The resolved size replaces the optional request, since the driver dereferences it without a
    // check.
    stream->config.buffer_frames = buffer_frames;
    stream->sample_format = sample_format;
    stream->on_data = std::move(on_data);
    stream->on_error = std::move(on_error);
    streams_.push_back(stream);
    return InputStream(std::make_unique<VirtualInputStream>(*this, stream->id));
}

std::expected<void, InputError> HostCore::play_stream(std::uint64_t stream_id) {
    std::lock_guard lock(mutex_);
    const auto stream = std::ranges::find_if(streams_, [&](const auto& s) { return s->id == stream_id; });
    if (stream == streams_.end()) return device_gone();
    if (auto fault = input_fault(InputOperation::play, (*stream)->microphone)) return std::unexpected(*fault);
    // Tested before the connection, so a stream that lost its device keeps reporting
    // stream_invalidated even after a replug. Only a newly built stream can play again.
    if ((*stream)->invalidated) {
        return input_error(InputErrorKind::stream_invalidated, "the stream's device went away");
    }
    if (find_connected_microphone((*stream)->microphone) == nullptr) return device_gone();
    // Playing a running stream succeeds and changes nothing; a second driver would deliver every
    // buffer twice.
    if ((*stream)->driver) return {};
    // Creating the thread can throw. start_driver lists the driver only after that step, so a
    // failure leaves the stream unplayed and a later play can try again.
    try {
        (*stream)->driver =
            start_driver(std::make_shared<InputStreamDriver>(*this, mutex_, *stream, now_ns()), "tdv-vhost-input");
    } catch (const std::system_error& error) {
        return input_error(InputErrorKind::resource_exhausted, error.what());
    }
    return {};
}

// Detaches the stream under the lock and stops it outside, because stop_driver and reap_retired
// take the same non-recursive mutex. The local pointers keep stream and driver alive until both
// gates are closed and the stop is done.
void HostCore::drop_stream(std::uint64_t stream_id) {
    std::shared_ptr<StreamState> stream;
    std::shared_ptr<Driver> driver;
    {
        std::lock_guard lock(mutex_);
        const auto it = std::ranges::find_if(streams_, [&](const auto& s) { return s->id == stream_id; });
        if (it == streams_.end()) return;
        stream = *it;
        streams_.erase(it);
        driver = std::move(stream->driver);
        stream->driver.reset();
        // Once it is off the running list, advance_clock cannot choose this driver again.
        if (driver) remove_running(driver.get());
    }
    stream->data_gate.close();
    stream->error_gate.close();
    stop_driver(driver);
    reap_retired();
}

}  // namespace tindervox::platform::vhost
