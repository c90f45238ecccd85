// The receiver mapping: operators first, then the typed edges leaving them, then every plan edge
// receiver, then the typed edges into operators, and last the counts that prove nothing was left
// out. Each check compares the compiler's graph, plan and bindings with the frozen declaration.
#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "engine/model/graph/compile/passes.h"
#include "engine/model/session/compile/builtin_lowerers.h"
#include "engine/session_engine/prepare/prepare.h"

namespace tindervox::session::lifecycle::prepare {
namespace {

namespace e = error::session_prepare_error;
using compile::CompiledNodeBinding;
using declaration::spec::ConnectionSpec;
using declaration::spec::OperatorOutputOrigin;
using declaration::spec::SourceOutputOrigin;
using declaration::spec::StemOrigin;
using graph::compile::ResolvedEdge;
using graph::compile::ResolvedNode;
using graph::operators::AsyncOperatorFactory;

// Gives null both when the node's type is not registered and when its definition holds another
// kind of entry. Callers use that null as the test for "not an operator", so the two cases look
// alike to them. The returned pointer shares ownership of the factory.
std::shared_ptr<AsyncOperatorFactory> async_factory(const graph::NodeRegistry& registry, const ResolvedNode& node) {
    const auto definition = registry.definition(node.spec.type_id);
    if (!definition) return nullptr;
    const auto* factory = std::get_if<std::shared_ptr<AsyncOperatorFactory>>(&definition->entry());
    return factory != nullptr ? *factory : nullptr;
}

// The pointer refers into the graph's own edge list and stays usable only while that list is
// unchanged. The search is linear and runs once for each plan receiver.
const ResolvedEdge* find_edge(const graph::compile::GraphIr& graph, graph::EdgeId id) {
    const auto found = std::ranges::find(graph.edges, id, &ResolvedEdge::id);
    return found == graph.edges.end() ? nullptr : &*found;
}

// Carries the state shared by the phases. The first phase fills the operator list and its two
// indexes; the later ones look operators up there and append outputs and inputs to them. The sets
// of routes and edges seen so far turn a second mapping of the same item into an error. A phase
// that fails leaves partial results behind, so the mapper must be dropped after an error.
class Mapper {
public:
    // Both arguments are kept by reference and must outlive the mapper. The ingress list belongs
    // to the caller and shrinks as entries are taken from it.
    Mapper(const WorkerMappingContext& context, std::vector<mappings::PreparedGeneratedAudioIngress>& generated)
        : c_(context), generated_(generated) {}

    util::Result<void, SessionPrepareError> operators();
    util::Result<void, SessionPrepareError> derived_edges();
    util::Result<void, SessionPrepareError> receivers(std::vector<runtime::plan::PlanEdgeReceiver> receivers);
    util::Result<void, SessionPrepareError> typed_inputs();
    util::Result<void, SessionPrepareError> counts() const;

    // Its operator list must not grow after the first phase: the indexes store positions in it,
    // and OperatorRef holds references to its elements.
    WorkerReceiverMappings result;

private:
    // A short-lived view of one mapped operator. The mapping keeps the factory alive, and the
    // manifest is reached through that factory.
    struct OperatorRef {
        mappings::PreparedOperatorMapping& mapping;
        const graph::operators::AsyncOperatorManifest& manifest;
    };

    // Works only after operators() has filled the index. A node that the graph treats as an
    // operator but that matched no declaration is missing from the index, so this lookup is also
    // what refuses undeclared operators.
    util::Result<OperatorRef, SessionPrepareError> operator_at(graph::NodeId node) {
        const auto found = by_node_.find(node);
        if (found == by_node_.end()) return util::fail(e::OperatorDeclarationMismatch{node});
        auto& mapping = result.operators[found->second];
        return OperatorRef{mapping, mapping.factory->manifest()};
    }
    // Decided by the registry entry and not by the binding, so a node can count as an operator
    // here and still fail in operator_binding.
    bool is_operator_node(const ResolvedNode& node) const { return async_factory(c_.registry, node) != nullptr; }
    // Tells two failures apart: the error of required_node_binding is passed on as it is, while a
    // binding of another kind becomes NodeBindingIncompatible.
    util::Result<const CompiledNodeBinding::OperatorNode*, SessionPrepareError> operator_binding(graph::NodeId node) const {
        auto binding = required_node_binding(c_.bindings, node);
        if (!binding) return util::fail(std::move(binding.error()));
        const auto* op = (*binding)->get_if<CompiledNodeBinding::OperatorNode>();
        if (op == nullptr) return util::fail(e::NodeBindingIncompatible{node});
        return op;
    }
    util::Result<mappings::PreparedOperatorOutputMapping, SessionPrepareError> derived_edge(const ResolvedEdge& edge,
                                                                                             const ResolvedNode& target);
    util::Result<mappings::PreparedWorkerMapping, SessionPrepareError> audio_worker(
        runtime::plan::PlanEdgeReceiver& receiver, const ResolvedEdge& edge, const ResolvedNode& target);
    util::Result<void, SessionPrepareError> plan_edge_input(runtime::plan::PlanEdgeReceiver& receiver,
                                                            const ResolvedEdge& edge, const ResolvedNode& target);
    // The first connection into the operator's input of the edge that the edge's source node serves.
    const ConnectionSpec* connection_into(const ResolvedEdge& edge, graph::OperatorInstanceId instance,
                                          const graph::operators::AsyncOperatorManifest& manifest) const;
    bool origin_matches(const declaration::spec::StreamOrigin& origin, const ResolvedEdge& edge) const;

