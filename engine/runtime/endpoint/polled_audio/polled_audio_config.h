// The three sizes a polled-audio endpoint is created with, and the one check that admits them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "engine/util/result.h"

namespace tindervox::endpoint::polled_audio {

enum class PolledAudioEndpointConfigError : std::uint8_t {
    QueueCapacityZero,
    BatchCapacityZero,
    LeaseCapacityZero,
    QueueCapacityTooLarge,
    BatchCapacityTooLarge,
    LeaseCapacityTooLarge,
};

[[nodiscard]] std::string_view to_string(PolledAudioEndpointConfigError error) noexcept;

struct PolledAudioEndpointConfig {
    // Frames each consumer may hold queued; the receipt's total queue is the sum over consumers.
    std::size_t queue_capacity_frames = 0;
    // Most frames one lease carries.
    std::size_t batch_capacity_frames = 0;
    // Leases that may be out at once.
    std::size_t lease_capacity = 0;

    // Checks queue, then batch, then lease capacity; for each, zero before too large.
    [[nodiscard]] util::Result<void, PolledAudioEndpointConfigError> validate() const noexcept;

    friend bool operator==(const PolledAudioEndpointConfig&, const PolledAudioEndpointConfig&) = default;
};

}  // namespace tindervox::endpoint::polled_audio

template <>
struct fmt::formatter<tindervox::endpoint::polled_audio::PolledAudioEndpointConfigError>
    : tindervox::util::DisplayFormatter<tindervox::endpoint::polled_audio::PolledAudioEndpointConfigError> {};
