// The eight graph passes. Lookups are linear scans: graphs hold a few dozen nodes and are compiled
// once per session start, off the realtime path.
#include "engine/model/graph/compile/passes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "engine/model/graph/compile/route_presets.h"

namespace tindervox::graph::compile {
namespace {

using util::fail;

util::Result<const ResolvedNode*, CompileError> require_node(const GraphIr& graph, NodeId id) {
    if (const auto* node = graph.find_node(id)) return node;
    return fail(CompileError(compile_error::UnknownNode{id}));
}

// A port named on the wrong side of an edge is reported as such, not as unknown.
util::Result<void, CompileError> ensure_port(const ResolvedNode& node, const std::string& port,
                                             PortDirection wanted) {
    const auto& descriptor = node.descriptor;
    const bool wants_input = wanted == PortDirection::Input;
    const auto* found = wants_input ? descriptor.find_input(port) : descriptor.find_output(port);
    if (found && found->direction() == wanted) return {};
    const auto* other = wants_input ? descriptor.find_output(port) : descriptor.find_input(port);
    if (other) return fail(CompileError(compile_error::WrongPortDirection{node.id(), port}));
    return fail(CompileError(compile_error::UnknownPort{node.id(), port}));
}

bool has_audio_layout(const PortSpec* port, ChannelLayout layout) {
    if (!port) return false;
    const auto* audio = port->media().get_if<AudioCaps>();
    return audio && audio->channel_layout == layout;
}

}  // namespace

util::Result<void, CompileError> ValidateNodeIdsPass::run(GraphIr& graph, const NodeRegistry&) const {
    for (const auto& edge : graph.edges) {
        if (auto found = require_node(graph, edge.producer.node); !found) return fail(found.error());
        if (auto found = require_node(graph, edge.consumer.node); !found) return fail(found.error());
    }
    return {};
}

util::Result<void, CompileError> ValidatePortsPass::run(GraphIr& graph, const NodeRegistry&) const {
    for (const auto& edge : graph.edges) {
        const auto producer = require_node(graph, edge.producer.node);
        if (!producer) return fail(producer.error());
        if (auto ok = ensure_port(**producer, edge.producer.port, PortDirection::Output); !ok) return ok;
        const auto consumer = require_node(graph, edge.consumer.node);
        if (!consumer) return fail(consumer.error());
        if (auto ok = ensure_port(**consumer, edge.consumer.port, PortDirection::Input); !ok) return ok;
    }
    return {};
}

util::Result<void, CompileError> InsertAdapterNodesPass::run(GraphIr& graph, const NodeRegistry& registry) const {
    std::vector<std::size_t> needing;
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        const auto& edge = graph.edges[i];
        const auto producer = require_node(graph, edge.producer.node);
        if (!producer) return fail(producer.error());
        const auto consumer = require_node(graph, edge.consumer.node);
        if (!consumer) return fail(consumer.error());
        if (has_audio_layout((*producer)->descriptor.find_output(edge.producer.port), ChannelLayout::Stereo) &&
            has_audio_layout((*consumer)->descriptor.find_input(edge.consumer.port), ChannelLayout::Mono)) {
            needing.push_back(i);
        }
    }
    if (needing.empty()) return {};

    const NodeTypeId adapter_type(mono_mix_node_type);
    const EdgeId first_edge = graph.edges[needing.front()].id;
    const auto definition = registry.definition(adapter_type);
    if (!definition) return fail(CompileError(compile_error::AdapterUnavailable{first_edge, adapter_type}));
    const NodeDescriptor descriptor = definition->descriptor();
    if (descriptor.inputs().empty() || descriptor.outputs().empty()) {
        return fail(CompileError(compile_error::AdapterWithoutPorts{first_edge, adapter_type}));
    }
    const std::string adapter_input = descriptor.inputs().front().name();
    const MediaCaps adapter_input_media = descriptor.inputs().front().media();
    const std::string adapter_output = descriptor.outputs().front().name();

