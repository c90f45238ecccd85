// SessionPrepareError: why runtime preparation refused a compiled session. Most variants guard the
// agreement between the compiler's outputs (graph, plan, bindings) and the frozen declaration.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "engine/model/graph/ids.h"
#include "engine/runtime/plan/executor.h"
#include "engine/runtime/plan/source_channel.h"
#include "engine/util/result.h"
#include "engine/util/variant_value.h"

namespace tindervox::session::lifecycle::prepare::error {

// Variants in their fixed order.
namespace session_prepare_error {
// Holds the inner error whole instead of translating it, so comparing two refusals also compares
// the underlying cause. PlanRunner below follows the same pattern.
struct PlanExecution {
    runtime::plan::ExecError error;
    friend bool operator==(const PlanExecution&, const PlanExecution&) = default;
};
struct PlanRunner {
    runtime::plan::PlanRunnerError error;
    friend bool operator==(const PlanRunner&, const PlanRunner&) = default;
};
struct StemWithoutSourceNode {
    graph::StemId stem_id;
    friend bool operator==(const StemWithoutSourceNode&, const StemWithoutSourceNode&) = default;
};
struct StemWithSeveralSourceNodes {
    graph::StemId stem_id;
    friend bool operator==(const StemWithSeveralSourceNodes&, const StemWithSeveralSourceNodes&) = default;
};
struct ExternalAudioWithoutIngress {
    graph::SourceInstanceId source_instance_id;
    std::string output;
    friend bool operator==(const ExternalAudioWithoutIngress&, const ExternalAudioWithoutIngress&) = default;
};
struct ExternalSourceTypeUnregistered {
    std::string source_type_id;
    friend bool operator==(const ExternalSourceTypeUnregistered&, const ExternalSourceTypeUnregistered&) = default;
};
struct ExternalAudioMedia {
    graph::SourceInstanceId source_instance_id;
    std::string output;
    friend bool operator==(const ExternalAudioMedia&, const ExternalAudioMedia&) = default;
};
// Raised when a bridge edge needs the ingress prepared for its stem and none is left in the
// caller's list. A second edge for the same stem ends here too, because the first one removed the
// entry.
struct GeneratedAudioWithoutIngress {
    graph::StemId stem_id;
    friend bool operator==(const GeneratedAudioWithoutIngress&, const GeneratedAudioWithoutIngress&) = default;
};
// The typed plan of the edge into the stem's bridge carries a signal class that is not audio.
struct GeneratedAudioMedia {
    graph::StemId stem_id;
    friend bool operator==(const GeneratedAudioMedia&, const GeneratedAudioMedia&) = default;
};
// A bridge node exists, but no generated audio declaration agrees with its stem, its operator
// instance and the output port feeding it.
struct GeneratedAudioWithoutBridgeEdge {
    graph::StemId stem_id;
    friend bool operator==(const GeneratedAudioWithoutBridgeEdge&, const GeneratedAudioWithoutBridgeEdge&) = default;
};
struct ExternalRouteWithoutEdge {
    graph::RouteId route_id;
    friend bool operator==(const ExternalRouteWithoutEdge&, const ExternalRouteWithoutEdge&) = default;
};
// The edge itself was found and its consumer node was not, in contrast to EdgeAbsent.
struct EdgeTargetAbsent {
    graph::EdgeId edge_id;
    friend bool operator==(const EdgeTargetAbsent&, const EdgeTargetAbsent&) = default;
};
// Covers two situations: a plan receiver names an edge id that the graph does not hold, or an edge
// exists while its producer node cannot be found.
struct EdgeAbsent {
    graph::EdgeId edge_id;
    friend bool operator==(const EdgeAbsent&, const EdgeAbsent&) = default;
};
// Route settings come from negotiation and are copied into the mapping by value, so an edge
// without them cannot be mapped as a plan edge.
struct EdgeWithoutRouteSettings {
    graph::EdgeId edge_id;
    friend bool operator==(const EdgeWithoutRouteSettings&, const EdgeWithoutRouteSettings&) = default;
};
// The plan has no capacity for an edge whose receiver is being mapped. Typed edges take their
// capacity from the typed plan and report DerivedEdgeWithoutTypedPlan instead.
struct EdgeWithoutCapacity {
    graph::EdgeId edge_id;
    friend bool operator==(const EdgeWithoutCapacity&, const EdgeWithoutCapacity&) = default;
};
// An audio worker needs a fixed sample format. Missing or non-audio media, an absent sample rate
// or the layout Any all lead here.
struct AudioEndpointEdgeNotConcrete {
    graph::EdgeId edge_id;
    friend bool operator==(const AudioEndpointEdgeNotConcrete&, const AudioEndpointEdgeNotConcrete&) = default;
};
// Besides a missing port, this also reports a port whose signal differs between the graph and the
// operator manifest, or whose media does not accept what the edge negotiated.
struct EdgeTargetPortMismatch {
    graph::EdgeId edge_id;
    std::string port;
    friend bool operator==(const EdgeTargetPortMismatch&, const EdgeTargetPortMismatch&) = default;
};
// The compiled endpoint refers to a route for which the declaration has no fitting connection, or
// to an external source output that was not declared.
struct EdgeUnknownRoute {
    graph::EdgeId edge_id;
    graph::RouteId route_id;
    friend bool operator==(const EdgeUnknownRoute&, const EdgeUnknownRoute&) = default;
};
// Concerns audio routes served by workers. Routes fed by operator outputs are tracked in a
// separate set and reported as SignalRouteMappedTwice.
struct WorkerRouteMappedTwice {
    graph::RouteId route_id;
    friend bool operator==(const WorkerRouteMappedTwice&, const WorkerRouteMappedTwice&) = default;
};
// The expected values come from the declared connection and the actual ones from the compiled
// binding. If the declaration sends stem 3 to an endpoint and the binding says stem 4,
// expected_stem is 3 and actual_stem is 4.
struct EdgeRouteMetadataMismatch {
    graph::EdgeId edge_id;
    graph::RouteId route_id;
    graph::StemId expected_stem;
    graph::EndpointId expected_endpoint;
    graph::StemId actual_stem;
    graph::EndpointId actual_endpoint;
    friend bool operator==(const EdgeRouteMetadataMismatch&, const EdgeRouteMetadataMismatch&) = default;
};
struct DerivedEdgeWithoutTypedPlan {
    graph::EdgeId edge_id;
    friend bool operator==(const DerivedEdgeWithoutTypedPlan&, const DerivedEdgeWithoutTypedPlan&) = default;
};
struct OperatorWithoutAsyncFactory {
    graph::NodeId node_id;
    friend bool operator==(const OperatorWithoutAsyncFactory&, const OperatorWithoutAsyncFactory&) = default;
};
// The broadest variant: it covers a declared operator without a graph node, a repeated
// declaration, an operator node that was not declared, and ports or connections that disagree with
// the manifest. When no node matched, node_id is no_matching_node.
struct OperatorDeclarationMismatch {
    graph::NodeId node_id;
    friend bool operator==(const OperatorDeclarationMismatch&, const OperatorDeclarationMismatch&) = default;
};
struct NodeWithoutBinding {
    graph::NodeId node_id;
    friend bool operator==(const NodeWithoutBinding&, const NodeWithoutBinding&) = default;
};
// The node's binding is of a different kind from the one its place in the graph calls for. An
// operator target with no binding at all is also reported this way while derived edges are mapped.
struct NodeBindingIncompatible {
    graph::NodeId node_id;
    friend bool operator==(const NodeBindingIncompatible&, const NodeBindingIncompatible&) = default;
};
// Names the receiving operator, not the edge that was delivered twice.
struct OperatorInputEdgeTwice {
    graph::NodeId node_id;
    friend bool operator==(const OperatorInputEdgeTwice&, const OperatorInputEdgeTwice&) = default;
};
// A stem is declared into this operator port, yet the edge came without a plan receiver and
// matches no connection. It is kept apart from OperatorDeclarationMismatch so that this case can
// be recognised.
struct OperatorSignalEdgeWithoutInput {
    graph::EdgeId edge_id;
    friend bool operator==(const OperatorSignalEdgeWithoutInput&, const OperatorSignalEdgeWithoutInput&) = default;
};
struct SignalRouteMappedTwice {
    graph::RouteId route_id;
    friend bool operator==(const SignalRouteMappedTwice&, const SignalRouteMappedTwice&) = default;
};
// The route is declared, but its operator instance or endpoint differs from the compiled one, or
// the producing operator lacks the output port.
struct SignalEdgeRouteMismatch {
    graph::EdgeId edge_id;
    graph::RouteId route_id;
    friend bool operator==(const SignalEdgeRouteMismatch&, const SignalEdgeRouteMismatch&) = default;
};
// Carries totals instead of ids, because the comparison covers the whole session and has no single
// edge or node to blame.
struct ReceiverCountMismatch {
    std::uint64_t audio = 0;
    std::uint64_t operator_inputs = 0;
    std::uint64_t signal_endpoints = 0;
    std::uint64_t expected_audio = 0;
    std::uint64_t expected_operator_inputs = 0;
    std::uint64_t expected_signal_endpoints = 0;
    friend bool operator==(const ReceiverCountMismatch&, const ReceiverCountMismatch&) = default;
};
}  // namespace session_prepare_error

// The alternatives are listed in the same order as the structs above, so a new variant has to be
// added in both places. The inherited constructors let a single variant be passed where this type
// is expected, as the failure returns in the mapping code do.
class SessionPrepareError
    : public util::VariantValue<
          session_prepare_error::PlanExecution, session_prepare_error::PlanRunner,
          session_prepare_error::StemWithoutSourceNode, session_prepare_error::StemWithSeveralSourceNodes,
          session_prepare_error::ExternalAudioWithoutIngress, session_prepare_error::ExternalSourceTypeUnregistered,
          session_prepare_error::ExternalAudioMedia, session_prepare_error::GeneratedAudioWithoutIngress,
          session_prepare_error::GeneratedAudioMedia, session_prepare_error::GeneratedAudioWithoutBridgeEdge,
          session_prepare_error::ExternalRouteWithoutEdge, session_prepare_error::EdgeTargetAbsent,
          session_prepare_error::EdgeAbsent, session_prepare_error::EdgeWithoutRouteSettings,
          session_prepare_error::EdgeWithoutCapacity, session_prepare_error::AudioEndpointEdgeNotConcrete,
          session_prepare_error::EdgeTargetPortMismatch, session_prepare_error::EdgeUnknownRoute,
          session_prepare_error::WorkerRouteMappedTwice, session_prepare_error::EdgeRouteMetadataMismatch,
          session_prepare_error::DerivedEdgeWithoutTypedPlan, session_prepare_error::OperatorWithoutAsyncFactory,
          session_prepare_error::OperatorDeclarationMismatch, session_prepare_error::NodeWithoutBinding,
          session_prepare_error::NodeBindingIncompatible, session_prepare_error::OperatorInputEdgeTwice,
          session_prepare_error::OperatorSignalEdgeWithoutInput, session_prepare_error::SignalRouteMappedTwice,
          session_prepare_error::SignalEdgeRouteMismatch, session_prepare_error::ReceiverCountMismatch> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const SessionPrepareError&, const SessionPrepareError&) = default;
};

// The node id reported when no node matched at all.
inline constexpr graph::NodeId no_matching_node{0xFFFF'FFFFU};

}  // namespace tindervox::session::lifecycle::prepare::error

// Stands outside the project namespace because it specialises a template owned by fmt, and next to
// the type so that it is visible before the first use that would instantiate it.
template <>
struct fmt::formatter<tindervox::session::lifecycle::prepare::error::SessionPrepareError>
    : tindervox::util::DisplayFormatter<tindervox::session::lifecycle::prepare::error::SessionPrepareError> {};
