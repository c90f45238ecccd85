// Checks of the pushed PCM configuration and the texts of its errors.
#include "engine/runtime/pcm_input/config.h"

#include <limits>

#include "engine/model/graph/overloaded.h"

namespace tindervox::session::extensions::audio_input {

// Admits a pushed PCM configuration only after a fixed series of checks, and words the errors of
// configuring and registering an input. `create` returns the first failed check as an enum value,
// and the constructor is private, so code holding a configuration can divide by its rate or
// channel count without testing for zero. The enum's text is then embedded in the wider
// AudioInputError message when that error wraps a refused configuration.
std::string_view to_string(AudioInputConfigError error) noexcept {
    switch (error) {
        case AudioInputConfigError::ZeroSampleRate: return "audio input sample rate must be non-zero";
        case AudioInputConfigError::UnsupportedChannels: return "audio input currently supports mono or stereo PCM";
        case AudioInputConfigError::UnsupportedSampleFormat:
            return "audio input currently supports F32 interleaved PCM";
        case AudioInputConfigError::CapacityOutOfRange: return "audio input capacity must be between 1 and 63 frames";
        case AudioInputConfigError::ZeroFrameSamples: return "audio input frame sample count must be non-zero";
        case AudioInputConfigError::FrameSamplesOverflow:
            return "audio input frame sample count overflows the platform size";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast. Leaving out a
    // default case lets compilers warn when a new enumerator has no text.
    return "unknown audio input configuration error";
}

util::Result<AudioInputConfig, AudioInputConfigError> AudioInputConfig::create(std::uint32_t sample_rate_hz,
                                                                               std::uint8_t channels,
                                                                               std::uint64_t capacity_frames,
                                                                               std::uint64_t frame_samples) noexcept {
    // The order decides which error is seen when several values are bad: rate 0 with 5 channels
    // reports the rate.
    if (sample_rate_hz == 0) return util::fail(AudioInputConfigError::ZeroSampleRate);
    if (channels != 1 && channels != 2) return util::fail(AudioInputConfigError::UnsupportedChannels);
    if (capacity_frames == 0 || capacity_frames > max_capacity_frames) {
        return util::fail(AudioInputConfigError::CapacityOutOfRange);
    }
    if (frame_samples == 0) return util::fail(AudioInputConfigError::ZeroFrameSamples);
    // A frame lives in one pool slot, whose sample count is 32-bit: a larger frame could never be
    // held, and a narrowed size would silently cut it.
    std::uint64_t samples = 0;
    // The overflow test must come first, as a wrapped product can look small: 2^63 samples in
    // stereo wrap to 0. The second test keeps the narrowing in `samples_per_frame` lossless. In
    // stereo, 2,147,483,647 samples per channel pass with 4,294,967,294 in all, and one more is
    // refused.
    if (__builtin_mul_overflow(frame_samples, std::uint64_t{channels}, &samples) ||
        samples > std::numeric_limits<std::uint32_t>::max()) {
        return util::fail(AudioInputConfigError::FrameSamplesOverflow);
    }
    return AudioInputConfig(sample_rate_hz, channels, capacity_frames, frame_samples);
}

// Wraps the inner error's own text behind a prefix naming the step that failed; alternatives
// without a payload have fixed texts.
std::string AudioInputError::to_string() const {
    namespace e = audio_input_error;
    return std::visit(
        graph::detail::Overloaded{
            [](const e::InvalidConfiguration& v) {
                return fmt::format("invalid audio input configuration: {}", v.error);
            },
            [](const e::InvalidIdentity& v) {
                return fmt::format("invalid PCM source identity: {}", v.error.to_string());
            },
            [](const e::ManifestFailed& v) { return fmt::format("audio input manifest failed: {}", v.error); },
            [](const e::DeclarationFailed& v) {
                return fmt::format("audio input Session declaration failed: {}", v.error);
            },
            [](const e::RegistrationUnavailable&) {
                return std::string("audio input registration state is unavailable");
            },
            [](const e::FormatMismatch&) {
                return std::string("all audio inputs in one Session must use the same sample format and frame size");
            },
            [](const e::IdentityExhausted&) {
                return std::string("audio input instance identity space is exhausted");
            },
        },
        value());
}

}  // namespace tindervox::session::extensions::audio_input
