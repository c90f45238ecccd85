// The graph builder and the listing of a graph specification.
#include "engine/model/graph/compile/graph_spec.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "engine/util/debug.h"

namespace tindervox::graph::compile {

// Assembles a graph specification step by step and prints it. Each added node or edge takes the
// next number of its own sequence, and the returned handle or id is how later calls refer to it.
// Nothing is checked while building: an edge may name a node or port that does not exist, and that
// is left to the compile passes.
NodeHandle Pipeline::add_node(NodeTypeId type_id, NodeConfig config) {
    const NodeId id(next_node_id_++);
    spec_.nodes.push_back(NodeSpec{id, std::move(type_id), std::move(config)});
    return NodeHandle(id);
}

EdgeId Pipeline::connect(OutputPortRef from, InputPortRef to) {
    // Passing no settings keeps this edge distinguishable from one whose caller declared settings.
    return append_edge(std::move(from), std::move(to), std::nullopt);
}

EdgeId Pipeline::connect_with(OutputPortRef from, InputPortRef to, RouteSettings settings) {
    return append_edge(std::move(from), std::move(to), std::move(settings));
}

EdgeId Pipeline::append_edge(OutputPortRef from, InputPortRef to, std::optional<RouteSettings> settings) {
    // Both connect forms number their edges here, so mixing them still gives one sequence:
    // connect, connect_with, connect yields 0, 1, 2.
    const EdgeId id(next_edge_id_++);
    spec_.edges.push_back(EdgeSpec{id, std::move(from), std::move(to), std::move(settings)});
    return id;
}

GraphSpec Pipeline::build() && {
    GraphSpec out = std::move(spec_);
    // Resetting the spec and both counters together keeps ids matched to positions if the pipeline
    // is reused. Numbering restarts at 0, so a handle from before the build would then name a node
    // of the new graph.
    spec_ = {};
    next_node_id_ = 0;
    next_edge_id_ = 0;
    return out;
}

std::string port_listing(const OutputPortRef& port) {
    return fmt::format("{}:{}", port.node.value(), util::debug_quote(port.port));
}

std::string port_listing(const InputPortRef& port) {
    return fmt::format("{}:{}", port.node.value(), util::debug_quote(port.port));
}

std::string config_listing(const NodeConfig& config) {
    util::DebugList list;
    for (const auto& [key, value] : config) {
        // The key is printed either way, but a sensitive value's text is not even read, so it
        // cannot reach a listing. This also covers the resolved graph's listing, which calls this
        // function.
        list.entry(fmt::format("{}={}", util::debug_quote(key),
                               value.sensitive() ? std::string("<redacted>") : util::debug_quote(value.text())));
    }
    return list.finish();
}

std::string listing(const GraphSpec& spec) {
    std::string out;
    for (const auto& node : spec.nodes) {
        fmt::format_to(std::back_inserter(out), "node {} {} config={}\n", node.id.value(),
                       util::debug_quote(node.type_id.text()), config_listing(node.config));
    }
    for (const auto& edge : spec.edges) {
        // An edge without declared settings still prints its declared field, through
        // debug_optional, so the line keeps the same shape.
        fmt::format_to(std::back_inserter(out), "edge {} {} -> {} declared={}\n", edge.id.value(),
                       port_listing(edge.producer), port_listing(edge.consumer),
                       util::debug_optional(edge.declared_settings,
                                            [](const RouteSettings& s) { return debug_form(s); }));
    }
    return out;
}

}  // namespace tindervox::graph::compile
