// Encoding, levelling, stamping and delivering one bus's packets, and the start of its thread.
#include "engine/relay/audio/opus_worker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/model/timing/monotonic_clock.h"
#include "engine/relay/audio/pcm_packetizer.h"
#include "engine/util/saturating.h"

namespace tindervox_relay::audio {
namespace {

namespace util = tindervox::util;
namespace codec = tindervox::codec::encoder;
using tindervox::frame::OutputGeneration;

// A packet without a generation is never stale; only a generation that is present and no longer
// active makes it so.
bool is_stale(const std::optional<OutputGeneration>& generation) noexcept {
    return generation && !generation->is_active();
}

}  // namespace

std::uint8_t audio_level_of(std::span<const float> samples) noexcept {
    constexpr std::uint8_t silence = 127;
    if (samples.empty()) return silence;
    float sum_of_squares = 0.0F;
    for (float x : samples) sum_of_squares += x * x;
    const float rms = std::sqrt(sum_of_squares / static_cast<float>(samples.size()));
    // Written as a negation so that a NaN RMS also counts as silence: NaN would pass through the
    // clamp, and its cast to an integer is undefined. It also keeps zero away from the logarithm.
    if (!(rms > 1e-9F)) return silence;
    const float level = std::clamp(-20.0F * std::log10(rms), 0.0F, 127.0F);
    return static_cast<std::uint8_t>(std::round(level));
}

// The frame size is read from encoder_ because opus has already been moved from. This needs
// encoder_ to be declared before rtp_ticks_per_packet_, since members are initialized in
// declaration order.
EncoderWorker::EncoderWorker(codec::OpusEncoder opus)
    : encoder_(std::move(opus)), rtp_ticks_per_packet_(encoder_.frame_size()) {
    output_.reserve(codec::opus_max_packet_bytes);
}

util::Result<EncoderWorker, codec::OpusEncodeError> EncoderWorker::create(const codec::OpusEncoderConfig& config) {
    auto opus = codec::OpusEncoder::from_config(config);
    if (!opus) return util::fail(opus.error());
    return EncoderWorker(std::move(*opus));
}

// Returns nothing when the generation is stale before or after encoding, or when encoding fails;
// each case is counted. Only a packet that was encoded advances next_rtp_timestamp_.
std::optional<EncodedAudioFrame> EncoderWorker::encode_packet(std::span<const float> samples,
                                                              std::uint64_t capture_timestamp_ns,
                                                              const std::optional<OutputGeneration>& generation,
                                                              EncoderCounters& counters) {
    if (is_stale(generation)) {
        add_count(counters.stale_drops_total);
        return std::nullopt;
    }
    const std::uint8_t level = audio_level_of(samples);
    if (!encoder_.encode_into(samples, output_)) {
        add_count(counters.processing_failures_total);
        return std::nullopt;
    }
    add_count(counters.packets_encoded_total);
    const std::uint64_t now_ns = tindervox::timing::monotonic_timestamp_ns();
    // Zero stands for unknown: no capture time, or one later than now, where the unsigned
    // subtraction would wrap. Captured at 5,000,000 and finished at 30,000,000 gives 25,000,000
    // ns.
    const std::uint64_t latency_ns =
        capture_timestamp_ns != 0 && capture_timestamp_ns <= now_ns ? now_ns - capture_timestamp_ns : 0;
    // Unknown latencies stay out of both the total and its sample count, so dividing one by the
    // other gives the mean of the known ones.
    if (latency_ns != 0) {
        add_count(counters.encode_latency_ns_total, latency_ns);
        add_count(counters.encode_latency_samples_total);
        util::atomic_fetch_max(counters.encode_latency_max_ns, latency_ns, std::memory_order_seq_cst);
        if (latency_ns > late_packet_ns) add_count(counters.late_packets_total);
    }
    // The payload is a copy because output_ is reused for the next packet.
    EncodedAudioFrame packet{
        .payload = std::vector<std::uint8_t>(output_.begin(), output_.end()),
        .encoded_at = std::chrono::steady_clock::now(),
        .rtp_timestamp = next_rtp_timestamp_,
        .clock_rate = codec::opus_sample_rate_hz,
        .rtp_duration = rtp_ticks_per_packet_,
        .audio_level = level,
        .capture_timestamp_ns = capture_timestamp_ns,
        .encode_latency_ns = latency_ns,
        .generation = generation,
    };
    // Before the checks below, so that a dropped packet still takes its time on the stream.
    next_rtp_timestamp_ = util::saturating_add(next_rtp_timestamp_, std::uint64_t{rtp_ticks_per_packet_});
    // The generation can end while the packet is being encoded. Such a packet counts both as
    // encoded and as a stale drop.
    if (is_stale(generation)) {
        add_count(counters.stale_drops_total);
        return std::nullopt;
    }
    return packet;
}

// False means that the packet could not be handed over and the stream should end; a packet dropped
// on the way still returns true.
bool EncoderWorker::encode_and_deliver(std::span<const float> samples, std::uint64_t capture_timestamp_ns,
                                       const std::optional<OutputGeneration>& generation,
                                       util::Sender<EncodedAudioFrame>& sender, bool low_latency,
                                       EncoderCounters& counters) {
    std::optional<EncodedAudioFrame> packet = encode_packet(samples, capture_timestamp_ns, generation, counters);
    if (!packet) return true;
    if (low_latency) {
        // Never waits: when the queue is full, this newest packet is the one lost, and those
        // already queued stay.
        auto sent = sender.try_send(std::move(*packet));
        if (sent) return true;
        if (sent.error().kind == util::TrySendErrorKind::Disconnected) return false;
        add_count(counters.publisher_queue_drops_total);
        return true;
    }
    return sender.send(std::move(*packet)).has_value();
}

std::expected<util::NamedThread, std::string> spawn_opus_encoder(
    util::SpscReceiver<tindervox::runtime::plan::EndpointAudioFrame> frames, util::Sender<EncodedAudioFrame> packets,
    std::shared_ptr<EncoderCounters> counters, const codec::OpusEncoderConfig& config, bool low_latency,
    std::shared_ptr<const util::WakeFd> packets_ready) {
    // The thread owns everything it uses, with config held by copy because the caller's reference
    // may not outlive this call.
    return util::NamedThread::spawn(
        std::string(encoder_thread_name),
        [frames = std::move(frames), packets = std::move(packets), counters = std::move(counters), config,
         low_latency, packets_ready = std::move(packets_ready)]() mutable {
            run_pcm_packetizer(frames, packets, *counters, config, low_latency, packets_ready.get());
            if (!packets_ready) return;
            // The publish loop learns that the bus has finished from the dropped sender.
            { const util::Sender<EncodedAudioFrame> finished = std::move(packets); }
            // Signalled only after the sender is gone; the other way round, the publish loop could
            // wake, find the channel still open and miss the end.
            packets_ready->signal();
        });
}

}  // namespace tindervox_relay::audio