    const WorkerMappingContext& c_;
    std::vector<mappings::PreparedGeneratedAudioIngress>& generated_;
    // Both indexes map to a position in result.operators. One is keyed by graph node for edge
    // lookups, the other by declared instance for finding the origin of a connection.
    std::unordered_map<graph::NodeId, std::size_t> by_node_;
    std::unordered_map<graph::OperatorInstanceId, std::size_t> by_instance_;
    std::unordered_set<graph::RouteId> worker_routes_;
    std::unordered_set<graph::RouteId> signal_routes_;
    // Filled by the plan receivers first and then by the typed inputs. The typed phase skips ids
    // already present, which keeps an edge from becoming two inputs of one operator.
    std::unordered_set<graph::EdgeId> operator_input_edges_;
    std::size_t signal_targets_ = 0;
};

// Pairs each declared operator with a graph node. The node must be bound to the declared instance,
// and its factory must report the declared operator id. The mappings start without inputs and
// outputs, which later phases append.
util::Result<void, SessionPrepareError> Mapper::operators() {
    by_node_.reserve(c_.spec.operators.size());
    by_instance_.reserve(c_.spec.operators.size());
    result.operators.reserve(c_.spec.operators.size());
    for (const auto& declared : c_.spec.operators) {
        const ResolvedNode* node = nullptr;
        for (const auto& candidate : c_.graph.nodes) {
            const CompiledNodeBinding* binding = c_.bindings.node(candidate.id());
            const auto* op = binding != nullptr ? binding->get_if<CompiledNodeBinding::OperatorNode>() : nullptr;
            // Two nodes of the same operator type differ only by their bound instance, so the
            // instance is compared before the factory is looked up.
            if (op == nullptr || op->operator_instance != declared.operator_instance_id) continue;
            const auto factory = async_factory(c_.registry, candidate);
            if (factory != nullptr && factory->manifest().operator_id() == declared.operator_id) {
                node = &candidate;
                break;
            }
        }
        // No node can be named here because the search came back empty, hence the reserved id.
        if (node == nullptr) return util::fail(e::OperatorDeclarationMismatch{error::no_matching_node});
        auto factory = async_factory(c_.registry, *node);
        if (factory == nullptr) return util::fail(e::OperatorWithoutAsyncFactory{node->id()});
        if (factory->manifest().operator_id() != declared.operator_id) {
            return util::fail(e::OperatorDeclarationMismatch{node->id()});
        }
        // Read before the push, so it is the position the new mapping will take: 0 for the first
        // operator, 1 for the second.
        const std::size_t index = result.operators.size();
        // try_emplace leaves an existing entry alone and reports false. If the same instance is
        // declared twice, both declarations find the same node, and the second stops here instead
        // of overwriting the first index.
        if (!by_node_.try_emplace(node->id(), index).second ||
            !by_instance_.try_emplace(declared.operator_instance_id, index).second) {
            return util::fail(e::OperatorDeclarationMismatch{node->id()});
        }
        result.operators.push_back({
            .factory = std::move(factory),
            .node_id = node->id(),
            .operator_instance_id = declared.operator_instance_id,
            .config = node->spec.config,
            .inputs = {},
            .outputs = {},
        });
    }
    return {};
}

// Walks the graph edges and not the plan receivers, since edges leaving an operator are described
// by typed plans. Edges with other producers are skipped and left to later phases.
util::Result<void, SessionPrepareError> Mapper::derived_edges() {
    for (const auto& edge : c_.graph.edges) {
        const ResolvedNode* source = c_.graph.find_node(edge.producer.node);
        if (source == nullptr) return util::fail(e::EdgeAbsent{edge.id});
        if (!is_operator_node(*source)) continue;
        const ResolvedNode* target = c_.graph.find_node(edge.consumer.node);
        if (target == nullptr) return util::fail(e::EdgeTargetAbsent{edge.id});
        auto output = derived_edge(edge, *target);
        if (!output) return util::fail(std::move(output.error()));
        // The output is built completely before it is attached, so a refused edge adds nothing to
        // the operator's list.
        auto op = operator_at(source->id());
        if (!op) return util::fail(std::move(op.error()));
        op->mapping.outputs.push_back(std::move(*output));
    }
    return {};
}

// Sorts the edge by its target into one of three cases: another operator, a generated audio
// bridge, or an endpoint. The order matters, because whatever is neither of the first two must
// have an endpoint binding or is refused. Route and capacity come from the typed plan in all three
// cases.
util::Result<mappings::PreparedOperatorOutputMapping, SessionPrepareError> Mapper::derived_edge(
    const ResolvedEdge& edge, const ResolvedNode& target) {
    // Shared by the three cases, so they differ only in the target they hand over.
    const auto output = [&](const graph::plan::TypedEdgePlan& typed, mappings::PreparedOperatorOutputTarget to) {
        return mappings::PreparedOperatorOutputMapping{
            .output_port = edge.producer.port,
            .route = typed.route,
            .capacity = typed.capacity_frames,
            .edge_id = edge.id,
            .target = std::move(to),
        };
    };
    auto source = operator_at(edge.producer.node);
    if (!source) return util::fail(std::move(source.error()));
    const graph::NodeDescriptor& source_descriptor = source->manifest.descriptor();

    if (is_operator_node(target)) {
        const CompiledNodeBinding* binding = c_.bindings.node(target.id());
        const auto* op = binding != nullptr ? binding->get_if<CompiledNodeBinding::OperatorNode>() : nullptr;
        if (op == nullptr) return util::fail(e::NodeBindingIncompatible{target.id()});
        const auto* typed = c_.plan.typed_edge_plan(edge.id);
        if (typed == nullptr) return util::fail(e::DerivedEdgeWithoutTypedPlan{edge.id});
        const graph::PortSpec* port = source_descriptor.find_output(edge.producer.port);
        // An edge without negotiated media is treated as accepting any media, so the compatibility
        // test then puts no limit on the port.
        const graph::MediaCaps media = edge.negotiated_media.value_or(graph::MediaCaps::any());
        if (port == nullptr || !port->media().is_compatible_with(media)) {
            return util::fail(e::OperatorDeclarationMismatch{edge.producer.node});
        }
        // Records only the sending side. The receiving operator gets its own entry for the same
        // edge when its inputs are mapped, and its input port is checked there.
        return output(*typed, mappings::PreparedOperatorInputTarget{edge.consumer.port, op->operator_instance});
    }

    if (target.spec.type_id == graph::NodeTypeId(extensions::builtins::generated_audio_bridge_node_type)) {
        auto binding = required_node_binding(c_.bindings, target.id());
        if (!binding) return util::fail(std::move(binding.error()));
        const auto* bridge = (*binding)->get_if<CompiledNodeBinding::AudioBridge>();
        if (bridge == nullptr) return util::fail(e::NodeBindingIncompatible{target.id()});
        // A declaration without an output port accepts whichever port of the operator feeds the
        // bridge. With a port given, the names must be equal: an entry declaring "voice" does not
        // cover an edge leaving "music".
        const bool declared = std::ranges::any_of(c_.spec.generated_audio, [&](const auto& entry) {
            return entry.stem_id == bridge->stem && entry.operator_instance_id == bridge->operator_instance &&
                   (!entry.output_port || *entry.output_port == edge.producer.port);
        });
        if (!declared) return util::fail(e::GeneratedAudioWithoutBridgeEdge{bridge->stem});
        const auto* typed = c_.plan.typed_edge_plan(edge.id);
        if (typed == nullptr) return util::fail(e::DerivedEdgeWithoutTypedPlan{edge.id});
        // The bridge feeds an audio ingress, so a typed edge with another signal class cannot be
        // joined to it.
        if (!typed->signal.signal_class.is_audio()) return util::fail(e::GeneratedAudioMedia{bridge->stem});
        const auto ingress = std::ranges::find(generated_, bridge->stem, &mappings::PreparedGeneratedAudioIngress::stem_id);
        if (ingress == generated_.end()) return util::fail(e::GeneratedAudioWithoutIngress{bridge->stem});
        // Moved out before the erase, which would otherwise destroy the ingress. Removing the
        // entry gives it exactly one owner: with one entry for a stem, the first bridge edge takes
        // it and a second finds none. Entries still in the caller's vector afterwards are those no
        // edge claimed.
        mappings::PreparedGeneratedAudioIngress taken = std::move(*ingress);
        generated_.erase(ingress);
        return output(*typed, std::move(taken));
    }

    auto binding = required_node_binding(c_.bindings, target.id());
    if (!binding) return util::fail(std::move(binding.error()));
    const auto* endpoint = (*binding)->get_if<CompiledNodeBinding::EndpointNode>();
    if (endpoint == nullptr) return util::fail(e::NodeBindingIncompatible{target.id()});
    // The route id alone is not enough. The connection must also run from an operator output to an
    // endpoint, which makes the std::get calls on its origin and target below valid.
    const auto connection = std::ranges::find_if(c_.spec.connections, [&](const ConnectionSpec& candidate) {
        return candidate.route_id == endpoint->route_id && std::holds_alternative<OperatorOutputOrigin>(candidate.origin) &&
               std::holds_alternative<graph::EndpointId>(candidate.target);
    });
    if (connection == c_.spec.connections.end()) return util::fail(e::EdgeUnknownRoute{edge.id, endpoint->route_id});
    auto source_binding = operator_binding(edge.producer.node);
    if (!source_binding) return util::fail(std::move(source_binding.error()));
    const auto& origin = std::get<OperatorOutputOrigin>(connection->origin);
    const bool declared = std::ranges::any_of(c_.spec.operators, [&](const auto& op) {
        return op.operator_instance_id == (*source_binding)->operator_instance;
    });
    // The route id only brought the two sides together. The producing instance and the endpoint
    // must also agree between the compiled bindings and the declaration.
    if (!declared || origin.operator_instance_id != (*source_binding)->operator_instance ||
        std::get<graph::EndpointId>(connection->target) != endpoint->endpoint_id) {
        return util::fail(e::SignalEdgeRouteMismatch{edge.id, endpoint->route_id});
    }
    // The insertion is the duplicate test: a second edge for the same route gets false and is
    // refused, so a route has at most one signal mapping.
    if (!signal_routes_.insert(endpoint->route_id).second) return util::fail(e::SignalRouteMappedTwice{endpoint->route_id});
    if (source_descriptor.find_output(edge.producer.port) == nullptr) {
        return util::fail(e::SignalEdgeRouteMismatch{edge.id, endpoint->route_id});
    }
    const auto* typed = c_.plan.typed_edge_plan(edge.id);
    if (typed == nullptr) return util::fail(e::DerivedEdgeWithoutTypedPlan{edge.id});
    ++signal_targets_;
    const graph::PortSpec* port = target.descriptor.find_input(edge.consumer.port);
    // The target port's own signal is preferred. If the descriptor has no such input port, the
    // signal from the typed plan is used and the edge is still accepted.
    return output(*typed, mappings::PreparedSignalRouteMapping{
                              .route_id = endpoint->route_id,
                              .endpoint_id = endpoint->endpoint_id,
                              .connector_id = endpoint->connector_id,
                              .config = target.spec.config,
                              .input_port = edge.consumer.port,
                              .signal = port != nullptr ? port->signal() : typed->signal,
                          });
}

// The connection names the edge's input port, or names none and the operator has only that input.
bool port_matches(const ConnectionSpec& connection, const ResolvedEdge& edge,
                  const graph::operators::AsyncOperatorManifest& manifest) {
    // For an operator with the inputs "left" and "right", a connection without a port name matches
    // neither, since the choice would be ambiguous. With the single input "left", the same
    // connection matches an edge into "left".
    const auto inputs = manifest.descriptor().inputs();
    return connection.input_port ? *connection.input_port == edge.consumer.port
                                 : inputs.size() == 1 && inputs[0].name() == edge.consumer.port;
}

// The edge that carries the declared stream into `edge`: the compiler may have put mono mixers
// between a stereo producer and a mono input, and those have no binding of their own.
const ResolvedEdge* through_adapters(const graph::compile::GraphIr& graph, const ResolvedEdge& edge) {
    // For a chain source to mixer to operator, the walk starts at the edge mixer to operator, sees
    // the mixer as producer, and steps to source to mixer. There the producer is no mixer, so that
    // edge is returned. Without a mixer the starting edge comes back unchanged.
    const ResolvedEdge* current = &edge;
    // Each step moves one edge upstream; a graph has no more steps than edges.
    for (std::size_t steps = 0; steps <= graph.edges.size(); ++steps) {
        const ResolvedNode* producer = graph.find_node(current->producer.node);
        if (producer == nullptr || producer->spec.type_id != graph::NodeTypeId(graph::compile::mono_mix_node_type)) {
            return current;
        }
        // Takes the first edge in graph order that ends at the mixer, whatever input port it uses.
        const auto feeding = std::ranges::find_if(graph.edges, [&](const ResolvedEdge& candidate) {
            return candidate.consumer.node == producer->id();
        });
        // A mixer that nothing feeds has no origin to compare, so the caller treats the edge as
        // unmatched.
        if (feeding == graph.edges.end()) return nullptr;
        current = &*feeding;
    }
    // Reached when the walk used up its steps without leaving the mixers, as it would on a cycle.
    // The bound turns an endless loop into a failed match.
    return nullptr;
}

// Compares a declared origin with the producer of the edge found upstream. Ports and bindings
// below therefore belong to the real producer, not to a mixer in between. Whatever cannot be
// resolved gives false, and the callers turn that into an error.
bool Mapper::origin_matches(const declaration::spec::StreamOrigin& origin, const ResolvedEdge& mixed) const {
    const ResolvedEdge* upstream = through_adapters(c_.graph, mixed);
    if (upstream == nullptr) return false;
    const ResolvedEdge& edge = *upstream;
    const CompiledNodeBinding* binding = c_.bindings.node(edge.producer.node);
    if (binding == nullptr) return false;
    // A stem can enter the graph from capture or as generated audio, and a connection names just
    // the stem, so either kind of binding with the same stem id satisfies it.
    if (const auto* stem = std::get_if<StemOrigin>(&origin)) {
        const auto* capture = binding->get_if<CompiledNodeBinding::CaptureStem>();
        const auto* generated = binding->get_if<CompiledNodeBinding::GeneratedAudioIngress>();
        return (capture != nullptr && capture->stem == stem->stem_id) ||
               (generated != nullptr && generated->stem == stem->stem_id);
    }
    if (const auto* output = std::get_if<SourceOutputOrigin>(&origin)) {
        // Once the producer is an external audio ingress, the answer is settled here and the typed
        // source test below is not tried.
        if (const auto* ingress = binding->get_if<CompiledNodeBinding::ExternalAudioIngress>()) {
            return ingress->source == output->source_instance_id && ingress->port == output->port_name &&
                   std::ranges::any_of(c_.spec.source_outputs, [&](const auto& declared) {
                       // The binding is compared by source and port only, so the stream id is
                       // checked against the declared source outputs. A connection with the right
                       // port and another stream id does not match.
                       return declared.source_instance_id == output->source_instance_id &&
                              declared.port_name == output->port_name && declared.stream_id == output->stream_id;
                   });
        }
        // A typed source output reaches its consumers straight from the source's own node.
        const auto* typed = binding->get_if<CompiledNodeBinding::ExternalSource>();
        return typed != nullptr && typed->source == output->source_instance_id &&
               edge.producer.port == output->port_name;
    }
    // The two earlier branches returned, so the operator output is the alternative left. If its
    // port name is unset, any output of that instance is accepted.
    const auto& op_origin = std::get<OperatorOutputOrigin>(origin);
    const auto* op = binding->get_if<CompiledNodeBinding::OperatorNode>();
    return op != nullptr && op->operator_instance == op_origin.operator_instance_id &&
           (!op_origin.port_name || *op_origin.port_name == edge.producer.port);
}

// Searches in declaration order, so if several connections fit, the earliest one decides the
// origin recorded for the input. Null means that no declared connection explains the edge, and the
// callers refuse it or look for a more exact error.
const ConnectionSpec* Mapper::connection_into(const ResolvedEdge& edge, graph::OperatorInstanceId instance,
                                              const graph::operators::AsyncOperatorManifest& manifest) const {
    for (const ConnectionSpec& connection : c_.spec.connections) {
        const auto* target = std::get_if<graph::OperatorInstanceId>(&connection.target);
        if (target == nullptr || *target != instance) continue;
        // The port comparison is cheap and goes first; the origin test may walk the graph through
        // several mixers.
        if (port_matches(connection, edge, manifest) && origin_matches(connection.origin, edge)) return &connection;
    }
    return nullptr;
}

// Turns a plan receiver into an operator input. The receiver is passed by reference and moved from
// only in the last step, after the checks have passed.
util::Result<void, SessionPrepareError> Mapper::plan_edge_input(runtime::plan::PlanEdgeReceiver& receiver,
                                                                const ResolvedEdge& edge, const ResolvedNode& target) {
    auto op = operator_at(target.id());
    if (!op) return util::fail(std::move(op.error()));
    // The same port is looked up twice, in the compiled node and in the manifest of the factory
    // that will run. Their signals must be equal, so a graph compiled against a different operator
    // description is refused.
    const graph::PortSpec* port = target.descriptor.find_input(edge.consumer.port);
    const graph::PortSpec* declared = op->manifest.descriptor().find_input(edge.consumer.port);
    const graph::MediaCaps media = edge.negotiated_media.value_or(graph::MediaCaps::any());
    if (port == nullptr || declared == nullptr || port->signal() != declared->signal() ||
        !port->media().is_compatible_with(media)) {
        return util::fail(e::EdgeTargetPortMismatch{edge.id, edge.consumer.port});
    }
    if (!edge.negotiated_settings) return util::fail(e::EdgeWithoutRouteSettings{edge.id});
    const auto capacity = c_.plan.edge_capacity(edge.id);
    if (!capacity) return util::fail(e::EdgeWithoutCapacity{edge.id});
    auto binding = operator_binding(target.id());
    if (!binding) return util::fail(std::move(binding.error()));
    // The node was mapped already, but its bound instance must also be a declared one, because
    // connections are matched by instance.
    if (!by_instance_.contains((*binding)->operator_instance)) {
        return util::fail(e::OperatorDeclarationMismatch{target.id()});
    }
    const ConnectionSpec* connection = connection_into(edge, (*binding)->operator_instance, op->manifest);
    if (connection == nullptr) return util::fail(e::OperatorDeclarationMismatch{target.id()});
    // Two receivers for the same edge would give the operator the same stream twice. The recorded
    // id also keeps typed_inputs from adding this edge again.
    if (!operator_input_edges_.insert(edge.id).second) return util::fail(e::OperatorInputEdgeTwice{target.id()});

    // These values remain for an edge that comes from another operator: stem id 0 and no stream
    // id. Stem and external source origins replace them below.
    graph::StemId stem{0};
    std::optional<std::uint64_t> stream;
    if (const auto* origin = std::get_if<StemOrigin>(&connection->origin)) {
        stem = origin->stem_id;
        const auto generated = std::ranges::find(c_.spec.generated_audio, stem,
                                                 &declaration::spec::GeneratedAudioIngressSpec::stem_id);
        // Only generated stems have a stream id of their own here. A stem absent from the
        // generated audio list keeps an empty stream.
        if (generated != c_.spec.generated_audio.end()) stream = generated->stream_id;
    }
    if (const auto* origin = std::get_if<SourceOutputOrigin>(&connection->origin)) {
        // External audio has no declared stem, so its id is derived from the declaration and the
        // source output. The worker mapping calls the same function for its external outputs.
        stem = external_audio_stem_id(c_.spec, {origin->port_name, origin->source_instance_id, origin->stream_id});
        stream = origin->stream_id;
    }
    op->mapping.inputs.emplace_back(mappings::PreparedPlanEdgeOperatorInput{
        .receiver = std::move(receiver),
        .input_port = edge.consumer.port,
        .signal = declared->signal(),
        .edge_id = edge.id,
        .stem_id = stem,
        .stream_id = stream,
        .media = media,
        .route = *edge.negotiated_settings,
        .capacity = *capacity,
    });
    return {};
}

// Builds the worker for a plan edge that ends at an endpoint. The origin decides the stem id and
// the marker: a captured stem gets no marker, a generated one carries its source and stream, and
// an external output carries its full identity. An origin that is an operator output is refused,
// as those edges are mapped with the derived ones.
util::Result<mappings::PreparedWorkerMapping, SessionPrepareError> Mapper::audio_worker(
    runtime::plan::PlanEdgeReceiver& receiver, const ResolvedEdge& edge, const ResolvedNode& target) {
    const auto* audio = edge.negotiated_media ? edge.negotiated_media->get_if<graph::AudioCaps>() : nullptr;
    // These checks make the sample description at the end possible: the rate is dereferenced
    // there, and Any could not be turned into a channel count.
    if (audio == nullptr || !audio->sample_rate_hz || audio->channel_layout == graph::ChannelLayout::Any) {
        return util::fail(e::AudioEndpointEdgeNotConcrete{edge.id});
    }
    auto binding = required_node_binding(c_.bindings, target.id());
    if (!binding) return util::fail(std::move(binding.error()));
    const auto* endpoint = (*binding)->get_if<CompiledNodeBinding::EndpointNode>();
    if (endpoint == nullptr) return util::fail(e::NodeBindingIncompatible{target.id()});
    // Recorded before the remaining checks. That is harmless because a later failure ends the
    // whole mapping.
    if (!worker_routes_.insert(endpoint->route_id).second) {
        return util::fail(e::WorkerRouteMappedTwice{endpoint->route_id});
    }

    graph::StemId stem{0};
    std::optional<mappings::PreparedWorkerOrigin> marker;
    if (const auto* origin = std::get_if<StemOrigin>(&endpoint->origin)) {
        const auto connection = std::ranges::find(c_.spec.connections, endpoint->route_id, &ConnectionSpec::route_id);
        if (connection == c_.spec.connections.end()) {
            return util::fail(e::EdgeUnknownRoute{edge.id, endpoint->route_id});
        }
        const auto* declared_stem = std::get_if<StemOrigin>(&connection->origin);
        const auto* declared_endpoint = std::get_if<graph::EndpointId>(&connection->target);
        if (declared_stem != nullptr && declared_endpoint != nullptr &&
            (declared_stem->stem_id != origin->stem_id || *declared_endpoint != endpoint->endpoint_id)) {
            return util::fail(e::EdgeRouteMetadataMismatch{edge.id, endpoint->route_id, declared_stem->stem_id,
                                                           *declared_endpoint, origin->stem_id, endpoint->endpoint_id});
        }
        stem = origin->stem_id;
        const auto generated = std::ranges::find(c_.spec.generated_audio, stem,
                                                 &declaration::spec::GeneratedAudioIngressSpec::stem_id);
        // Being listed as generated audio is what separates a generated stem from a captured one;
        // the origin type is the same for both.
        if (generated != c_.spec.generated_audio.end()) {
            marker = mappings::PreparedWorkerOrigin{
                mappings::PreparedWorkerOrigin::GeneratedAudio{generated->source_id, generated->stream_id}};
        }
    } else if (const auto* output = std::get_if<SourceOutputOrigin>(&endpoint->origin)) {
        // Source, port and stream must all be equal. The same port declared with another stream
        // counts as a different output.
        const auto declared = std::ranges::find_if(c_.spec.source_outputs, [&](const auto& candidate) {
            return candidate.source_instance_id == output->source_instance_id &&
                   candidate.port_name == output->port_name && candidate.stream_id == output->stream_id;
        });
        if (declared == c_.spec.source_outputs.end()) {
            return util::fail(e::EdgeUnknownRoute{edge.id, endpoint->route_id});
        }
        stem = external_audio_stem_id(c_.spec, *declared);
        marker = mappings::PreparedWorkerOrigin{mappings::PreparedWorkerOrigin::ExternalSourceOutput{
            output->source_instance_id, output->port_name, output->stream_id, output->source_id}};
    } else {
        return util::fail(e::NodeBindingIncompatible{target.id()});
    }

    const graph::PortSpec* port = target.descriptor.find_input(edge.consumer.port);
    if (port == nullptr) return util::fail(e::EdgeTargetPortMismatch{edge.id, edge.consumer.port});
    if (!edge.negotiated_settings) return util::fail(e::EdgeWithoutRouteSettings{edge.id});
    const auto capacity = c_.plan.edge_capacity(edge.id);
    if (!capacity) return util::fail(e::EdgeWithoutCapacity{edge.id});
    // Identity fields come from the endpoint binding, format and settings from the edge, and the
    // queue capacity from the plan. The channel count is 1 for Mono and 2 for the other layouts,
    // since Any was refused above. Mono at 48000 Hz with 480 frame samples becomes {480, 48000,
    // 1}.
    return mappings::PreparedWorkerMapping{
        .receiver = std::move(receiver),
        .edge_id = edge.id,
        .target_node = target.id(),
        .route_id = endpoint->route_id,
        .endpoint_id = endpoint->endpoint_id,
        .connector_id = endpoint->connector_id,
        .stem_id = stem,
        .origin = std::move(marker),
        .target_port = edge.consumer.port,
        .signal = port->signal(),
        .config = target.spec.config,
        .route = *edge.negotiated_settings,
        .capacity = *capacity,
        .sample = {audio->frame_samples, *audio->sample_rate_hz,
                   static_cast<std::uint8_t>(audio->channel_layout == graph::ChannelLayout::Mono ? 1 : 2)},
    };
}

// Takes the receivers by value because each one is moved into the mapping that will own it. Edges
// ending at an operator become inputs of that operator, and all others must be audio endpoints.
util::Result<void, SessionPrepareError> Mapper::receivers(std::vector<runtime::plan::PlanEdgeReceiver> receivers) {
    // The number of receivers is an upper limit for the workers, since some of the receivers may
    // go to operators.
    worker_routes_.reserve(receivers.size());
    result.workers.reserve(receivers.size());
    for (auto& receiver : receivers) {
        const ResolvedEdge* edge = find_edge(c_.graph, receiver.edge());
        if (edge == nullptr) return util::fail(e::EdgeAbsent{receiver.edge()});
        const ResolvedNode* target = c_.graph.find_node(edge->consumer.node);
        if (target == nullptr) return util::fail(e::EdgeTargetAbsent{edge->id});
        if (is_operator_node(*target)) {
            auto mapped = plan_edge_input(receiver, *edge, *target);
            if (!mapped) return util::fail(std::move(mapped.error()));
        } else {
            auto worker = audio_worker(receiver, *edge, *target);
            if (!worker) return util::fail(std::move(worker.error()));
            result.workers.push_back(std::move(*worker));
        }
    }
    return {};
}

// Adds the operator inputs that have no plan receiver. It must run after receivers(): before that
// the set of mapped edges is empty, and edges with a receiver would be taken for typed ones.
util::Result<void, SessionPrepareError> Mapper::typed_inputs() {
    for (const auto& edge : c_.graph.edges) {
        if (operator_input_edges_.contains(edge.id)) continue;
        const ResolvedNode* target = c_.graph.find_node(edge.consumer.node);
        // Edges into endpoints and bridges are not inputs of an operator and are passed over here
        // without an error.
        if (target == nullptr || !is_operator_node(*target)) continue;
        auto binding = operator_binding(target->id());
        if (!binding) return util::fail(std::move(binding.error()));
        auto op = operator_at(target->id());
        if (!op) return util::fail(std::move(op.error()));
        const ConnectionSpec* connection = connection_into(edge, (*binding)->operator_instance, op->manifest);
        if (connection == nullptr) {
            // A stem declared into this port but reaching it as a typed edge has no plan input.
            const bool stem_declared = std::ranges::any_of(c_.spec.connections, [&](const ConnectionSpec& candidate) {
                const auto* to = std::get_if<graph::OperatorInstanceId>(&candidate.target);
                return to != nullptr && *to == (*binding)->operator_instance &&
                       std::holds_alternative<StemOrigin>(candidate.origin) &&
                       port_matches(candidate, edge, op->manifest);
            });
            // The search above ignores whether the stem really feeds this edge. It only picks the
            // more exact error, and the edge is refused either way.
            if (stem_declared) return util::fail(e::OperatorSignalEdgeWithoutInput{edge.id});
            return util::fail(e::OperatorDeclarationMismatch{target->id()});
        }

        mappings::PreparedTypedInputOrigin origin;
        if (const auto* output = std::get_if<SourceOutputOrigin>(&connection->origin)) {
            origin.value = mappings::PreparedTypedInputOrigin::SourceOutput{output->source_instance_id, output->port_name};
        } else {
            const auto& upstream = std::get<OperatorOutputOrigin>(connection->origin);
            // Resolves the upstream instance to its mapping, so that the manifest of the producing
            // operator can confirm the output port. A missing port is reported against the
            // producer, a missing instance against the consumer.
            const auto source = by_instance_.find(upstream.operator_instance_id);
            if (source == by_instance_.end()) return util::fail(e::OperatorDeclarationMismatch{target->id()});
            const auto& source_mapping = result.operators[source->second];
            if (source_mapping.factory->manifest().descriptor().find_output(edge.producer.port) == nullptr) {
                return util::fail(e::OperatorDeclarationMismatch{source_mapping.node_id});
            }
            // The port is taken from the edge, because the declaration may leave it out. The
            // recorded origin therefore names a concrete output.
            origin.value = mappings::PreparedTypedInputOrigin::OperatorOutput{upstream.operator_instance_id,
                                                                              edge.producer.port};
        }
        if (op->manifest.descriptor().find_input(edge.consumer.port) == nullptr) {
            return util::fail(e::EdgeTargetPortMismatch{edge.id, edge.consumer.port});
        }
        const auto* typed = c_.plan.typed_edge_plan(edge.id);
        if (typed == nullptr) return util::fail(e::DerivedEdgeWithoutTypedPlan{edge.id});
        operator_input_edges_.insert(edge.id);
        // Signal, media, route and capacity all come from the typed plan, while inputs fed by a
        // plan receiver take theirs from the manifest, the negotiated edge and the edge capacity.
        op->mapping.inputs.emplace_back(mappings::PreparedTypedOperatorInput{
            .origin = std::move(origin),
            .input_port = edge.consumer.port,
            .signal = typed->signal,
            .media = typed->media,
            .edge_id = edge.id,
            .route = typed->route,
            .capacity = typed->capacity_frames,
        });
    }
    return {};
}

// The earlier phases check the edges they meet and so cannot notice a declared connection that has
// no edge. Comparing totals catches that: with 3 connections into operators and 2 mapped inputs,
// the result is an error although both inputs were correct.
util::Result<void, SessionPrepareError> Mapper::counts() const {
    std::uint64_t stem_routes = 0;
    std::uint64_t operator_connections = 0;
    std::uint64_t signal_connections = 0;
    for (const ConnectionSpec& connection : c_.spec.connections) {
        const bool to_endpoint = std::holds_alternative<graph::EndpointId>(connection.target);
        if (!to_endpoint) ++operator_connections;
        if (to_endpoint && std::holds_alternative<StemOrigin>(connection.origin)) ++stem_routes;
        if (to_endpoint && std::holds_alternative<OperatorOutputOrigin>(connection.origin)) ++signal_connections;
    }
    // External workers are counted from the mapped result and added to the declared stem routes.
    // With 2 stem routes and 1 external worker, 3 workers are expected. If one stem route was not
    // mapped, there are 2 workers against 3 expected.
    const auto external_workers = static_cast<std::uint64_t>(std::ranges::count_if(result.workers, [](const auto& worker) {
        return worker.origin &&
               std::holds_alternative<mappings::PreparedWorkerOrigin::ExternalSourceOutput>(worker.origin->value);
    }));
    // Plan and typed inputs sit in the same list for each operator, so the sum covers both kinds,
    // just as the connection count covers all origins.
    std::uint64_t operator_inputs = 0;
    for (const auto& op : result.operators) operator_inputs += op.inputs.size();

    const std::uint64_t expected_audio = stem_routes + external_workers;
    if (result.workers.size() == expected_audio && result.operators.size() == c_.spec.operators.size() &&
        operator_inputs == operator_connections) {
        return {};
    }
    return util::fail(e::ReceiverCountMismatch{
        .audio = result.workers.size(),
        .operator_inputs = operator_inputs,
        .signal_endpoints = signal_targets_,
        .expected_audio = expected_audio,
        .expected_operator_inputs = operator_connections,
        .expected_signal_endpoints = signal_connections,
    });
}

}  // namespace

// Runs the phases in their required order and stops at the first error. On success the caller gets
// the mappings, and generated_audio keeps the entries no bridge edge took. On failure the
// receivers are gone, and ingresses taken before the error are no longer in the caller's list.
util::Result<WorkerReceiverMappings, SessionPrepareError> map_worker_receivers(
    const WorkerMappingContext& context, std::vector<runtime::plan::PlanEdgeReceiver> receivers,
    std::vector<mappings::PreparedGeneratedAudioIngress>& generated_audio) {
    Mapper mapper(context, generated_audio);
    // These two phases have the same signature and can share a loop. The others follow separately,
    // because receivers() takes an argument and typed_inputs() has to come after it.
    for (auto phase : {&Mapper::operators, &Mapper::derived_edges}) {
        if (auto done = (mapper.*phase)(); !done) return util::fail(std::move(done.error()));
    }
    if (auto done = mapper.receivers(std::move(receivers)); !done) return util::fail(std::move(done.error()));
    if (auto done = mapper.typed_inputs(); !done) return util::fail(std::move(done.error()));
    if (auto done = mapper.counts(); !done) return util::fail(std::move(done.error()));
    // The explicit move is needed because result is a member: returning it by name alone would not
    // move it out of the mapper.
    return std::move(mapper.result);
}

}  // namespace tindervox::session::lifecycle::prepare
