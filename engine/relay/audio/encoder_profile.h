// How a published bus is encoded: the encoder settings of its profile, the bitrate its offer
// announces, the queue sizes of its latency profile, and the stream prepared for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/codec/opus_encoder.h"
#include "engine/relay/audio/encoder_counters.h"

namespace tindervox_relay::audio {

// Mono for a 1-channel bus, Stereo for a 2-channel bus.
enum class RelayEncoderProfile : std::uint8_t { Mono, Stereo };

[[nodiscard]] constexpr std::optional<RelayEncoderProfile> profile_for_channels(std::uint8_t channels) noexcept {
    switch (channels) {
        case 1: return RelayEncoderProfile::Mono;
        case 2: return RelayEncoderProfile::Stereo;
        default: return std::nullopt;
    }
}

[[nodiscard]] constexpr std::uint8_t channel_count(RelayEncoderProfile profile) noexcept {
    return profile == RelayEncoderProfile::Stereo ? 2 : 1;
}

// The bitrate the encoder is set to and the session offer announces.
[[nodiscard]] constexpr std::uint32_t bitrate_kbps(RelayEncoderProfile profile) noexcept {
    return profile == RelayEncoderProfile::Stereo ? 160 : 48;
}

// Speech-tuned with in-band FEC for mono; full-band music quality for stereo. Both 20 ms.
[[nodiscard]] constexpr tindervox::codec::encoder::OpusEncoderConfig encoder_config(
    RelayEncoderProfile profile) noexcept {
    using tindervox::codec::encoder::OpusApplication;
    using tindervox::codec::encoder::OpusFrameDuration;
    const bool stereo = profile == RelayEncoderProfile::Stereo;
    return {
        .bitrate_kbps = bitrate_kbps(profile),
        .stereo = stereo,
        .dtx = false,
        .inband_fec = !stereo,
        .application = stereo ? OpusApplication::Audio : OpusApplication::Voip,
        .frame_duration = OpusFrameDuration::Ms20,
        .complexity = static_cast<std::uint8_t>(stereo ? 10 : 9),
    };
}

// Frames queued from a bus's feeder to its encoder. Low latency keeps only 40 ms in flight.
[[nodiscard]] constexpr std::size_t frame_queue_capacity(bool standard_latency) noexcept {
    return standard_latency ? 16 : 2;
}

// Packets queued from a bus's encoder to the publish loop.
[[nodiscard]] constexpr std::size_t packet_queue_capacity(bool standard_latency) noexcept {
    return standard_latency ? 8 : 2;
}

// One published bus, as prepared before publication starts.
struct PreparedFrameStream {
    std::shared_ptr<EncoderCounters> counters;
    RelayEncoderProfile profile = RelayEncoderProfile::Mono;
    // "standard" latency waits for the publisher; "low" drops instead.
    bool standard_latency = true;
};

}  // namespace tindervox_relay::audio
