// The built-in lowerers: capture stems and typed sources as graph nodes, and operator audio
// re-entering the realtime plan through the generated-audio bridge.
#include "engine/model/session/compile/builtin_lowerers.h"

#include <string>
#include <utility>
#include <variant>

#include "engine/model/graph/overloaded.h"
#include "engine/model/session/compile/lowering.h"

namespace tindervox::session::extensions::builtins {
namespace {

namespace selector = session::declaration::selector;
using session::compile::CompiledNodeBinding;
using session::compile::SessionCompileError;
using session::compile::SessionSpec;
namespace compile_error = session::compile::error;

// The two named lambdas win overload resolution for their exact types, and the generic one takes
// whatever else the variant holds. A selector alternative added later would therefore compile
// without a change here and become an application source node.
std::string_view stem_node_type(const selector::Source& source) {
    return std::visit(graph::detail::Overloaded{
                          [](const selector::SystemAudio&) { return system_audio_source_node_type; },
                          [](const selector::Microphone&) { return microphone_source_node_type; },
                          [](const auto&) { return application_source_node_type; },
                      },
                      source.variant());
}

// Whether an output can feed the bridge: audio whose rate, frame size and layout are all fixed.
bool is_concrete_pcm(const graph::PortSpec& port) {
    if (!session::compile::is_audio_port(port)) return false;
    const auto* caps = port.media().get_if<graph::AudioCaps>();
    // The null test comes first because the later tests read through the pointer. Frame size and
    // rate must both be set, and a layout of Any counts as not fixed.
    return caps != nullptr && caps->frame_samples && caps->sample_rate_hz &&
           caps->channel_layout != graph::ChannelLayout::Any;
}

// Whether the output `name` of a manifest selects the port named `selected`; a selection that fails
// does not count.
bool selects(const graph::operators::AsyncOperatorManifest& manifest, const std::optional<std::string>& name,
             const std::string& selected) {
    // The comparison uses the resolved port's name, not the requested one, so an entry that leaves
    // the name out and one that spells it out count as the same output when both resolve to it.
    const auto port = session::compile::select_operator_port(manifest, graph::PortDirection::Output, name);
    return port && port->name() == selected;
}

}  // namespace

// Adds nodes, bindings and lookup entries as it goes and connects no edges. A failure returns at
// once without removing what was already added to the context.
util::Result<void, SessionCompileError> BuiltinSourceLowerer::lower_source_nodes(
    const SessionSpec& spec, session::compile::SourceLoweringContext& context) const {
    for (const auto& stem : spec.stems) {
        const auto node = context.pipeline.add_node(graph::NodeTypeId(stem_node_type(stem.source)), {});
        context.bindings.insert_node(node.id(), CompiledNodeBinding::CaptureStem{stem.stem_id});
        // Maps the stem to its node for later lookups. A repeated stem id replaces the mapping,
        // while the node added earlier stays in the pipeline.
        context.stem_nodes.insert_or_assign(stem.stem_id, node.id());
    }

    for (const auto& instance : spec.source_instances) {
        graph::NodeConfig config;
        // Each step consumes the config and stores the result back, so entries build up without
        // copying the whole config.
        for (const auto& [key, value] : instance.configuration) config = std::move(config).with(key, value);
        const auto node = context.pipeline.add_node(graph::NodeTypeId(instance.source_type_id), std::move(config));
        context.bindings.insert_node(node.id(), CompiledNodeBinding::ExternalSource{instance.source_instance_id});
        context.source_nodes.insert_or_assign(instance.source_instance_id, node.id());

        // A context without a registry and a registry without this type both end in the same
        // UnknownExternalSource error.
        const auto factory =
            context.source_registry ? context.source_registry->factory(instance.source_type_id) : nullptr;
        if (!factory) {
            return util::fail(SessionCompileError(compile_error::UnknownExternalSource{instance.source_type_id}));
        }
        const auto& manifest = factory->manifest();
        // The outputs of all instances sit in one list, so each instance picks out its own. An
        // instance with one audio and one text output gets its source node plus a single ingress
        // node.
        for (const auto& output : spec.source_outputs) {
            if (output.source_instance_id != instance.source_instance_id) continue;
            const auto* port = manifest.output(output.port_name);
            if (port == nullptr) {
                return util::fail(SessionCompileError(
                    compile_error::UnknownExternalSourceOutput{instance.source_type_id, output.port_name}));
            }
            // This test follows the name lookup, so a misnamed output fails whatever its kind,
            // while a known output that is not audio just gets no ingress.
            if (!session::compile::is_audio_port(*port)) continue;
            const auto ingress = context.pipeline.add_node(graph::NodeTypeId(external_audio_ingress_node_type), {});
            context.bindings.insert_node(
                ingress.id(), CompiledNodeBinding::ExternalAudioIngress{output.port_name, instance.source_instance_id});
            // Keyed by instance and port name together, since two instances of one type share the
            // same port names.
            context.source_output_nodes.insert_or_assign({instance.source_instance_id, output.port_name}, ingress.id());
        }
    }
    return {};
}

util::Result<void, SessionCompileError> BuiltinSourceLowerer::lower_operator_edges(
    const SessionSpec&, graph::compile::Pipeline&, const session::compile::OperatorNodes&,
    session::compile::CompiledSessionBindings&) const {
    return {};
}

util::Result<std::optional<graph::NodeConfig>, SessionCompileError> BuiltinSourceLowerer::endpoint_config(
    const SessionSpec&, graph::StemId, const session::compile::EndpointSpec&, graph::RouteId) const {
    // An empty optional inside a successful result means no configuration from this lowerer, which
    // is different from an error.
    return std::nullopt;
}

util::Result<void, SessionCompileError> OperatorAudioLowerer::lower_source_nodes(
    const SessionSpec& spec, session::compile::SourceLoweringContext& context) const {
    for (const auto& entry : spec.generated_audio) {
        const auto node = context.pipeline.add_node(graph::NodeTypeId(generated_audio_ingress_node_type), {});
        context.bindings.insert_node(node.id(), CompiledNodeBinding::GeneratedAudioIngress{entry.stem_id});
        // Goes into the same map as captured stems, so a lookup by stem id finds either kind. The
        // bridge that belongs to this ingress is added in lower_operator_edges, and the two share
        // the stem id in their bindings rather than an edge made here.
        context.stem_nodes.insert_or_assign(entry.stem_id, node.id());
    }
    return {};
}

// For each entry, the operator, its output port, the audio format and exclusive use are checked in
// that order before the bridge node is added. The first failure ends the whole pass.
util::Result<void, SessionCompileError> OperatorAudioLowerer::lower_operator_edges(
    const SessionSpec& spec, graph::compile::Pipeline& pipeline, const session::compile::OperatorNodes& operator_nodes,
    session::compile::CompiledSessionBindings& bindings) const {
    for (const auto& entry : spec.generated_audio) {
        const auto instance = entry.operator_instance_id;
        const auto lowered = operator_nodes.find(instance);
        if (lowered == operator_nodes.end()) {
            return util::fail(
                SessionCompileError(session::error::SessionError(session::error::UnknownOperatorInstance{instance})));
        }
        const auto& manifest = lowered->second.manifest;
        auto port = session::compile::select_operator_port(manifest, graph::PortDirection::Output, entry.output_port);
        if (!port) return util::fail(std::move(port.error()));
        const auto& name = port->name();
        if (!is_concrete_pcm(*port)) {
            return util::fail(SessionCompileError(compile_error::InvalidAudioBridgeOutput{instance, name}));
        }

        // Counts connections that start at this same output. Connections with another kind of
        // origin give a null pointer and are passed over.
        std::size_t routed = 0;
        for (const auto& connection : spec.connections) {
            const auto* origin = std::get_if<session::declaration::spec::OperatorOutputOrigin>(&connection.origin);
            if (origin != nullptr && origin->operator_instance_id == instance &&
                selects(manifest, origin->port_name, name)) {
                ++routed;
            }
        }
        // The scan includes the current entry, so the expected count is one, not zero. If two
        // entries of one operator resolve to the same output, the count is 2 and the first of them
        // is already refused.
        std::size_t reentered = 0;
        for (const auto& other : spec.generated_audio) {
            if (other.operator_instance_id == instance && selects(manifest, other.output_port, name)) ++reentered;
        }
        if (routed != 0 || reentered != 1) {
            return util::fail(SessionCompileError(compile_error::AudioBridgeOutputNotExclusive{instance, name}));
        }

        const auto bridge = pipeline.add_node(graph::NodeTypeId(generated_audio_bridge_node_type), {});
        bindings.insert_node(bridge.id(), CompiledNodeBinding::AudioBridge{entry.stem_id, instance});
        // The edge starts at the resolved port name, which also covers entries that named no port,
        // and takes its route settings from the operator's manifest.
        pipeline.connect_with({lowered->second.node, name}, bridge.in_(session::compile::audio_port),
                              manifest.output_route());
    }
    return {};
}

util::Result<std::optional<graph::NodeConfig>, SessionCompileError> OperatorAudioLowerer::endpoint_config(
    const SessionSpec& spec, graph::StemId stem, const session::compile::EndpointSpec& endpoint, graph::RouteId) const {
    for (const auto& entry : spec.generated_audio) {
        // The stem id alone decides the match, and the configuration is built from the endpoint
        // only; the route plays no part.
        if (entry.stem_id == stem) return session::compile::endpoint_node_config(endpoint);
    }
    return std::nullopt;
}

}  // namespace tindervox::session::extensions::builtins
