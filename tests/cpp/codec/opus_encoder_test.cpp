// OpusEncoder: the 16-bit conversion, frame sizes, creation requests read back from libopus, a tone
// that survives the round trip, and encoding without allocation.
#include "engine/codec/opus_encoder.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "codec/opus_test_support.h"
#include "support/alloc_counter.h"

namespace tindervox::codec::encoder {
namespace {

using testing::dominant_frequency_hz;
using testing::sine;
using testing::TestOpusDecoder;

// The raw libopus encoder in the comparison test repeats these settings by hand, so a change here
// has to be made there too.
OpusEncoderConfig mono_voip() {
    return {.bitrate_kbps = 48, .stereo = false, .dtx = false, .inband_fec = true,
            .application = OpusApplication::Voip, .frame_duration = OpusFrameDuration::Ms20, .complexity = 9};
}

OpusEncoderConfig stereo_audio(OpusFrameDuration duration = OpusFrameDuration::Ms20) {
    return {.bitrate_kbps = 160, .stereo = true, .dtx = false, .inband_fec = false,
            .application = OpusApplication::Audio, .frame_duration = duration, .complexity = 10};
}

// For configurations that are meant to work. Tests that expect a refusal call from_config
// themselves and inspect the error.
OpusEncoder make(const OpusEncoderConfig& config) {
    auto encoder = OpusEncoder::from_config(config);
    EXPECT_TRUE(encoder.has_value()) << encoder.error().to_string();
    return std::move(*encoder);
}

// The value starts at a number that none of the tests expect, so a request that wrote nothing
// would not pass for a real setting.
int read_back(const OpusEncoder& encoder, int request) {
    opus_int32 value = -12345;
    EXPECT_EQ(opus_encoder_ctl(encoder.native_handle(), request, &value), OPUS_OK);
    return value;
}

// Samples are clamped to -1..1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5 and so
// 16383, -0.5 gives -16383, and 0.99999 gives about 32766.67 and so 32766. The scale is symmetric,
// so -32768 never comes out, and NaN becomes silence.
TEST(OpusPcmConversion, ClampsScalesAndTruncates) {
    struct Case {
        float sample;
        std::int16_t expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const Case c : {
             Case{-inf, -32767},
             Case{-2.0F, -32767},
             Case{-1.0F, -32767},
             Case{-0.5F, -16383},
             Case{0.0F, 0},
             Case{0.5F, 16383},
             Case{0.99999F, 32766},
             Case{1.0F, 32767},
             Case{2.0F, 32767},
             Case{inf, 32767},
             Case{std::numeric_limits<float>::quiet_NaN(), 0},
         }) {
        EXPECT_EQ(pcm16_from_float(c.sample), c.expected) << c.sample;
    }
}

// The packet is exactly what libopus makes of the converted samples under the same settings.
TEST(OpusEncoder, EncodesWhatRawLibopusEncodesFromTheConvertedPcm) {
    // Both encoders carry state from one frame to the next, so they must start with equal settings
    // and see the same ten frames in the same order for their packets to match byte for byte.
    const OpusEncoderConfig config = mono_voip();
    OpusEncoder encoder = make(config);
    int status = OPUS_OK;
    ::OpusEncoder* raw = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &status);
    ASSERT_EQ(status, OPUS_OK);
    // libopus takes bits per second, so the 48 kbit/s of the config is 48000 here. DTX is not set
    // because it is off by default in libopus, as in the config.
    ASSERT_EQ(opus_encoder_ctl(raw, OPUS_SET_BITRATE(48000)), OPUS_OK);
    ASSERT_EQ(opus_encoder_ctl(raw, OPUS_SET_COMPLEXITY(9)), OPUS_OK);
    ASSERT_EQ(opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(1)), OPUS_OK);

