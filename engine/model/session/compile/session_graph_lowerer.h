// The pluggable part of session lowering: a `SessionGraphLowerer` adds the source side of a session
// to the graph (stems, typed sources, re-entered audio) and the operator edges the compiler does not
// make itself, and may serve the node configuration of endpoints fed by the stems it owns.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/model/graph/compile/graph_spec.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/contract/operator/async_operator_manifest.h"
#include "engine/model/session/compile/compiled_session.h"
#include "engine/model/session/compile/session_compile_error.h"
#include "engine/model/session/declaration/spec.h"
#include "engine/model/contract/source/source_registry.h"
#include "engine/util/result.h"

namespace tindervox::session::compile {

using declaration::spec::EndpointSpec;
using declaration::spec::SessionSpec;
using error::SessionCompileError;

// The node producing each stem's audio on its output port "audio".
using StemNodes = std::unordered_map<graph::StemId, graph::NodeId>;
// The node of each typed source instance.
using SourceNodes = std::unordered_map<graph::SourceInstanceId, graph::NodeId>;
// The audio ingress node (output port "audio") of each audio output of a typed source, by instance
// and port name.
using SourceOutputNodes = std::map<std::pair<graph::SourceInstanceId, std::string>, graph::NodeId>;

// An operator instance as the compiler added it to the graph.
struct LoweredOperator {
    // The factory's own manifest, not one resolved for the instance's configuration.
    graph::operators::AsyncOperatorManifest manifest;
    // The one stem all of the operator's audio comes from, when there is one.
    std::optional<graph::StemId> source_stem;
    graph::NodeId node;
};

using OperatorNodes = std::unordered_map<graph::OperatorInstanceId, LoweredOperator>;

// What `lower_source_nodes` may change; everything is borrowed from the running compile.
struct SourceLoweringContext {
    graph::compile::Pipeline& pipeline;
    StemNodes& stem_nodes;
    SourceNodes& source_nodes;
    SourceOutputNodes& source_output_nodes;
    CompiledSessionBindings& bindings;
    // Absent: no typed source type is known.
    const extensions::source::SourceRegistry* source_registry;
};

// Implemented by shared, immutable objects; the compiler calls every lowerer in list order at each
// stage, on the thread that compiles.
class SessionGraphLowerer {
public:
    virtual ~SessionGraphLowerer() = default;

    // Adds source nodes, binding each and recording it in the context's maps.
    [[nodiscard]] virtual util::Result<void, SessionCompileError> lower_source_nodes(
        const SessionSpec& spec, SourceLoweringContext& context) const = 0;
    // Runs after the operator nodes and their input edges exist.
    [[nodiscard]] virtual util::Result<void, SessionCompileError> lower_operator_edges(
        const SessionSpec& spec, graph::compile::Pipeline& pipeline, const OperatorNodes& operator_nodes,
        CompiledSessionBindings& bindings) const = 0;
    // The configuration of an endpoint node fed by `stem`; none when this lowerer does not own it.
    [[nodiscard]] virtual util::Result<std::optional<graph::NodeConfig>, SessionCompileError> endpoint_config(
        const SessionSpec& spec, graph::StemId stem, const EndpointSpec& endpoint, graph::RouteId route) const = 0;
};

}  // namespace tindervox::session::compile
