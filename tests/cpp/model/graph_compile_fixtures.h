// Small node types for graph compiler and planner tests: ports built in one line, a registry of
// definitions that refuse any configuration carrying the key "bad", and graph-building shorthands.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/graph/compile/compiler.h"
#include "engine/model/graph/node_registry.h"

namespace tindervox::graph::testing {

// A nullopt rate or frame size leaves that property open, so two ports can still meet when one of
// them names a value and the other does not.
inline AudioCaps audio_caps(ChannelLayout layout, std::optional<std::uint32_t> rate = std::nullopt,
                            std::optional<std::uint64_t> frame = std::nullopt) {
    return AudioCaps{.sample_rate_hz = rate, .frame_samples = frame, .channel_layout = layout};
}

// The direction-specific helpers below all end here, so a change to how test ports are built is
// made in one place.
inline PortSpec port(std::string name, PortDirection direction, SignalSpec signal, MediaCaps media,
                     PortMultiplicity multiplicity = PortMultiplicity::One) {
    // value() is taken without a check, so callers must pass arguments that PortSpec::create
    // accepts.
    return PortSpec::create(std::move(name), direction, std::move(signal), std::move(media), multiplicity, true)
        .value();
}

// Default caps name no rate, no frame size and any layout, so such a port meets any PCM audio
// port. Multiplicity defaults to One; nodes meant to be fanned into pass Many.
inline PortSpec pcm_in(std::string name, AudioCaps caps = {}, PortMultiplicity multiplicity = PortMultiplicity::One) {
    return port(std::move(name), PortDirection::Input, {SignalClass::pcm_audio()}, MediaCaps::audio(caps),
                multiplicity);
}
inline PortSpec pcm_out(std::string name, AudioCaps caps = {}) {
    return port(std::move(name), PortDirection::Output, {SignalClass::pcm_audio()}, MediaCaps::audio(caps));
}
// Signal and media are both set to text, so linking such a port to a PCM port gives a signal
// mismatch, which the compiler tests rely on.
inline PortSpec text_in(std::string name, PortMultiplicity multiplicity = PortMultiplicity::One) {
    return port(std::move(name), PortDirection::Input, {SignalClass::text(TextFormat::Utf8)}, MediaCaps::text(),
                multiplicity);
}
inline PortSpec text_out(std::string name) {
    return port(std::move(name), PortDirection::Output, {SignalClass::text(TextFormat::Utf8)}, MediaCaps::text());
}

// The safety each partition is normally paired with.
inline ExecutionSafety usual_safety(ExecutionPartition partition) {
    // No default label, so a compiler that warns on unhandled enumerators can point here when a
    // partition is added. Both realtime partitions share one safety.
    switch (partition) {
        case ExecutionPartition::AudioCallback:
        case ExecutionPartition::RealtimeCpu: return ExecutionSafety::RealtimeSafe;
        case ExecutionPartition::AsyncWorker: return ExecutionSafety::AllocationAllowed;
        case ExecutionPartition::BlockingWorker: return ExecutionSafety::BlockingAllowed;
        case ExecutionPartition::External: return ExecutionSafety::ExternalService;
    }
    // Reached just for a value outside the listed enumerators; it also gives each path a return
    // value.
    return ExecutionSafety::RealtimeSafe;
}

// Returns its descriptor unchanged and refuses configurations on demand, so a test can cause a
// configuration error through keys alone, without a special node type.
class TestDefinition final : public NodeDefinition {
public:
    explicit TestDefinition(NodeDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
    NodeDescriptor descriptor() const override { return descriptor_; }
    util::Result<void, ConfigError> validate_config(const NodeConfig& config) const override {
        // The presence of "bad" is what counts, not its value. It is tested first, so it wins when
        // "needs_key" is present too.
        if (config.get("bad")) return util::fail(ConfigError::invalid_value("bad", "not accepted"));
        // With needs_key alone the missing "key" is reported; with both present the configuration
        // passes. This lets one definition cover the missing-key error without demanding a key
        // from the other tests.
        if (config.get("needs_key") && !config.get("key")) return util::fail(ConfigError::missing_key("key"));
        return {};
    }

private:
    NodeDescriptor descriptor_;
};

// A registry filled one node type at a time.
class TestRegistry {
public:
    // Returns the registry itself so that calls can be chained. A refused registration throws,
    // which ends the test during setup rather than leaving a later compile to fail on an unknown
    // type.
    TestRegistry& add(std::string_view type_id, ExecutionPartition partition, std::vector<PortSpec> inputs,
                      std::vector<PortSpec> outputs) {
        // The safety is derived from the partition, so test nodes get a pairing their descriptor
        // is expected to admit.
        auto descriptor = NodeDescriptor::create(NodeTypeId(type_id), "Test node", std::move(inputs),
                                                 std::move(outputs), partition, usual_safety(partition), true);
        auto added = registry_.register_definition(std::make_shared<TestDefinition>(std::move(descriptor).value()));
        if (!added) throw std::logic_error(added.error().to_string());
        return *this;
    }

