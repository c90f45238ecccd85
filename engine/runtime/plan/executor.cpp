// Builds the realtime nodes, the router and the receivers from a compiled plan, and walks them one
// source frame at a time.
#include "engine/runtime/plan/executor.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "engine/util/saturating.h"

namespace tindervox::runtime::plan {

// Builds an executor from a compiled plan and then drives one source frame through it per call.
// Creation instantiates and prepares the realtime nodes, resolves their routes and splits the
// receivers: those that feed a realtime node stay inside as its input, the rest go to the caller.
// Execution runs the source node, then visits the other nodes in plan order, each picking up what
// earlier dispatches queued for it. Pacing sits beside this as one range per node over a shared
// list of route indices; pace rebuilds the ranges, and release_paced_route and pace_on_request
// then adjust them.
ExecError ExecError::from_node(const graph::NodeError& error) { return ExecError{error.to_string()}; }

// Each field stops at its largest value instead of wrapping, so a long-running total does not fall
// back to a small one.
void RealtimeExecutionStats::add(const RealtimeExecutionStats& other) noexcept {
    nodes_processed = util::saturating_add(nodes_processed, other.nodes_processed);
    routes_matched = util::saturating_add(routes_matched, other.routes_matched);
    frames_delivered = util::saturating_add(frames_delivered, other.frames_delivered);
    frames_dropped = util::saturating_add(frames_dropped, other.frames_dropped);
}

// Works on locals until the end, so the caller gets either a complete build or an error. The order
// matters: nodes are prepared first, routes are resolved once the router exists, and steps are
// made after the inputs they point to.
util::Result<RealtimePlanBuild, ExecError> RealtimePlanExecutor::create(
    const graph::plan::RuntimePlan& plan, const graph::compile::GraphIr& ir,
    const graph::NodeRegistry& registry, const graph::RealtimePrepareContext& context,
    const graph::plan::FrameSpec& frame) {
    std::uint32_t largest = 0;
    for (const graph::NodeId id : plan.order) largest = std::max(largest, id.value());
    // Slots are indexed by the raw node id, so the size follows the largest id and not the number
    // of nodes: an order of 2 and 5 gives six slots, four of them empty.
    std::vector<std::optional<RealtimeNodeSlot>> slots(plan.order.empty() ? 1 : std::size_t{largest} + 1);

    for (const graph::NodeId id : plan.order) {
        const graph::compile::ResolvedNode* node = ir.find_node(id);
        if (node == nullptr) return util::fail(ExecError{fmt::format("node {} absent from IR", id.value())});
        // The slot stays empty, and an empty slot is what later marks the node as not realtime,
        // both in pace and when a frame is processed.
        if (!graph::compile::is_realtime_partition(node->partition())) continue;
        const auto outputs = node->descriptor.outputs();
        // A slot has room for one output port and process returns at most one frame, so a second
        // output could not be told apart from the first.
        if (outputs.size() > 1) {
            return util::fail(ExecError{fmt::format(
                "realtime node {} exposes multiple outputs; port-aware node output is required", id.value())});
        }
        const std::shared_ptr<graph::NodeFactory> factory = registry.get(node->spec.type_id);
        if (!factory) {
            return util::fail(
                ExecError{fmt::format("no factory registered for type '{}'", graph::to_string(node->spec.type_id))});
        }
        auto runtime_node = factory->instantiate(context, node->spec.config);
        if (!runtime_node) return util::fail(ExecError::from_node(runtime_node.error()));
        // Preparing comes before the slot is filled, so a node found in a slot has already been
        // prepared successfully.
        if (auto prepared = (*runtime_node)->prepare(context); !prepared) {
            return util::fail(ExecError::from_node(prepared.error()));
        }
        std::optional<std::string> output_port;
        if (!outputs.empty()) output_port = outputs.front().name();
        slots[id.value()] = RealtimeNodeSlot{std::move(output_port), std::move(*runtime_node), RouteSet{}};
    }

    auto routed = PlanEdgeRouter::create(plan, ir, frame);
    if (!routed) return util::fail(ExecError{routed.error().to_string()});
    RealtimePlanExecutor executor(std::move(routed->router));

    // Resolving each node's routes here is what lets execution skip every name comparison.
    for (std::uint32_t id = 0; id < slots.size(); ++id) {
        if (slots[id] && slots[id]->output_port) {
            slots[id]->routes = executor.router_.routes_from(graph::NodeId(id), *slots[id]->output_port);
        }
    }

    std::vector<PlanEdgeReceiver> external;
    for (PlanEdgeReceiver& receiver : routed->receivers) {
        const graph::compile::ResolvedNode* target = ir.find_node(receiver.target_node());
        if (target == nullptr) {
            return util::fail(ExecError{fmt::format("edge {} target node {} absent from IR",
                                                    receiver.edge().value(), receiver.target_node().value())});
        }
        if (!graph::compile::is_realtime_partition(target->partition())) {
            external.push_back(std::move(receiver));
            continue;
        }
        // A step holds a single input index, so a second receiver for the same node would never be
        // read; the plan is refused instead.
        const bool fan_in = std::ranges::any_of(executor.inputs_, [&](const PlanEdgeReceiver& held) {
            return held.target_node() == receiver.target_node();
        });
        if (fan_in) {
            return util::fail(ExecError{fmt::format("realtime fan-in for node {} requires an explicit mixer",
                                                    receiver.target_node().value())});
        }
        executor.inputs_.push_back(std::move(receiver));
    }

    executor.order_ = plan.order;
    executor.steps_.reserve(plan.order.size());
    for (const graph::NodeId id : plan.order) {
        // The input is a position in inputs_, which must therefore be complete by now. It stays
        // empty for nodes outside the realtime partition and for realtime nodes that no edge
        // feeds, and execute_from passes over both.
        Step step{id, std::nullopt};
        for (std::uint32_t i = 0; i < executor.inputs_.size(); ++i) {
            if (executor.inputs_[i].target_node() == id) step.input = i;
        }
        executor.steps_.push_back(step);
    }
    executor.slots_ = std::move(slots);
    return RealtimePlanBuild{std::move(executor), std::move(external)};
}

// Takes the route out of the range of every source it holds back. The same index can stand in
// several ranges, so the outer loop goes on after a match, but pace puts it in one range at most
// once, so the inner loop can stop.
void RealtimePlanExecutor::release_paced_route(std::uint32_t index) noexcept {
    for (PacedRange& range : paced_by_node_) {
        for (std::uint32_t i = 0; i < range.routes; ++i) {
            if (paced_routes_[range.first + i] != index) continue;
            // The range keeps its other routes in its first `routes - 1` places.
            std::swap(paced_routes_[range.first + i], paced_routes_[range.first + range.routes - 1]);
            // Releasing 7 from a range holding 7, 9, 2 leaves 2, 9 in front and lowers routes to
            // 2; first does not move, so the other ranges keep their places. The count drops along
            // with it if all were in force, and stays 0 for an on-request range that is switched
            // off.
            --range.routes;
            range.count = std::min(range.count, range.routes);
            // It holds nobody back from now on: a spell of being full ends here.
            router_.routes()[index].sender.telemetry().observe_pacing(false);
            break;
        }
    }
}

// Switches only the ranges marked on request: routes says how many the range holds, count how many
// are in force. Because routes is kept while count is 0, pacing can be turned on again without
// another walk of the graph.
void RealtimePlanExecutor::pace_on_request(bool paced) noexcept {
    for (PacedRange& range : paced_by_node_) {
        if (!range.on_request) continue;
        range.count = paced ? range.routes : 0;
        if (paced) continue;
        // Its routes hold it back no more: their spells of being full end here.
        for (std::uint32_t i = 0; i < range.routes; ++i) {
            router_.routes()[paced_routes_[range.first + i]].sender.telemetry().observe_pacing(false);
        }
    }
}

// Discards the earlier ranges, including releases and requests made since, and walks the graph
// anew from each source. Ids that are not realtime nodes are skipped. A source listed in
// on_request is treated as on request even if it is in sources too.
void RealtimePlanExecutor::pace(std::span<const graph::NodeId> sources, std::span<const graph::EdgeId> paced,
                                std::span<const graph::NodeId> on_request) {
    paced_by_node_.assign(slots_.size(), PacedRange{});
    paced_routes_.clear();
    const auto routes = router_.routes();
    const auto is_realtime = [&](graph::NodeId node) { return node.value() < slots_.size() && slots_[node.value()]; };
    std::vector<graph::NodeId> all(sources.begin(), sources.end());
    all.insert(all.end(), on_request.begin(), on_request.end());
    for (const graph::NodeId source : all) {
        if (!is_realtime(source)) continue;
        // Ranges lie back to back in paced_routes_. The duplicate search below starts here, so one
        // route may belong to several sources but only once to each.
        const auto first = static_cast<std::uint32_t>(paced_routes_.size());
        // The realtime nodes a frame of the source passes through, each visited once.
        std::vector<graph::NodeId> pending{source};
        // Marking nodes when they are queued ends the walk on a cycle and avoids repeats: if A and
        // B both feed C, C is queued once.
        std::vector<graph::NodeId> visited{source};
        while (!pending.empty()) {
            const graph::NodeId node = pending.back();
            pending.pop_back();
            for (const std::uint32_t index : router_.indices(slots_[node.value()]->routes)) {
                const RoutedEdge& route = routes[index];
                // Realtime targets are walked through, while any other target is where the audio
                // leaves the realtime part. Only routes of the second kind are recorded, so
                // listing an edge between two realtime nodes in paced has no effect.
                if (is_realtime(route.target_node)) {
                    if (std::ranges::find(visited, route.target_node) == visited.end()) {
                        visited.push_back(route.target_node);
                        pending.push_back(route.target_node);
                    }
                } else if (std::ranges::find(paced, route.edge) != paced.end() &&
                           std::ranges::find(paced_routes_.begin() + first, paced_routes_.end(), index) ==
                               paced_routes_.end()) {
                    paced_routes_.push_back(index);
                }
            }
        }
        const auto count = static_cast<std::uint32_t>(paced_routes_.size()) - first;
        const bool requested = std::ranges::find(on_request, source) != on_request.end();
        // With three indices already in the list, a source with two routes gets first 3, routes 2
        // and count 2, or count 0 if it waits for pace_on_request.
        paced_by_node_[source.value()] = PacedRange{first, requested ? 0 : count, count, requested};
    }
}

// A failure ends the walk at once: later nodes do not run, the stats gathered so far are not
// returned, and frames already dispatched are not taken back.
util::Result<RealtimeExecutionStats, ExecError> RealtimePlanExecutor::execute_from(
    graph::NodeId source, frame::LineagedAudioFrame&& frame, std::uint64_t now_ns) noexcept {
    RealtimeExecutionStats stats;
    if (auto done = process_and_dispatch_lineaged(source, std::move(frame), now_ns, stats); !done) {
        return util::fail(std::move(done.error()));
    }
    for (const Step& step : steps_) {
        // The source has already run above, whatever its place in the order. The others take at
        // most one frame each per call, and see this call's audio only if their producer comes
        // earlier in the order.
        if (step.node == source || !step.input) continue;
        std::optional<PlanEdgeFrame> received = inputs_[*step.input].recv_at(now_ns);
        if (!received) continue;
        // The frame is about to be moved into a node that may change its samples, so it must be
        // held exclusively; a null pointer here means that it is not.
        frame::LineagedAudioFrame* exclusive = received->exclusive_mut();
        if (exclusive == nullptr) {
            return util::fail(ExecError{fmt::format(
                "realtime node {} received an immutable lineaged frame without CopyToBranchPool",
                step.node.value())});
        }
        auto done = process_and_dispatch_lineaged(step.node, std::move(*exclusive), now_ns, stats);
        if (!done) return util::fail(std::move(done.error()));
    }
    return stats;
}

util::Result<void, ExecError> RealtimePlanExecutor::process_and_dispatch_lineaged(
    graph::NodeId node, frame::LineagedAudioFrame&& frame, std::uint64_t now_ns,
    RealtimeExecutionStats& stats) noexcept {
    const std::uint32_t index = node.value();
    if (index >= slots_.size() || !slots_[index]) {
        // Moving the frame into a local releases it here on return instead of leaving it in the
        // caller's variable.
        const frame::LineagedAudioFrame released = std::move(frame);
        return util::fail(ExecError{fmt::format("node {} is not a realtime executable node", index)});
    }
    RealtimeNodeSlot& slot = *slots_[index];
    // The node takes the bare frame; lineage and generation wait in place for its output.
    auto processed = slot.node->process(frame.take_frame());
    if (!processed) return util::fail(ExecError::from_node(processed.error()));
    stats.nodes_processed = util::saturating_add<std::uint64_t>(stats.nodes_processed, 1);

    std::optional<frame::AudioFrame>& output = *processed;
    // A node that returned no frame, or that has no output port, ends the path here as a success
    // and still counts as processed.
    if (!output || !slot.output_port) return {};
    // Puts the output back beside the waiting lineage, which must happen before the dispatch
    // because that takes the whole frame. An output whose identity differs is refused, so it is
    // not routed under the lineage of another frame.
    if (auto same = frame.rejoin(std::move(*output)); !same) {
        return util::fail(ExecError{fmt::format("realtime node {} changed lineage-authoritative frame identity: {}",
                                                index, frame::to_string(same.error()))});
    }
    const DispatchOutcome outcome = router_.dispatch(slot.routes, std::move(frame), now_ns);
    // The first field is 0 because the node was counted above, before it was known whether there
    // was anything to dispatch.
    stats.add(RealtimeExecutionStats{0, outcome.routes_matched, outcome.frames_delivered, outcome.frames_dropped});
    return {};
}

}  // namespace tindervox::runtime::plan
