// The microphone capture: opening, the callbacks, the reader and the draining stop.
#include "engine/capture/backend/input_source.h"

#include <bit>
#include <chrono>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/capture/backend/format_bounds.h"
#include "engine/capture/backend/input_format.h"
#include "engine/capture/backend/input_packet_handoff.h"
#include "engine/capture/normalizer/frame_normalizer.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/util/debug.h"
#include "engine/util/sample_time.h"
#include "engine/util/saturating.h"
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

// Everything the reader owns while it runs.
struct InputReader {
    std::shared_ptr<InputPacketHandoff> handoff;
    std::shared_ptr<ReaderControl> control;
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
    std::uint32_t sample_rate_hz;
    api::SampleFormat sample_format;
    // The session's start on its clock: what the device captured before it is not the session's.
    std::uint64_t session_start_ns;
    // The most frames one packet can make: the ring must have room for them before it is cut.
    std::size_t packet_yield_frames;
    std::uint64_t sequence_number = 0;
    // A packet the reader could not read: a discontinuity, and its samples lost.
    bool discontinuity = false;
    std::uint64_t lost_samples = 0;

    [[nodiscard]] MicrophoneFrameDelivery delivery() noexcept {
        return MicrophoneFrameDelivery{sequence_number, *pool, *observations, source_id, sender, sample_rate_hz};
    }

    // The frame slots that `samples` (all channels, at the device's rate) lost right after what the
    // normalizer holds touch, counted against the stem: a loss shorter than a frame is a frame.
    void count_lost(std::uint64_t samples) noexcept {
        if (samples == 0) return;
        const std::uint64_t device_frames = std::max<std::uint64_t>(1, samples / std::max<std::uint16_t>(channels, 1));
        const std::uint64_t at_48k = std::max<std::uint64_t>(
            1, util::samples_in_time(util::time_of_samples(device_frames, sample_rate_hz),
                                     frame_normalizer::microphone_frame_sample_rate_hz));
        util::atomic_saturating_add(observations->capture_frames_lost_total, normalizer.slots_touched(at_48k),
                                    std::memory_order_seq_cst);
    }

    void process(const InputPacket& packet) noexcept {
        std::span<const std::byte> bytes = packet.used();
        const std::size_t frame_bytes = std::size_t{api::sample_format_width_bytes(sample_format)} * channels;
        // Audio the device captured before the session began is not the session's: it is trimmed,
        // not lost, and what follows it is placed at the session's start.
        const __int128 early_ns = static_cast<__int128>(session_start_ns) - packet.timestamp_ns;
        std::uint64_t timestamp_ns = early_ns > 0 ? session_start_ns : static_cast<std::uint64_t>(packet.timestamp_ns);
        if (early_ns > 0 && frame_bytes > 0) {
            const unsigned __int128 scaled = static_cast<unsigned __int128>(early_ns) * sample_rate_hz;
            const unsigned __int128 early_frames = (scaled + util::ns_per_second - 1) / util::ns_per_second;
            const std::uint64_t frames = bytes.size() / frame_bytes;
            if (early_frames >= frames) return;
            bytes = bytes.subspan(static_cast<std::size_t>(early_frames) * frame_bytes);
            // The first sample kept lies at most one sample after the start.
            timestamp_ns = static_cast<std::uint64_t>(
                packet.timestamp_ns + static_cast<std::int64_t>(util::time_of_samples(
                                          static_cast<std::uint64_t>(early_frames), sample_rate_hz)));
        }
        if (packet.discontinuity || discontinuity) {
            // What the device delivered around the gap is kept: the samples lost count against the
            // stem, and silence stands where they would have been, told by the frame it begins in
            // (no frame was lost, so the sequence goes on). Only what was lost after the session's
            // start was the session's: samples lost just before a packet captured before the
            // start, or before its first sample kept, were not.
            const std::uint64_t lost = util::saturating_add(packet.lost_samples_before, lost_samples);
            const std::uint64_t since_start =
                early_ns >= 0 ? 0
                              : util::saturating_mul<std::uint64_t>(
                                    util::samples_in_time(static_cast<std::uint64_t>(-early_ns), sample_rate_hz),
                                    channels);
            count_lost(std::min(lost, since_start));
            normalizer.bridge_gap_microphone(timestamp_ns, delivery());
            resampler.reset();
            discontinuity = false;
            lost_samples = 0;
        }
        const auto decoded = input_format::decode_interleaved_to_mono(bytes, channels, sample_format, mono);
        if (!decoded) return fail(bytes.size());
        const auto produced = resampler.process(std::span<const float>(mono.data(), *decoded), resampled);
        if (!produced) return fail(bytes.size());
        if (!normalizer.push_microphone(std::span<const float>(resampled.data(), *produced), timestamp_ns,
                                        delivery(), frame_bytes == 0 ? 0 : bytes.size() / frame_bytes)) {
            fail(bytes.size());
        }
    }

    // The packet's audio is lost, counted with the buffers lost before the reader.
    void fail(std::size_t bytes) noexcept {
        CaptureBackendObservations::increment(observations->capture_invalid_buffer_total);
        const std::size_t width = api::sample_format_width_bytes(sample_format);
        const std::uint64_t samples = width == 0 ? bytes : bytes / width;
        observations->lose_buffer(samples);
        lost_samples = util::saturating_add(lost_samples, samples);
        discontinuity = true;
    }

    // A packet waits in the hand-off while the frame ring, or the pool behind it, lacks room for its
    // frames: cut now, they would be dropped at the ring or never made, while the hand-off still
    // holds what the device delivers and counts, in samples, what it cannot. The pool runs short
    // while the session holds the frames taken from the ring back (before it runs, and in a
    // stop's drain).
    [[nodiscard]] bool ring_has_room() const noexcept {
        if (control->hurry.load()) return true;
        const auto free_slots = static_cast<std::size_t>(std::popcount(pool->free_mask()));
        return sender.room() >= std::min(packet_yield_frames, sender.capacity()) &&
               free_slots >= std::min(packet_yield_frames, pool->slot_count());
    }

