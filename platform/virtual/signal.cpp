// Evaluates the test signals.
#include "platform/virtual/signal.h"

#include <cmath>
#include <numbers>

namespace tindervox::platform::vhost {

namespace {

// Computes a sample purely from the signal's description and its position, with no state between
// calls, so a frame can be evaluated again or out of order with the same result. signal_sample
// dispatches on the signal's type, and mix64 scrambles an index into the bits that noise is made
// from.
std::uint64_t mix64(std::uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

}  // namespace

float signal_sample(const Signal& signal, std::uint64_t frame, std::uint32_t channel,
                    std::uint32_t channels, std::uint32_t sample_rate_hz) noexcept {
    // Interleaved sample number: frame 3, channel 1 of 2 gives 7.
    const std::uint64_t index = frame * channels + channel;
    return std::visit(
        [&](const auto& s) -> float {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, SilenceSignal>) {
                return 0.0f;
            } else if constexpr (std::is_same_v<S, SineSignal>) {
                if (sample_rate_hz == 0) return 0.0f;
                // Whole cycles are dropped before the sine so that the phase stays exact far into a
                // stream.
                const double cycles = std::fmod(static_cast<double>(frame) * s.frequency_hz /
                                                    static_cast<double>(sample_rate_hz),
                                                1.0);
                return s.amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles));
            } else if constexpr (std::is_same_v<S, RampSignal>) {
                // Rises by 1/32768 per interleaved sample, from -1 at index 0 through 0 at 32768,
                // and repeats after 65536.
                return static_cast<float>(static_cast<std::int32_t>(index % 65536) - 32768) / 32768.0f;
            } else if constexpr (std::is_same_v<S, NoiseSignal>) {
                const std::uint64_t bits = mix64(s.seed ^ mix64(index));
                // Keeps the top 24 bits, which a float holds exactly, so unit stays below 1.
                const float unit = static_cast<float>(bits >> 40) / static_cast<float>(1u << 24);
                return s.amplitude * (2.0f * unit - 1.0f);
            } else {
                // Channels the clip lacks are silent, and the zero test protects the division
                // below.
                if (s.channels == 0 || channel >= s.channels) return 0.0f;
                // An incomplete last frame is ignored: 7 samples in 2 channels make 3 frames.
                const std::uint64_t frames = s.samples.size() / s.channels;
                if (frames == 0) return 0.0f;
                if (frame >= frames && !s.loop) return 0.0f;
                // In a looping clip of 3 stereo frames, frame 5 reads frame 2, so channel 1 is
                // sample 5.
                return s.samples[(frame % frames) * s.channels + channel];
            }
        },
        signal);
}

}  // namespace tindervox::platform::vhost
