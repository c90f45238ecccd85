// Node resolution and the fixed pass pipeline.
#include "engine/model/graph/compile/compiler.h"

#include <utility>

namespace tindervox::graph::compile {

// Builds a resolved graph from a specification and pushes it through a fixed list of passes. The
// order set up here matters because the passes share one mutable graph: what one writes, such as
// inserted adapters or negotiated settings, is what later ones see. The compile step itself
// resolves nodes before edges and stops at the first failure.
Compiler::Compiler() {
    passes_.push_back(std::make_unique<ValidateNodeIdsPass>());
    passes_.push_back(std::make_unique<ValidatePortsPass>());
    passes_.push_back(std::make_unique<InsertAdapterNodesPass>());
    passes_.push_back(std::make_unique<ValidateExecutionSafetyPass>());
    passes_.push_back(std::make_unique<NegotiateCapsPass>());
    passes_.push_back(std::make_unique<ValidateClockDomainsPass>());
    passes_.push_back(std::make_unique<ValidateRealtimeRoutesPass>());
    passes_.push_back(std::make_unique<CycleDetectionPass>());
}

util::Result<GraphIr, CompileError> Compiler::compile(GraphSpec spec, const NodeRegistry& registry) const {
    GraphIr graph;
    graph.nodes.reserve(spec.nodes.size());
    for (auto& node : spec.nodes) {
        const auto definition = registry.definition(node.type_id);
        if (!definition) return util::fail(CompileError(compile_error::UnknownNodeType{node.type_id}));
        if (auto valid = definition->validate_config(node.config); !valid) {
            return util::fail(CompileError(compile_error::InvalidNodeConfig{node.type_id, valid.error().to_string()}));
        }
        NodeDescriptor descriptor = definition->descriptor();
        // The node is moved only here, after its type id and config have served the lookup, the
        // validation and the error values.
        graph.nodes.push_back(ResolvedNode{std::move(node), std::move(descriptor)});
    }
    graph.edges.reserve(spec.edges.size());
    for (auto& edge : spec.edges) {
        // The negotiated media is not named, so it keeps its default of Any until caps
        // negotiation.
        graph.edges.push_back(ResolvedEdge{
            .id = edge.id,
            .producer = std::move(edge.producer),
            .consumer = std::move(edge.consumer),
            .declared_settings = std::move(edge.declared_settings),
            .negotiated_settings = std::nullopt,
        });
    }
    for (const auto& pass : passes_) {
        // The graph is a local, so edits made by earlier passes are dropped with it when a later
        // pass fails.
        if (auto ok = pass->run(graph, registry); !ok) return util::fail(std::move(ok.error()));
    }
    return graph;
}

}  // namespace tindervox::graph::compile
