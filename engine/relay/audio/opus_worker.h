// The per-bus Opus encoder: EncoderWorker turns one packet's samples into a stamped
// EncodedAudioFrame and hands it to the publish loop; spawn_opus_encoder starts the bus's
// "tdv-encoder" thread around it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codec/opus_encoder.h"
#include "engine/model/frame/output_generation.h"
#include "engine/relay/audio/encoded_audio_frame.h"
#include "engine/relay/audio/encoder_counters.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/util/channel.h"
#include "engine/util/named_thread.h"
#include "engine/util/spsc_channel.h"
#include "engine/util/wake_fd.h"

namespace tindervox_relay::audio {

inline constexpr std::string_view encoder_thread_name = "tdv-encoder";

// A packet finished this long after its first sample was captured is late.
inline constexpr std::uint64_t late_packet_ns = 40'000'000;

// The RFC 6464 level of a packet: 0 (full scale) to 127 (silence), in -dBov, from the packet's
// RMS; a packet without samples, or quieter than 1e-9, is silence.
[[nodiscard]] std::uint8_t audio_level_of(std::span<const float> samples) noexcept;

// Owned by one encoder thread.
class EncoderWorker {
public:
    [[nodiscard]] static tindervox::util::Result<EncoderWorker, tindervox::codec::encoder::OpusEncodeError> create(
        const tindervox::codec::encoder::OpusEncoderConfig& config);

    // Encodes one packet and stamps it. Nothing when the packet is dropped: its generation is no
    // longer active (before or after encoding) or the encode failed, each counted. RTP time
    // advances with every packet encoded, so one dropped after encoding (here or by a full queue)
    // leaves a gap as long as itself. The only allocation is the packet's own copy of the bytes.
    [[nodiscard]] std::optional<EncodedAudioFrame> encode_packet(
        std::span<const float> samples, std::uint64_t capture_timestamp_ns,
        const std::optional<tindervox::frame::OutputGeneration>& generation, EncoderCounters& counters);

    // encode_packet, then hands the packet on: low latency never waits and drops (counted) when
    // the queue is full; standard latency waits for room. False once the receiver is gone.
    [[nodiscard]] bool encode_and_deliver(std::span<const float> samples, std::uint64_t capture_timestamp_ns,
                                          const std::optional<tindervox::frame::OutputGeneration>& generation,
                                          tindervox::util::Sender<EncodedAudioFrame>& sender, bool low_latency,
                                          EncoderCounters& counters);

    [[nodiscard]] const tindervox::codec::encoder::OpusEncoder& encoder() const noexcept { return encoder_; }
    [[nodiscard]] std::uint64_t next_rtp_timestamp() const noexcept { return next_rtp_timestamp_; }

private:
    explicit EncoderWorker(tindervox::codec::encoder::OpusEncoder encoder);

    tindervox::codec::encoder::OpusEncoder encoder_;
    // Reused for every packet.
    std::vector<std::uint8_t> output_;
    std::uint64_t next_rtp_timestamp_ = 0;
    std::uint32_t rtp_ticks_per_packet_;
};

// Starts the bus's "tdv-encoder" thread: it cuts the bus's frames into packets, encodes and
// delivers them until `frames` closes (after sending the last partial packet padded with zeros),
// `packets` loses its receiver, or the encoder cannot be created (counted). Dropping its
// `packets` sender as it ends tells the publish loop that the bus has finished. `packets_ready`,
// when given, is signalled after every packet handed on and once the sender is dropped, so that
// the publish loop can sleep until there is something to send (this thread is no realtime one:
// the signal is a system call). Fails with the operating system's
// error text when the thread cannot be created.
[[nodiscard]] std::expected<tindervox::util::NamedThread, std::string> spawn_opus_encoder(
    tindervox::util::SpscReceiver<tindervox::runtime::plan::EndpointAudioFrame> frames,
    tindervox::util::Sender<EncodedAudioFrame> packets, std::shared_ptr<EncoderCounters> counters,
    const tindervox::codec::encoder::OpusEncoderConfig& config, bool low_latency,
    std::shared_ptr<const tindervox::util::WakeFd> packets_ready = nullptr);

}  // namespace tindervox_relay::audio
