// The node types every session graph holds without a host registering them: the audio ingress
// nodes through which audio enters the realtime plan, the boundary node that stands for an
// endpoint, the bridge through which an operator's audio re-enters the plan, and the mono mix that
// the graph compiler inserts where a stereo producer feeds a mono consumer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/model/frame/audio_frame.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/media.h"
#include "engine/model/graph/node.h"
#include "engine/model/graph/node_interfaces.h"
#include "engine/model/graph/node_registry.h"
#include "engine/model/session/compile/session_compiler.h"
#include "engine/util/result.h"

namespace tindervox::runtime::plan {

inline constexpr std::string_view mono_mix_display_name = "Mono Mix";

// Samples per channel of one session frame: 20 or 10 ms at the sample rate (integer division).
[[nodiscard]] constexpr std::uint64_t session_frame_samples(std::uint32_t sample_rate_hz, bool twenty_ms_frames) noexcept {
    return std::uint64_t{sample_rate_hz} * (twenty_ms_frames ? 20U : 10U) / 1000U;
}

// The output layout of the external and generated ingress types for a session's channel count.
[[nodiscard]] constexpr graph::ChannelLayout session_channel_layout(std::uint8_t channels) noexcept {
    if (channels == 1) return graph::ChannelLayout::Mono;
    if (channels == 2) return graph::ChannelLayout::Stereo;
    return graph::ChannelLayout::Any;
}

// Hands the frame a source channel delivered on, unchanged.
class SourceIngressNode final : public graph::RuntimeNode {
public:
    [[nodiscard]] util::Result<void, graph::NodeError> prepare(const graph::RealtimePrepareContext& context) override;
    [[nodiscard]] util::Result<std::optional<frame::AudioFrame>, graph::NodeError> process(
        frame::AudioFrame frame) override;
};

class AudioIngressFactory final : public graph::NodeFactory {
public:
    AudioIngressFactory(graph::NodeTypeId type_id, std::string display_name, std::uint32_t sample_rate_hz,
                        std::uint8_t channels, std::uint64_t frame_samples, graph::ChannelLayout layout);

    [[nodiscard]] graph::NodeDescriptor descriptor() const override;
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(const graph::NodeConfig& config) const override;
    [[nodiscard]] util::Result<std::unique_ptr<graph::RuntimeNode>, graph::NodeError> instantiate(
        const graph::RealtimePrepareContext& context, const graph::NodeConfig& config) const override;

    [[nodiscard]] std::uint8_t channels() const noexcept { return channels_; }

private:
    graph::NodeTypeId type_id_;
    std::string display_name_;
    std::uint32_t sample_rate_hz_;
    std::uint8_t channels_;
    std::uint64_t frame_samples_;
    graph::ChannelLayout layout_;
};

// Stands for an endpoint's single audio input, so that the compiler can route to it.
class EndpointBoundaryDefinition final : public graph::NodeDefinition {
public:
    EndpointBoundaryDefinition(graph::NodeTypeId type_id, std::uint32_t sample_rate_hz,
                               std::optional<std::uint64_t> frame_samples);

    [[nodiscard]] graph::NodeDescriptor descriptor() const override;
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(const graph::NodeConfig& config) const override;

private:
    graph::NodeTypeId type_id_;
    std::uint32_t sample_rate_hz_;
    std::optional<std::uint64_t> frame_samples_;
};

class GeneratedAudioBridgeDefinition final : public graph::NodeDefinition {
public:
    GeneratedAudioBridgeDefinition(std::uint32_t sample_rate_hz, std::uint64_t frame_samples, std::uint8_t channels);

    [[nodiscard]] graph::NodeDescriptor descriptor() const override;
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(const graph::NodeConfig& config) const override;
    [[nodiscard]] std::uint8_t channels() const noexcept { return channels_; }

private:
    std::uint32_t sample_rate_hz_;
    std::uint64_t frame_samples_;
    std::uint8_t channels_;
};

// Mixes any number of interleaved channels down to one, each sample the mean of its channel
// group, keeping the frame's identity and timing. A mono frame passes through untouched.
class MonoMixNode final : public graph::RuntimeNode {
public:
    // `max_frame_samples` sizes the mix buffer once; a longer frame fails instead of allocating.
    explicit MonoMixNode(std::uint64_t max_frame_samples);

    [[nodiscard]] util::Result<void, graph::NodeError> prepare(const graph::RealtimePrepareContext& context) override;
    [[nodiscard]] util::Result<std::optional<frame::AudioFrame>, graph::NodeError> process(
        frame::AudioFrame frame) override;

private:
    std::vector<float> mixed_;
};

class MonoMixFactory final : public graph::NodeFactory {
public:
    MonoMixFactory(std::uint32_t sample_rate_hz, std::uint64_t frame_samples);

    [[nodiscard]] graph::NodeDescriptor descriptor() const override;
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(const graph::NodeConfig& config) const override;
    [[nodiscard]] util::Result<std::unique_ptr<graph::RuntimeNode>, graph::NodeError> instantiate(
        const graph::RealtimePrepareContext& context, const graph::NodeConfig& config) const override;

private:
    std::uint32_t sample_rate_hz_;
    std::uint64_t frame_samples_;
};

// A built-in node type the registry already held.
struct BuiltinRegistrationError {
    graph::NodeTypeId type_id;

    bool operator==(const BuiltinRegistrationError&) const = default;
    // "built-in node type is already registered: {}"
    [[nodiscard]] std::string to_string() const;
};

// Registers the five audio ingress factories, the generated-audio bridge and the mono mix, and
// returns the two built-in lowerers in the order the compiler runs them. When any of the seven
// type ids is already present nothing is registered.
[[nodiscard]] util::Result<session::compile::Lowerers, BuiltinRegistrationError>
register_session_graph_nodes_with_sample_spec(graph::NodeRegistry& registry, std::uint32_t sample_rate_hz,
                                              std::uint8_t channels, bool twenty_ms_frames);

}  // namespace tindervox::runtime::plan

template <>
struct fmt::formatter<tindervox::runtime::plan::BuiltinRegistrationError>
    : tindervox::util::DisplayFormatter<tindervox::runtime::plan::BuiltinRegistrationError> {};
