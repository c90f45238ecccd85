// RealtimePlanExecutor: runs the realtime nodes of a compiled session synchronously on its owner's
// thread. One call takes a frame a source node produced, lets that node process it, routes the
// output over the plan edges and then gives every later realtime node at most one frame from its
// input edge, in topological order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/model/frame/lineaged_audio_frame.h"
#include "engine/model/graph/compile/graph_ir.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/node_error.h"
#include "engine/model/graph/node_interfaces.h"
#include "engine/model/graph/node_registry.h"
#include "engine/model/graph/plan/runtime_plan.h"
#include "engine/runtime/plan/plan_edge.h"
#include "engine/runtime/plan/plan_edge_router.h"
#include "engine/util/result.h"

namespace tindervox::runtime::plan {

// Why building or running the realtime plan failed; the message is the display text.
struct ExecError {
    std::string message;

    [[nodiscard]] static ExecError from_node(const graph::NodeError& error);
    [[nodiscard]] const std::string& to_string() const noexcept { return message; }
    bool operator==(const ExecError&) const = default;
};

// What one execution did; every addition saturates.
struct RealtimeExecutionStats {
    std::uint64_t nodes_processed = 0;
    std::uint64_t routes_matched = 0;
    std::uint64_t frames_delivered = 0;
    std::uint64_t frames_dropped = 0;

    void add(const RealtimeExecutionStats& other) noexcept;
    bool operator==(const RealtimeExecutionStats&) const = default;
};

// A realtime node with the name of its only output port (none when it has no output) and the
// routes of that port, resolved when the executor is built.
struct RealtimeNodeSlot {
    std::optional<std::string> output_port;
    std::unique_ptr<graph::RuntimeNode> node;
    RouteSet routes;
};

struct RealtimePlanBuild;

// Threads: every call comes from the owner's thread. Executing allocates nothing beyond what the
// nodes do themselves and compares no strings.
class RealtimePlanExecutor {
public:
    // The executor and the receivers of every plan edge whose target is not a realtime node, in
    // plan edge order; `frame` is the session's frame format, which sizes the edges' branch pools.
    [[nodiscard]] static util::Result<RealtimePlanBuild, ExecError> create(
        const graph::plan::RuntimePlan& plan, const graph::compile::GraphIr& ir,
        const graph::NodeRegistry& registry, const graph::RealtimePrepareContext& context,
        const graph::plan::FrameSpec& frame);

    RealtimePlanExecutor(RealtimePlanExecutor&&) noexcept = default;
    RealtimePlanExecutor& operator=(RealtimePlanExecutor&&) noexcept = default;

    // Realtime. Runs one frame the source node produced; `now_ns` is the caller's reading of the
    // monotonic clock. The frame is consumed in every case (taken by reference, so that it is not
    // moved on its way to the node). A failure leaves the executor usable: frames already placed
    // on edges stay there for the next execution.
    [[nodiscard]] util::Result<RealtimeExecutionStats, ExecError> execute_from(
        graph::NodeId source, frame::LineagedAudioFrame&& frame, std::uint64_t now_ns) noexcept;

    // Realtime. Processes one frame at one node and dispatches the output, adding to `stats`.
    [[nodiscard]] util::Result<void, ExecError> process_and_dispatch_lineaged(
        graph::NodeId node, frame::LineagedAudioFrame&& frame, std::uint64_t now_ns,
        RealtimeExecutionStats& stats) noexcept;

    // Off the realtime path: a frame of any of `sources` may be run only while every route of
    // `paced` that it reaches, from the source node through the realtime nodes after it, can take
    // it; a frame of `on_request` the same, but only while `pace_on_request` says so. Replaces an
    // earlier call's pacing.
    void pace(std::span<const graph::NodeId> sources, std::span<const graph::EdgeId> paced,
              std::span<const graph::NodeId> on_request = {});
    // Off the realtime path, on the running thread: whether the sources paced on request are paced
    // from now on.
    void pace_on_request(bool paced) noexcept;
    // Off the realtime path, on the running thread: the route at `index` of the router's routes
    // paces no source any more (its frames then take their chance on it, and a full edge drops).
    void release_paced_route(std::uint32_t index) noexcept;
    // Realtime: whether a frame of `source` would find room on each of its paced routes now. Every
    // paced route is looked at, and each records whether it was full (`observe_pacing`), so that
    // the metrics name every route that holds the source back: two loads per paced route and one
    // for its record; true for a source without any.
    [[nodiscard]] bool has_room_from(graph::NodeId source) const noexcept {
        const std::uint32_t index = source.value();
        if (index >= paced_by_node_.size()) return true;
        const PacedRange range = paced_by_node_[index];
        bool room = true;
        for (std::uint32_t i = 0; i < range.count; ++i) {
            const std::uint32_t route = paced_routes_[range.first + i];
            const bool has_room = router_.has_room(route);
            router_.routes()[route].sender.telemetry().observe_pacing(!has_room);
            room = room && has_room;
        }
        return room;
    }

    [[nodiscard]] const std::vector<graph::NodeId>& plan_order() const noexcept { return order_; }
    [[nodiscard]] const PlanEdgeRouter& router() const noexcept { return router_; }
    [[nodiscard]] const std::vector<PlanEdgeReceiver>& realtime_inputs() const noexcept {
        return inputs_;
    }

private:
    // One entry of the plan order with the realtime input of that node, resolved at build.
    struct Step {
        graph::NodeId node;
        std::optional<std::uint32_t> input;
    };

    // Where a paced source's routes sit in `paced_routes_`: `routes` of them, of which the first
    // `count` pace it now (all of them, or none for a source paced on request while not asked).
    struct PacedRange {
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        std::uint32_t routes = 0;
        bool on_request = false;
    };

    explicit RealtimePlanExecutor(PlanEdgeRouter router) noexcept : router_(std::move(router)) {}

    std::vector<graph::NodeId> order_;
    std::vector<Step> steps_;
    std::vector<std::optional<RealtimeNodeSlot>> slots_;
    PlanEdgeRouter router_;
    std::vector<PlanEdgeReceiver> inputs_;
    // Indexed by node id; empty ranges for sources that are not paced.
    std::vector<PacedRange> paced_by_node_;
    // Router route indices, grouped by paced source.
    std::vector<std::uint32_t> paced_routes_;
};

struct RealtimePlanBuild {
    RealtimePlanExecutor executor;
    std::vector<PlanEdgeReceiver> external_receivers;
};

}  // namespace tindervox::runtime::plan

template <>
struct fmt::formatter<tindervox::runtime::plan::ExecError>
    : tindervox::util::DisplayFormatter<tindervox::runtime::plan::ExecError> {};
