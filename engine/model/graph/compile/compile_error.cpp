// Display texts of graph compile errors.
#include "engine/model/graph/compile/compile_error.h"

#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/overloaded.h"

namespace tindervox::graph::compile {

// Turns a compile error into display text and, where one exists, the edge it concerns. Both
// functions visit the variant held by the base class: to_string pairs each alternative with its
// own handler, while edge uses one generic handler that looks at the alternative's fields. There
// is no catch-all text handler, so a new alternative needs one here before the visit compiles.
std::string CompileError::to_string() const {
    using namespace compile_error;
    return std::visit(
        graph::detail::Overloaded{
            [](const UnknownNodeType& e) { return fmt::format("unknown node type: {}", e.type_id); },
            [](const InvalidNodeConfig& e) {
                // Only the type id and the error's text are available here; unlike most node
                // errors, this one stores no node id, so two nodes of the same type give the same
                // prefix.
                return fmt::format("node {} has invalid config: {}", e.type_id, e.message);
            },
            [](const UnknownNode& e) { return fmt::format("edge references unknown node {}", e.node.value()); },
            [](const UnknownPort& e) { return fmt::format("node {}: unknown port {}", e.node.value(), e.port); },
            [](const WrongPortDirection& e) {
                return fmt::format("node {}: port {} connected against its declared direction", e.node.value(),
                                   e.port);
            },
            [](const ClockDomainMismatch& e) {
                // Clock domains are enums or similar values without a display text of their own
                // here, so debug_form supplies their variant names, as it does for safety and
                // partition below.
                return fmt::format("node {}: input port {} fans in clock domains {} and {} without a clock adapter",
                                   e.node.value(), e.port, debug_form(e.first), debug_form(e.later));
            },
            [](const MediaMismatch& e) {
                return fmt::format("edge {}: media {} incompatible with {}", e.edge.value(), e.producer_media,
                                   e.consumer_media);
            },
            [](const SignalMismatch& e) {
                // Explicit indexes let the two signals appear more than once. The format library
                // does not allow automatic and numbered fields in one string, so any added field
                // must be numbered too.
                return fmt::format("edge {0}: signal {1} incompatible with {2}: the stream carries {1} and its consumer "
                                   "reads {2}; route a stream of the kind the consumer reads, or have the consumer "
                                   "read {1} (or any)",
                                   e.edge.value(), e.producer_signal, e.consumer_signal);
            },
            [](const SafetyPartitionMismatch& e) {
                return fmt::format("node {} ({}) safety {} is incompatible with partition {}", e.node.value(),
                                   e.type_id, debug_form(e.safety), debug_form(e.partition));
            },
            [](const InvalidRealtimeEdge& e) {
                return fmt::format("edge {}: invalid realtime boundary: {}", e.edge.value(), e.reason);
            },
            [](const GraphCycle&) { return std::string("graph contains a cycle"); },
            [](const AdapterUnavailable& e) {
                return fmt::format("edge {} needs adapter {} but it is not registered", e.edge.value(), e.adapter);
            },
            [](const AdapterWithoutPorts& e) {
                return fmt::format("edge {} needs adapter {} but it lacks an input or an output port",
                                   e.edge.value(), e.adapter);
            },
        },
        value());
}

std::optional<EdgeId> CompileError::edge() const {
    return std::visit(
        [](const auto& e) -> std::optional<EdgeId> {
            // Because e has a dependent type, the requires test is simply false for an alternative
            // without an edge member, and the branch that reads it is discarded. A MediaMismatch
            // on edge 4 returns 4, while a ClockDomainMismatch or GraphCycle returns none. The
            // match is on the member's name, so UnknownNode also returns none although its text
            // mentions an edge.
            if constexpr (requires { e.edge; }) {
                return e.edge;
            } else {
                return std::nullopt;
            }
        },
        value());
}

}  // namespace tindervox::graph::compile
