// Cost of the microphone path's two halves: the input data callback handing one 512-frame stereo
// I16 buffer to the reader, and the reader's decode, resampling and framing of 20 ms of 44.1 kHz
// stereo I16. Each is printed beside a memcpy of the same bytes in the same run; the reader's figure
// also as a fraction of the 20 ms of audio it covers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/capture/backend/input_format.h"
#include "engine/capture/backend/input_packet_handoff.h"
#include "engine/capture/normalizer/frame_normalizer.h"
#include "engine/capture/timeline/timeline.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/source_identity/capture_delivery_start_gate.h"

namespace {

namespace capture = tindervox::capture;
namespace input = tindervox::capture::platform::macos::input;
namespace input_format = tindervox::capture::platform::macos::input_format;
using tindervox::platform::SampleFormat;

constexpr std::size_t kCallbackBytes = 512 * 2 * sizeof(std::int16_t);
constexpr std::size_t kReaderFrames = 882;  // 20 ms at 44.1 kHz
constexpr std::size_t kReaderBytes = kReaderFrames * 2 * sizeof(std::int16_t);

std::vector<std::byte> pcm(std::size_t bytes) {
    std::vector<std::byte> out(bytes);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::byte>(i * 37);
    return out;
}

// The callback and, untimed in spirit but inside the loop, the reader's take and give-back, so that
// every callback finds a free packet as it would with a reader keeping up.
void BM_MicrophoneDataCallback(benchmark::State& state) {
    auto observations = std::make_shared<capture::selection::CaptureBackendObservations>();
    auto handoff = *input::InputPacketHandoff::create(
        512 * 2, kCallbackBytes, SampleFormat::i16, observations,
        capture::timeline::CaptureTimeline::initialize_monotonic_timestamp_domain());
    const auto bytes = pcm(kCallbackBytes);
    const tindervox::platform::InputTimestamps stamps{.callback_instant_ns = 2'000'000, .capture_instant_ns = 1'000'000};
    for (auto _ : state) {
        handoff->on_data(bytes, SampleFormat::i16, stamps);
        auto packet = handoff->take_filled();
        benchmark::DoNotOptimize(packet);
        handoff->give_back(std::move(*packet));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCallbackBytes));
}
BENCHMARK(BM_MicrophoneDataCallback);

void BM_MemcpyCallbackBytes(benchmark::State& state) {
    const auto bytes = pcm(kCallbackBytes);
    std::vector<std::byte> target(kCallbackBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), bytes.data(), kCallbackBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCallbackBytes));
}
BENCHMARK(BM_MemcpyCallbackBytes);

// Decode to mono, resample to 48 kHz and cut 960-sample frames, frames taken off the ring as the
// capture owner would.
void BM_MicrophoneReader20ms(benchmark::State& state) {
    const auto bytes = pcm(kReaderBytes);
    std::vector<float> mono(kReaderFrames);
    std::vector<float> resampled(kReaderFrames * 48000 / 44100 + 4);
    input_format::StreamingLinearResampler resampler(44100, 48000);
    capture::frame_normalizer::CaptureFrameNormalizer normalizer(960, 1, 48000);
    auto pool = tindervox::frame::AudioBufferPool::create(10, 960);
    auto [sender, stream] = capture::frame_stream::make_captured_frame_stream(
        16, capture::frame_stream::CaptureDeliveryStartGate::already_open());
    capture::selection::CaptureBackendObservations observations;
    std::uint64_t sequence = 0;
    std::uint64_t timestamp = 1;
    for (auto _ : state) {
        const auto decoded = input_format::decode_interleaved_to_mono(bytes, 2, SampleFormat::i16, mono);
        const auto produced = resampler.process(std::span<const float>(mono.data(), *decoded), resampled);
        const capture::frame_normalizer::MicrophoneFrameDelivery delivery{sequence, *pool, observations, 7, sender,
                                                                          44100};
        benchmark::DoNotOptimize(normalizer.push_microphone(std::span<const float>(resampled.data(), *produced),
                                                            timestamp, delivery, *decoded));
        timestamp += 20'000'000;
        while (auto frame = stream.try_recv()) benchmark::DoNotOptimize(frame);
    }
    // Elapsed time over the audio it covers: below 1 is faster than real time.
    state.counters["fraction_of_real_time"] =
        benchmark::Counter(0.020 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReaderBytes));
}
BENCHMARK(BM_MicrophoneReader20ms);

void BM_MemcpyReaderBytes(benchmark::State& state) {
    const auto bytes = pcm(kReaderBytes);
    std::vector<std::byte> target(kReaderBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), bytes.data(), kReaderBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReaderBytes));
}
BENCHMARK(BM_MemcpyReaderBytes);

}  // namespace
