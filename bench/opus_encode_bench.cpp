// Cost of OpusEncoder::encode_into per 20 ms frame beside raw opus_encode measured in the same run,
// with the same settings, on the same 10 s of music-like audio already converted to 16-bit PCM for
// the raw side, for both relay encoder profiles. The two encoders take turns frame by frame, timed in
// thread CPU time, and every pass encodes exactly the same work from fresh encoders, so each frame's
// fastest pass is its cost with the noise of a shared machine taken out; the ratio (wrapper over raw)
// is meant to stay at or below 1.03. A separate pass counts the allocations of encode_into after
// warm-up, which must be zero.
#include <benchmark/benchmark.h>
#include <opus.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "bench/opus_bench_signal.h"
#include "engine/codec/opus_encoder.h"
#include "engine/relay/audio/encoder_profile.h"
#include "support/alloc_counter.h"

namespace {

namespace codec = tindervox::codec::encoder;
namespace audio = tindervox_relay::audio;

constexpr std::size_t kFrames = 500;  // 10 s of 20 ms frames
constexpr std::size_t kFrameSamplesPerChannel = 960;
constexpr double kMaxRatio = 1.03;

// Ten seconds at 48 kHz.
std::vector<float> music(std::size_t channels) {
    return tindervox::bench::music(kFrames * kFrameSamplesPerChannel, channels, 12345);
}

using tindervox::bench::thread_cpu_seconds;

// A raw libopus encoder set up exactly as the profile's OpusEncoder is.
OpusEncoder* raw_encoder(const codec::OpusEncoderConfig& config) {
    int status = OPUS_OK;
    OpusEncoder* raw = opus_encoder_create(48000, config.stereo ? 2 : 1,
                                           codec::opus_application_value(config.application), &status);
    if (raw == nullptr) return nullptr;
    opus_encoder_ctl(raw, OPUS_SET_BITRATE(static_cast<opus_int32>(*config.bitrate_kbps * 1000)));
    opus_encoder_ctl(raw, OPUS_SET_COMPLEXITY(static_cast<opus_int32>(config.complexity)));
    if (config.dtx) opus_encoder_ctl(raw, OPUS_SET_DTX(1));
    if (config.inband_fec) opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(1));
    return raw;
}

void BM_OpusEncodeInto(benchmark::State& state, audio::RelayEncoderProfile profile) {
    const codec::OpusEncoderConfig config = audio::encoder_config(profile);
    const std::size_t samples_per_frame = kFrameSamplesPerChannel * audio::channel_count(profile);
    const std::vector<float> pcm = music(audio::channel_count(profile));
    std::vector<opus_int16> pcm16(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm16[i] = codec::pcm16_from_float(pcm[i]);

    std::vector<double> ours_best(kFrames, std::numeric_limits<double>::infinity());
    std::vector<double> raw_best(kFrames, std::numeric_limits<double>::infinity());
    bool identical = true;
    std::vector<std::uint8_t> ours_packet;
    std::vector<std::uint8_t> raw_packet(codec::opus_max_packet_bytes);
    for (auto _ : state) {
        auto ours = codec::OpusEncoder::from_config(config);
        OpusEncoder* raw = raw_encoder(config);
        if (!ours || raw == nullptr) {
            state.SkipWithError("encoder creation failed");
            return;
        }
        double ours_pass = 0;
        for (std::size_t f = 0; f < kFrames; ++f) {
            const std::span<const float> frame(pcm.data() + f * samples_per_frame, samples_per_frame);
            const opus_int16* frame16 = pcm16.data() + f * samples_per_frame;
            int raw_length = 0;
            const auto time_raw = [&] {
                const double start = thread_cpu_seconds();
                raw_length = opus_encode(raw, frame16, static_cast<int>(kFrameSamplesPerChannel), raw_packet.data(),
                                         static_cast<opus_int32>(raw_packet.size()));
                raw_best[f] = std::min(raw_best[f], thread_cpu_seconds() - start);
            };
            const auto time_ours = [&] {
                const double start = thread_cpu_seconds();
                benchmark::DoNotOptimize(ours->encode_into(frame, ours_packet));
                const double spent = thread_cpu_seconds() - start;
                ours_best[f] = std::min(ours_best[f], spent);
                ours_pass += spent;
            };
            // Alternating who goes first cancels any advantage of going second (a warm cache).
            if (f % 2 == 0) {
                time_raw();
                time_ours();
            } else {
                time_ours();
                time_raw();
            }
            identical = identical && raw_length > 0 && ours_packet.size() == static_cast<std::size_t>(raw_length) &&
                        std::equal(ours_packet.begin(), ours_packet.end(), raw_packet.begin());
        }
        opus_encoder_destroy(raw);
        // Reported per frame; each iteration is the whole ten seconds.
        state.SetIterationTime(ours_pass / kFrames);
    }
    if (!identical) {
        state.SkipWithError("encode_into and opus_encode made different packets: the settings differ");
        return;
    }
    double ours_seconds = 0;
    double raw_seconds = 0;
    for (std::size_t f = 0; f < kFrames; ++f) {
        ours_seconds += ours_best[f];
        raw_seconds += raw_best[f];
    }

    // Allocations of encode_into once its output buffer has grown.
    auto counted = codec::OpusEncoder::from_config(config);
    std::vector<std::uint8_t> packet;
    (void)counted->encode_into(std::span(pcm.data(), samples_per_frame), packet);
    std::size_t allocations = 0;
    {
        tindervox::test::AllocationScope scope;
        for (std::size_t f = 1; f < kFrames; ++f) {
            benchmark::DoNotOptimize(counted->encode_into(std::span(pcm.data() + f * samples_per_frame, samples_per_frame), packet));
        }
        allocations = scope.allocations();
    }
    if (allocations != 0) state.SkipWithError("encode_into allocated after warm-up");

    const double ratio = ours_seconds / raw_seconds;
    state.counters["raw_us_per_frame"] = raw_seconds / kFrames * 1e6;
    // At most 1.03: the wrapper's conversion and checks cost no more than 3% of the encode itself.
    state.counters["ratio_vs_raw"] = ratio;
    state.counters["ratio_limit"] = kMaxRatio;
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / static_cast<double>(kFrames - 1);
    state.SetLabel(ratio <= kMaxRatio ? "within limit" : "OVER LIMIT");
}

BENCHMARK_CAPTURE(BM_OpusEncodeInto, Mono, audio::RelayEncoderProfile::Mono)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(6);
BENCHMARK_CAPTURE(BM_OpusEncodeInto, Stereo, audio::RelayEncoderProfile::Stereo)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(6);

}  // namespace
