// Frame admission and continuity for the packetizer, and the encoder thread's receive loop.
#include "engine/relay/audio/pcm_packetizer.h"

#include <limits>
#include <utility>

#include "engine/relay/audio/opus_worker.h"
#include "engine/util/sample_time.h"
#include "engine/util/saturating.h"

namespace tindervox_relay::audio {
namespace {

namespace util = tindervox::util;
using tindervox::frame::OutputGeneration;

// Whether two frames belong to different output generations (one having none counts).
bool generation_differs(const std::optional<OutputGeneration>& previous,
                        const std::optional<OutputGeneration>& current) noexcept {
    if (previous.has_value() != current.has_value()) return true;
    // When neither frame has a generation, `previous` is empty and this is false, so frames
    // without one run on into the same packet.
    return previous && previous->generation() != current->generation();
}

}  // namespace

// `buffer_` holds max_packet_samples floats and `push` fills it up to `packet_samples_`, so a
// larger request is cut down here to keep the copies inside the array.
PcmPacketizer::PcmPacketizer(std::uint8_t channels, std::size_t packet_samples, EncoderCounters& counters) noexcept
    : channels_(channels), packet_samples_(std::min(packet_samples, max_packet_samples)), counters_(counters) {}

// A skipped frame returns before any state changes, so the expected sequence number stays put. If
// 7 was taken and 8 is skipped, 9 arrives while 8 is expected: that is a gap, and the partial
// packet goes.
bool PcmPacketizer::admit(const tindervox::runtime::plan::EndpointAudioFrame& frame) noexcept {
    const auto& info = frame.info();
    if (info.sample_rate_hz != tindervox::codec::encoder::opus_sample_rate_hz || info.channels != channels_) {
        add_count(counters_.processing_failures_total);
        return false;
    }
    const std::optional<OutputGeneration>& generation = frame.output_generation();
    if (generation && !generation->is_active()) {
        add_count(counters_.stale_drops_total);
        return false;
    }
    // Whole channel groups keep the interleaving in step when the next frame is joined on.
    if (frame.samples().size() % channels_ != 0) {
        add_count(counters_.processing_failures_total);
        return false;
    }
    const std::uint64_t sequence = frame.lineage().sequence_number;
    // The first frame is no gap, as nothing is expected yet. Afterwards any other number is one, a
    // repeated or earlier number included.
    const bool gap = expected_sequence_ && sequence != *expected_sequence_;
    const bool generation_changed = buffered_ > 0 && generation_differs(previous_generation_, generation);
    if (gap || generation_changed) {
        // When both happen at once, the samples count as a generation drop only.
        add_count(generation_changed ? counters_.generation_dropped_samples_total : counters_.gap_dropped_samples_total,
                  buffered_);
        buffered_ = 0;
        packet_timestamp_ns_ = 0;
    }
    expected_sequence_ = util::saturating_add(sequence, std::uint64_t{1});
    previous_generation_ = generation;
    // Any samples still buffered share this generation, so it holds for the whole packet that
    // `deliver_packet` stamps with it.
    packet_generation_ = generation;
    return true;
}

// Dividing by the channel count turns an interleaved index into a time step: in 48 kHz stereo,
// index 960 is 480 steps, 10 ms after the frame's timestamp.
std::uint64_t PcmPacketizer::timestamp_of(std::uint64_t frame_timestamp_ns, std::size_t index) const noexcept {
    return util::time_after_samples(frame_timestamp_ns, index / channels_,
                                    tindervox::codec::encoder::opus_sample_rate_hz)
        .value_or(std::numeric_limits<std::uint64_t>::max());
}

void run_pcm_packetizer(util::SpscReceiver<tindervox::runtime::plan::EndpointAudioFrame>& frames,
                        util::Sender<EncodedAudioFrame>& packets, EncoderCounters& counters,
                        const tindervox::codec::encoder::OpusEncoderConfig& config, bool low_latency,
                        const util::WakeFd* packets_ready) {
    auto worker = EncoderWorker::create(config);
    if (!worker) {
        add_count(counters.processing_failures_total);
        return;
    }
    const auto& encoder = worker->encoder();
    PcmPacketizer packetizer(static_cast<std::uint8_t>(encoder.channels()), encoder.samples_per_frame(), counters);
    const auto deliver = [&](std::span<const float> samples, std::uint64_t capture_timestamp_ns,
                             const std::optional<OutputGeneration>& generation) {
        const bool open =
            worker->encode_and_deliver(samples, capture_timestamp_ns, generation, packets, low_latency, counters);
        // Signalling after the delivery means a loop woken by it finds the packet already queued.
        // It also happens when the packet was dropped or the receiver is gone.
        if (packets_ready != nullptr) packets_ready->signal();
        return open;
    };
    for (;;) {
        auto frame = frames.recv();
        if (!frame) {
            (void)packetizer.finish(deliver);
            return;
        }
        if (!packetizer.push(*frame, deliver)) return;
    }
}

}  // namespace tindervox_relay::audio