    std::vector<std::uint8_t> ours;
    std::vector<std::uint8_t> theirs(4000);
    for (std::size_t frame = 0; frame < 10; ++frame) {
        // Loud enough to clip, with the conversion's edge values spread over the frame.
        std::vector<float> samples = sine(523.25, 1.6, 960, 1, frame * 960);
        const float inf = std::numeric_limits<float>::infinity();
        const float edges[] = {std::numeric_limits<float>::quiet_NaN(), -inf, inf, -1.0F, 1.0F, 0.99999F, -0.99999F};
        // The edge values sit 101 samples apart and move by one each frame. The highest index is
        // 17 + 606 + 9 = 632, inside the 960 samples.
        for (std::size_t i = 0; i < std::size(edges); ++i) samples[17 + 101 * i + frame] = edges[i];
        std::vector<opus_int16> pcm;
        for (float x : samples) {
            // Repeats the conversion independently of the encoder's own. NaN has to be caught
            // first, since clamp lets it through and converting it to an integer is undefined.
            pcm.push_back(std::isnan(x) ? 0 : static_cast<opus_int16>(std::clamp(x, -1.0F, 1.0F) * 32767.0F));
        }
        auto length = encoder.encode_into(samples, ours);
        ASSERT_TRUE(length.has_value());
        const int raw_length = opus_encode(raw, pcm.data(), 960, theirs.data(), 4000);
        ASSERT_GT(raw_length, 0);
        // The raw buffer keeps its 4000 bytes, so only the part libopus reports as written is
        // compared, while ours must already be cut to the packet's length.
        EXPECT_EQ(ours, std::vector<std::uint8_t>(theirs.begin(), theirs.begin() + raw_length)) << frame;
        EXPECT_EQ(*length, ours.size());
    }
    // The raw handle is a plain C object with no owner, so it is released by hand.
    opus_encoder_destroy(raw);
}

// Sizes are counted in samples over all channels. That is why 960 is refused for 20 ms of stereo,
// although it is the right number per channel, and 60 ms of stereo needs 48 * 60 * 2 = 5760.
TEST(OpusEncoder, FrameOfAnyOtherSizeFailsAndLeavesTheOutputEmpty) {
    struct Case {
        OpusEncoderConfig config;
        std::size_t given;
        std::uint32_t channels;
        std::size_t expected;
    };
    for (const Case& c : {
             Case{mono_voip(), 959, 1, 960},
             Case{mono_voip(), 961, 1, 960},
             Case{mono_voip(), 0, 1, 960},
             Case{stereo_audio(), 1919, 2, 1920},
             Case{stereo_audio(), 960, 2, 1920},
             Case{stereo_audio(OpusFrameDuration::Ms60), 5761, 2, 5760},
         }) {
        OpusEncoder encoder = make(c.config);
        // Filled beforehand, so an empty output afterwards shows that the failed call cleared it
        // rather than left it alone.
        std::vector<std::uint8_t> output(17, 0xAA);
        const std::vector<float> samples(c.given, 0.25F);
        auto result = encoder.encode_into(samples, output);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), OpusEncodeError(opus_encode_error::SampleCount{c.given, c.channels, c.expected}));
        EXPECT_TRUE(output.empty());
        // The state is untouched: the right frame still encodes.
        EXPECT_TRUE(encoder.encode_into(std::vector<float>(c.expected, 0.25F), output).has_value());
    }
}

// At 48 kHz a millisecond is 48 samples per channel, so 40 ms of stereo is 48 * 40 * 2 = 3840 and
// 10 ms of mono is 480.
TEST(OpusEncoder, ExpectsChannelsTimesTheFrameDuration) {
    struct Case {
        bool stereo;
        OpusFrameDuration duration;
        std::size_t samples;
    };
    for (const Case c : {
             Case{false, OpusFrameDuration::Ms10, 480},
             Case{false, OpusFrameDuration::Ms20, 960},
             Case{true, OpusFrameDuration::Ms20, 1920},
             Case{true, OpusFrameDuration::Ms40, 3840},
             Case{true, OpusFrameDuration::Ms60, 5760},
             Case{false, OpusFrameDuration::Ms60, 2880},
         }) {
        OpusEncoderConfig config = stereo_audio(c.duration);
        config.stereo = c.stereo;
        OpusEncoder encoder = make(config);
        EXPECT_EQ(encoder.samples_per_frame(), c.samples);
        std::vector<std::uint8_t> output;
        // The tone helper takes the length per channel: 1920 samples of stereo are asked for as
        // 960 frames of two channels.
        const std::vector<float> tone = sine(440, 0.5, c.samples / (c.stereo ? 2 : 1), c.stereo ? 2 : 1);
        auto length = encoder.encode_into(tone, output);
        ASSERT_TRUE(length.has_value()) << c.samples;
        EXPECT_GT(*length, 0U);
        EXPECT_LE(*length, opus_max_packet_bytes);
        EXPECT_EQ(output.size(), *length);
    }
}

