// Helpers for whole recordings: stems whose frames carry a known signal (a mono ramp, a stereo
// sine) with the lineage the recording expects, plan edges that feed them, and readers for the
// finished directory.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/model/graph/media.h"
#include "engine/recording/multistem_recording.h"
#include "engine/recording/recording_paths.h"
#include "engine/util/named_thread.h"
#include "recording_test_support.h"
#include "tests/cpp/runtime/endpoint_test_support.h"

namespace tindervox::recording::test {

using endpoint::testing::eventually;
using endpoint::testing::make_edge;
using endpoint::testing::TestEdge;

inline constexpr std::uint32_t rate_hz = 48000;
inline constexpr std::uint32_t frame_samples = 960;  // per channel, 20 ms
inline constexpr std::uint64_t frame_ns = 20'000'000;
inline constexpr std::uint64_t session_id = 1;
inline constexpr std::uint64_t origin_ns = 1'000'000'000;

// The refusal of a stem label, with the rule it broke.
inline std::string invalid_label_text(const std::string& label) {
    return "invalid stem label '" + label +
           "': a stem label is 1 to 64 characters, each a lower-case letter a-z, a digit 0-9, '-' or '_'";
}

// Sample `channel` of sample frame `n` of a stem: a ramp for mono stems, a sine per channel for
// the others, so every stem, channel and position differs.
inline float signal_sample(std::uint8_t channels, std::uint64_t n, std::uint8_t channel) {
    if (channels == 1) return static_cast<float>(n % 480) / 480.0F - 0.5F;
    const double hz = 440.0 * (channel + 1);
    return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate_hz));
}

// One recorded stem: its declaration and a source of its consecutive 20 ms frames.
class StemFrames {
public:
    StemFrames(std::string label, std::uint64_t stem_id, std::uint8_t channels, std::uint64_t session = session_id)
        : label_(std::move(label)), stem_id_(stem_id), session_(session), channels_(channels),
          pool_(frame::AudioBufferPool::create(frame::POOL_MAX_SLOTS, frame_samples * channels)) {}

    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] std::uint64_t stem_id() const { return stem_id_; }
    [[nodiscard]] std::uint64_t session() const { return session_; }
    [[nodiscard]] std::uint8_t channels() const { return channels_; }

    // Frame `sequence` at origin + sequence × 20 ms, its lineage adjusted by `tweak`.
    template <class Tweak>
    frame::LineagedAudioFrame make(std::uint64_t sequence, Tweak tweak) {
        frame::FrameLineage lineage{.session_id = session_,
                                    .source_id = 100 + stem_id_,
                                    .stem_id = stem_id_,
                                    .sequence_number = sequence,
                                    .timestamp_ns = origin_ns + sequence * frame_ns,
                                    .duration_ns = frame_ns,
                                    .permission_epoch = 0,
                                    .clock_id = 1,
                                    .source_generation = 1};
        tweak(lineage);
        std::vector<float> samples(std::size_t{frame_samples} * channels_);
        for (std::uint32_t i = 0; i < frame_samples; ++i) {
            for (std::uint8_t c = 0; c < channels_; ++c) {
                samples[i * channels_ + c] = signal_sample(channels_, sequence * frame_samples + i, c);
            }
        }
        auto slot = pool_->acquire();
        if (!slot || !slot->try_copy_from_slice(samples)) throw std::logic_error("stem frame pool exhausted");
        auto audio = frame::AudioFrame::try_new({.stream_id = 1,
                                                 .source_id = lineage.source_id,
                                                 .sequence_number = sequence,
                                                 .timestamp_ns = lineage.timestamp_ns,
                                                 .sample_rate_hz = rate_hz,
                                                 .channels = channels_},
                                                std::move(*slot));
        if (!audio) throw std::logic_error("invalid test frame");
        auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*audio), lineage);
        if (!lineaged) throw std::logic_error("invalid test lineage");
        return std::move(*lineaged);
    }
    frame::LineagedAudioFrame make(std::uint64_t sequence) {
        return make(sequence, [](frame::FrameLineage&) {});
    }

    // The interleaved samples of frames 0..count-1.
    [[nodiscard]] std::vector<float> samples_of(std::uint64_t count) const {
        std::vector<float> out;
        out.reserve(count * frame_samples * channels_);
        for (std::uint64_t n = 0; n < count * frame_samples; ++n) {
            for (std::uint8_t c = 0; c < channels_; ++c) out.push_back(signal_sample(channels_, n, c));
        }
        return out;
    }

    [[nodiscard]] graph::MediaCaps media() const {
        return graph::MediaCaps::audio(graph::AudioCaps{
            .sample_rate_hz = rate_hz,
            .frame_samples = frame_samples,
            .channel_layout = channels_ == 1 ? graph::ChannelLayout::Mono : graph::ChannelLayout::Stereo});
    }

    [[nodiscard]] SessionRecorderStemInput input(runtime::plan::EndpointAudioReceiver receiver) const {
        return {.receiver = std::move(receiver),
                .label = label_,
                .session_id = session_,
                .stem_id = stem_id_,
                .session_timeline_origin_ns = origin_ns,
                .sample_rate_hz = rate_hz,
                .channels = channels_};
    }

