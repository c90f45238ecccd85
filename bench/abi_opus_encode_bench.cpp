// Cost of the exported tdv_encode_opus per 20 ms frame beside OpusEncoder::encode_into measured in
// the same run, with the same settings (VoIP, complexity 9, 64 kbit/s), on the same 10 s of
// music-like audio. The only difference is the C function's checks and its copy of the packet to
// the caller, so the ratio (C function over encode_into) is meant to stay at or below 1.02. The two
// take turns frame by frame, timed in thread CPU time, from fresh encoders on every pass, and each
// frame's fastest pass is its cost; packets must come out byte-identical, and the C function must
// allocate nothing per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "bench/opus_bench_signal.h"
#include "engine/codec/opus_encoder.h"
#include "include/tindervox/opus_encoder.h"
#include "support/alloc_counter.h"

namespace {

namespace codec = tindervox::codec::encoder;

constexpr std::size_t kFrames = 500;  // 10 s of 20 ms frames
constexpr std::size_t kFrameSamplesPerChannel = 960;
constexpr std::uint32_t kBitrateKbps = 64;
constexpr double kMaxRatio = 1.02;

// Ten seconds at 48 kHz.
std::vector<float> music(std::size_t channels) {
    return tindervox::bench::music(kFrames * kFrameSamplesPerChannel, channels, 4321);
}

using tindervox::bench::thread_cpu_seconds;

// What tdv_opus_encoder_create sets up.
codec::OpusEncoderConfig same_settings(std::size_t channels) {
    codec::OpusEncoderConfig config;
    config.bitrate_kbps = kBitrateKbps;
    config.stereo = channels == 2;
    config.application = codec::OpusApplication::Voip;
    config.frame_duration = codec::OpusFrameDuration::Ms20;
    config.complexity = 9;
    return config;
}

void BM_TdvEncodeOpus(benchmark::State& state, std::size_t channels) {
    const std::size_t samples_per_frame = kFrameSamplesPerChannel * channels;
    const std::vector<float> pcm = music(channels);
    std::vector<double> c_best(kFrames, std::numeric_limits<double>::infinity());
    std::vector<double> cpp_best(kFrames, std::numeric_limits<double>::infinity());
    std::vector<std::uint8_t> c_packet(TDV_OPUS_MAX_PACKET_BYTES);
    std::vector<std::uint8_t> cpp_packet;
    bool identical = true;

    for (auto _ : state) {
        TdvOpusEncoder* c_encoder = tdv_opus_encoder_create(48000, static_cast<std::uint8_t>(channels), kBitrateKbps);
        auto cpp_encoder = codec::OpusEncoder::from_config(same_settings(channels));
        if (c_encoder == nullptr || !cpp_encoder) {
            state.SkipWithError("encoder creation failed");
            return;
        }
        double c_pass = 0;
        for (std::size_t f = 0; f < kFrames; ++f) {
            const float* frame = pcm.data() + f * samples_per_frame;
            std::int32_t c_length = 0;
            const auto time_c = [&] {
                const double start = thread_cpu_seconds();
                c_length = tdv_encode_opus(c_encoder, frame, samples_per_frame, c_packet.data(), c_packet.size());
                const double spent = thread_cpu_seconds() - start;
                c_best[f] = std::min(c_best[f], spent);
                c_pass += spent;
            };
            const auto time_cpp = [&] {
                const double start = thread_cpu_seconds();
                benchmark::DoNotOptimize(cpp_encoder->encode_into(std::span(frame, samples_per_frame), cpp_packet));
                cpp_best[f] = std::min(cpp_best[f], thread_cpu_seconds() - start);
            };
            // Alternating who goes first cancels any advantage of going second (a warm cache).
            if (f % 2 == 0) {
                time_c();
                time_cpp();
            } else {
                time_cpp();
                time_c();
            }
            identical = identical && c_length > 0 && cpp_packet.size() == static_cast<std::size_t>(c_length) &&
                        std::equal(cpp_packet.begin(), cpp_packet.end(), c_packet.begin());
        }
        tdv_opus_encoder_destroy(c_encoder);
        state.SetIterationTime(c_pass / kFrames);
    }
    if (!identical) {
        state.SkipWithError("tdv_encode_opus and encode_into made different packets: the settings differ");
        return;
    }

    TdvOpusEncoder* counted = tdv_opus_encoder_create(48000, static_cast<std::uint8_t>(channels), kBitrateKbps);
    std::size_t allocations = 0;
    {
        tindervox::test::AllocationScope scope;
        for (std::size_t f = 0; f < kFrames; ++f) {
            benchmark::DoNotOptimize(tdv_encode_opus(counted, pcm.data() + f * samples_per_frame, samples_per_frame,
                                                     c_packet.data(), c_packet.size()));
        }
        allocations = scope.allocations();
    }
    tdv_opus_encoder_destroy(counted);
    if (allocations != 0) state.SkipWithError("tdv_encode_opus allocated per frame");

    double c_seconds = 0;
    double cpp_seconds = 0;
    for (std::size_t f = 0; f < kFrames; ++f) {
        c_seconds += c_best[f];
        cpp_seconds += cpp_best[f];
    }
    const double ratio = c_seconds / cpp_seconds;
    state.counters["encode_into_us_per_frame"] = cpp_seconds / kFrames * 1e6;
    state.counters["ratio_vs_encode_into"] = ratio;
    state.counters["ratio_limit"] = kMaxRatio;
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / static_cast<double>(kFrames);
    state.SetLabel(ratio <= kMaxRatio ? "within limit" : "OVER LIMIT");
}

BENCHMARK_CAPTURE(BM_TdvEncodeOpus, Mono, std::size_t{1})->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(6);
BENCHMARK_CAPTURE(BM_TdvEncodeOpus, Stereo, std::size_t{2})->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(6);

}  // namespace
