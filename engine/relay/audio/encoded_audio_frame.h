// EncodedAudioFrame: one Opus packet of a bus on its way from the bus's encoder thread to the
// publish loop, with its RTP time, level, capture time and generation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/model/frame/output_generation.h"

namespace tindervox_relay::audio {

struct EncodedAudioFrame {
    // The Opus packet, exactly its length.
    std::vector<std::uint8_t> payload;
    // When the packet was made: the RTP sender's wall-clock time for it.
    std::chrono::steady_clock::time_point encoded_at;
    // RTP time in 48 kHz ticks from the stream's start.
    std::uint64_t rtp_timestamp = 0;
    std::uint32_t clock_rate = 48000;
    // Ticks the packet covers.
    std::uint32_t rtp_duration = 0;
    // 0 (loudest) to 127 (silence), in -dBov.
    std::optional<std::uint8_t> audio_level;
    // The packet's first sample on the engine's clock; 0 = unknown.
    std::uint64_t capture_timestamp_ns = 0;
    // From the capture of the first sample to the end of encoding; 0 = unknown.
    std::uint64_t encode_latency_ns = 0;
    // The generation of the newest frame that went into the packet.
    std::optional<tindervox::frame::OutputGeneration> generation;
};

}  // namespace tindervox_relay::audio
