// Input configuration ranking, mono decoding of every supported sample format, and streaming linear
// resampling.
#include "engine/capture/backend/input_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "engine/util/saturating.h"

namespace tindervox::capture::platform::macos::input_format {
namespace {

using ::tindervox::platform::sample_format_width_bytes;

// Copies through memcpy because a sample inside a packed byte buffer need not be aligned for T,
// and reading it through a cast pointer would be undefined.
template <class T>
T read_little_endian(const std::byte* bytes) noexcept {
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
        if constexpr (std::is_integral_v<T>) {
            value = std::byteswap(value);
        } else {
            using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
            // std::byteswap takes integers only, so a floating-point value is swapped as the
            // integer of its own width and then turned back.
            value = std::bit_cast<T>(std::byteswap(std::bit_cast<Bits>(value)));
        }
    }
    return value;
}

// One sample as f32. Integers are scaled by a power of two, so the only rounding is the final one.
float decode_sample(const std::byte* bytes, SampleFormat format) noexcept {
    // Integer formats land in -1.0 up to 1.0: signed ones are only scaled, unsigned ones first
    // have their midpoint subtracted. Floating-point samples are not clamped, so values beyond
    // that range pass through.
    switch (format) {
        case SampleFormat::i8: return static_cast<float>(read_little_endian<std::int8_t>(bytes) * 0x1p-7);
        // For example, -32768 becomes -1.0 and 16384 becomes 0.5.
        case SampleFormat::i16: return static_cast<float>(read_little_endian<std::int16_t>(bytes) * 0x1p-15);
        // 24-bit samples travel in the low bits of a 4-byte integer.
        case SampleFormat::i24: return static_cast<float>(read_little_endian<std::int32_t>(bytes) * 0x1p-23);
        case SampleFormat::i32: return static_cast<float>(read_little_endian<std::int32_t>(bytes) * 0x1p-31);
        case SampleFormat::i64:
            return static_cast<float>(static_cast<double>(read_little_endian<std::int64_t>(bytes)) * 0x1p-63);
        // The byte is promoted to int before the subtraction, so the lower half goes negative: 0
        // gives -1.0, 128 gives 0.0 and 192 gives 0.5.
        case SampleFormat::u8: return static_cast<float>((read_little_endian<std::uint8_t>(bytes) - 128) * 0x1p-7);
        case SampleFormat::u16:
            return static_cast<float>((static_cast<std::int32_t>(read_little_endian<std::uint16_t>(bytes)) - 32768) *
                                      0x1p-15);
        // Widened to signed 64 bits before the midpoint is taken off, since in unsigned 32-bit
        // arithmetic every sample below it would wrap to a huge positive value.
        case SampleFormat::u24:
            return static_cast<float>(
                static_cast<double>(static_cast<std::int64_t>(read_little_endian<std::uint32_t>(bytes)) - (1 << 23)) *
                0x1p-23);
        case SampleFormat::u32:
            return static_cast<float>(
                static_cast<double>(static_cast<std::int64_t>(read_little_endian<std::uint32_t>(bytes)) -
                                    (std::int64_t{1} << 31)) *
                0x1p-31);
        case SampleFormat::u64: {
            // Flipping the top bit subtracts 2^63 without leaving 64 bits.
            const auto centred = static_cast<std::int64_t>(read_little_endian<std::uint64_t>(bytes) ^ (1ULL << 63));
            return static_cast<float>(static_cast<double>(centred) * 0x1p-63);
        }
        case SampleFormat::f32: return read_little_endian<float>(bytes);
        case SampleFormat::f64: return static_cast<float>(read_little_endian<double>(bytes));
    }
    // Reached only by a value outside the enumerators, which decode_interleaved_to_mono turns away
    // before it decodes anything.
    return 0.0f;
}

}  // namespace

// The rank doubles as the test for a decodable format: select_input_config skips a range without
// one and decode_interleaved_to_mono refuses the buffer. A format added here therefore needs its
// case in decode_sample too, or it decodes to silence.
std::optional<std::uint8_t> sample_format_rank(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::f32: return 0;
        case SampleFormat::f64: return 1;
        case SampleFormat::i32: return 2;
        case SampleFormat::i24: return 3;
        case SampleFormat::i16: return 4;
        case SampleFormat::i8: return 5;
        case SampleFormat::i64: return 6;
        case SampleFormat::u32: return 7;
        case SampleFormat::u24: return 8;
        case SampleFormat::u16: return 9;
        case SampleFormat::u8: return 10;
        case SampleFormat::u64: return 11;
    }
    return std::nullopt;
}

std::optional<SelectedInputConfig> select_input_config(std::span<const SupportedInputRange> ranges) noexcept {
    using Key = std::tuple<std::uint32_t, bool, std::uint8_t, std::uint16_t>;
    std::optional<SelectedInputConfig> best;
    Key best_key{};
    for (const SupportedInputRange& range : ranges) {
        const std::optional<std::uint8_t> rank = sample_format_rank(range.sample_format);
        // The inverted range has to go before std::clamp, whose behaviour is undefined when the
        // lower bound exceeds the upper.
        if (!rank || range.min_sample_rate_hz > range.max_sample_rate_hz) continue;
        // A range of 8000 to 44100 yields 44100 at distance 3900, one of 96000 to 192000 yields
        // 96000 at distance 48000, and one that contains 48000 yields it at distance 0.
        const std::uint32_t rate =
            std::clamp(preferred_input_sample_rate_hz, range.min_sample_rate_hz, range.max_sample_rate_hz);
        const std::uint32_t distance =
            rate > preferred_input_sample_rate_hz ? rate - preferred_input_sample_rate_hz
                                                  : preferred_input_sample_rate_hz - rate;
        // Tuples compare field by field and false sorts before true, so mono wins only among equal
        // distances: 48 kHz stereo f32, {0, true, 0, 2}, beats 44.1 kHz mono f32, {3900, false, 0,
        // 1}.
        const Key key{distance, range.channels != 1, *rank, range.channels};
        // The strict comparison keeps the earlier range on a tie. `best` is tested first because
        // the initial all-zero key would otherwise beat real candidates.
        if (best && !(key < best_key)) continue;
        best_key = key;
        best = SelectedInputConfig{range.channels, rate, range.sample_format,
                                   sample_format_width_bytes(range.sample_format), range.buffer_size};
    }
    return best;
}