    // A stereo-in, mono-out mixer under the adapter's node type id.
    TestRegistry& add_mono_mix() {
        // The compiler looks its mixer up under this exact id. The port names "stereo" and "mono"
        // show up in the expected edge listings, so renaming them breaks those texts.
        return add("transform.mono_mix", ExecutionPartition::RealtimeCpu,
                   {pcm_in("stereo", audio_caps(ChannelLayout::Stereo))},
                   {pcm_out("mono", audio_caps(ChannelLayout::Mono))});
    }

    // The reference points into this object. Calling it on a temporary works within one full
    // expression, such as a single compile call, but the reference must not be kept beyond it.
    [[nodiscard]] const NodeRegistry& get() const noexcept { return registry_; }

private:
    NodeRegistry registry_;
};

// The common cast of node types: realtime and asynchronous audio nodes, stereo and mono ends, and
// text nodes.
inline TestRegistry standard_registry() {
    using P = ExecutionPartition;
    // Multiplicity decides what each type is good for: rt.mix and rt.pass take many edges, so they
    // serve the fan-in and loop tests, while rt.sink takes one.
    TestRegistry registry;
    registry.add("rt.source", P::RealtimeCpu, {}, {pcm_out("out")})
        .add("rt.stereo_source", P::RealtimeCpu, {}, {pcm_out("out", audio_caps(ChannelLayout::Stereo))})
        .add("rt.pass", P::RealtimeCpu, {pcm_in("in", {}, PortMultiplicity::Many)}, {pcm_out("out")})
        .add("rt.sink", P::RealtimeCpu, {pcm_in("in")}, {})
        .add("rt.mix", P::RealtimeCpu, {pcm_in("in", {}, PortMultiplicity::Many)}, {})
        .add("rt.mono_sink", P::RealtimeCpu, {pcm_in("in", audio_caps(ChannelLayout::Mono))}, {})
        .add("rt.stereo_sink", P::RealtimeCpu, {pcm_in("in", audio_caps(ChannelLayout::Stereo))}, {})
        .add("cb.sink", P::AudioCallback, {pcm_in("in")}, {})
        .add("async.source", P::AsyncWorker, {}, {pcm_out("out")})
        .add("async.op", P::AsyncWorker, {pcm_in("in", {}, PortMultiplicity::Many)}, {pcm_out("out"), text_out("text")})
        .add("async.text_source", P::AsyncWorker, {}, {text_out("text")})
        .add("async.text_sink", P::AsyncWorker, {text_in("text", PortMultiplicity::Many)}, {})
        .add("block.source", P::BlockingWorker, {}, {pcm_out("out")})
        .add("ext.source", P::External, {}, {pcm_out("out")})
        .add("ext.sink", P::External, {pcm_in("in", {}, PortMultiplicity::Many)}, {})
        .add_mono_mix();
    // The local is returned by name because the chain above yields a reference, and returning that
    // would copy the registry.
    return registry;
}

inline compile::NodeHandle add(compile::Pipeline& p, std::string_view type, NodeConfig config = {}) {
    return p.add_node(NodeTypeId(type), std::move(config));
}

// Adds the producer node, then the consumer node, then the edge between them: node ids follow the
// order of the words here, not the compiler's order of evaluating arguments.
inline EdgeId link(compile::Pipeline& p, std::string_view from, std::string_view out, std::string_view to,
                   std::string_view in, std::optional<RouteSettings> settings = std::nullopt) {
    const auto producer = add(p, from);
    const auto consumer = add(p, to);
    // Without settings the edge is left undeclared, and the compiler then picks a preset for it.
    if (settings) return p.connect_with(producer.out_(out), consumer.in_(in), *settings);
    return p.connect(producer.out_(out), consumer.in_(in));
}

// The compiled graph, or an empty one after reporting the compile error as a test failure.
inline compile::GraphIr compile_or_fail(compile::Pipeline p, const TestRegistry& registry) {
    // The pipeline is taken by value and used up by build(), so a caller passes a temporary or
    // moves its own.
    auto graph = compile::Compiler{}.compile(std::move(p).build(), registry.get());
    if (!graph) {
        // ADD_FAILURE does not stop the test, so the caller carries on with the empty graph and
        // must check sizes before indexing nodes or edges.
        ADD_FAILURE() << "compile failed: " << graph.error().to_string();
        return {};
    }
    return std::move(*graph);
}

}  // namespace tindervox::graph::testing
