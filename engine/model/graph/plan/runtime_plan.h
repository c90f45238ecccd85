// The runtime plan: what the execution runtime builds a compiled session from. Partitions and their
// nodes, the buffer memory of every realtime audio edge, fan-out and fan-in groups, a typed-edge
// plan for every edge that leaves the realtime audio path, and the outputs of every source node.
// Plain data, built once per compile and read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/model/graph/compile/graph_spec.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/media.h"
#include "engine/model/graph/node.h"
#include "engine/model/graph/route.h"
#include "engine/model/graph/signal.h"

namespace tindervox::graph::plan {

// The session's audio frames: every realtime audio edge must hold a whole one.
struct FrameSpec {
    std::uint32_t sample_rate_hz = 48000;
    std::uint8_t channels = 1;
    std::uint32_t frame_duration_ms = 20;

    // Samples per channel in one frame.
    [[nodiscard]] constexpr std::uint64_t frame_samples() const noexcept {
        return std::uint64_t{sample_rate_hz} * frame_duration_ms / 1000;
    }

    friend bool operator==(const FrameSpec&, const FrameSpec&) = default;
};

// Capacity of an edge whose settings derive none from a jitter budget, and the largest derived one
// (a branch pool holds capacity + 1 slots and a pool holds at most 64).
inline constexpr std::uint32_t default_capacity_frames = 8;
inline constexpr std::uint32_t max_capacity_frames = 63;
// The least bytes per frame an edge gets: a 20 ms frame at 48 kHz, mono or stereo.
inline constexpr std::uint64_t min_mono_frame_bytes = 3840;
inline constexpr std::uint64_t min_stereo_frame_bytes = 7680;

// The nodes of one execution partition, in topological order.
struct PartitionGroup {
    ExecutionPartition partition;
    std::vector<NodeId> nodes;

    friend bool operator==(const PartitionGroup&, const PartitionGroup&) = default;
};

// The ring of one realtime audio edge.
struct EdgeMemoryPlan {
    std::uint32_t capacity_frames;
    std::uint64_t bytes_per_frame;
    EdgeId edge;
    CopyPolicy copy_policy;

    friend bool operator==(const EdgeMemoryPlan&, const EdgeMemoryPlan&) = default;
};

// An output port that feeds two or more edges.
struct FanOutGroup {
    compile::OutputPortRef port;
    std::vector<EdgeId> edges;

    friend bool operator==(const FanOutGroup&, const FanOutGroup&) = default;
};

// An input port that receives two or more edges.
struct FanInGroup {
    compile::InputPortRef port;
    std::vector<EdgeId> edges;

    friend bool operator==(const FanInGroup&, const FanInGroup&) = default;
};

// A bounded typed signal edge off the realtime audio path.
struct TypedEdgePlan {
    EdgeId edge;
    // The id the typed edge carries; the same as the graph edge's.
    EdgeId typed_edge;
    compile::OutputPortRef producer;
    compile::InputPortRef consumer;
    // The producer port's contract.
    SignalSpec signal;
    RouteSettings route;
    MediaCaps media;
    std::uint32_t capacity_frames;

    friend bool operator==(const TypedEdgePlan&, const TypedEdgePlan&) = default;
};

// One output port of a node without inputs, with every edge that leaves it.
struct SourceOutputPlan {
    NodeId node;
    std::string port;
    SignalSpec signal;
    // The negotiated media of the port's first edge.
    MediaCaps media;
    std::vector<EdgeId> edges;

    friend bool operator==(const SourceOutputPlan&, const SourceOutputPlan&) = default;
};

struct RuntimePlan {
    // Every node id; the realtime executor walks it and skips nodes outside the realtime partitions.
    std::vector<NodeId> order;
    // Ascending partition order.
    std::vector<PartitionGroup> partition_groups;
    // Graph edge order.
    std::vector<EdgeMemoryPlan> edge_memory_plans;
    std::uint64_t realtime_buffer_bytes = 0;
    std::uint64_t branch_pool_bytes = 0;
    // (graph edge id, typed edge id) for every edge, in edge order.
    std::vector<std::pair<EdgeId, EdgeId>> edge_id_map;
    std::vector<FanOutGroup> fan_out_groups;
    std::vector<FanInGroup> fan_in_groups;
    std::vector<TypedEdgePlan> typed_edge_plans;
    std::vector<SourceOutputPlan> source_output_plans;
    std::size_t edge_count = 0;

    // The plan of that edge, or null when it has none.
    [[nodiscard]] const EdgeMemoryPlan* memory_plan(EdgeId edge) const noexcept;
    [[nodiscard]] const TypedEdgePlan* typed_edge_plan(EdgeId edge) const noexcept;
    // The capacity in frames of any planned edge: its typed edge plan's when it has one, else its
    // memory plan's; none for an edge the plan does not know.
    [[nodiscard]] std::optional<std::uint32_t> edge_capacity(EdgeId edge) const noexcept;

    friend bool operator==(const RuntimePlan&, const RuntimePlan&) = default;
};

// One line per element, in plan order, as golden listings compare them.
[[nodiscard]] std::string listing(const RuntimePlan& plan);

}  // namespace tindervox::graph::plan
