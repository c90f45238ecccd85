// Descriptors, runtime behaviour and registration of the built-in node types.
#include "engine/runtime/plan/builtin_nodes.h"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>

#include "engine/model/graph/compile/passes.h"
#include "engine/model/graph/port.h"
#include "engine/model/graph/signal.h"
#include "engine/model/session/compile/builtin_lowerers.h"

namespace tindervox::runtime::plan {
namespace {

namespace builtins = session::extensions::builtins;

// Describes the built-in audio nodes of a session graph, runs two of them and enters a session's
// set in a registry. The registration function at the end derives one frame size and layout from
// the session's format, builds the factories from them, checks their type ids against the registry
// and only then registers. Descriptors all go through `audio_port` and `make_descriptor`, which
// throw on a refusal. At run time an ingress node passes frames through unchanged, while the mono
// mix averages channels in a scratch buffer and writes the result to a slot of the frame's own
// pool.
constexpr std::string_view audio_port_name = "audio";

// Callers in this file give only rate, frame size and layout, so the sample format keeps the
// default of AudioCaps.
graph::PortSpec audio_port(graph::PortDirection direction, graph::AudioCaps caps) {
    auto port = graph::PortSpec::create(std::string(audio_port_name), direction,
                                        graph::SignalSpec{graph::SignalClass::pcm_audio()},
                                        graph::MediaCaps::audio(caps), graph::PortMultiplicity::One, true);
    // PCM audio on audio media is always a valid port; a refusal here is a broken build.
    if (!port) throw std::logic_error(std::string(to_string(port.error())));
    return std::move(*port);
}

// A refused descriptor is thrown as logic_error rather than returned. Registration asks factories
// for their descriptors, so such a throw leaves it as an exception and not as its Result error.
graph::NodeDescriptor make_descriptor(graph::NodeTypeId type_id, std::string display_name,
                                      std::vector<graph::PortSpec> inputs, std::vector<graph::PortSpec> outputs,
                                      graph::ExecutionPartition partition, graph::ExecutionSafety safety,
                                      bool configurable) {
    auto descriptor = graph::NodeDescriptor::create(std::move(type_id), std::move(display_name), std::move(inputs),
                                                    std::move(outputs), partition, safety, configurable);
    if (!descriptor) throw std::logic_error(std::string(to_string(descriptor.error())));
    return std::move(*descriptor);
}

}  // namespace

util::Result<void, graph::NodeError> SourceIngressNode::prepare(const graph::RealtimePrepareContext&) { return {}; }

// Moves the frame straight through without copying samples, and the optional it returns is always
// filled.
util::Result<std::optional<frame::AudioFrame>, graph::NodeError> SourceIngressNode::process(frame::AudioFrame frame) {
    return std::optional<frame::AudioFrame>(std::move(frame));
}

AudioIngressFactory::AudioIngressFactory(graph::NodeTypeId type_id, std::string display_name,
                                         std::uint32_t sample_rate_hz, std::uint8_t channels,
                                         std::uint64_t frame_samples, graph::ChannelLayout layout)
    : type_id_(std::move(type_id)),
      display_name_(std::move(display_name)),
      sample_rate_hz_(sample_rate_hz),
      channels_(channels),
      frame_samples_(frame_samples),
      layout_(layout) {}

// Built anew on each call from the stored fields. The input list is empty because audio enters the
// graph at this node.
graph::NodeDescriptor AudioIngressFactory::descriptor() const {
    std::vector<graph::PortSpec> outputs;
    outputs.push_back(audio_port(graph::PortDirection::Output,
                                 graph::AudioCaps{sample_rate_hz_, frame_samples_, layout_}));
    return make_descriptor(type_id_, display_name_, {}, std::move(outputs), graph::ExecutionPartition::RealtimeCpu,
                           graph::ExecutionSafety::RealtimeSafe, false);
}

// Any configuration passes, and `instantiate` ignores it as well, so nothing a caller puts there
// has an effect.
util::Result<void, graph::ConfigError> AudioIngressFactory::validate_config(const graph::NodeConfig&) const {
    return {};
}

util::Result<std::unique_ptr<graph::RuntimeNode>, graph::NodeError> AudioIngressFactory::instantiate(
    const graph::RealtimePrepareContext&, const graph::NodeConfig&) const {
    return std::unique_ptr<graph::RuntimeNode>(std::make_unique<SourceIngressNode>());
}

// The frame size may be left out; the empty optional is then handed on unchanged into the port's
// caps.
EndpointBoundaryDefinition::EndpointBoundaryDefinition(graph::NodeTypeId type_id, std::uint32_t sample_rate_hz,
                                                       std::optional<std::uint64_t> frame_samples)
    : type_id_(std::move(type_id)), sample_rate_hz_(sample_rate_hz), frame_samples_(frame_samples) {}

// Has an input and no output, so a path through the graph ends here. The layout is Any, which
// leaves the channel count to whatever feeds it.
graph::NodeDescriptor EndpointBoundaryDefinition::descriptor() const {
    std::vector<graph::PortSpec> inputs;
    inputs.push_back(audio_port(graph::PortDirection::Input,
                                graph::AudioCaps{sample_rate_hz_, frame_samples_, graph::ChannelLayout::Any}));
    return make_descriptor(type_id_, "Audio Endpoint", std::move(inputs), {}, graph::ExecutionPartition::AsyncWorker,
                           graph::ExecutionSafety::ExternalService, true);
}

util::Result<void, graph::ConfigError> EndpointBoundaryDefinition::validate_config(const graph::NodeConfig&) const {
    return {};
}

GeneratedAudioBridgeDefinition::GeneratedAudioBridgeDefinition(std::uint32_t sample_rate_hz,
                                                               std::uint64_t frame_samples, std::uint8_t channels)
    : sample_rate_hz_(sample_rate_hz), frame_samples_(frame_samples), channels_(channels) {}

// Also a pure sink, but placed on a blocking worker, whereas the endpoint runs on an async one.
graph::NodeDescriptor GeneratedAudioBridgeDefinition::descriptor() const {
    std::vector<graph::PortSpec> inputs;
    inputs.push_back(audio_port(graph::PortDirection::Input,
                                graph::AudioCaps{sample_rate_hz_, frame_samples_, graph::ChannelLayout::Any}));
    return make_descriptor(graph::NodeTypeId(builtins::generated_audio_bridge_node_type), "Generated Audio Bridge",
                           std::move(inputs), {}, graph::ExecutionPartition::BlockingWorker,
                           graph::ExecutionSafety::BlockingAllowed, true);
}

util::Result<void, graph::ConfigError> GeneratedAudioBridgeDefinition::validate_config(
    const graph::NodeConfig&) const {
    return {};
}

// The scratch buffer is sized once here, so `process` has room for its sums without growing
// anything per frame. The size counts samples per channel, which is also the length of the mono
// result.
MonoMixNode::MonoMixNode(std::uint64_t max_frame_samples) : mixed_(max_frame_samples) {}

util::Result<void, graph::NodeError> MonoMixNode::prepare(const graph::RealtimePrepareContext&) { return {}; }

// Works in a fixed order: average into the scratch buffer, release the input, then acquire a slot
// and copy the mix into it. Mono input skips all of that and comes back as the same frame.
util::Result<std::optional<frame::AudioFrame>, graph::NodeError> MonoMixNode::process(frame::AudioFrame frame) {
    const std::uint8_t channels = frame.channels();
    if (channels == 1) return std::optional<frame::AudioFrame>(std::move(frame));
    const std::span<const float> samples = frame.samples();
    // Samples are interleaved, so 960 stereo samples make 480 frames.
    const std::size_t frames = samples.size() / channels;
    // Keeps the loop below from writing past the scratch buffer. A frame shorter than the maximum
    // is fine and gives a shorter result.
    if (frames > mixed_.size()) {
        return util::fail(graph::NodeError::process_failed(
            fmt::format("mono mix frame of {} samples per channel exceeds {}", frames, mixed_.size())));
    }
    // Averaging instead of adding keeps the level in range: two channels at 1.0 give 1.0, not 2.0,
    // and 0.5 with -0.1 gives 0.2.
    const float scale = 1.0F / static_cast<float>(channels);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0F;
        for (std::size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
        mixed_[i] = sum * scale;
    }
    // The info and the pool must be taken while the frame is still held, because the frame is
    // released just below and `samples` must not be read after that. Everything but the channel
    // count carries over, so the mix keeps its stream, sequence number and timestamp.
    frame::AudioFrameInfo info = frame.info();
    info.channels = 1;
    std::shared_ptr<frame::AudioBufferPool> pool = frame.buffer().pool();
    // Releasing the input first lets the mix reuse its slot even when the pool has no other free.
    { const frame::AudioFrame released = std::move(frame); }
    // This can still fail, for instance when another user of the pool takes the freed slot first.
    // The input is already gone by then, so an error from here on loses the frame.
    std::optional<frame::AudioBufferHandle> slot = pool->acquire();
    if (!slot) return util::fail(graph::NodeError::process_failed("mono mix found no free buffer slot"));
    // Copies only the first `frames` values, since the rest of the scratch buffer may hold samples
    // of an earlier, longer frame.
    if (!slot->try_copy_from_slice(std::span<const float>(mixed_.data(), frames))) {
        return util::fail(graph::NodeError::process_failed("mono mix output does not fit its buffer slot"));
    }
    auto mixed = frame::AudioFrame::try_new(info, std::move(*slot));
    if (!mixed) return util::fail(graph::NodeError::process_failed(mixed.error().to_string()));
    return std::optional<frame::AudioFrame>(std::move(*mixed));
}

MonoMixFactory::MonoMixFactory(std::uint32_t sample_rate_hz, std::uint64_t frame_samples)
    : sample_rate_hz_(sample_rate_hz), frame_samples_(frame_samples) {}

// Rate and frame size are the same on both sides because the frame size is per channel; only the
// layout goes from Any to Mono.
graph::NodeDescriptor MonoMixFactory::descriptor() const {
    std::vector<graph::PortSpec> inputs;
    inputs.push_back(audio_port(graph::PortDirection::Input,
                                graph::AudioCaps{sample_rate_hz_, frame_samples_, graph::ChannelLayout::Any}));
    std::vector<graph::PortSpec> outputs;
    outputs.push_back(audio_port(graph::PortDirection::Output,
                                 graph::AudioCaps{sample_rate_hz_, frame_samples_, graph::ChannelLayout::Mono}));
    return make_descriptor(graph::NodeTypeId(graph::compile::mono_mix_node_type), std::string(mono_mix_display_name),
                           std::move(inputs), std::move(outputs), graph::ExecutionPartition::RealtimeCpu,
                           graph::ExecutionSafety::RealtimeSafe, true);
}

util::Result<void, graph::ConfigError> MonoMixFactory::validate_config(const graph::NodeConfig&) const { return {}; }

util::Result<std::unique_ptr<graph::RuntimeNode>, graph::NodeError> MonoMixFactory::instantiate(
    const graph::RealtimePrepareContext&, const graph::NodeConfig&) const {
    // The scratch buffer gets the same frame size that the descriptor declares, so frames that
    // keep to the declared caps fit.
    return std::unique_ptr<graph::RuntimeNode>(std::make_unique<MonoMixNode>(frame_samples_));
}

std::string BuiltinRegistrationError::to_string() const {
    return fmt::format("built-in node type is already registered: {}", graph::to_string(type_id));
}

// All type ids are checked before the first registration, so a clash with a node already present
// returns its id and leaves the registry untouched.
util::Result<session::compile::Lowerers, BuiltinRegistrationError> register_session_graph_nodes_with_sample_spec(
    graph::NodeRegistry& registry, std::uint32_t sample_rate_hz, std::uint8_t channels, bool twenty_ms_frames) {
    const std::uint64_t frame_samples = session_frame_samples(sample_rate_hz, twenty_ms_frames);
    const graph::ChannelLayout session_layout = session_channel_layout(channels);
    const auto ingress = [&](std::string_view type_id, const char* display_name, graph::ChannelLayout layout) {
        return std::make_shared<AudioIngressFactory>(graph::NodeTypeId(type_id), display_name, sample_rate_hz,
                                                     channels, frame_samples, layout);
    };
    // The three capture ingresses have fixed layouts, while the external and generated ones follow
    // the session's channel count.
    const std::array<std::shared_ptr<graph::NodeFactory>, 5> ingress_factories{
        ingress(builtins::application_source_node_type, "Application Capture Ingress", graph::ChannelLayout::Stereo),
        ingress(builtins::system_audio_source_node_type, "System Audio Capture Ingress",
                graph::ChannelLayout::Stereo),
        ingress(builtins::microphone_source_node_type, "Microphone Capture Ingress", graph::ChannelLayout::Mono),
        ingress(builtins::external_audio_ingress_node_type, "External Audio Ingress", session_layout),
        ingress(builtins::generated_audio_ingress_node_type, "Generated Audio Ingress", session_layout),
    };
    const auto bridge = std::make_shared<GeneratedAudioBridgeDefinition>(sample_rate_hz, frame_samples, channels);
    const auto mono_mix = std::make_shared<MonoMixFactory>(sample_rate_hz, frame_samples);

    // Filled in the order of registration below: places 0 to 4 are the ingresses, 5 the bridge and
    // 6 the mono mix. Adding an ingress moves the last two, and their fixed indices have to move
    // too, or an error would name the wrong type.
    std::vector<graph::NodeTypeId> type_ids;
    for (const auto& factory : ingress_factories) type_ids.push_back(factory->descriptor().type_id());
    type_ids.push_back(bridge->descriptor().type_id());
    type_ids.push_back(mono_mix->descriptor().type_id());
    for (const graph::NodeTypeId& type_id : type_ids) {
        if (registry.contains(type_id)) return util::fail(BuiltinRegistrationError{type_id});
    }

    for (std::size_t i = 0; i < ingress_factories.size(); ++i) {
        if (!registry.register_factory(ingress_factories[i])) return util::fail(BuiltinRegistrationError{type_ids[i]});
    }
    // The bridge goes in as a definition, while the ingresses and the mono mix go in as factories
    // that can instantiate a runtime node.
    if (!registry.register_definition(bridge)) return util::fail(BuiltinRegistrationError{type_ids[5]});
    if (!registry.register_factory(mono_mix)) return util::fail(BuiltinRegistrationError{type_ids[6]});

    // Reached only when every registration succeeded, so a caller holding these lowerers has a
    // registry with all seven types in it.
    return session::compile::Lowerers{std::make_shared<const builtins::BuiltinSourceLowerer>(),
                                      std::make_shared<const builtins::OperatorAudioLowerer>()};
}

}  // namespace tindervox::runtime::plan
