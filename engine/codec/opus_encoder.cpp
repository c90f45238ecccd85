// libopus encoder creation with the configured requests, and frame encoding through a 16-bit
// conversion buffer on the stack.
#include "engine/codec/opus_encoder.h"

#include <opus.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "engine/util/saturating.h"

namespace tindervox::codec::encoder {
namespace {

static_assert(opus_application_value(OpusApplication::Voip) == OPUS_APPLICATION_VOIP);
static_assert(opus_application_value(OpusApplication::LowDelay) == OPUS_APPLICATION_RESTRICTED_LOWDELAY);
static_assert(opus_application_value(OpusApplication::Audio) == OPUS_APPLICATION_AUDIO);

// Frames of up to 20 ms stereo convert in the smaller buffer; only 40 and 60 ms stereo need more.
constexpr std::size_t small_conversion_samples = 1920;
constexpr std::size_t large_conversion_samples = 5760;

// kbit/s as libopus's signed bits per second; a request too large for it asks for the most,
// which libopus then clamps to what the channel count allows.
opus_int32 bits_per_second(std::uint32_t kbps) noexcept {
    const std::uint64_t bps = util::saturating_mul(std::uint64_t{kbps}, std::uint64_t{1000});
    return static_cast<opus_int32>(std::min<std::uint64_t>(bps, std::numeric_limits<opus_int32>::max()));
}

// pcm16_from_float over a frame, four samples at a time in vector registers (the compiler's own
// vector types, so every target gets its SIMD form; four lanes fit the narrowest of them), which
// takes the conversion to well under 1% of an encode. Frames are multiples of 480 samples; a
// remainder, should there be one, goes sample by sample.
void convert_to_pcm16(std::span<const float> samples, opus_int16* out) noexcept {
    using Floats = float __attribute__((vector_size(16)));
    using Ints = std::int32_t __attribute__((vector_size(16)));
    using Shorts = std::int16_t __attribute__((vector_size(8)));
    constexpr std::size_t lanes = 4;
    const std::size_t whole = samples.size() / lanes * lanes;
    for (std::size_t i = 0; i < whole; i += lanes) {
        Floats x;
        std::memcpy(&x, samples.data() + i, sizeof x);
        x = x == x ? x : Floats{};  // NaN is silence
        x = x < -1.0F ? Floats{} - 1.0F : x;
        x = x > 1.0F ? Floats{} + 1.0F : x;
        // Truncation toward zero, as in the scalar form; the values already fit 16 bits.
        const Shorts pcm = __builtin_convertvector(__builtin_convertvector(x * 32767.0F, Ints), Shorts);
        std::memcpy(out + i, &pcm, sizeof pcm);
    }
    for (std::size_t i = whole; i < samples.size(); ++i) out[i] = pcm16_from_float(samples[i]);
}

}  // namespace

std::string_view to_string(OpusCall call) noexcept {
    switch (call) {
        case OpusCall::EncoderCreate: return "opus_encoder_create";
        case OpusCall::SetBitrate: return "opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST)";
        case OpusCall::SetComplexity: return "opus_encoder_ctl(OPUS_SET_COMPLEXITY_REQUEST)";
        case OpusCall::SetDtx: return "opus_encoder_ctl(OPUS_SET_DTX_REQUEST)";
        case OpusCall::SetInbandFec: return "opus_encoder_ctl(OPUS_SET_INBAND_FEC_REQUEST)";
        case OpusCall::Encode: return "opus_encode";
    }
    return "opus";
}

std::string OpusEncodeError::to_string() const {
    if (const auto* count = get_if<opus_encode_error::SampleCount>()) {
        return fmt::format("Opus frame holds {} samples; {} channel(s) need exactly {}", count->given,
                           count->channels, count->expected);
    }
    const auto& codec = std::get<opus_encode_error::Codec>(value());
    return fmt::format("{} failed: {} ({})", encoder::to_string(codec.call), opus_strerror(codec.code),
                       codec.code);
}

void OpusEncoder::Destroy::operator()(::OpusEncoder* state) const noexcept { opus_encoder_destroy(state); }

util::Result<OpusEncoder, OpusEncodeError> OpusEncoder::from_config(const OpusEncoderConfig& config) {
    const int channels = config.stereo ? 2 : 1;
    int status = OPUS_OK;
    State state(opus_encoder_create(static_cast<opus_int32>(opus_sample_rate_hz), channels,
                                    opus_application_value(config.application), &status));
    if (status != OPUS_OK || !state) {
        return util::fail(OpusEncodeError(
            opus_encode_error::Codec{OpusCall::EncoderCreate, status != OPUS_OK ? status : OPUS_ALLOC_FAIL}));
    }
    const auto request = [&](OpusCall call, auto&&... args) -> util::Result<void, OpusEncodeError> {
        const int result = opus_encoder_ctl(state.get(), args...);
        if (result != OPUS_OK) return util::fail(OpusEncodeError(opus_encode_error::Codec{call, result}));
        return {};
    };
    // Only what the config asks for is requested; everything else keeps libopus's defaults.
    if (config.bitrate_kbps) {
        if (auto sent = request(OpusCall::SetBitrate, OPUS_SET_BITRATE(bits_per_second(*config.bitrate_kbps)));
            !sent) {
            return util::fail(sent.error());
        }
    }
    if (auto sent = request(OpusCall::SetComplexity, OPUS_SET_COMPLEXITY(opus_int32{config.complexity})); !sent) {
        return util::fail(sent.error());
    }
    if (config.dtx) {
        if (auto sent = request(OpusCall::SetDtx, OPUS_SET_DTX(1)); !sent) return util::fail(sent.error());
    }
    if (config.inband_fec) {
        if (auto sent = request(OpusCall::SetInbandFec, OPUS_SET_INBAND_FEC(1)); !sent) {
            return util::fail(sent.error());
        }
    }
    return OpusEncoder(std::move(state), static_cast<std::uint32_t>(channels),
                       samples_per_channel(config.frame_duration));
}

util::Result<std::size_t, OpusEncodeError> OpusEncoder::encode_into(std::span<const float> samples,
                                                                    std::vector<std::uint8_t>& output) {
    output.clear();
    const std::size_t expected = samples_per_frame();
    if (samples.size() != expected) {
        return util::fail(OpusEncodeError(opus_encode_error::SampleCount{samples.size(), channels_, expected}));
    }
    if (expected <= small_conversion_samples) return encode_pcm16<small_conversion_samples>(samples, output);
    return encode_pcm16<large_conversion_samples>(samples, output);
}

template <std::size_t Capacity>
util::Result<std::size_t, OpusEncodeError> OpusEncoder::encode_pcm16(std::span<const float> samples,
                                                                     std::vector<std::uint8_t>& output) {
    static_assert(std::is_same_v<opus_int16, std::int16_t>);
    std::array<opus_int16, Capacity> pcm;  // filled below up to samples.size(); no need to zero it
    convert_to_pcm16(samples, pcm.data());
    output.resize(opus_max_packet_bytes);
    const opus_int32 length = opus_encode(state_.get(), pcm.data(), static_cast<int>(frame_size_), output.data(),
                                          static_cast<opus_int32>(opus_max_packet_bytes));
    if (length < 0) {
        output.clear();
        return util::fail(OpusEncodeError(opus_encode_error::Codec{OpusCall::Encode, length}));
    }
    output.resize(static_cast<std::size_t>(length));
    return static_cast<std::size_t>(length);
}

}  // namespace tindervox::codec::encoder
