// The graph specification the session compiler lowers a session into, and the small builder
// (`Pipeline`, `NodeHandle`) its lowerers assemble it with. Node and edge ids follow call order,
// each sequence starting at 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/graph/ids.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/graph/route.h"

namespace tindervox::graph::compile {

// An input port of one node.
struct InputPortRef {
    NodeId node;
    std::string port;

    friend bool operator==(const InputPortRef&, const InputPortRef&) = default;
};

// An output port of one node.
struct OutputPortRef {
    NodeId node;
    std::string port;

    friend bool operator==(const OutputPortRef&, const OutputPortRef&) = default;
};

struct NodeSpec {
    NodeId id;
    NodeTypeId type_id;
    NodeConfig config;

    friend bool operator==(const NodeSpec&, const NodeSpec&) = default;
};

struct EdgeSpec {
    EdgeId id;
    OutputPortRef producer;
    InputPortRef consumer;
    // Absent when the lowering left the choice to the compiler's presets.
    std::optional<RouteSettings> declared_settings;

    friend bool operator==(const EdgeSpec&, const EdgeSpec&) = default;
};

// Nodes and edges in the order the lowering created them.
struct GraphSpec {
    std::vector<NodeSpec> nodes;
    std::vector<EdgeSpec> edges;

    friend bool operator==(const GraphSpec&, const GraphSpec&) = default;
};

// The id of a node added to a `Pipeline`, from which its port references are made.
class NodeHandle {
public:
    constexpr explicit NodeHandle(NodeId id) noexcept : id_(id) {}

    [[nodiscard]] constexpr NodeId id() const noexcept { return id_; }
    [[nodiscard]] InputPortRef in_(std::string_view port) const { return {id_, std::string(port)}; }
    [[nodiscard]] OutputPortRef out_(std::string_view port) const { return {id_, std::string(port)}; }

private:
    NodeId id_;
};

class Pipeline {
public:
    Pipeline() = default;

    // Appends a node under the next node id.
    NodeHandle add_node(NodeTypeId type_id, NodeConfig config);
    // Appends an edge under the next edge id, leaving its route settings to the compiler.
    EdgeId connect(OutputPortRef from, InputPortRef to);
    // Appends an edge under the next edge id with declared route settings.
    EdgeId connect_with(OutputPortRef from, InputPortRef to, RouteSettings settings);

    [[nodiscard]] const GraphSpec& spec() const noexcept { return spec_; }
    // Hands the graph spec over; the pipeline is left empty with both counters at 0.
    [[nodiscard]] GraphSpec build() &&;

private:
    EdgeId append_edge(OutputPortRef from, InputPortRef to, std::optional<RouteSettings> settings);

    GraphSpec spec_;
    std::uint32_t next_node_id_ = 0;
    std::uint32_t next_edge_id_ = 0;
};

// One line per node and edge, as golden listings compare them. Sensitive configuration values
// print as `<redacted>`.
[[nodiscard]] std::string listing(const GraphSpec& spec);

// `["k"="v", "secret"=<redacted>]`, keys in order.
[[nodiscard]] std::string config_listing(const NodeConfig& config);
// `3:"audio"`: the node id and the quoted port name.
[[nodiscard]] std::string port_listing(const OutputPortRef& port);
[[nodiscard]] std::string port_listing(const InputPortRef& port);

}  // namespace tindervox::graph::compile
