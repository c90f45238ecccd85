// Display texts of runtime preparation errors; identifiers in their debug form.
#include "engine/session_engine/prepare/prepare_error.h"

#include <variant>

#include "engine/model/graph/overloaded.h"

namespace tindervox::session::lifecycle::prepare::error {

// Visits the stored error and formats the text of its kind. There is no catch-all handler, so a
// kind added to the variant without a text here stops the build instead of giving an empty
// message. Each handler must return a `std::string`, as `std::visit` needs one common result type.
std::string SessionPrepareError::to_string() const {
    namespace e = session_prepare_error;
    return std::visit(
        graph::detail::Overloaded{
            [](const e::PlanExecution& v) { return fmt::format("realtime plan execution failed: {}", v.error); },
            [](const e::PlanRunner& v) { return v.error.to_string(); },
            [](const e::StemWithoutSourceNode& v) {
                // Stands for no match at all in the stem scan of `prepare_session_runtime`; the
                // next text stands for a second match in the same scan.
                return fmt::format("compiled stem {} has no matching source node", v.stem_id);
            },
            [](const e::StemWithSeveralSourceNodes& v) {
                return fmt::format("compiled stem {} maps to more than one source node", v.stem_id);
            },
            [](const e::ExternalAudioWithoutIngress& v) {
                // Names both the instance and the output, because a port name is shared by all
                // instances of a source type. The quotes keep an empty name visible.
                return fmt::format(
                    "compiled external source instance {} output '{}' has no matching audio ingress node",
                    v.source_instance_id, v.output);
            },
            [](const e::ExternalSourceTypeUnregistered& v) {
                return fmt::format("compiled external source type {} has no registered definition", v.source_type_id);
            },
            [](const e::ExternalAudioMedia& v) {
                // One text for every refusal by `session_audio_port`: media that is not audio, no
                // frame size, or a rate or channel count other than the session's. It does not
                // tell which of them applied.
                return fmt::format("external source instance {} output '{}' has incompatible or non-concrete PCM media",
                                   v.source_instance_id, v.output);
            },
            [](const e::GeneratedAudioWithoutIngress& v) {
                return fmt::format("generated audio stem {} has no matching ingress node", v.stem_id);
            },
            [](const e::GeneratedAudioMedia& v) {
                // Here the media is that of the edge into the audio bridge, not of a source port:
                // it is missing, is not audio, or leaves frame size, rate or layout open.
                return fmt::format("generated audio stem {} has incompatible or non-concrete PCM media", v.stem_id);
            },
            [](const e::GeneratedAudioWithoutBridgeEdge& v) {
                // Covers two cases in `generated_audio`: no bridge node is bound to the stem, or
                // the bridge has no incoming edge.
                return fmt::format("generated audio stem {} has no matching operator bridge edge", v.stem_id);
            },
            [](const e::ExternalRouteWithoutEdge& v) {
                return fmt::format("compiled external source route {} has no matching edge", v.route_id);
            },
            [](const e::EdgeTargetAbsent& v) {
                return fmt::format("worker edge {} target is absent from the compiled graph", v.edge_id);
            },
            [](const e::EdgeAbsent& v) {
                return fmt::format("worker edge {} is absent from the compiled graph", v.edge_id);
            },
            [](const e::EdgeWithoutRouteSettings& v) {
                return fmt::format("worker edge {} has no negotiated route settings", v.edge_id);
            },
            [](const e::EdgeWithoutCapacity& v) {
                return fmt::format("worker edge {} has no bounded runtime capacity", v.edge_id);
            },
            [](const e::AudioEndpointEdgeNotConcrete& v) {
                return fmt::format("audio endpoint worker edge {} has no concrete audio sample specification",
                                   v.edge_id);
            },
            [](const e::EdgeTargetPortMismatch& v) {
                return fmt::format("worker edge {} target port '{}' is absent or disagrees with the compiled signal/media",
                                   v.edge_id, v.port);
            },
            [](const e::EdgeUnknownRoute& v) {
                // `typed_branches` also reports this when a connection's endpoint is not declared
                // in the spec; the route shown is then the connection's own.
                return fmt::format("worker edge {} maps to unknown route {}", v.edge_id, v.route_id);
            },
            [](const e::WorkerRouteMappedTwice& v) {
                return fmt::format("worker route {} is mapped more than once", v.route_id);
            },
            [](const e::EdgeRouteMetadataMismatch& v) {
                // The arguments must keep the order of the text, expected pair first and actual
                // pair second. Swapping the two stems would still compile and would tell the
                // reader the opposite.
                return fmt::format(
                    "worker edge {} metadata does not match route {}: expected stem {} and endpoint {}, got stem {} "
                    "and endpoint {}",
                    v.edge_id, v.route_id, v.expected_stem, v.expected_endpoint, v.actual_stem, v.actual_endpoint);
            },
            [](const e::DerivedEdgeWithoutTypedPlan& v) {
                // Raised for endpoint routes and operator inputs alike, so the edge id is what
                // tells them apart.
                return fmt::format("derived edge {} has no compiled typed-edge plan", v.edge_id);
            },
            [](const e::OperatorWithoutAsyncFactory& v) {
                return fmt::format("compiled operator node {} has no registered async factory", v.node_id);
            },
            [](const e::OperatorDeclarationMismatch& v) {
                // The id may be the `no_matching_node` value, which `typed_branches` uses when no
                // edge leads from a source output to the operator. It is printed like any other
                // id, so it need not name a node of the graph.
                return fmt::format("compiled operator node {} does not match Session operator declaration", v.node_id);
            },
            [](const e::NodeWithoutBinding& v) {
                return fmt::format("compiled node {} has no typed Session binding", v.node_id);
            },
            [](const e::NodeBindingIncompatible& v) {
                return fmt::format("compiled node {} has an incompatible typed Session binding", v.node_id);
            },
            [](const e::OperatorInputEdgeTwice& v) {
                return fmt::format("compiled operator node {} received the same input edge more than once", v.node_id);
            },
            [](const e::OperatorSignalEdgeWithoutInput& v) {
                return fmt::format("operator signal edge {} has no compiled input", v.edge_id);
            },
            [](const e::SignalRouteMappedTwice& v) {
                return fmt::format("signal endpoint route {} is mapped more than once", v.route_id);
            },
            [](const e::SignalEdgeRouteMismatch& v) {
                return fmt::format("signal edge {} does not match endpoint route {} declaration", v.edge_id,
                                   v.route_id);
            },
            [](const e::ReceiverCountMismatch& v) {
                // Both groups list audio, operator inputs and signal endpoints in that order,
                // produced counts before expected ones. With 2, 1 and 0 produced against 3, 1 and
                // 0 expected, the first number of each group shows that one audio receiver is
                // lacking.
                return fmt::format(
                    "compiled plan produced {} audio, {} operator-input, and {} signal-endpoint receivers; expected "
                    "{} audio, {} operator-input, and {} signal-endpoint receivers",
                    v.audio, v.operator_inputs, v.signal_endpoints, v.expected_audio, v.expected_operator_inputs,
                    v.expected_signal_endpoints);
            },
        },
        value());
}

}  // namespace tindervox::session::lifecycle::prepare::error
