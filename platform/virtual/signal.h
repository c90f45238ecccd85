// Deterministic test signals of the simulated host. A signal is a pure function of the frame
// position in the stream that reads it (0 when that stream starts) and of the channel, so that
// any consumer can recompute what it should have received.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "platform/virtual/export.h"

namespace tindervox::platform::vhost {

struct SilenceSignal {
    friend bool operator==(const SilenceSignal&, const SilenceSignal&) = default;
};

struct SineSignal {
    double frequency_hz = 440.0;
    float amplitude = 0.5f;
    friend bool operator==(const SineSignal&, const SineSignal&) = default;
};

// Sample s of the stream (s = frame × channels + channel) is ((s mod 65536) − 32768) ÷ 32768: every
// sample differs from the one before by 1/32768 (wrapping), so a lost, repeated or reordered sample
// shows anywhere downstream. Exact in every format of 16 bits or more.
struct RampSignal {
    friend bool operator==(const RampSignal&, const RampSignal&) = default;
};

// Uniform noise in [−amplitude, amplitude) from a hash of the seed and the sample index.
struct NoiseSignal {
    std::uint64_t seed = 1;
    float amplitude = 0.5f;
    friend bool operator==(const NoiseSignal&, const NoiseSignal&) = default;
};

// Explicit interleaved samples with their own channel count; a consumer's channels beyond it are
// silent. Without looping, silence follows the last frame.
struct BufferSignal {
    std::uint32_t channels = 1;
    std::vector<float> samples;
    bool loop = false;
    friend bool operator==(const BufferSignal&, const BufferSignal&) = default;
};

using Signal = std::variant<SilenceSignal, SineSignal, RampSignal, NoiseSignal, BufferSignal>;

// The sample of `channel` at `frame` of a stream with `channels` channels at `sample_rate_hz`.
[[nodiscard]] TDV_VHOST_API float signal_sample(const Signal& signal, std::uint64_t frame,
                                                std::uint32_t channel, std::uint32_t channels,
                                                std::uint32_t sample_rate_hz) noexcept;

}  // namespace tindervox::platform::vhost
