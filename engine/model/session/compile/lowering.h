// Building blocks shared by the session compiler and its lowerers: port selection on operators and
// endpoints, endpoint node configurations, the port a typed source output leaves from, and the one
// stem an operator's audio comes from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/model/graph/compile/graph_spec.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/node.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/contract/operator/async_operator_manifest.h"
#include "engine/model/graph/port.h"
#include "engine/model/session/compile/session_graph_lowerer.h"
#include "engine/util/result.h"

namespace tindervox::session::compile {

// The port through which every stem node and audio ingress node delivers its audio, and through
// which the generated-audio bridge node takes it.
inline constexpr std::string_view audio_port = "audio";

// Whether a port carries audio (PCM or encoded), as typed source outputs and operator outputs are
// judged for the realtime plan.
[[nodiscard]] bool is_audio_port(const graph::PortSpec& port) noexcept;

// A copy of the endpoint's configuration for its node; sensitive entries stay sensitive.
[[nodiscard]] graph::NodeConfig endpoint_node_config(const EndpointSpec& endpoint);

// The named port of the manifest's inputs or outputs (the first of that name), or the only one
// when no name is given. Fails with `UnknownOperatorPort` for a name it lacks and with
// `AmbiguousOperatorPort` when no name is given and the list does not hold exactly one port.
[[nodiscard]] util::Result<graph::PortSpec, SessionCompileError> select_operator_port(
    const graph::operators::AsyncOperatorManifest& manifest, graph::PortDirection direction,
    const std::optional<std::string>& name);

// The named input of an endpoint node type, or its only input when no name is given. Fails with
// `UnknownEndpointInputPort` or `AmbiguousEndpointInput` (with the number of inputs).
[[nodiscard]] util::Result<graph::PortSpec, SessionCompileError> select_endpoint_input(
    const graph::NodeDescriptor& descriptor, const std::optional<std::string>& name);

// The single stem from which all of an operator's audio comes: none when any path upstream reaches
// a typed source, an operator without inputs or a cycle, or when two different stems feed it.
// Each upstream operator is walked once, however many paths lead to it.
[[nodiscard]] std::optional<graph::StemId> operator_source_stem_id(const SessionSpec& spec,
                                                                   graph::OperatorInstanceId instance);

// Where a typed source output leaves the graph: its audio ingress node's "audio" port when it has
// one, else the source node's port of that name. Fails with `UnknownSourceInstance` (declaration).
[[nodiscard]] util::Result<graph::compile::OutputPortRef, SessionCompileError> external_source_output_ref(
    graph::SourceInstanceId instance, std::string_view port_name, const SourceNodes& source_nodes,
    const SourceOutputNodes& source_output_nodes);

}  // namespace tindervox::session::compile
