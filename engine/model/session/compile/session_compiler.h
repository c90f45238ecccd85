// The session compiler: turns one frozen session spec into a compiled session by validating it,
// checking it against the engine's registries, lowering it into a graph (through its lowerers and
// by itself: endpoints, operators, routes), compiling that graph and planning it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/model/contract/endpoint/endpoint_operator_catalog.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/graph/node_registry.h"
#include "engine/model/graph/plan/runtime_plan.h"
#include "engine/model/session/compile/compiled_session.h"
#include "engine/model/session/compile/session_compile_error.h"
#include "engine/model/session/compile/session_graph_lowerer.h"
#include "engine/model/session/declaration/spec.h"
#include "engine/model/contract/source/source_registry.h"
#include "engine/util/result.h"

namespace tindervox::session::compile {

using Lowerers = std::vector<std::shared_ptr<const SessionGraphLowerer>>;

// Built by the session engine for one compile; borrows the registries, which must outlive it and
// are only read. Holds no state between compiles.
class SessionCompiler {
public:
    // `source_registry` may be null: every typed source is then unknown. `frame` is the session's
    // audio frame, which sizes the plan's realtime edges; it has no default, because a plan sized
    // for any other frame than the session's own is wrong.
    SessionCompiler(Lowerers lowerers, const graph::NodeRegistry& node_registry,
                    const endpoint::EndpointOperatorCatalog& endpoint_operators,
                    const extensions::source::SourceRegistry* source_registry, graph::plan::FrameSpec frame);

    // Validates, checks typed sources, endpoint operators and operators, lowers, compiles the graph
    // and plans it. The first failure ends the compile and everything built is dropped with the
    // spec. Compiling an equal spec with the same registries gives equal nodes, edges and bindings.
    [[nodiscard]] util::Result<CompiledSession, SessionCompileError> compile(SessionSpec spec) const;

    // The node configuration of an endpoint fed by `stem`: the endpoint's own for a captured stem,
    // otherwise the first configuration a lowerer serves (the first lowerer error ends the search);
    // `UnknownStem` (declaration) when none does.
    [[nodiscard]] static util::Result<graph::NodeConfig, SessionCompileError> endpoint_config_for_stem(
        std::span<const std::shared_ptr<const SessionGraphLowerer>> lowerers, const SessionSpec& spec,
        graph::StemId stem, const EndpointSpec& endpoint, graph::RouteId route);

private:
    struct Lowered;

    [[nodiscard]] util::Result<void, SessionCompileError> check_sources(const SessionSpec& spec) const;
    [[nodiscard]] util::Result<void, SessionCompileError> check_endpoint_operators(const SessionSpec& spec) const;
    [[nodiscard]] util::Result<void, SessionCompileError> check_operators(const SessionSpec& spec) const;
    [[nodiscard]] util::Result<Lowered, SessionCompileError> lower_graph_spec(const SessionSpec& spec) const;

    Lowerers lowerers_;
    const graph::NodeRegistry& node_registry_;
    const endpoint::EndpointOperatorCatalog& endpoint_operators_;
    const extensions::source::SourceRegistry* source_registry_;
    graph::plan::FrameSpec frame_;
};

}  // namespace tindervox::session::compile
