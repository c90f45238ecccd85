// OpusEncoder: the one wrapper around libopus. It turns fixed-size frames of interleaved 48 kHz float
// PCM (mono or stereo) into Opus packets of at most 4000 bytes, without allocating per frame.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/util/result.h"
#include "engine/util/variant_value.h"

// libopus's encoder state, kept opaque here so that only the implementation includes <opus.h>.
struct OpusEncoder;

namespace tindervox::codec::encoder {

inline constexpr std::uint32_t opus_sample_rate_hz = 48000;
// The largest packet handed out; the output buffer is made this large before each frame.
inline constexpr std::size_t opus_max_packet_bytes = 4000;

// libopus application modes; the values are libopus's own.
enum class OpusApplication : std::uint8_t { Voip, LowDelay, Audio };

[[nodiscard]] constexpr int opus_application_value(OpusApplication application) noexcept {
    switch (application) {
        case OpusApplication::Voip: return 2048;
        case OpusApplication::LowDelay: return 2051;
        case OpusApplication::Audio: return 2049;
    }
    return 2048;
}

enum class OpusFrameDuration : std::uint8_t { Ms10, Ms20, Ms40, Ms60 };

// Samples per channel at 48 kHz; also the RTP time a packet of this duration covers.
[[nodiscard]] constexpr std::uint32_t samples_per_channel(OpusFrameDuration duration) noexcept {
    switch (duration) {
        case OpusFrameDuration::Ms10: return 480;
        case OpusFrameDuration::Ms20: return 960;
        case OpusFrameDuration::Ms40: return 1920;
        case OpusFrameDuration::Ms60: return 2880;
    }
    return 960;
}

struct OpusEncoderConfig {
    // Absent leaves libopus's own default.
    std::optional<std::uint32_t> bitrate_kbps;
    bool stereo = false;
    bool dtx = false;
    bool inband_fec = false;
    OpusApplication application = OpusApplication::Voip;
    OpusFrameDuration frame_duration = OpusFrameDuration::Ms20;
    // 0 to 10; libopus refuses anything else.
    std::uint8_t complexity = 10;

    friend bool operator==(const OpusEncoderConfig&, const OpusEncoderConfig&) = default;
};

// The libopus call that failed.
enum class OpusCall : std::uint8_t {
    EncoderCreate,
    SetBitrate,
    SetComplexity,
    SetDtx,
    SetInbandFec,
    Encode,
};

// How the call is written in libopus terms, e.g. `opus_encoder_ctl(OPUS_SET_DTX_REQUEST)`.
[[nodiscard]] std::string_view to_string(OpusCall call) noexcept;

namespace opus_encode_error {
// The frame does not hold channels x frame_size samples; nothing was encoded.
struct SampleCount {
    std::size_t given;
    std::uint32_t channels;
    std::size_t expected;
    friend bool operator==(const SampleCount&, const SampleCount&) = default;
};
// libopus refused: the call and libopus's (negative) error code.
struct Codec {
    OpusCall call;
    int code;
    friend bool operator==(const Codec&, const Codec&) = default;
};
}  // namespace opus_encode_error

class OpusEncodeError
    : public util::VariantValue<opus_encode_error::SampleCount, opus_encode_error::Codec> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::string to_string() const;
};

// One float sample as the 16-bit PCM libopus is fed: clamped to [-1, 1], scaled by 32767 and
// truncated toward zero, so the result never reaches -32768; NaN becomes silence.
[[nodiscard]] inline std::int16_t pcm16_from_float(float sample) noexcept {
    if (std::isnan(sample)) return 0;
    const float clamped = sample < -1.0F ? -1.0F : (sample > 1.0F ? 1.0F : sample);
    return static_cast<std::int16_t>(clamped * 32767.0F);
}

// Owned by one thread at a time; one encoder sees the frames of one stream, in order, since libopus
// carries state from frame to frame. Move-only; destroying it destroys the libopus state.
class OpusEncoder {
public:
    [[nodiscard]] static util::Result<OpusEncoder, OpusEncodeError> from_config(
        const OpusEncoderConfig& config);

    // Encodes one frame of exactly channels() x frame_size() interleaved samples into `output`,
    // which afterwards holds exactly the packet (its length is returned), or nothing on failure.
    // After `output` has once grown to opus_max_packet_bytes this allocates nothing (that first
    // growth is the only thing that can throw); a libopus failure leaves the encoder usable for the
    // next frame.
    [[nodiscard]] util::Result<std::size_t, OpusEncodeError> encode_into(
        std::span<const float> samples, std::vector<std::uint8_t>& output);

    [[nodiscard]] std::uint32_t channels() const noexcept { return channels_; }
    [[nodiscard]] std::uint32_t frame_size() const noexcept { return frame_size_; }
    [[nodiscard]] std::size_t samples_per_frame() const noexcept {
        return std::size_t{channels_} * frame_size_;
    }

    // For reading settings back with libopus's own requests.
    [[nodiscard]] ::OpusEncoder* native_handle() const noexcept { return state_.get(); }

private:
    struct Destroy {
        void operator()(::OpusEncoder* state) const noexcept;
    };
    using State = std::unique_ptr<::OpusEncoder, Destroy>;

    OpusEncoder(State state, std::uint32_t channels, std::uint32_t frame_size) noexcept
        : state_(std::move(state)), channels_(channels), frame_size_(frame_size) {}

    template <std::size_t Capacity>
    util::Result<std::size_t, OpusEncodeError> encode_pcm16(std::span<const float> samples,
                                                            std::vector<std::uint8_t>& output);

    State state_;
    std::uint32_t channels_;
    std::uint32_t frame_size_;
};

}  // namespace tindervox::codec::encoder

template <>
struct fmt::formatter<tindervox::codec::encoder::OpusEncodeError>
    : tindervox::util::DisplayFormatter<tindervox::codec::encoder::OpusEncodeError> {};
