// The configuration of pushed PCM input and the errors of declaring and registering one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/model/session/error/session_error.h"
#include "engine/model/contract/source/source_manifest.h"
#include "engine/model/contract/source/source_type_id.h"
#include "engine/util/result.h"
#include "engine/util/variant_value.h"

namespace tindervox::session::extensions::audio_input {

// The source type of pushed PCM input and its one output.
inline constexpr std::string_view pcm_source_type_id = "io.tindervox.source.pcm.v1";
inline constexpr std::string_view audio_output_name = "audio";

// The edge holds at most this many frames; its pool has one slot more, and a pool has at most 64.
inline constexpr std::uint64_t max_capacity_frames = 63;

// In check order. Samples are always 32-bit float interleaved, so UnsupportedSampleFormat is
// part of the table but never produced.
enum class AudioInputConfigError : std::uint8_t {
    ZeroSampleRate,
    UnsupportedChannels,
    UnsupportedSampleFormat,
    CapacityOutOfRange,
    ZeroFrameSamples,
    FrameSamplesOverflow,
};

[[nodiscard]] std::string_view to_string(AudioInputConfigError error) noexcept;

// Exists only in validated form.
class AudioInputConfig {
public:
    // Refuses, in order: a zero rate; channels other than 1 or 2; a capacity of 0 or above 63
    // frames; zero frame samples; frame samples × channels beyond what one pool slot can count.
    [[nodiscard]] static util::Result<AudioInputConfig, AudioInputConfigError> create(
        std::uint32_t sample_rate_hz, std::uint8_t channels, std::uint64_t capacity_frames,
        std::uint64_t frame_samples) noexcept;

    [[nodiscard]] std::uint32_t sample_rate_hz() const noexcept { return sample_rate_hz_; }
    [[nodiscard]] std::uint8_t channels() const noexcept { return channels_; }
    [[nodiscard]] std::uint64_t capacity_frames() const noexcept { return capacity_frames_; }
    // Per channel.
    [[nodiscard]] std::uint64_t frame_samples() const noexcept { return frame_samples_; }
    // Interleaved samples of one frame: channels × frame samples.
    [[nodiscard]] std::uint32_t samples_per_frame() const noexcept {
        return static_cast<std::uint32_t>(frame_samples_ * channels_);
    }

    friend bool operator==(const AudioInputConfig&, const AudioInputConfig&) = default;

private:
    AudioInputConfig(std::uint32_t sample_rate_hz, std::uint8_t channels, std::uint64_t capacity_frames,
                     std::uint64_t frame_samples) noexcept
        : sample_rate_hz_(sample_rate_hz),
          channels_(channels),
          capacity_frames_(capacity_frames),
          frame_samples_(frame_samples) {}

    std::uint32_t sample_rate_hz_;
    std::uint8_t channels_;
    std::uint64_t capacity_frames_;
    std::uint64_t frame_samples_;
};

namespace audio_input_error {
struct InvalidConfiguration {
    AudioInputConfigError error;
    friend bool operator==(const InvalidConfiguration&, const InvalidConfiguration&) = default;
};
struct InvalidIdentity {
    source::SourceTypeIdError error;
    friend bool operator==(const InvalidIdentity&, const InvalidIdentity&) = default;
};
struct ManifestFailed {
    source::SourceManifestError error;
    friend bool operator==(const ManifestFailed&, const ManifestFailed&) = default;
};
struct DeclarationFailed {
    error::SessionError error;
    friend bool operator==(const DeclarationFailed&, const DeclarationFailed&) = default;
};
struct RegistrationUnavailable {
    friend bool operator==(const RegistrationUnavailable&, const RegistrationUnavailable&) = default;
};
struct FormatMismatch {
    friend bool operator==(const FormatMismatch&, const FormatMismatch&) = default;
};
struct IdentityExhausted {
    friend bool operator==(const IdentityExhausted&, const IdentityExhausted&) = default;
};
}  // namespace audio_input_error

// Declaring, reserving and registering an audio input.
class AudioInputError
    : public util::VariantValue<audio_input_error::InvalidConfiguration, audio_input_error::InvalidIdentity,
                                audio_input_error::ManifestFailed, audio_input_error::DeclarationFailed,
                                audio_input_error::RegistrationUnavailable, audio_input_error::FormatMismatch,
                                audio_input_error::IdentityExhausted> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::string to_string() const;
};

}  // namespace tindervox::session::extensions::audio_input

template <>
struct fmt::formatter<tindervox::session::extensions::audio_input::AudioInputConfigError>
    : tindervox::util::DisplayFormatter<tindervox::session::extensions::audio_input::AudioInputConfigError> {};
template <>
struct fmt::formatter<tindervox::session::extensions::audio_input::AudioInputError>
    : tindervox::util::DisplayFormatter<tindervox::session::extensions::audio_input::AudioInputError> {};
