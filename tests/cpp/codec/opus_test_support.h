// Opus test helpers: test tones, a libopus decoder that turns packets back into PCM, and the
// dominant frequency of decoded audio.
#pragma once

#include <opus.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <span>
#include <stdexcept>
#include <vector>

namespace tindervox::codec::testing {

// `frames` sample frames of a sine at 48 kHz, the same value on every channel, interleaved.
inline std::vector<float> sine(double frequency_hz, double amplitude, std::size_t frames,
                               std::size_t channels = 1, std::size_t first_frame = 0) {
    std::vector<float> out;
    out.reserve(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(first_frame + i) / 48000.0;
        const auto value = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency_hz * t));
        for (std::size_t c = 0; c < channels; ++c) out.push_back(value);
    }
    return out;
}

// The frequency between `low_hz` and `high_hz` (1 Hz steps) where the spectrum of `mono` peaks.
inline double dominant_frequency_hz(std::span<const float> mono, double low_hz = 100.0, double high_hz = 2000.0) {
    double best_hz = 0;
    double best_power = -1;
    for (double f = low_hz; f <= high_hz; f += 1.0) {
        // Goertzel: one DFT bin at exactly f.
        const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * f / 48000.0);
        double s1 = 0;
        double s2 = 0;
        for (float x : mono) {
            const double s0 = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        if (power > best_power) {
            best_power = power;
            best_hz = f;
        }
    }
    return best_hz;
}

// Decodes packets in order; stereo output is kept interleaved.
class TestOpusDecoder {
public:
    explicit TestOpusDecoder(int channels) : channels_(channels) {
        int status = OPUS_OK;
        state_.reset(opus_decoder_create(48000, channels, &status));
        if (status != OPUS_OK || !state_) throw std::runtime_error("opus_decoder_create failed");
    }

    // Appends the decoded samples; false when libopus refuses the packet.
    bool decode(std::span<const std::uint8_t> packet) {
        std::vector<float> pcm(static_cast<std::size_t>(5760 * channels_));
        const int frames = opus_decode_float(state_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                             pcm.data(), 5760, 0);
        if (frames < 0) return false;
        pcm.resize(static_cast<std::size_t>(frames * channels_));
        decoded_.insert(decoded_.end(), pcm.begin(), pcm.end());
        return true;
    }

    [[nodiscard]] const std::vector<float>& decoded() const { return decoded_; }

    // Up to `max_frames` of one channel of the decoded audio, skipping the first `skip_frames` (the
    // codec's start-up). Half a second resolves a tone to about a hertz.
    [[nodiscard]] std::vector<float> channel(int index, std::size_t skip_frames = 4800,
                                             std::size_t max_frames = 24000) const {
        std::vector<float> out;
        for (std::size_t i = skip_frames * channels_ + index; i < decoded_.size() && out.size() < max_frames;
             i += channels_) {
            out.push_back(decoded_[i]);
        }
        return out;
    }

private:
    struct Destroy {
        void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
    };
    int channels_;
    std::unique_ptr<OpusDecoder, Destroy> state_;
    std::vector<float> decoded_;
};

}  // namespace tindervox::codec::testing