// Reads each setting back from the live libopus encoder, so it checks what libopus accepted and
// not merely what the config says.
TEST(OpusEncoder, SendsExactlyTheRequestedSettings) {
    struct Case {
        OpusEncoderConfig config;
        int application;
        int complexity;
        int dtx;
        int fec;
    };
    OpusEncoderConfig unset_bitrate = stereo_audio();
    // With no bitrate given, libopus is left to its own choice; this case takes the else branch
    // below.
    unset_bitrate.bitrate_kbps.reset();
    unset_bitrate.dtx = true;
    OpusEncoderConfig low_delay = mono_voip();
    low_delay.application = OpusApplication::LowDelay;
    low_delay.inband_fec = false;
    low_delay.complexity = 0;
    for (const Case& c : {
             Case{mono_voip(), OPUS_APPLICATION_VOIP, 9, 0, 1},
             Case{stereo_audio(), OPUS_APPLICATION_AUDIO, 10, 0, 0},
             Case{unset_bitrate, OPUS_APPLICATION_AUDIO, 10, 1, 0},
             Case{low_delay, OPUS_APPLICATION_RESTRICTED_LOWDELAY, 0, 0, 0},
         }) {
        const OpusEncoder encoder = make(c.config);
        EXPECT_EQ(read_back(encoder, OPUS_GET_APPLICATION_REQUEST), c.application);
        EXPECT_EQ(read_back(encoder, OPUS_GET_COMPLEXITY_REQUEST), c.complexity);
        EXPECT_EQ(read_back(encoder, OPUS_GET_DTX_REQUEST), c.dtx);
        EXPECT_EQ(read_back(encoder, OPUS_GET_INBAND_FEC_REQUEST), c.fec);
        if (c.config.bitrate_kbps) {
            // The config counts in thousands of bits per second, so 160 must be read back as
            // 160000.
            EXPECT_EQ(read_back(encoder, OPUS_GET_BITRATE_REQUEST), static_cast<int>(*c.config.bitrate_kbps * 1000));
        } else {
            // libopus's own default for this channel count, as a fresh encoder reports it.
            int status = OPUS_OK;
            ::OpusEncoder* fresh = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &status);
            // Read from an encoder of the same rate, channels and application, since the default
            // depends on them. Asking libopus avoids writing its default into the test.
            opus_int32 default_bitrate = 0;
            ASSERT_EQ(opus_encoder_ctl(fresh, OPUS_GET_BITRATE(&default_bitrate)), OPUS_OK);
            opus_encoder_destroy(fresh);
            EXPECT_EQ(read_back(encoder, OPUS_GET_BITRATE_REQUEST), default_bitrate);
        }
    }
}

// Creation stops with the call that was refused and libopus's own error code. Complexity 11 lies
// above libopus's top value of 10, and a bitrate of zero is not accepted either.
TEST(OpusEncoder, RefusedSettingFailsCreationWithTheRequestThatFailed) {
    OpusEncoderConfig complexity = mono_voip();
    complexity.complexity = 11;
    OpusEncoderConfig zero_bitrate = mono_voip();
    zero_bitrate.bitrate_kbps = 0;
    for (const auto& [config, call] : {std::pair{complexity, OpusCall::SetComplexity},
                                       std::pair{zero_bitrate, OpusCall::SetBitrate}}) {
        auto encoder = OpusEncoder::from_config(config);
        ASSERT_FALSE(encoder.has_value());
        EXPECT_EQ(encoder.error(), OpusEncodeError(opus_encode_error::Codec{call, OPUS_BAD_ARG}));
    }
    // The text names the request and spells out the code, so the wording is part of what callers
    // can rely on.
    EXPECT_EQ(OpusEncodeError(opus_encode_error::Codec{OpusCall::SetComplexity, OPUS_BAD_ARG}).to_string(),
              "opus_encoder_ctl(OPUS_SET_COMPLEXITY_REQUEST) failed: invalid argument (-1)");
    EXPECT_EQ(OpusEncodeError(opus_encode_error::SampleCount{959, 1, 960}).to_string(),
              "Opus frame holds 959 samples; 1 channel(s) need exactly 960");
}

