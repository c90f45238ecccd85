// The eight passes of the graph compiler. Each is stateless and works on one mutable graph; the
// compiler runs them in a fixed order and the first error ends the compile.
#pragma once

#include "engine/model/graph/compile/compile_error.h"
#include "engine/model/graph/compile/graph_ir.h"
#include "engine/model/graph/node_registry.h"
#include "engine/util/result.h"

namespace tindervox::graph::compile {

// The node type spliced into every stereo-to-mono edge.
inline constexpr std::string_view mono_mix_node_type = "transform.mono_mix";

class GraphPass {
public:
    virtual ~GraphPass() = default;

    [[nodiscard]] virtual util::Result<void, CompileError> run(GraphIr& graph, const NodeRegistry& registry) const = 0;
};

// Every edge's producer, then consumer, must exist.
class ValidateNodeIdsPass final : public GraphPass {
public:
    [[nodiscard]] util::Result<void, CompileError> run(GraphIr& graph, const NodeRegistry& registry) const override;
};

// Every edge leaves an output port and enters an input port that exist under those names.
class ValidatePortsPass final : public GraphPass {
public:
    [[nodiscard]] util::Result<void, CompileError> run(GraphIr& graph, const NodeRegistry& registry) const override;
};

// Splices a mono-mix node into every edge from a stereo output into a mono input.
class InsertAdapterNodesPass final : public GraphPass {
public:
    [[nodiscard]] util::Result<void, CompileError> run(GraphIr& graph, const NodeRegistry& registry) const override;
};

// Every node's safety is one its partition admits.
class ValidateExecutionSafetyPass final : public GraphPass {
public:
    [[nodiscard]] util::Result<void, CompileError> run(GraphIr& graph, const NodeRegistry& registry) const override;
};

// Checks signals and media across every edge and fixes its media and route settings.
class NegotiateCapsPass final : public GraphPass {
public:
    [[nodiscard]] util::Result<void, CompileError> run(GraphIr& graph, const NodeRegistry& registry) const override;
};

// All edges into one input port share one clock domain.
class ValidateClockDomainsPass final : public GraphPass {
public:
    [[nodiscard]] util::Result<void, CompileError> run(GraphIr& graph, const NodeRegistry& registry) const override;
};

// An asynchronous producer may feed a realtime consumer only through an edge that drops.
class ValidateRealtimeRoutesPass final : public GraphPass {
public:
    [[nodiscard]] util::Result<void, CompileError> run(GraphIr& graph, const NodeRegistry& registry) const override;
};

// Orders the nodes topologically, smallest ready id first, or reports a cycle.
class CycleDetectionPass final : public GraphPass {
public:
    [[nodiscard]] util::Result<void, CompileError> run(GraphIr& graph, const NodeRegistry& registry) const override;
};

}  // namespace tindervox::graph::compile