    // Neither list is empty here: the edges needing adapters join nodes found above.
    std::uint32_t next_node = std::ranges::max_element(graph.nodes, {}, &ResolvedNode::id)->id().value() + 1;
    std::uint32_t next_edge = std::ranges::max_element(graph.edges, {}, &ResolvedEdge::id)->id.value() + 1;

    std::vector<ResolvedEdge> created;
    created.reserve(needing.size());
    for (const auto index : needing) {
        const NodeId adapter(next_node);
        graph.nodes.push_back(ResolvedNode{NodeSpec{adapter, adapter_type, NodeConfig{}}, descriptor});
        auto& edge = graph.edges[index];
        InputPortRef original_consumer = std::exchange(edge.consumer, InputPortRef{adapter, adapter_input});
        // Declared settings describe what reaches the consumer (its mono media, the jitter it rides
        // out, how its frames are owned), so they travel on to the mixer's output edge; the
        // producer's edge keeps them with the mixer input's media, which its stereo can meet.
        std::optional<RouteSettings> consumer_settings = edge.declared_settings;
        if (edge.declared_settings) edge.declared_settings->media = adapter_input_media;
        created.push_back(ResolvedEdge{
            .id = EdgeId(next_edge),
            .producer = OutputPortRef{adapter, adapter_output},
            .consumer = std::move(original_consumer),
            .declared_settings = std::move(consumer_settings),
            .negotiated_settings = std::nullopt,
        });
        ++next_node;
        ++next_edge;
    }
    std::ranges::move(created, std::back_inserter(graph.edges));
    return {};
}

util::Result<void, CompileError> ValidateExecutionSafetyPass::run(GraphIr& graph, const NodeRegistry&) const {
    for (const auto& node : graph.nodes) {
        const auto& descriptor = node.descriptor;
        if (!partition_admits_safety(descriptor.partition(), descriptor.safety())) {
            return fail(CompileError(compile_error::SafetyPartitionMismatch{node.id(), node.spec.type_id,
                                                                            descriptor.safety(),
                                                                            descriptor.partition()}));
        }
    }
    return {};
}

util::Result<void, CompileError> NegotiateCapsPass::run(GraphIr& graph, const NodeRegistry&) const {
    for (auto& edge : graph.edges) {
        const auto producer = require_node(graph, edge.producer.node);
        if (!producer) return fail(producer.error());
        const auto consumer = require_node(graph, edge.consumer.node);
        if (!consumer) return fail(consumer.error());
        const auto* out = (*producer)->descriptor.find_output(edge.producer.port);
        if (!out) return fail(CompileError(compile_error::UnknownPort{edge.producer.node, edge.producer.port}));
        const auto* in = (*consumer)->descriptor.find_input(edge.consumer.port);
        if (!in) return fail(CompileError(compile_error::UnknownPort{edge.consumer.node, edge.consumer.port}));

        if (!out->signal().is_compatible_with(in->signal())) {
            return fail(CompileError(
                compile_error::SignalMismatch{edge.id, readable_form(out->signal().signal_class),
                                              readable_form(in->signal().signal_class)}));
        }
        // Names the two media that conflict: declared media against the port it cannot meet.
        const auto media_mismatch = [&](const MediaCaps& from, const MediaCaps& to) {
            return fail(CompileError(compile_error::MediaMismatch{edge.id, debug_form(from), debug_form(to)}));
        };
        if (edge.declared_settings && edge.declared_settings->media.kind() != MediaKind::Any) {
            const auto& declared = edge.declared_settings->media;
            if (!declared.is_compatible_with(out->media())) return media_mismatch(out->media(), declared);
            if (!declared.is_compatible_with(in->media())) return media_mismatch(declared, in->media());
        }
        auto media = out->media().negotiate(in->media());
        if (!media) return media_mismatch(out->media(), in->media());

        RouteSettings settings = edge.declared_settings.value_or(
            media->kind() == MediaKind::Audio && is_realtime_partition((*producer)->partition())
                ? realtime_audio_route_preset()
                : bounded_async_route_preset());
        if (auto merged = settings.media.negotiate(*media)) settings.media = std::move(*merged);
        edge.negotiated_media = std::move(*media);
        edge.negotiated_settings = std::move(settings);
    }
    return {};
}

