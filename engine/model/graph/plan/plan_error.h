// Why the runtime planner refused a compiled graph: the whole-graph rules on fan-in and fan-out,
// and the guards against graphs that skipped the compiler's passes.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/util/variant_value.h"
#include "engine/model/graph/ids.h"
#include "engine/util/result.h"

namespace tindervox::graph::plan {

namespace plan_error {
struct FanInOnSinglePort {
    std::string port;
    NodeId node;
    friend bool operator==(const FanInOnSinglePort&, const FanInOnSinglePort&) = default;
};
struct MoveExclusiveFanOut {
    std::string port;
    NodeId node;
    friend bool operator==(const MoveExclusiveFanOut&, const MoveExclusiveFanOut&) = default;
};
struct MissingEdgeContract {
    EdgeId edge;
    friend bool operator==(const MissingEdgeContract&, const MissingEdgeContract&) = default;
};
struct MissingOutputSignal {
    EdgeId edge;
    friend bool operator==(const MissingOutputSignal&, const MissingOutputSignal&) = default;
};
}  // namespace plan_error

class PlanError : public util::VariantValue<plan_error::FanInOnSinglePort, plan_error::MoveExclusiveFanOut,
                               plan_error::MissingEdgeContract, plan_error::MissingOutputSignal> {
public:
    using VariantValue::VariantValue;

    // Node ids as plain numbers, edge ids in debug form (`EdgeId(7)`).
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const PlanError&, const PlanError&) = default;
};

}  // namespace tindervox::graph::plan

template <>
struct fmt::formatter<tindervox::graph::plan::PlanError>
    : tindervox::util::DisplayFormatter<tindervox::graph::plan::PlanError> {};
