// Checking a polled-audio endpoint's sizes.
#include "engine/runtime/endpoint/polled_audio/polled_audio_config.h"

#include "engine/runtime/endpoint/polled_audio/limits.h"

namespace tindervox::endpoint::polled_audio {

// The texts below spell the limits out.
static_assert(max_queue_capacity_frames == 4096 && max_batch_capacity_frames == 256 && max_lease_capacity == 64);

// The literals live as long as the program, so the returned view never dangles.
std::string_view to_string(PolledAudioEndpointConfigError error) noexcept {
    using Error = PolledAudioEndpointConfigError;
    // There is no default case, so a compiler that checks enum switches can point out a missing
    // enumerator.
    switch (error) {
        case Error::QueueCapacityZero: return "polled-audio queue capacity must be greater than zero frames";
        case Error::BatchCapacityZero: return "polled-audio batch capacity must be greater than zero frames";
        case Error::LeaseCapacityZero: return "polled-audio lease capacity must be greater than zero";
        case Error::QueueCapacityTooLarge: return "polled-audio queue capacity exceeds 4096 frames";
        case Error::BatchCapacityTooLarge: return "polled-audio batch capacity exceeds 256 frames";
        case Error::LeaseCapacityTooLarge: return "polled-audio lease capacity exceeds 64";
    }
    // Reached only with a value that is not an enumerator, such as one made by a cast.
    return "unknown polled-audio configuration error";
}

// Returns at the first size that fails, so several bad sizes still give one error: a queue of 0
// with a batch of 300 reports QueueCapacityZero and the batch is not looked at. The limits
// themselves pass: 4096, 256 and 64 are accepted, 4097, 257 and 65 are not.
util::Result<void, PolledAudioEndpointConfigError> PolledAudioEndpointConfig::validate() const noexcept {
    using Error = PolledAudioEndpointConfigError;
    if (queue_capacity_frames == 0) return util::fail(Error::QueueCapacityZero);
    if (queue_capacity_frames > max_queue_capacity_frames) return util::fail(Error::QueueCapacityTooLarge);
    if (batch_capacity_frames == 0) return util::fail(Error::BatchCapacityZero);
    if (batch_capacity_frames > max_batch_capacity_frames) return util::fail(Error::BatchCapacityTooLarge);
    if (lease_capacity == 0) return util::fail(Error::LeaseCapacityZero);
    if (lease_capacity > max_lease_capacity) return util::fail(Error::LeaseCapacityTooLarge);
    return {};
}

}  // namespace tindervox::endpoint::polled_audio
