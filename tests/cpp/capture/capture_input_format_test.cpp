// Input configuration ranking, mono decoding of every sample format, and the streaming resampler:
// its exact grid across calls and its accuracy on a tone.
#include "engine/capture/backend/input_format.h"

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc_counter.h"

namespace tindervox::capture::platform::macos::input_format {
namespace {

using F = SampleFormat;

// The buffer range comes last so that it can be left out, though the struct holds it before the
// format; the initializer puts the two back in the struct's order.
SupportedInputRange range(std::uint16_t channels, std::uint32_t min_rate, std::uint32_t max_rate, F format,
                          std::optional<BufferSizeRange> buffer = std::nullopt) {
    return {channels, min_rate, max_rate, buffer, format};
}

// A range offers the rate inside it that lies closest to 48000, and the later criteria decide only
// between equal distances. So 8000 to 44100 offers 44100, which is 3900 away, and beats 96000 to
// 192000, which offers 96000 and is 48000 away. In the first case both ranges reach 48000, so mono
// i16 wins over stereo f32: the channel count is weighed before the format.
TEST(CaptureInputFormat, SelectionPrefersTheRateNearest48kThenMonoThenFormatThenFewerChannels) {
    // `winner` is an index into `ranges`, or nullopt where no range may be chosen; `rate` is then
    // not compared.
    struct Case {
        const char* what;
        std::vector<SupportedInputRange> ranges;
        std::optional<std::size_t> winner;
        std::uint32_t rate;
    };
    const Case cases[] = {
        {"mono wins a rate tie", {range(2, 44100, 48000, F::f32), range(1, 48000, 48000, F::i16)}, 1, 48000},
        {"distance 3900 beats 48000",
         {range(1, 8000, 44100, F::f32), range(2, 96000, 192000, F::f32)}, 0, 44100},
        {"a minimum above 48k is used as is", {range(1, 96000, 192000, F::i16)}, 0, 96000},
        {"format rank breaks a tie", {range(2, 48000, 48000, F::u8), range(2, 48000, 48000, F::i24)}, 1, 48000},
        {"fewer channels break a tie", {range(6, 48000, 48000, F::f32), range(2, 48000, 48000, F::f32)}, 1, 48000},
        {"a full tie keeps the first", {range(2, 48000, 48000, F::f64), range(2, 48000, 48000, F::f64)}, 0, 48000},
        {"an undecodable format is never chosen",
         {range(1, 48000, 48000, static_cast<F>(12)), range(2, 8000, 8000, F::u64)}, 1, 8000},
        {"an inverted range is never chosen", {range(1, 50000, 40000, F::f32), range(2, 44100, 44100, F::f32)}, 1, 44100},
        {"nothing usable", {range(1, 48000, 48000, static_cast<F>(12))}, std::nullopt, 0},
        {"no ranges", {}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const auto selected = select_input_config(c.ranges);
        // Has to stop the test on a mismatch, because the lines below dereference both optionals.
        ASSERT_EQ(selected.has_value(), c.winner.has_value()) << c.what;
        if (!selected) continue;
        const SupportedInputRange& won = c.ranges[*c.winner];
        EXPECT_EQ(selected->channels, won.channels) << c.what;
        EXPECT_EQ(selected->sample_rate_hz, c.rate) << c.what;
        EXPECT_EQ(selected->sample_format, won.sample_format) << c.what;
        // The width is taken from the platform's own table, so the selection and the decoder's
        // callers must agree on it.
        EXPECT_EQ(selected->bytes_per_sample, ::tindervox::platform::sample_format_width_bytes(won.sample_format))
            << c.what;
        // No range in these cases has a buffer size, so none may appear in the result.
        EXPECT_FALSE(selected->buffer_size.has_value()) << c.what;
    }
}

// The range has to come through unchanged. The format is i24 on purpose: its 24 bits travel in a
// four-byte container, so the width is 4 and not 3.
TEST(CaptureInputFormat, SelectionCarriesTheBufferSizeRange) {
    const SupportedInputRange ranges[] = {range(1, 44100, 48000, F::i24, BufferSizeRange{64, 4096})};
    const auto selected = select_input_config(ranges);
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(selected->bytes_per_sample, 4u);
    ASSERT_TRUE(selected->buffer_size.has_value());
    EXPECT_EQ(selected->buffer_size->min_frames, 64u);
    EXPECT_EQ(selected->buffer_size->max_frames, 4096u);
}

// Copies the value's object representation, so the test bytes are in the host's byte order, just
// as the decoder is expected to read them.
template <class T>
void append(std::vector<std::byte>& bytes, T value) {
    const auto* raw = reinterpret_cast<const std::byte*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

struct DecodeCase {
    const char* what;
    F format;
    std::uint16_t channels;
    std::vector<std::byte> bytes;
    std::vector<float> mono;
};

// `T` is the container that is written and `format` is what the decoder is told. They are separate
// because i24 and u24 samples are written as 32-bit integers.
template <class T>
DecodeCase decode_case(const char* what, F format, std::uint16_t channels, std::initializer_list<T> samples,
                       std::vector<float> mono) {
    DecodeCase c{what, format, channels, {}, std::move(mono)};
    for (T sample : samples) append(c.bytes, sample);
    return c;
}

// Signed samples are divided by half their full range, unsigned ones are first shifted down by
// that half: u8 255 gives (255 - 128) / 128 = 0.9921875. Channels are averaged after scaling, so
// the i16 pair 16384 and 0 gives (0.5 + 0) / 2 = 0.25. The expected values are compared exactly,
// without a tolerance.
TEST(CaptureInputFormat, DecodingScalesEveryFormatAndAveragesTheChannels) {
    const DecodeCase cases[] = {
        decode_case<std::int8_t>("i8", F::i8, 1, {-128, 64}, {-1.0f, 0.5f}),
        decode_case<std::int16_t>("i16 stereo", F::i16, 2, {16384, 0, -32768, -32768}, {0.25f, -1.0f}),
        decode_case<std::int32_t>("i24 in four bytes", F::i24, 1, {1 << 22, -(1 << 23)}, {0.5f, -1.0f}),
        decode_case<std::int32_t>("i32", F::i32, 1, {1 << 30, INT32_MIN}, {0.5f, -1.0f}),
        decode_case<std::int64_t>("i64", F::i64, 1, {std::int64_t{1} << 62, INT64_MIN}, {0.5f, -1.0f}),
        decode_case<std::uint8_t>("u8", F::u8, 1, {128, 255, 0}, {0.0f, 0.9921875f, -1.0f}),
        decode_case<std::uint16_t>("u16", F::u16, 1, {32768, 49152}, {0.0f, 0.5f}),
        decode_case<std::uint32_t>("u24 in four bytes", F::u24, 1, {1u << 23, 3u << 22}, {0.0f, 0.5f}),
        decode_case<std::uint32_t>("u32", F::u32, 1, {1u << 31, 0}, {0.0f, -1.0f}),
        decode_case<std::uint64_t>("u64", F::u64, 1, {1ull << 63, 3ull << 62}, {0.0f, 0.5f}),
        decode_case<float>("f32 three channels", F::f32, 3, {0.5f, 0.25f, 0.75f}, {0.5f}),
        decode_case<double>("f64 rounds to f32", F::f64, 1, {0.1}, {0.1f}),
        decode_case<std::int16_t>("empty", F::i16, 2, {}, {}),
    };
    for (const DecodeCase& c : cases) {
        // -7 lies outside the decoded range of -1 to 1, so an untouched slot can be told from a
        // written one. Eight slots are more than the longest case fills, which leaves a slot after
        // the last sample to look at.
        std::vector<float> out(8, -7.0f);
        const auto written = decode_interleaved_to_mono(c.bytes, c.channels, c.format, out);
        ASSERT_TRUE(written.has_value()) << c.what;
        ASSERT_EQ(*written, c.mono.size()) << c.what;
        for (std::size_t i = 0; i < c.mono.size(); ++i) EXPECT_EQ(out[i], c.mono[i]) << c.what << " #" << i;
        // The decoder may not write past the count it returns, even when the output has room.
        EXPECT_EQ(out[c.mono.size()], -7.0f) << c.what;
    }
}

// Each case breaks one rule and keeps the others. An i16 stereo frame takes 4 bytes, so 6 bytes
// end in the middle of the second frame; 16 bytes of mono f32 are 4 frames, one more than 3 slots
// hold.
TEST(CaptureInputFormat, DecodingRefusesBadInputAndWritesNothing) {
    struct Case {
        const char* what;
        std::size_t byte_count;
        std::uint16_t channels;
        F format;
        std::size_t output_size;
        DecodeError error;
    };
    const Case cases[] = {
        {"zero channels", 8, 0, F::i16, 8, DecodeError::ZeroChannels},
        {"undecodable format", 8, 1, static_cast<F>(12), 8, DecodeError::UnsupportedFormat},
        {"6 bytes of i16 stereo", 6, 2, F::i16, 8, DecodeError::Misaligned},
        {"4 frames into 3", 16, 1, F::f32, 3, DecodeError::OutputTooSmall},
    };
    for (const Case& c : cases) {
        const std::vector<std::byte> bytes(c.byte_count, std::byte{0});
        std::vector<float> out(c.output_size, -7.0f);
        const auto written = decode_interleaved_to_mono(bytes, c.channels, c.format, out);
        ASSERT_FALSE(written.has_value()) << c.what;
        EXPECT_EQ(written.error(), c.error) << c.what;
        // A refusal must come before the first write, so the caller's buffer is still as it was.
        for (float v : out) EXPECT_EQ(v, -7.0f) << c.what;
    }
    // The boundary beside the too-small case: 8 bytes of i16 stereo are 2 frames, and an output of
    // exactly 2 is enough.
    std::vector<float> out(2);
    EXPECT_EQ(decode_interleaved_to_mono(std::vector<std::byte>(8), 2, F::i16, out), 2u);
}

// One output step is 44100 / 48000 = 0.91875 input samples. An output needs the input samples on
// both sides of its position, so what falls after the last sample waits for the next call.
TEST(CaptureResampler, OutputsLieOnOneGridAcrossCalls) {
    StreamingLinearResampler resampler(44100, 48000);
    std::vector<float> input(441);
    // Each sample's value is its index in the stream, so an output's value is the position at
    // which it was interpolated.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i);
    std::vector<float> out(600);
    auto first = resampler.process(input, out);
    ASSERT_TRUE(first.has_value());
    // Output 478 lies at 439.1625, between samples 439 and 440. Output 479 would lie at 440.08125
    // and needs sample 441, which has not arrived.
    ASSERT_EQ(*first, 479u);
    for (std::size_t k = 0; k < 479; ++k) ASSERT_NEAR(out[k], k * 0.91875, 1e-4) << k;
    EXPECT_FLOAT_EQ(out[478], 439.1625f);

    // Goes on with the ramp where the first call stopped, so a grid restarted at the call boundary
    // would show as wrong values.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(441 + i);
    auto second = resampler.process(input, out);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(*second, 480u);
    for (std::size_t k = 0; k < 480; ++k) ASSERT_NEAR(out[k], (479 + k) * 0.91875, 1e-4) << k;
    // Interpolated between the last sample of the first call and the first of this one, so the
    // resampler has to keep that sample. The next output, number 480, falls exactly on sample 441.
    EXPECT_FLOAT_EQ(out[0], 440.08125f);
    EXPECT_FLOAT_EQ(out[1], 441.0f);
}

// With a step of 1 each position falls on a sample, so the last one needs no right neighbour and
// no call holds anything back.
TEST(CaptureResampler, EqualRatesPassSamplesThrough) {
    StreamingLinearResampler resampler(48000, 48000);
    const std::vector<float> input = {0.1f, -0.3f, 0.7f, 0.25f, -1.0f};
    std::vector<float> out(5);
    ASSERT_EQ(resampler.process(input, out), 5u);
    EXPECT_EQ(out, input);
    ASSERT_EQ(resampler.process(input, out), 5u);
    EXPECT_EQ(out, input);
}

TEST(CaptureResampler, ErrorsAndReset) {
    const std::vector<float> input(10, 1.0f);
    std::vector<float> out(20);
    // A zero rate is accepted by the constructor and reported by `process`.
    EXPECT_EQ(StreamingLinearResampler(0, 48000).process(input, out).error(), ResampleError::ZeroRate);
    EXPECT_EQ(StreamingLinearResampler(44100, 0).process(input, out).error(), ResampleError::ZeroRate);

    StreamingLinearResampler resampler(44100, 48000);
    std::vector<float> small(5);
    // Ten inputs reach position 9, which makes ten outputs at steps of 0.91875, twice what `small`
    // holds.
    EXPECT_EQ(resampler.process(input, small).error(), ResampleError::OutputTooSmall);
    // Clears the stream position but keeps the rates. Two samples then give outputs at 0 and
    // 0.91875; the next, at 1.8375, lies past the input.
    resampler.reset();
    EXPECT_EQ(resampler.input_rate_hz(), 44100u);
    std::vector<float> ramp_in = {0.0f, 1.0f};
    ASSERT_EQ(resampler.process(ramp_in, out), 2u) << "back at output 0 after the reset";
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], 0.91875f);
}

// A 440 Hz tone at 44.1 kHz, resampled in device-sized buffers, is the same tone at 48 kHz: every
// output sample sits on the ideal 48 kHz sine (so frequency and phase hold) and the level is kept.
TEST(CaptureResampler, ToneKeepsItsFrequencyAndLevel) {
    constexpr double kFrequency = 440.0;
    constexpr double kAmplitude = 0.8;
    constexpr std::size_t kInputSamples = 44100;
    std::vector<float> input(kInputSamples);
    for (std::size_t i = 0; i < kInputSamples; ++i) {
        input[i] = static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * kFrequency * i / 44100.0));
    }
    StreamingLinearResampler resampler(44100, 48000);
    std::vector<float> output(50000);
    // 512 inputs make at most 558 outputs, since 512 / 0.91875 is about 557.3, so a block of 600
    // has room for any call.
    std::vector<float> block(600);
    std::size_t produced = 0;
    {
        // Opened after the buffers are created, so the scope counts what the streaming loop itself
        // allocates.
        tindervox::test::AllocationScope scope;
        for (std::size_t offset = 0; offset < kInputSamples; offset += 512) {
            // 44100 is not a multiple of 512: the 87th and last call gets the remaining 68
            // samples.
            const std::size_t count = std::min<std::size_t>(512, kInputSamples - offset);
            const auto written = resampler.process(std::span(input).subspan(offset, count), block);
            ASSERT_TRUE(written.has_value());
            std::copy_n(block.begin(), *written, output.begin() + static_cast<std::ptrdiff_t>(produced));
            produced += *written;
        }
        EXPECT_EQ(scope.allocations(), 0u);
    }
    // The last input has index 44099, which is output position 47998.9, so outputs 0 to 47998 can
    // be made.
    EXPECT_EQ(produced, 47999u) << "one second less the final partial step";

    double worst = 0.0;
    double power = 0.0;
    for (std::size_t k = 0; k < produced; ++k) {
        // Computed from the output index alone, so a phase error that builds up over the calls
        // cannot hide.
        const double ideal = kAmplitude * std::sin(2 * std::numbers::pi * kFrequency * k / 48000.0);
        worst = std::max(worst, std::abs(output[k] - ideal));
        power += static_cast<double>(output[k]) * output[k];
    }
    // Linear interpolation errs by at most (2π·440/44100)²/8 of the amplitude: about 0.0004 here.
    EXPECT_LT(worst, 0.0005);
    const double rms = std::sqrt(power / static_cast<double>(produced));
    EXPECT_NEAR(rms, kAmplitude / std::numbers::sqrt2, 0.001);
}

}  // namespace
}  // namespace tindervox::capture::platform::macos::input_format