std::string_view to_string(DecodeError error) noexcept {
    switch (error) {
        case DecodeError::ZeroChannels: return "input buffer has zero channels";
        case DecodeError::UnsupportedFormat: return "input sample format is not supported";
        case DecodeError::Misaligned: return "input buffer is not a whole number of frames";
        case DecodeError::OutputTooSmall: return "mono output buffer is too small";
    }
    return "unknown decode error";
}

util::Result<std::size_t, DecodeError> decode_interleaved_to_mono(std::span<const std::byte> bytes,
                                                                  std::uint16_t channels, SampleFormat format,
                                                                  std::span<float> output) noexcept {
    // Zero channels would make frame_width zero, and the modulo below would divide by it.
    if (channels == 0) return util::fail(DecodeError::ZeroChannels);
    if (!sample_format_rank(format)) return util::fail(DecodeError::UnsupportedFormat);
    const std::size_t width = sample_format_width_bytes(format);
    const std::size_t frame_width = width * channels;
    if (bytes.size() % frame_width != 0) return util::fail(DecodeError::Misaligned);
    const std::size_t frames = bytes.size() / frame_width;
    if (frames > output.size()) return util::fail(DecodeError::OutputTooSmall);

    // One pointer walks the whole buffer, channel by channel and frame by frame; the whole-frame
    // check above keeps it from running past the end.
    const std::byte* sample = bytes.data();
    for (std::size_t i = 0; i < frames; ++i) {
        double sum = 0.0;
        for (std::uint16_t c = 0; c < channels; ++c, sample += width) sum += decode_sample(sample, format);
        // The mean keeps the mix within the range of its channels: 0.5 and -0.25 give 0.125.
        output[i] = static_cast<float>(sum / channels);
    }
    return frames;
}

std::string_view to_string(ResampleError error) noexcept {
    switch (error) {
        case ResampleError::OutputTooSmall: return "resampler output buffer is too small";
        case ResampleError::ZeroRate: return "resampler rate is zero";
    }
    return "unknown resample error";
}

util::Result<std::size_t, ResampleError> StreamingLinearResampler::process(std::span<const float> input,
                                                                           std::span<float> output) noexcept {
    // A zero output rate would be a divisor below, and a zero input rate would hold every output
    // at position 0, so the loop would run until the output was full.
    if (input_rate_hz_ == 0 || output_rate_hz_ == 0) return util::fail(ResampleError::ZeroRate);
    using Wide = unsigned __int128;
    std::size_t written = 0;
    for (const float x : input) {
        // The first sample of a stream has no left neighbour to interpolate from, so it goes out
        // unchanged as output 0 and the next one due is output 1.
        if (!primed_) {
            if (written == output.size()) return util::fail(ResampleError::OutputTooSmall);
            output[written++] = x;
            output_index_ = 1;
            primed_ = true;
            previous_ = x;
            continue;
        }
        // m is the stream index of x, and previous_ sits at m - 1. Products with a rate are taken
        // in 128 bits, as a 64-bit index times a 32-bit rate can need 96.
        const std::uint64_t m = util::saturating_add<std::uint64_t>(input_index_, 1);
        const Wide segment_end = Wide{m} * output_rate_hz_;
        const Wide segment_start = Wide{m - 1} * output_rate_hz_;
        // Output k lies at k × input rate in units of 1 / (input rate × output rate); it belongs to
        // this input step while it is at most m × output rate.
        while (Wide{output_index_} * input_rate_hz_ <= segment_end) {
            // Leaving here skips the update of input_index_ and previous_ although output_index_
            // may have moved, hence the reset that must follow.
            if (written == output.size()) return util::fail(ResampleError::OutputTooSmall);
            const Wide position = Wide{output_index_} * input_rate_hz_;
            // From 24000 to 48000 Hz, the step m = 1 spans 0 to 48000: output 1 lies at 24000,
            // fraction 0.5, and output 2 at 48000, fraction 1. From 96000 to 48000 Hz, the step m
            // = 1 yields nothing and m = 2 yields output 1.
            const double offset = position > segment_start ? static_cast<double>(position - segment_start) : 0.0;
            const auto fraction = static_cast<float>(offset / output_rate_hz_);
            // At a whole input position the sample itself, not a rounded difference from the last.
            output[written++] = fraction == 1.0f ? x : previous_ + (x - previous_) * fraction;
            output_index_ = util::saturating_add<std::uint64_t>(output_index_, 1);
        }
        // Runs even when the step produced no output, so the next sample, perhaps in a later
        // buffer, finds its left neighbour.
        input_index_ = m;
        previous_ = x;
    }
    return written;
}

// Clearing primed_ makes the next sample start a new stream, so nothing is interpolated between
// audio from before and after a gap.
void StreamingLinearResampler::reset() noexcept {
    primed_ = false;
    previous_ = 0.0f;
    input_index_ = 0;
    output_index_ = 0;
}

}  // namespace tindervox::capture::platform::macos::input_format
