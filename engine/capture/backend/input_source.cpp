// The microphone capture: opening, the callbacks, the reader and the draining stop.
#include "engine/capture/backend/input_source.h"

#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/capture/backend/format_bounds.h"
#include "engine/capture/backend/input_format.h"
#include "engine/capture/backend/input_packet_handoff.h"
#include "engine/capture/normalizer/frame_normalizer.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "platform/api/platform.h"
#include "platform/shim/source_discovery.h"

namespace tindervox::capture::platform::macos::input {

namespace api = ::tindervox::platform;
using frame_normalizer::CaptureFrameNormalizer;
using frame_normalizer::MicrophoneFrameDelivery;
using input_format::StreamingLinearResampler;
using selection::CaptureBackendObservations;

namespace {

constexpr std::string_view open_operation = "opening the macOS microphone input stream";
// Pool slots beyond one packet's frames: frames the consumer has taken from the ring and still holds.
// The ring's capacity comes on top, as far as a pool's slots go.
constexpr std::uint64_t frame_pool_margin_slots = 10;

CaptureError backend_error(std::string message) {
    return CaptureError{CaptureError::LoopbackBackendError{std::move(message)}};
}

std::atomic<bool> readers_held{false};

// Everything the reader owns while it runs.
struct InputReader {
    std::shared_ptr<InputPacketHandoff> handoff;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<CaptureBackendObservations> observations;
    std::shared_ptr<frame::AudioBufferPool> pool;
    // The reader takes a slot for every frame: leased, the pool's owner count stays still meanwhile.
    frame::AudioBufferPool::Lease pool_lease;
    frame_stream::CapturedFrameSender sender;
    CaptureFrameNormalizer normalizer;
    StreamingLinearResampler resampler;
    std::vector<float> mono;
    std::vector<float> resampled;
    std::uint64_t source_id;
    std::uint16_t channels;
    api::SampleFormat sample_format;
    std::uint64_t sequence_number = 0;
    bool discontinuity = false;

    void process(const InputPacket& packet) noexcept {
        if (packet.discontinuity || discontinuity) {
            normalizer.reset();
            resampler.reset();
            if (sequence_number != std::numeric_limits<std::uint64_t>::max()) ++sequence_number;
            discontinuity = false;
        }
        const auto decoded = input_format::decode_interleaved_to_mono(packet.used(), channels, sample_format, mono);
        if (!decoded) return fail(packet);
        const auto produced = resampler.process(std::span<const float>(mono.data(), *decoded), resampled);
        if (!produced) return fail(packet);
        const MicrophoneFrameDelivery delivery{sequence_number, *pool, *observations, source_id, sender};
        if (!normalizer.push_microphone(std::span<const float>(resampled.data(), *produced), packet.timestamp_ns,
                                        delivery)) {
            fail(packet);
        }
    }

    // The packet's audio is lost, counted with the buffers lost before the reader.
    void fail(const InputPacket& packet) noexcept {
        CaptureBackendObservations::increment(observations->capture_invalid_buffer_total);
        const std::size_t width = api::sample_format_width_bytes(sample_format);
        observations->lose_buffer(width == 0 ? packet.used_bytes : packet.used_bytes / width);
        discontinuity = true;
    }

    bool take_one() noexcept {
        std::optional<InputPacket> packet = handoff->take_filled();
        if (!packet) return false;
        CaptureBackendObservations::increment(observations->capture_buffers_handed_on_total);
        process(*packet);
        handoff->give_back(std::move(*packet));
        return true;
    }

