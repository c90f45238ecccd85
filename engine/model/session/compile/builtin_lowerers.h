// The two lowerers every session engine installs, in this order: `BuiltinSourceLowerer` adds the
// nodes of captured stems and typed sources; `OperatorAudioLowerer` adds the ingress of re-entered
// generated audio and the bridge node through which the operator output feeds it.
#pragma once

#include <optional>
#include <string_view>

#include "engine/model/graph/node_config.h"
#include "engine/model/session/compile/session_graph_lowerer.h"
#include "engine/util/result.h"

namespace tindervox::session::extensions::builtins {

// Node types the built-in lowerers add; the engine registers them with the session's sample format.
inline constexpr std::string_view application_source_node_type = "source.application";
inline constexpr std::string_view system_audio_source_node_type = "source.system_audio";
inline constexpr std::string_view microphone_source_node_type = "source.microphone";
inline constexpr std::string_view external_audio_ingress_node_type = "source.external_audio_ingress";
inline constexpr std::string_view generated_audio_ingress_node_type = "source.generated_audio_ingress";
inline constexpr std::string_view generated_audio_bridge_node_type = "bridge.generated_audio";

// One node per captured stem (by its selector), one per typed source instance (its type id, its
// configuration as plain entries) and one audio ingress node per audio output of a typed source.
class BuiltinSourceLowerer final : public session::compile::SessionGraphLowerer {
public:
    // Fails with `UnknownExternalSource` or `UnknownExternalSourceOutput`, checks the compiler has
    // made already; they keep this lowerer sound on its own.
    [[nodiscard]] util::Result<void, session::compile::SessionCompileError> lower_source_nodes(
        const session::compile::SessionSpec& spec, session::compile::SourceLoweringContext& context) const override;
    // Adds nothing.
    [[nodiscard]] util::Result<void, session::compile::SessionCompileError> lower_operator_edges(
        const session::compile::SessionSpec& spec, graph::compile::Pipeline& pipeline,
        const session::compile::OperatorNodes& operator_nodes,
        session::compile::CompiledSessionBindings& bindings) const override;
    // Always none.
    [[nodiscard]] util::Result<std::optional<graph::NodeConfig>, session::compile::SessionCompileError> endpoint_config(
        const session::compile::SessionSpec& spec, graph::StemId stem, const session::compile::EndpointSpec& endpoint,
        graph::RouteId route) const override;
};

// Generated audio re-entered as stems: an ingress node per entry, the endpoint configuration of
// routes from such a stem, and per entry a bridge node fed by the operator's audio output, which
// must be concrete PCM and consumed by that entry alone.
class OperatorAudioLowerer final : public session::compile::SessionGraphLowerer {
public:
    // Never fails.
    [[nodiscard]] util::Result<void, session::compile::SessionCompileError> lower_source_nodes(
        const session::compile::SessionSpec& spec, session::compile::SourceLoweringContext& context) const override;
    [[nodiscard]] util::Result<void, session::compile::SessionCompileError> lower_operator_edges(
        const session::compile::SessionSpec& spec, graph::compile::Pipeline& pipeline,
        const session::compile::OperatorNodes& operator_nodes,
        session::compile::CompiledSessionBindings& bindings) const override;
    // The endpoint's configuration for a re-entered stem, none for any other. Never fails.
    [[nodiscard]] util::Result<std::optional<graph::NodeConfig>, session::compile::SessionCompileError> endpoint_config(
        const session::compile::SessionSpec& spec, graph::StemId stem, const session::compile::EndpointSpec& endpoint,
        graph::RouteId route) const override;
};

}  // namespace tindervox::session::extensions::builtins
