// Demo: a producer thread generates one second of a 440 Hz tone in 20 ms frames at 48 kHz and hands
// them to a consumer through the engine's lock-free ring, the way captured audio travels to the
// session's runtime worker. It prints what arrived and the level of the received signal.
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "engine/util/named_thread.h"
#include "engine/util/spsc_ring.h"

namespace {
constexpr int sample_rate_hz = 48000;
constexpr int frame_samples = 960;  // 20 ms
constexpr int frames_total = 50;

struct Frame {
    std::uint64_t sequence = 0;
    std::array<float, frame_samples> samples{};
};
}  // namespace

int main() {
    using namespace tindervox::util;
    auto [tx, rx] = make_spsc_ring<Frame>(8);

    auto producer = NamedThread::spawn("tdv-demo-producer", [tx = std::move(tx)]() mutable {
        for (int f = 0; f < frames_total; ++f) {
            Frame frame;
            frame.sequence = static_cast<std::uint64_t>(f);
            for (int i = 0; i < frame_samples; ++i) {
                const double t = static_cast<double>(f * frame_samples + i) / sample_rate_hz;
                frame.samples[static_cast<std::size_t>(i)] =
                    static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
            }
            while (!tx.try_push(std::move(frame))) std::this_thread::yield();
        }
    });
    if (!producer) {
        std::fprintf(stderr, "could not start the producer: %s\n", producer.error().c_str());
        return 1;
    }

    std::uint64_t received = 0;
    std::uint64_t gaps = 0;
    double energy = 0.0;
    for (;;) {
        auto next = rx.pop_or_end();
        if (next.status == PopStatus::Ended) break;
        if (next.status == PopStatus::Empty) {
            std::this_thread::yield();
            continue;
        }
        if (next.item->sequence != received) ++gaps;
        ++received;
        for (float s : next.item->samples) energy += static_cast<double>(s) * s;
    }
    if (auto joined = producer->join(); !joined) {
        std::fprintf(stderr, "producer failed: %s\n", joined.error().message.c_str());
        return 1;
    }
    const double rms = std::sqrt(energy / (static_cast<double>(received) * frame_samples));
    std::printf("tindervox demo: %llu frames of 20 ms received, %llu gaps, rms %.4f (expected %.4f)\n",
                static_cast<unsigned long long>(received), static_cast<unsigned long long>(gaps), rms,
                0.5 / std::sqrt(2.0));
    return gaps == 0 && received == frames_total ? 0 : 1;
}
