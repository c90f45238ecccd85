// The resolved graph the compiler's passes work on and hand to the planner: every node bound to its
// registered descriptor, every edge with its negotiated media and route settings, and the
// topological order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/model/graph/compile/graph_spec.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/media.h"
#include "engine/model/graph/node.h"
#include "engine/model/graph/route.h"

namespace tindervox::graph::compile {

struct ResolvedNode {
    NodeSpec spec;
    NodeDescriptor descriptor;

    [[nodiscard]] NodeId id() const noexcept { return spec.id; }
    [[nodiscard]] ExecutionPartition partition() const noexcept { return descriptor.partition(); }

    friend bool operator==(const ResolvedNode&, const ResolvedNode&) = default;
};

struct ResolvedEdge {
    EdgeId id;
    OutputPortRef producer;
    InputPortRef consumer;
    std::optional<RouteSettings> declared_settings;
    // None until caps negotiation.
    std::optional<RouteSettings> negotiated_settings;
    // `Any` until caps negotiation replaces it; absent only in graphs built by hand.
    std::optional<MediaCaps> negotiated_media = MediaCaps::any();

    friend bool operator==(const ResolvedEdge&, const ResolvedEdge&) = default;
};

struct GraphIr {
    std::vector<ResolvedNode> nodes;
    std::vector<ResolvedEdge> edges;
    // Empty until cycle detection fills it.
    std::vector<NodeId> topological_order;

    // The first node with that id, or null. A linear scan: graphs are small and compiled once.
    [[nodiscard]] const ResolvedNode* find_node(NodeId id) const noexcept;

    friend bool operator==(const GraphIr&, const GraphIr&) = default;
};

// Whether a node runs in one of the two realtime partitions.
[[nodiscard]] constexpr bool is_realtime_partition(ExecutionPartition partition) noexcept {
    return partition == ExecutionPartition::AudioCallback || partition == ExecutionPartition::RealtimeCpu;
}

// The producer's output port of an edge, or null when the node or port is missing.
[[nodiscard]] const PortSpec* find_producer_port(const GraphIr& graph, const ResolvedEdge& edge) noexcept;

// One line per node and edge and a last line with the order, as golden listings compare them.
[[nodiscard]] std::string listing(const GraphIr& graph);

}  // namespace tindervox::graph::compile
