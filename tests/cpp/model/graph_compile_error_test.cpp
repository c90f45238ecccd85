// Display texts of every graph compile and runtime planning error.
#include "engine/model/graph/compile/compile_error.h"
#include "engine/model/graph/plan/plan_error.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tindervox::graph {
namespace {

// The table has one row per error alternative, and the loop checks each row three ways: its
// position in the variant, its to_string() text and its text through fmt::format.
TEST(GraphCompileError, DisplayTexts) {
    using namespace compile::compile_error;
    // type and mono_mix are shared by several rows, so their id strings reappear letter for letter
    // in the expected texts.
    const NodeTypeId type("io.example.node");
    const NodeTypeId mono_mix("transform.mono_mix");
    const std::vector<std::pair<compile::CompileError, std::string>> rows = {
        {UnknownNodeType{type}, "unknown node type: io.example.node"},
        {InvalidNodeConfig{type, "missing required config key: url"},
         "node io.example.node has invalid config: missing required config key: url"},
        {UnknownNode{NodeId(4)}, "edge references unknown node 4"},
        {UnknownPort{NodeId(2), "audio"}, "node 2: unknown port audio"},
        {WrongPortDirection{NodeId(2), "audio"}, "node 2: port audio connected against its declared direction"},
        {ClockDomainMismatch{NodeId(5), "in", ClockDomain::Capture, ClockDomain::Wallclock},
         "node 5: input port in fans in clock domains Capture and Wallclock without a clock adapter"},
        {MediaMismatch{EdgeId(7), "Text", "Binary(Raw)"}, "edge 7: media Text incompatible with Binary(Raw)"},
        {SignalMismatch{EdgeId(7), "metrics", "control"},
         "edge 7: signal metrics incompatible with control: the stream carries metrics and its consumer reads "
         "control; route a stream of the kind the consumer reads, or have the consumer read metrics (or any)"},
        {SafetyPartitionMismatch{NodeId(1), type, ExecutionSafety::NetworkAllowed, ExecutionPartition::RealtimeCpu},
         "node 1 (io.example.node) safety NetworkAllowed is incompatible with partition RealtimeCpu"},
        {InvalidRealtimeEdge{EdgeId(3), std::string(compile::blocking_realtime_edge_reason)},
         "edge 3: invalid realtime boundary: async producer into realtime consumer requires a non-blocking "
         "(DropNewest/DropOldest) bounded edge"},
        {GraphCycle{}, "graph contains a cycle"},
        {AdapterUnavailable{EdgeId(0), mono_mix}, "edge 0 needs adapter transform.mono_mix but it is not registered"},
        {AdapterWithoutPorts{EdgeId(0), mono_mix},
         "edge 0 needs adapter transform.mono_mix but it lacks an input or an output port"},
    };
    // This ties the table to the variant. There are 13 rows, so a new alternative in
    // CompileError::Value without a row here makes the sizes differ and stops the test before the
    // loop.
    ASSERT_EQ(rows.size(), std::variant_size_v<compile::CompileError::Value>);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Together with the size check this shows that each alternative is covered exactly once: a
        // repeated or misplaced row would have an index different from i.
        EXPECT_EQ(rows[i].first.value().index(), i) << "rows follow the variant order";
        EXPECT_EQ(rows[i].first.to_string(), rows[i].second);
        // The fmt formatter is a separate entry point from to_string(), so it is held to the same
        // text.
        EXPECT_EQ(fmt::format("{}", rows[i].first), rows[i].second);
    }
}

// Planning errors are checked with the same scheme as the compile errors above, over their own
// variant.
TEST(GraphPlanError, DisplayTexts) {
    using namespace plan::plan_error;
    // Node ids print here as a bare number, while the edge rows expect the form EdgeId(7), unlike
    // the "edge 7" of the compile errors. The two styles must not be merged by accident.
    const std::vector<std::pair<plan::PlanError, std::string>> rows = {
        {FanInOnSinglePort{"in", NodeId(3)},
         "input port 'in' on node 3 has multiplicity One but receives multiple edges"},
        {MoveExclusiveFanOut{"out", NodeId(0)}, "output port 'out' on node 0 uses MoveExclusive in a fan-out group"},
        {MissingEdgeContract{EdgeId(7)}, "compiled edge EdgeId(7) is missing its negotiated route settings"},
        {MissingOutputSignal{EdgeId(7)}, "compiled edge EdgeId(7) is missing its declared output signal"},
    };
    // Four alternatives, four rows: adding a planning error means adding its row in the same
    // position.
    ASSERT_EQ(rows.size(), std::variant_size_v<plan::PlanError::Value>);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].first.value().index(), i) << "rows follow the variant order";
        EXPECT_EQ(rows[i].first.to_string(), rows[i].second);
        EXPECT_EQ(fmt::format("{}", rows[i].first), rows[i].second);
    }
}

}  // namespace
}  // namespace tindervox::graph
