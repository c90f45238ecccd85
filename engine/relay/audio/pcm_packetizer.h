// The packetizer of a bus's encoder thread: it joins and cuts the bus's frames into packets of one
// Opus frame each, stamps every packet with the capture time of its first sample, and discards a
// partial packet when the frames stop following each other or their output generation changes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "engine/codec/opus_encoder.h"
#include "engine/model/frame/output_generation.h"
#include "engine/relay/audio/encoded_audio_frame.h"
#include "engine/relay/audio/encoder_counters.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/util/channel.h"
#include "engine/util/spsc_channel.h"
#include "engine/util/wake_fd.h"

namespace tindervox_relay::audio {

// The largest packet in samples: 60 ms of stereo.
inline constexpr std::size_t max_packet_samples = 5760;

// Owned by one encoder thread. A `Deliver` is called with each full packet as
// `deliver(std::span<const float> samples, std::uint64_t capture_timestamp_ns,
//          const std::optional<frame::OutputGeneration>& generation)` and returns false once the
// packets have nowhere to go. Allocates nothing.
class PcmPacketizer {
public:
    // `packet_samples` (channels x samples per channel of one packet) is at most max_packet_samples.
    PcmPacketizer(std::uint8_t channels, std::size_t packet_samples, EncoderCounters& counters) noexcept;

    // Takes one frame: frames of another rate or channel count, of a stale generation or with a
    // partial channel group are counted and skipped. False when a delivery found no receiver.
    template <class Deliver>
    bool push(const tindervox::runtime::plan::EndpointAudioFrame& frame, Deliver&& deliver) {
        if (!admit(frame)) return true;
        const std::span<const float> samples = frame.samples();
        const std::uint64_t timestamp_ns = frame.lineage().timestamp_ns;
        std::size_t index = 0;
        while (index < samples.size()) {
            if (buffered_ == 0) packet_timestamp_ns_ = timestamp_of(timestamp_ns, index);
            const std::size_t take = std::min(packet_samples_ - buffered_, samples.size() - index);
            std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(index), take,
                        buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_));
            buffered_ += take;
            index += take;
            if (buffered_ == packet_samples_ && !deliver_packet(deliver)) return false;
        }
        return true;
    }

    // The input has closed: a partial packet is completed with zeros (counted) and delivered.
    template <class Deliver>
    bool finish(Deliver&& deliver) {
        if (buffered_ == 0) return true;
        const std::size_t padding = packet_samples_ - buffered_;
        std::fill_n(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), padding, 0.0F);
        add_count(counters_.flush_padding_samples_total, padding);
        buffered_ = packet_samples_;
        return deliver_packet(deliver);
    }

    [[nodiscard]] std::size_t buffered_samples() const noexcept { return buffered_; }

private:
    // Format, generation and continuity checks; false when the frame is skipped.
    bool admit(const tindervox::runtime::plan::EndpointAudioFrame& frame) noexcept;
    // The capture time of the frame's sample `index` (interleaved), saturating.
    [[nodiscard]] std::uint64_t timestamp_of(std::uint64_t frame_timestamp_ns, std::size_t index) const noexcept;

    template <class Deliver>
    bool deliver_packet(Deliver& deliver) {
        buffered_ = 0;
        const std::uint64_t timestamp_ns = packet_timestamp_ns_;
        packet_timestamp_ns_ = 0;
        return deliver(std::span<const float>(buffer_.data(), packet_samples_), timestamp_ns, packet_generation_);
    }

    std::array<float, max_packet_samples> buffer_{};
    const std::uint8_t channels_;
    const std::size_t packet_samples_;
    EncoderCounters& counters_;
    std::size_t buffered_ = 0;
    std::uint64_t packet_timestamp_ns_ = 0;
    std::optional<tindervox::frame::OutputGeneration> packet_generation_;
    // Continuity: what the next frame's sequence number must be, once a frame has been seen.
    std::optional<std::uint64_t> expected_sequence_;
    std::optional<tindervox::frame::OutputGeneration> previous_generation_;
};

// The body of a bus's encoder thread (spawn_opus_encoder); `packets_ready`, when given, is
// signalled after every packet delivered.
void run_pcm_packetizer(tindervox::util::SpscReceiver<tindervox::runtime::plan::EndpointAudioFrame>& frames,
                        tindervox::util::Sender<EncodedAudioFrame>& packets, EncoderCounters& counters,
                        const tindervox::codec::encoder::OpusEncoderConfig& config, bool low_latency,
                        const tindervox::util::WakeFd* packets_ready = nullptr);

}  // namespace tindervox_relay::audio
