// Display texts of runtime planning errors.
#include "engine/model/graph/plan/plan_error.h"

#include "engine/model/graph/overloaded.h"

namespace tindervox::graph::plan {

// Turns a planning error into its display text by visiting the variant it holds with one lambda
// per alternative. std::visit needs a handler for every alternative, so a new error type added to
// the variant will not compile until it has a text here.
std::string PlanError::to_string() const {
    using namespace plan_error;
    return std::visit(
        graph::detail::Overloaded{
            [](const FanInOnSinglePort& e) {
                return fmt::format("input port '{}' on node {} has multiplicity One but receives multiple edges",
                                   e.port, e.node.value());
            },
            [](const MoveExclusiveFanOut& e) {
                return fmt::format("output port '{}' on node {} uses MoveExclusive in a fan-out group", e.port,
                                   e.node.value());
            },
            [](const MissingEdgeContract& e) {
                // The id is passed whole rather than through value(), so its own formatter decides
                // how it prints.
                return fmt::format("compiled edge {} is missing its negotiated route settings", e.edge);
            },
            [](const MissingOutputSignal& e) {
                return fmt::format("compiled edge {} is missing its declared output signal", e.edge);
            },
        },
        value());
}

}  // namespace tindervox::graph::plan