private:
    std::string label_;
    std::uint64_t stem_id_;
    std::uint64_t session_;
    std::uint8_t channels_;
    std::shared_ptr<frame::AudioBufferPool> pool_;
};

// Sends frames first..first+count-1; the edge must have room for them.
inline void send_frames(TestEdge& edge, StemFrames& stem, std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t s = first; s < first + count; ++s) {
        ASSERT_TRUE(edge.send(stem.make(s))) << stem.label() << " frame " << s << " was refused";
    }
}

// A frame sent now is refused as receiver-unavailable: whoever held the receiver let it go.
inline void expect_released(TestEdge& edge, StemFrames& stem) {
    const std::uint64_t before = edge.telemetry->snapshot().receiver_unavailable_drops_total;
    EXPECT_FALSE(edge.send(stem.make(0))) << stem.label() << "'s receiver is still held";
    EXPECT_EQ(edge.telemetry->snapshot().receiver_unavailable_drops_total, before + 1) << stem.label();
}

inline nlohmann::json read_json(const std::filesystem::path& path) { return nlohmann::json::parse(read_file(path)); }

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    const std::string text = read_file(path);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Every name in `root` and below, relative to it.
inline std::vector<std::string> tree_of(const std::filesystem::path& root) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(root)) return names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        names.push_back(std::filesystem::relative(entry.path(), root).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Live threads whose name starts with `prefix`.
inline std::size_t live_threads_named(std::string_view prefix) {
    std::size_t count = 0;
    for (const std::string& name : util::live_thread_names()) count += name.starts_with(prefix) ? 1 : 0;
    return count;
}

// The WAV holds exactly `expected` in `channels` channels at 48 kHz, read by libsndfile.
inline void expect_wav_samples(const std::filesystem::path& wav, std::uint8_t channels,
                               const std::vector<float>& expected) {
    const WavReadback back = read_wav_with_sndfile(wav);
    EXPECT_EQ(back.info.channels, channels) << wav;
    EXPECT_EQ(back.info.samplerate, static_cast<int>(rate_hz)) << wav;
    ASSERT_EQ(back.samples.size(), expected.size()) << wav;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(back.samples[i], expected[i]) << wav << " sample " << i;
    }
}

// Every stem of the manifest that completed carries its file's true size and checksum.
inline void expect_manifest_matches_files(const std::filesystem::path& session_dir) {
    const nlohmann::json manifest = read_json(manifest_path(session_dir));
    for (const auto& stem : manifest["stems"]) {
        if (stem["finalization_state"] != "complete") continue;
        const std::filesystem::path wav = session_dir / stem["wav_path"].get<std::string>();
        EXPECT_EQ(stem["wav_bytes"].get<std::uint64_t>(), std::filesystem::file_size(wav)) << wav;
        EXPECT_EQ(stem["checksum"], fmt::format("{:016x}", reference_fnv1a64(read_file(wav)))) << wav;
        EXPECT_EQ(stem["checksum_algorithm"], "fnv1a64");
    }
}

}  // namespace tindervox::recording::test
