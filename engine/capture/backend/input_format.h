// What the microphone path needs to turn any PCM input into 48 kHz mono f32: the choice of one input
// configuration among a device's supported ranges, the fold of one interleaved buffer to mono, and a
// linear resampler that runs across buffer boundaries. All three run on the capture reader thread and
// never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/util/result.h"
#include "platform/api/audio_input.h"

namespace tindervox::capture::platform::macos::input_format {

using SampleFormat = ::tindervox::platform::SampleFormat;
using SupportedInputRange = ::tindervox::platform::SupportedInputRange;
using BufferSizeRange = ::tindervox::platform::BufferSizeRange;

// The rate every microphone frame is delivered at.
inline constexpr std::uint32_t preferred_input_sample_rate_hz = 48000;

// Lower is preferred: floating point first, then wide signed integers, unsigned last.
[[nodiscard]] std::optional<std::uint8_t> sample_format_rank(SampleFormat format) noexcept;

struct SelectedInputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate_hz = 0;
    SampleFormat sample_format = SampleFormat::f32;
    std::uint32_t bytes_per_sample = 0;
    std::optional<BufferSizeRange> buffer_size;
};

// The range closest to 48 kHz (at the rate nearest to it), then mono, then the best-ranked format,
// then the fewest channels; on a full tie the first listed. Ranges of formats that cannot be
// decoded, and ranges whose minimum rate exceeds their maximum, are never chosen. None when no
// range is left.
[[nodiscard]] std::optional<SelectedInputConfig> select_input_config(std::span<const SupportedInputRange> ranges) noexcept;

enum class DecodeError : std::uint8_t { ZeroChannels, UnsupportedFormat, Misaligned, OutputTooSmall };

[[nodiscard]] std::string_view to_string(DecodeError error) noexcept;

// Folds little-endian interleaved samples to mono: each sample is converted to f32, the channels are
// summed in double precision and divided by the channel count. Returns the mono samples written;
// nothing is written on an error.
[[nodiscard]] util::Result<std::size_t, DecodeError> decode_interleaved_to_mono(std::span<const std::byte> bytes,
                                                                                std::uint16_t channels,
                                                                                SampleFormat format,
                                                                                std::span<float> output) noexcept;

enum class ResampleError : std::uint8_t { OutputTooSmall, ZeroRate };

[[nodiscard]] std::string_view to_string(ResampleError error) noexcept;

// Linear interpolation from the device rate to the output rate over a continuous mono stream: output
// sample k sits at input position k × input rate ÷ output rate, so buffer boundaries leave no seam.
// Equal rates pass samples through unchanged.
class StreamingLinearResampler {
public:
    StreamingLinearResampler(std::uint32_t input_rate_hz, std::uint32_t output_rate_hz) noexcept
        : input_rate_hz_(input_rate_hz), output_rate_hz_(output_rate_hz) {}

    // Returns the output samples written. An output that runs out fails with the samples written so
    // far kept and the position advanced; the caller resets the resampler then.
    [[nodiscard]] util::Result<std::size_t, ResampleError> process(std::span<const float> input,
                                                                   std::span<float> output) noexcept;

    // Back to the start of a stream (after a discontinuity); the rates stay.
    void reset() noexcept;

    [[nodiscard]] std::uint32_t input_rate_hz() const noexcept { return input_rate_hz_; }
    [[nodiscard]] std::uint32_t output_rate_hz() const noexcept { return output_rate_hz_; }

private:
    bool primed_ = false;
    float previous_ = 0.0f;
    std::uint64_t input_index_ = 0;
    std::uint64_t output_index_ = 0;
    std::uint32_t input_rate_hz_;
    std::uint32_t output_rate_hz_;
};

}  // namespace tindervox::capture::platform::macos::input_format

template <>
struct fmt::formatter<tindervox::capture::platform::macos::input_format::DecodeError>
    : tindervox::util::DisplayFormatter<tindervox::capture::platform::macos::input_format::DecodeError> {};
template <>
struct fmt::formatter<tindervox::capture::platform::macos::input_format::ResampleError>
    : tindervox::util::DisplayFormatter<tindervox::capture::platform::macos::input_format::ResampleError> {};
