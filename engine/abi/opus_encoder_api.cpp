// The exported Opus functions: an opaque encoder over the codec's OpusEncoder for 20 ms frames,
// answering in the usual C codec form (an object or NULL, a length or a negative code).
#include <opus.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/abi/guard.h"
#include "engine/codec/opus_encoder.h"
#include "include/tindervox/opus_encoder.h"

namespace tindervox::abi::codec {
namespace encoder = tindervox::codec::encoder;

// Applied to every encoder made below; the C interface gives the caller no way to choose it.
inline constexpr std::uint8_t opus_complexity = 9;

// kbit/s x 1000 in 64 bits; none when the product does not fit libopus's int32 bitrate.
[[nodiscard]] constexpr std::optional<opus_int32> bits_per_second(std::uint32_t kbps) noexcept {
    // Widening comes before multiplying, because a 32-bit product could wrap into range: 4294968 x
    // 1000 would come out as 704 and pass. The largest rate accepted is 2147483 kbit/s, giving
    // 2147483000; 2147484 gives 2147484000, above the int32 limit of 2147483647.
    const std::uint64_t bps = std::uint64_t{kbps} * 1000;
    if (bps > static_cast<std::uint64_t>(std::numeric_limits<opus_int32>::max())) return std::nullopt;
    return static_cast<opus_int32>(bps);
}

}  // namespace tindervox::abi::codec

// C callers hold only a pointer to this. The packet buffer is shared by successive encodes and
// nothing here locks it, so encodes on one object must not overlap.
struct TdvOpusEncoder {
    tindervox::codec::encoder::OpusEncoder encoder;
    // Sized once at creation; every frame is encoded into it and copied out.
    std::vector<std::uint8_t> packet;
};

namespace codec = tindervox::abi::codec;
namespace engine_abi = tindervox::abi;

extern "C" {

// Every refusal, and any trapped exception, gives NULL with no reason attached. The caller owns
// the returned object and frees it with tdv_opus_encoder_destroy.
TdvOpusEncoder* tdv_opus_encoder_create(uint32_t sample_rate_hz, uint8_t channels, uint32_t bitrate_kbps) {
    return engine_abi::guard_value<TdvOpusEncoder*>(nullptr, [&]() -> TdvOpusEncoder* {
        if (sample_rate_hz != codec::encoder::opus_sample_rate_hz || (channels != 1 && channels != 2)) return nullptr;
        // Only the fit is tested and the product is dropped, since the config takes kbit/s.
        if (!codec::bits_per_second(bitrate_kbps)) return nullptr;
        codec::encoder::OpusEncoderConfig config;
        // Zero keeps the config's own default rate. In tdv_opus_encoder_set_bitrate zero means
        // OPUS_AUTO instead.
        if (bitrate_kbps != 0) config.bitrate_kbps = bitrate_kbps;
        config.stereo = channels == 2;
        config.dtx = false;
        config.inband_fec = false;
        config.application = codec::encoder::OpusApplication::Voip;
        config.frame_duration = codec::encoder::OpusFrameDuration::Ms20;
        config.complexity = codec::opus_complexity;
        auto made = codec::encoder::OpusEncoder::from_config(config);
        if (!made) return nullptr;
        // The unique_ptr owns the object until the reserve below has succeeded; if that allocation
        // throws, the encoder is freed and the guard answers NULL.
        auto object = std::make_unique<TdvOpusEncoder>(TdvOpusEncoder{std::move(*made), {}});
        object->packet.reserve(codec::encoder::opus_max_packet_bytes);
        return object.release();
    });
}

void tdv_opus_encoder_destroy(TdvOpusEncoder* encoder) {
    // Deleting NULL does nothing, so the result of a failed create may be passed here.
    engine_abi::guard_void([&] { delete encoder; });
}

int32_t tdv_opus_encoder_set_bitrate(TdvOpusEncoder* encoder, uint32_t bitrate_kbps) {
    return engine_abi::guard_value<int32_t>(TDV_OPUS_INTERNAL_PANIC, [&]() -> int32_t {
        if (encoder == nullptr) return TDV_OPUS_NULL_ARGUMENT;
        // OPUS_AUTO leaves the choice of rate to libopus; it stays in force when the caller passes
        // 0.
        opus_int32 value = OPUS_AUTO;
        if (bitrate_kbps != 0) {
            const auto bps = codec::bits_per_second(bitrate_kbps);
            if (!bps) return TDV_OPUS_ENCODER_FAILED;
            value = *bps;
        }
        // The change goes straight to the libopus state through the native handle, so nothing here
        // updates the config the encoder was created with.
        const int result = opus_encoder_ctl(encoder->encoder.native_handle(), OPUS_SET_BITRATE(value));
        return result == OPUS_OK ? 0 : TDV_OPUS_ENCODER_FAILED;
    });
}

// Success is the packet length in bytes. The output must have room for the largest possible
// packet, even when the packet produced would be much smaller.
int32_t tdv_encode_opus(TdvOpusEncoder* encoder, const float* samples, size_t sample_count, uint8_t* output,
                        size_t output_capacity) {
    return engine_abi::guard_value<int32_t>(TDV_OPUS_INTERNAL_PANIC, [&]() -> int32_t {
        if (encoder == nullptr || samples == nullptr || output == nullptr) return TDV_OPUS_NULL_ARGUMENT;
        // Only exactly one frame is accepted, so a caller must pad a short last block itself.
        if (sample_count != encoder->encoder.samples_per_frame()) return TDV_OPUS_WRONG_SAMPLE_COUNT;
        // Refused before encoding, so the encoder's state does not advance.
        if (output_capacity < codec::encoder::opus_max_packet_bytes) return TDV_OPUS_BUFFER_TOO_SMALL;
        auto length = encoder->encoder.encode_into(std::span(samples, sample_count), encoder->packet);
        if (!length) {
            // A sample count refused by the codec gets the same code as the check above; other
            // encode errors share one code.
            return length.error().is<codec::encoder::opus_encode_error::SampleCount>() ? TDV_OPUS_WRONG_SAMPLE_COUNT
                                                                                       : TDV_OPUS_ENCODER_FAILED;
        }
        // The capacity check above makes room for the largest packet, so this copy fits.
        std::memcpy(output, encoder->packet.data(), *length);
        return static_cast<int32_t>(*length);
    });
}

// The smallest output capacity tdv_encode_opus accepts.
uint32_t tdv_opus_max_packet_bytes(void) { return TDV_OPUS_MAX_PACKET_BYTES; }

}  // extern "C"

// Callers size their buffers by the public constant while tdv_encode_opus checks the codec's; if
// they differed, a correctly sized buffer could be refused.
static_assert(TDV_OPUS_MAX_PACKET_BYTES == tindervox::codec::encoder::opus_max_packet_bytes);
static_assert(TDV_OPUS_SAMPLE_RATE_HZ == tindervox::codec::encoder::opus_sample_rate_hz);
