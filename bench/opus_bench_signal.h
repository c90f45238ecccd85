// What the Opus benches encode, and how they time it: a music-like test signal, so that the encoder
// does the work it does on real audio, and the calling thread's CPU time.
#pragma once

#include <time.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tindervox::bench {

// `frames` frames at 48 kHz, interleaved: chords of harmonic voices changing every half second under
// note envelopes, a bass line, a little noise (from `noise_seed`), and the channels placed apart.
inline std::vector<float> music(std::size_t frames, std::size_t channels, std::uint32_t noise_seed) {
    const double roots[] = {220.0, 174.61, 261.63, 196.0};
    std::vector<float> out(frames * channels);
    std::uint32_t noise = noise_seed;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const std::size_t bar = static_cast<std::size_t>(t * 2.0);
        const double root = roots[bar % 4];
        const double envelope = std::exp(-3.0 * (t * 2.0 - static_cast<double>(bar)));
        double left = 0;
        double right = 0;
        const double chord[] = {1.0, 1.25, 1.5, 2.0};
        for (std::size_t v = 0; v < 4; ++v) {
            double voice = 0;
            for (int h = 1; h <= 5; ++h) {
                voice += std::sin(2.0 * std::numbers::pi * root * chord[v] * h * t) / (h * h);
            }
            left += voice * (1.0 - 0.2 * static_cast<double>(v));
            right += voice * (0.4 + 0.2 * static_cast<double>(v));
        }
        const double bass = std::sin(2.0 * std::numbers::pi * root / 2.0 * t);
        noise = noise * 1664525U + 1013904223U;
        const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
        left = 0.12 * envelope * left + 0.2 * bass + hiss;
        right = 0.12 * envelope * right + 0.2 * bass - hiss;
        if (channels == 1) {
            out[i] = static_cast<float>(0.5 * (left + right));
        } else {
            out[2 * i] = static_cast<float>(left);
            out[2 * i + 1] = static_cast<float>(right);
        }
    }
    return out;
}

inline double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace tindervox::bench