    // The stop ends the stream before it clears `running`: once the loop sees it cleared, no
    // callback runs any more, and everything the stream handed on is here to be taken, the packet
    // its last callback held back for want of room included.
    void run() noexcept {
        while (running->load()) {
            if (readers_held.load(std::memory_order_relaxed) || !take_one()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        do {
            while (take_one()) {
            }
        } while (handoff->release_held());
    }
};

// Error callback state: the first reportable error sends the one runtime event.
struct InputErrorReporter {
    std::shared_ptr<InputPacketHandoff> handoff;
    std::shared_ptr<CaptureBackendObservations> observations;
    std::shared_ptr<std::optional<events::SourceRuntimeEventSender>> sender;
    std::shared_ptr<std::atomic<bool>> event_sent;
    identity::StableSourceId source;

    void operator()(api::InputErrorKind kind) const {
        CaptureBackendObservations::increment(observations->capture_stream_errors_total);
        switch (kind) {
            case api::InputErrorKind::device_changed:
            case api::InputErrorKind::xrun: handoff->mark_discontinuity(); return;
            case api::InputErrorKind::realtime_denied: return;
            default: break;
        }
        if (event_sent->exchange(true)) return;
        if (!sender->has_value()) return;
        (void)(*sender)->try_send(events::SourceRuntimeEvent{
            .kind = events::source_runtime_event_capture_failed,
            .source_generation = 1,
            .code = fmt::format("{}{}", input_stream_error_code_prefix, api::input_error_kind_word(kind)),
            .operation = events::microphone_stream_callback_operation,
            .source = source,
        });
    }
};

}  // namespace

CaptureError capture_backend_error(std::string_view operation, const api::InputError& error) {
    return backend_error(fmt::format("{}: {}", operation, error.to_string()));
}

MacosInputSource::MacosInputSource(std::optional<api::InputStream> stream, util::NamedThread reader,
                                   std::uint64_t source_id, std::shared_ptr<std::atomic<bool>> running,
                                   std::shared_ptr<CaptureBackendObservations> observations,
                                   capture_owner::CaptureNativeFormat native_format)
    : stream_(std::move(stream)),
      reader_(std::move(reader)),
      source_id_(source_id),
      running_(std::move(running)),
      observations_(std::move(observations)),
      native_format_(native_format) {}

MacosInputSource::~MacosInputSource() { (void)stop(); }

util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError> MacosInputSource::stop_and_join() && {
    return stop();
}

util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError> MacosInputSource::stop() noexcept {
    // A moved-from source owns nothing.
    if (!running_ || !observations_) return selection::CaptureBackendObservationsSnapshot{};
    if (!reader_) return observations_->snapshot();
    // The stream first: the reader then takes what it handed on to the last packet.
    stream_.reset();
    running_->store(false);
    auto joined = reader_->join();
    reader_.reset();
    if (!joined) {
        return util::fail(CaptureError{CaptureError::WorkerPanicked{
            std::string(selection::microphone_reader_thread.panic_label)}});
    }
    return observations_->snapshot();
}

util::Result<MacosInputSource, CaptureError> MacosInputSource::capture_with_runtime_event_sender(
    const selection::InputDeviceSelector& selector, bool frame_duration_20ms,
    frame_stream::CapturedFrameSender frame_sender, std::optional<events::SourceRuntimeEventSender> event_sender,
    const timeline::CaptureTimeline& timeline) {
    // 1. Authorization: only an explicit refusal stops the open.
    const std::int32_t authorization = tdv_microphone_authorization_status();
    if (authorization == 1 || authorization == 2) {
        return util::fail(CaptureError{CaptureError::PermissionDenied{std::string(open_operation)}});
    }

    // 2. The device.
    api::AudioInputHost& host = api::current().audio_input;
    std::optional<api::InputDevice> device;
    if (selector.is_default()) {
        device = host.default_input_device();
        if (!device) return util::fail(backend_error("no default physical input device is available"));
    } else {
        auto devices = host.devices();
        if (!devices) return util::fail(capture_backend_error("enumerate input devices", devices.error()));
        for (const api::InputDevice candidate : *devices) {
            if (!host.supports_input(candidate)) continue;
            auto id = host.device_id(candidate);
            if (id && *id == *selector.device_id) {
                device = candidate;
                break;
            }
        }
        if (!device) {
            return util::fail(backend_error(fmt::format("physical input device is unavailable: {}", *selector.device_id)));
        }
    }

    // 3. Its id and the configuration.
    auto device_id = host.device_id(*device);
    if (!device_id) return util::fail(capture_backend_error("read input device id", device_id.error()));
    auto ranges = host.supported_input_ranges(*device);
    if (!ranges) return util::fail(capture_backend_error("query input formats", ranges.error()));
    const auto config = input_format::select_input_config(*ranges);
    if (!config) return util::fail(backend_error("input device exposes no supported PCM input format"));

    // 4. Sizes, fixed for the capture's life. The device's rate and buffer size are its own
    // announcement and are bounded before they size anything.
    if (config->channels < 1 || config->channels > max_capture_channels) {
        return util::fail(backend_error("input device channel count is invalid"));
    }
    const std::uint64_t rate = config->sample_rate_hz;
    if (rate == 0) return util::fail(backend_error("input resampling pool size overflow"));
    if (auto refused = unsupported_sample_rate("input device", rate)) return util::fail(std::move(*refused));
    std::uint64_t packet_frames = std::max<std::uint64_t>(1, rate / 5);
    if (config->buffer_size) {
        packet_frames = std::max<std::uint64_t>(packet_frames, config->buffer_size->min_frames);
        packet_frames = std::min<std::uint64_t>(packet_frames, config->buffer_size->max_frames);
        packet_frames = std::max<std::uint64_t>(packet_frames, 1);
    }
    std::uint64_t packet_samples = 0;
    std::uint64_t packet_bytes = 0;
    if (__builtin_mul_overflow(packet_frames, std::uint64_t{config->channels}, &packet_samples) ||
        __builtin_mul_overflow(packet_samples, std::uint64_t{config->bytes_per_sample}, &packet_bytes) ||
        packet_bytes > std::numeric_limits<std::size_t>::max() / 2) {
        return util::fail(backend_error("input packet size overflow"));
    }
    std::uint64_t resample_samples = 0;
    if (__builtin_mul_overflow(packet_frames, std::uint64_t{48000}, &resample_samples) ||
        __builtin_add_overflow(resample_samples, std::uint64_t{47999}, &resample_samples)) {
        return util::fail(backend_error("input resampling pool size overflow"));
    }
    resample_samples = resample_samples / rate + 3;
    // One packet is cut into frames all at once, each taking a pool slot, and every frame still
    // waiting in the ring holds one too: a pool of fewer slots loses the rest of a large device
    // buffer. A packet whose frames alone would leave the pool less than its margin is refused.
    const std::uint32_t frame_length = frame_duration_20ms ? 960 : 480;
    const std::uint64_t packet_yield_frames = (resample_samples + frame_length - 1) / frame_length;
    if (packet_yield_frames + frame_pool_margin_slots > frame::POOL_MAX_SLOTS) {
        return util::fail(backend_error(fmt::format("input device buffer of {} frames is too long for {} ms frames at {} Hz",
                                                    packet_frames, frame_duration_20ms ? 20 : 10, rate)));
    }
    const std::size_t frame_pool_slots = std::min<std::uint64_t>(
        frame::POOL_MAX_SLOTS, packet_yield_frames + frame_sender.capacity() + frame_pool_margin_slots);

    // 5. The reader's state, the hand-off and the shared records.
    auto observations = std::make_shared<CaptureBackendObservations>();
    observations->capture_frame_samples.store(frame_length);
    auto handoff =
        InputPacketHandoff::create(packet_samples, packet_bytes, config->sample_format, observations, timeline);
    if (!handoff) return util::fail(backend_error("input packet pool initialization failed"));
    auto running = std::make_shared<std::atomic<bool>>(true);
    identity::StableSourceId source{*device_id, identity::SourceKind::InputDevice, identity::Platform::Macos};
    const std::uint64_t source_id = source.source_id();

    auto reader = std::make_unique<InputReader>(InputReader{
        .handoff = *handoff,
        .running = running,
        .observations = observations,
        .pool = frame::AudioBufferPool::create(frame_pool_slots, frame_length),
        .pool_lease = {},
        .sender = std::move(frame_sender),
        .normalizer = CaptureFrameNormalizer(frame_length, frame_normalizer::microphone_frame_channels,
                                             frame_normalizer::microphone_frame_sample_rate_hz),
        .resampler = StreamingLinearResampler(config->sample_rate_hz, input_format::preferred_input_sample_rate_hz),
        .mono = std::vector<float>(packet_frames),
        .resampled = std::vector<float>(resample_samples),
        .source_id = source_id,
        .channels = config->channels,
        .sample_format = config->sample_format,
    });
    reader->pool_lease = reader->pool->lease();

    // 6. The stream; the callbacks run only once it plays.
    auto on_data = [handoff = *handoff](const api::InputData& data, const api::InputTimestamps& timestamps) {
        handoff->on_data(data.bytes, data.sample_format, timestamps);
    };
    InputErrorReporter on_error{
        .handoff = *handoff,
        .observations = observations,
        .sender = std::make_shared<std::optional<events::SourceRuntimeEventSender>>(std::move(event_sender)),
        .event_sent = std::make_shared<std::atomic<bool>>(false),
        .source = source,
    };
    auto stream = host.build_input_stream(
        *device, api::InputStreamConfig{.sample_rate_hz = config->sample_rate_hz, .channels = config->channels, .buffer_frames = std::nullopt},
        config->sample_format, std::move(on_data), std::move(on_error));
    if (!stream) return util::fail(capture_backend_error("build input stream", stream.error()));

    // 7. The reader.
    auto thread = util::NamedThread::spawn(std::string(selection::microphone_reader_thread.thread_name),
                                           [reader = std::move(reader)]() mutable { reader->run(); });
    if (!thread) return util::fail(backend_error(fmt::format("input reader thread: {}", thread.error())));

    MacosInputSource source_object(std::move(*stream), std::move(*thread), source_id, running, observations,
                                   capture_owner::CaptureNativeFormat{config->sample_rate_hz, config->channels,
                                                                      config->sample_format});

    // 8. Play.
    if (auto played = source_object.stream_->play(); !played) {
        running->store(false);
        if (source_object.reader_) (void)source_object.reader_->join();
        source_object.reader_.reset();
        source_object.stream_.reset();
        return util::fail(capture_backend_error("start input stream", played.error()));
    }
    return source_object;
}

namespace testing {

void hold_microphone_readers(bool hold) noexcept { readers_held.store(hold, std::memory_order_relaxed); }

}  // namespace testing

}  // namespace tindervox::capture::platform::macos::input
