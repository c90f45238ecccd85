// Lookups over the resolved graph and its listing.
#include "engine/model/graph/compile/graph_ir.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "engine/util/debug.h"

namespace tindervox::graph::compile {

// Finds nodes and ports in the resolved graph and prints the graph as text. Lookups go from an
// edge's producer reference to the node by id, then to the port in that node's descriptor. The
// listing follows the stored order of nodes and edges, so its text is stable only while that order
// is.
const ResolvedNode* GraphIr::find_node(NodeId id) const noexcept {
    const auto it = std::ranges::find_if(nodes, [id](const ResolvedNode& node) { return node.id() == id; });
    // The pointer refers into the nodes vector, so adding nodes can leave it dangling; look the
    // node up again after such a change.
    return it == nodes.end() ? nullptr : &*it;
}

const PortSpec* find_producer_port(const GraphIr& graph, const ResolvedEdge& edge) noexcept {
    const auto* node = graph.find_node(edge.producer.node);
    return node ? node->descriptor.find_output(edge.producer.port) : nullptr;
}

std::string listing(const GraphIr& graph) {
    std::string out;
    for (const auto& node : graph.nodes) {
        fmt::format_to(std::back_inserter(out), "node {} {} partition={} safety={} config={}\n", node.id().value(),
                       util::debug_quote(node.spec.type_id.text()), debug_form(node.descriptor.partition()),
                       debug_form(node.descriptor.safety()), config_listing(node.spec.config));
    }
    const auto settings = [](const RouteSettings& s) { return debug_form(s); };
    for (const auto& edge : graph.edges) {
        // Media and settings are optional and go through debug_optional, so a graph listed before
        // negotiation still prints each field.
        fmt::format_to(std::back_inserter(out), "edge {} {} -> {} media={} declared={} negotiated={}\n",
                       edge.id.value(), port_listing(edge.producer), port_listing(edge.consumer),
                       util::debug_optional(edge.negotiated_media, [](const MediaCaps& m) { return debug_form(m); }),
                       util::debug_optional(edge.declared_settings, settings),
                       util::debug_optional(edge.negotiated_settings, settings));
    }
    // The order line is written even when cycle detection has not yet filled the order, so the
    // listing keeps its last line.
    util::DebugList order;
    for (const auto id : graph.topological_order) order.entry(fmt::format("{}", id.value()));
    fmt::format_to(std::back_inserter(out), "order {}\n", order.finish());
    return out;
}

}  // namespace tindervox::graph::compile