util::Result<void, CompileError> ValidateClockDomainsPass::run(GraphIr& graph, const NodeRegistry&) const {
    std::vector<std::pair<const InputPortRef*, ClockDomain>> port_clocks;
    for (const auto& edge : graph.edges) {
        const ClockDomain clock = edge.negotiated_settings ? edge.negotiated_settings->clock : ClockDomain::Capture;
        const auto seen =
            std::ranges::find_if(port_clocks, [&](const auto& entry) { return *entry.first == edge.consumer; });
        if (seen == port_clocks.end()) {
            port_clocks.emplace_back(&edge.consumer, clock);
        } else if (seen->second != clock) {
            return fail(CompileError(
                compile_error::ClockDomainMismatch{edge.consumer.node, edge.consumer.port, seen->second, clock}));
        }
    }
    return {};
}

util::Result<void, CompileError> ValidateRealtimeRoutesPass::run(GraphIr& graph, const NodeRegistry&) const {
    for (const auto& edge : graph.edges) {
        const auto producer = require_node(graph, edge.producer.node);
        if (!producer) return fail(producer.error());
        const auto consumer = require_node(graph, edge.consumer.node);
        if (!consumer) return fail(consumer.error());
        if (is_realtime_partition((*producer)->partition()) || !is_realtime_partition((*consumer)->partition())) {
            continue;
        }
        const auto& settings = edge.negotiated_settings;
        const bool drops = settings && (settings->backpressure == BackpressurePolicy::DropNewest ||
                                        settings->backpressure == BackpressurePolicy::DropOldest);
        if (!drops) {
            return fail(CompileError(
                compile_error::InvalidRealtimeEdge{edge.id, std::string(blocking_realtime_edge_reason)}));
        }
    }
    return {};
}

util::Result<void, CompileError> CycleDetectionPass::run(GraphIr& graph, const NodeRegistry&) const {
    const auto index_of = [&](NodeId id) -> std::optional<std::size_t> {
        const auto it = std::ranges::find_if(graph.nodes, [id](const ResolvedNode& node) { return node.id() == id; });
        if (it == graph.nodes.end()) return std::nullopt;
        return static_cast<std::size_t>(it - graph.nodes.begin());
    };

    std::vector<std::size_t> in_degree(graph.nodes.size(), 0);
    std::vector<std::vector<std::size_t>> successors(graph.nodes.size());
    for (const auto& edge : graph.edges) {
        const auto producer = index_of(edge.producer.node);
        const auto consumer = index_of(edge.consumer.node);
        // Earlier passes have refused edges to missing nodes.
        if (!producer || !consumer) continue;
        successors[*producer].push_back(*consumer);
        ++in_degree[*consumer];
    }

    // Smallest node id first, so equal graphs always order alike.
    using Ready = std::pair<NodeId, std::size_t>;
    std::priority_queue<Ready, std::vector<Ready>, std::greater<>> ready;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        if (in_degree[i] == 0) ready.emplace(graph.nodes[i].id(), i);
    }
    std::vector<NodeId> order;
    order.reserve(graph.nodes.size());
    while (!ready.empty()) {
        const auto [id, index] = ready.top();
        ready.pop();
        order.push_back(id);
        for (const auto next : successors[index]) {
            if (--in_degree[next] == 0) ready.emplace(graph.nodes[next].id(), next);
        }
    }
    if (order.size() != graph.nodes.size()) return fail(CompileError(compile_error::GraphCycle{}));
    graph.topological_order = std::move(order);
    return {};
}

}  // namespace tindervox::graph::compile
