// The runtime planner: turns a compiled graph into the runtime plan, checking the last rules that
// need the whole graph in view (fan-in on single ports, exclusive moves in fan-outs).
#pragma once

#include <cstdint>
#include <optional>

#include "engine/model/graph/compile/graph_ir.h"
#include "engine/model/graph/plan/plan_error.h"
#include "engine/model/graph/plan/runtime_plan.h"
#include "engine/util/result.h"

namespace tindervox::graph::plan {

// Whether an edge belongs to the realtime audio path: its negotiated media is `Audio` or `Any`, or
// its producer port carries PCM or encoded audio, and its producer is not a node outside the
// realtime partitions. Only realtime nodes are run by the executor, so an edge leaving any other
// node (an operator's audio output, say) is carried as a typed edge instead. The plan edge router
// decides by the same rule.
[[nodiscard]] bool is_realtime_audio_edge(const compile::GraphIr& graph, const compile::ResolvedEdge& edge) noexcept;

// Bytes one frame takes on an edge of that negotiated media in a session of that frame spec: the
// real size (samples × channels × 4, the channels from the media's layout or, where it leaves them
// open, from the session), but never less than a 20 ms frame at 48 kHz.
[[nodiscard]] std::uint64_t frame_bytes(const std::optional<MediaCaps>& media, const FrameSpec& frame) noexcept;

class RuntimePlanner {
public:
    // Leaves the graph unchanged; on failure nothing of the plan is returned. The first failing
    // check wins, in this order: fan-in on a single port, an exclusive move in a fan-out, then per
    // edge a missing negotiated contract or output signal.
    [[nodiscard]] static util::Result<RuntimePlan, PlanError> plan(const compile::GraphIr& graph,
                                                                   const FrameSpec& frame);
};

}  // namespace tindervox::graph::plan