    bool take_one() noexcept {
        if (!ring_has_room()) return false;
        std::optional<InputPacket> packet = handoff->take_filled();
        if (!packet) return false;
        CaptureBackendObservations::increment(observations->capture_buffers_handed_on_total);
        process(*packet);
        handoff->give_back(std::move(*packet));
        return true;
    }

    // The stop ends the stream before it clears `running`: once the loop sees it cleared, no
    // callback runs any more, and everything the stream handed on is here to be taken, the packet
    // its last callback held back for want of room included. What was lost after the last packet
    // still counts, and the last partial frame goes out completed with silence.
    void run() noexcept {
        while (control->running.load()) {
            if (!take_one()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Everything left is taken, as the frames' consumer makes room or until the stop hurries.
        for (;;) {
            while (take_one()) {
            }
            if (!handoff->take_filled_pending() && !handoff->holds_packet()) break;
            if (!ring_has_room()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            (void)handoff->release_held();
        }
        count_lost(util::saturating_add(handoff->take_lost_samples(), lost_samples));
        normalizer.finish_microphone(delivery());
        control->ended.store(true);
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
                                   std::uint64_t source_id, std::shared_ptr<ReaderControl> control,
                                   std::shared_ptr<CaptureBackendObservations> observations,
                                   capture_owner::CaptureNativeFormat native_format)
    : stream_(std::move(stream)),
      reader_(std::move(reader)),
      source_id_(source_id),
      control_(std::move(control)),
      observations_(std::move(observations)),
      native_format_(native_format) {}

MacosInputSource::~MacosInputSource() { (void)stop(); }

util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError> MacosInputSource::stop_and_join() && {
    return stop();
}

void MacosInputSource::begin_stop() noexcept {
    if (!control_) return;
    // The stream first: the reader then takes what it handed on to the last packet.
    stream_.reset();
    control_->running.store(false);
}

bool MacosInputSource::reader_ended() const noexcept { return !control_ || !reader_ || control_->ended.load(); }

util::Result<selection::CaptureBackendObservationsSnapshot, CaptureError> MacosInputSource::stop() noexcept {
    // A moved-from source owns nothing.
    if (!control_ || !observations_) return selection::CaptureBackendObservationsSnapshot{};
    if (!reader_) return observations_->snapshot();
    begin_stop();
    control_->hurry.store(true);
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
        std::vector<std::string> present;
        for (const api::InputDevice candidate : *devices) {
            if (!host.supports_input(candidate)) continue;
            auto id = host.device_id(candidate);
            if (!id) continue;
            if (*id == *selector.device_id) {
                device = candidate;
                break;
            }
            present.push_back(util::debug_quote(*id));
        }
        if (!device) {
            // The ids that would have opened, so that a mistyped one is mended from the message alone.
            std::string detail = fmt::format("no microphone has the device id {}", util::debug_quote(*selector.device_id));
            detail += present.empty() ? std::string("; no microphone is present")
                                      : fmt::format("; the microphones present have the ids {}", fmt::join(present, ", "));
            return util::fail(CaptureError{CaptureError::SourceUnavailable{std::move(detail)}});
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
    // waiting in the ring holds one too, as does every frame the session holds back after taking it
    // from the ring: the pool has all the slots a pool can have. A packet whose frames alone would
    // leave the pool less than its margin is refused.
    const std::uint32_t frame_length = frame_duration_20ms ? 960 : 480;
    const std::uint64_t packet_yield_frames = (resample_samples + frame_length - 1) / frame_length;
    if (packet_yield_frames + frame_pool_margin_slots > frame::POOL_MAX_SLOTS) {
        return util::fail(backend_error(fmt::format("input device buffer of {} frames is too long for {} ms frames at {} Hz",
                                                    packet_frames, frame_duration_20ms ? 20 : 10, rate)));
    }
    const std::size_t frame_pool_slots = frame::POOL_MAX_SLOTS;

    // 5. The reader's state, the hand-off and the shared records.
    auto observations = std::make_shared<CaptureBackendObservations>();
    observations->capture_frame_samples.store(frame_length);
    auto handoff =
        InputPacketHandoff::create(packet_samples, packet_bytes, config->sample_format, observations, timeline);
    if (!handoff) return util::fail(backend_error("input packet pool initialization failed"));
    auto control = std::make_shared<ReaderControl>();
    identity::StableSourceId source{*device_id, identity::SourceKind::InputDevice, identity::Platform::Macos};
    const std::uint64_t source_id = source.source_id();

    auto reader = std::make_unique<InputReader>(InputReader{
        .handoff = *handoff,
        .control = control,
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
        .sample_rate_hz = config->sample_rate_hz,
        .sample_format = config->sample_format,
        .session_start_ns = timeline.started_at_ns(),
        .packet_yield_frames = static_cast<std::size_t>(packet_yield_frames + 1),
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

    MacosInputSource source_object(std::move(*stream), std::move(*thread), source_id, control, observations,
                                   capture_owner::CaptureNativeFormat{config->sample_rate_hz, config->channels,
                                                                      config->sample_format});

    // 8. Play.
    if (auto played = source_object.stream_->play(); !played) {
        control->running.store(false);
        if (source_object.reader_) (void)source_object.reader_->join();
        source_object.reader_.reset();
        source_object.stream_.reset();
        return util::fail(capture_backend_error("start input stream", played.error()));
    }
    return source_object;
}


}  // namespace tindervox::capture::platform::macos::input