// kbit/s beyond what fits libopus's signed bits per second ask for the most instead of wrapping
// into a negative (and meaningful) request value.
TEST(OpusEncoder, OversizedBitrateAsksForTheMost) {
    OpusEncoderConfig config = stereo_audio();
    // 4294967295 * 1000 is far beyond a signed 32-bit value. Cut to 32 bits it would be -1000,
    // which libopus reads as OPUS_AUTO, an entirely different request.
    config.bitrate_kbps = std::numeric_limits<std::uint32_t>::max();
    const OpusEncoder encoder = make(config);
    // Only a lower bound, because libopus reports the ceiling it settled on and not the number it
    // was asked for.
    EXPECT_GE(read_back(encoder, OPUS_GET_BITRATE_REQUEST), 500000);
}

// The codec is lossy, so samples cannot be compared; the test looks for the 440 Hz peak instead.
// Fifty frames of 20 ms give one second of signal, and each decoded channel must have the peak
// within 2 Hz.
TEST(OpusEncoder, ToneSurvivesTheRoundTrip) {
    for (const OpusEncoderConfig& config : {mono_voip(), stereo_audio()}) {
        const int channels = config.stereo ? 2 : 1;
        OpusEncoder encoder = make(config);
        TestOpusDecoder decoder(channels);
        std::vector<std::uint8_t> packet;
        for (std::size_t frame = 0; frame < 50; ++frame) {
            const std::vector<float> tone = sine(440, 0.5, 960, channels, frame * 960);
            auto length = encoder.encode_into(tone, packet);
            ASSERT_TRUE(length.has_value());
            ASSERT_LE(packet.size(), opus_max_packet_bytes);
            ASSERT_TRUE(decoder.decode(packet));
        }
        for (int channel = 0; channel < channels; ++channel) {
            EXPECT_NEAR(dominant_frequency_hz(decoder.channel(channel)), 440.0, 2.0) << channels;
        }
    }
}

// Even white noise at full scale and the highest bitrate stays within the packet limit.
TEST(OpusEncoder, NoPacketExceedsTheLimit) {
    OpusEncoderConfig config = stereo_audio(OpusFrameDuration::Ms60);
    config.bitrate_kbps = 510;
    OpusEncoder encoder = make(config);
    std::vector<std::uint8_t> packet;
    std::uint32_t state = 1;
    std::vector<float> noise(5760);
    for (int frame = 0; frame < 20; ++frame) {
        for (float& x : noise) {
            // A generator with a fixed seed, so each run encodes the same noise; the unsigned
            // arithmetic wraps at 32 bits by design.
            state = state * 1664525U + 1013904223U;
            // The upper 24 bits fit a float exactly and are mapped to -1 up to, but not including,
            // 1. The first state, 1015568748, shifts to 3967065 and gives about -0.527.
            x = static_cast<float>(state >> 8) / static_cast<float>(1U << 23) - 1.0F;
        }
        auto length = encoder.encode_into(noise, packet);
        ASSERT_TRUE(length.has_value());
        EXPECT_LE(*length, opus_max_packet_bytes);
        EXPECT_EQ(packet.size(), *length);
    }
}

TEST(OpusEncoder, EncodesWithoutAllocatingOnceTheBufferHasGrown) {
    for (const OpusEncoderConfig& config : {mono_voip(), stereo_audio(), stereo_audio(OpusFrameDuration::Ms60)}) {
        OpusEncoder encoder = make(config);
        const std::size_t frames = encoder.frame_size();
        const std::size_t channels = encoder.channels();
        std::vector<std::vector<float>> tones;
        // The tones are built before the counting starts, because making their vectors allocates.
        for (std::size_t i = 0; i < 20; ++i) tones.push_back(sine(440, 0.5, frames, channels, i * frames));
        std::vector<std::uint8_t> packet;
        // This first call grows the packet buffer outside the counted scope; the calls inside it
        // reuse that storage.
        ASSERT_TRUE(encoder.encode_into(tones[0], packet).has_value());
        // Failures are only tallied while allocations are counted and are checked afterwards,
        // which keeps the test's own assertions out of the loop.
        std::size_t failures = 0;
        test::AllocationScope scope;
        for (const auto& tone : tones) failures += encoder.encode_into(tone, packet).has_value() ? 0 : 1;
        // A wrong-size frame allocates nothing either.
        failures += encoder.encode_into(std::span(tones[0]).first(3), packet).has_value() ? 0 : 1;
        EXPECT_EQ(scope.allocations(), 0U);
        // The single failure is the three-sample frame; the twenty full frames must all encode.
        EXPECT_EQ(failures, 1U);
    }
}

}  // namespace
}  // namespace tindervox::codec::encoder
