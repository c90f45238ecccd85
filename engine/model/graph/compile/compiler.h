// The graph compiler: resolves a graph specification against the node registry and runs the eight
// passes over it in their fixed order.
#pragma once

#include <memory>
#include <vector>

#include "engine/model/graph/compile/compile_error.h"
#include "engine/model/graph/compile/graph_ir.h"
#include "engine/model/graph/compile/graph_spec.h"
#include "engine/model/graph/compile/passes.h"
#include "engine/model/graph/node_registry.h"
#include "engine/util/result.h"

namespace tindervox::graph::compile {

class Compiler {
public:
    // Holds, in run order: node ids, ports, adapter insertion, execution safety, caps negotiation,
    // clock domains, realtime routes, cycle detection.
    Compiler();

    // Binds every node to its registered descriptor (after checking its configuration), then runs
    // the passes; the first error ends the compile and nothing of the graph is returned.
    [[nodiscard]] util::Result<GraphIr, CompileError> compile(GraphSpec spec, const NodeRegistry& registry) const;

private:
    std::vector<std::unique_ptr<GraphPass>> passes_;
};

}  // namespace tindervox::graph::compile
