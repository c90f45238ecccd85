// Runtime planning: one walk per concern over the compiled graph, in a fixed order so that the same
// graph always yields the same plan and the same first error.
#include "engine/model/graph/plan/runtime_planner.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include "engine/util/saturating.h"

namespace tindervox::graph::plan {
namespace {

using compile::GraphIr;
using compile::InputPortRef;
using compile::OutputPortRef;
using compile::ResolvedEdge;
using compile::is_realtime_partition;
using util::fail;

// Builds a runtime plan from a compiled graph in one pass per concern, returning at the first rule
// that is broken. Edges are first grouped by port and checked for fan-in, then nodes are split by
// partition. Realtime audio edges next get memory plans, which the exclusive-move check reads
// back, so that check has to follow them. The remaining edges get typed plans, and last come the
// outputs of nodes without inputs. The graph is only read, and the plan is a local value that is
// dropped on failure.
template <class Group, class Port>
void add_to_group(std::vector<Group>& groups, const Port& port, EdgeId edge) {
    const auto it = std::ranges::find(groups, port, &Group::port);
    if (it == groups.end()) {
        groups.push_back(Group{port, {edge}});
    } else {
        it->edges.push_back(edge);
    }
}

// Tests only that both values are present. A zero passes here and is caught in capacity_for.
bool names_rate_and_frame(const MediaCaps& media) {
    const auto* audio = media.get_if<AudioCaps>();
    return audio && audio->sample_rate_hz && audio->frame_samples;
}

// Frames needed to ride out the jitter budget: ceil(rate × jitter / (frame × 1000)), within 1..63.
// Without a budget, or without a concrete rate and frame size to measure it in, the default.
std::uint32_t capacity_for(std::optional<std::uint32_t> jitter_budget_ms, const MediaCaps& settings_media,
                           const std::optional<MediaCaps>& edge_media) {
    if (!jitter_budget_ms) return default_capacity_frames;
    // The settings' media is used only when it names both rate and frame size. Otherwise the
    // edge's media takes its place whole; the two are never mixed field by field.
    const MediaCaps* media = names_rate_and_frame(settings_media) ? &settings_media
                                                                  : (edge_media ? &*edge_media : nullptr);
    const auto* audio = media ? media->get_if<AudioCaps>() : nullptr;
    if (!audio || audio->sample_rate_hz.value_or(0) == 0 || audio->frame_samples.value_or(0) == 0) {
        return default_capacity_frames;
    }
    // Widened to 64 bits before multiplying. At 48000 Hz with 960-sample frames, a 50 ms budget
    // gives 2400000 / 960000 = 2 with a remainder, so 3 frames.
    const std::uint64_t jitter_samples = std::uint64_t{*audio->sample_rate_hz} * *jitter_budget_ms;
    const std::uint64_t samples_per_second_frame = util::saturating_mul(*audio->frame_samples, std::uint64_t{1000});
    const std::uint64_t frames =
        jitter_samples / samples_per_second_frame + (jitter_samples % samples_per_second_frame != 0 ? 1 : 0);
    // A budget of 0 ms computes to 0 frames and is raised to 1; at the same rate and frame size,
    // 2000 ms computes to 100 and is cut to 63.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(frames, 1, max_capacity_frames));
}

std::size_t fan_out_count(const GraphIr& graph, const OutputPortRef& port) {
    return static_cast<std::size_t>(
        std::ranges::count_if(graph.edges, [&](const ResolvedEdge& edge) { return edge.producer == port; }));
}

// An id the graph does not know counts as not realtime.
bool runs_realtime(const GraphIr& graph, NodeId id) {
    const auto* node = graph.find_node(id);
    return node && is_realtime_partition(node->partition());
}

}  // namespace

// The producer's partition is tested before the media, so even an edge with audio media is refused
// when it leaves a node outside the realtime partitions. A producer that is not found does not
// settle the matter, and the media tests go on.
bool is_realtime_audio_edge(const GraphIr& graph, const ResolvedEdge& edge) noexcept {
    // The executor runs realtime nodes alone: what any other node produces travels on typed edges.
    if (const auto* producer = graph.find_node(edge.producer.node);
        producer && !is_realtime_partition(producer->partition())) {
        return false;
    }
    if (edge.negotiated_media &&
        (edge.negotiated_media->kind() == MediaKind::Audio || edge.negotiated_media->kind() == MediaKind::Any)) {
        return true;
    }
    // Reached when the negotiated media is absent or of some other kind; the signal class declared
    // on the producer port then decides.
    const auto* port = compile::find_producer_port(graph, edge);
    if (!port) return false;
    return port->signal().signal_class.is_audio();
}

// A 20 ms stereo frame at 48 kHz is 960 × 2 × 4 = 7680 bytes, exactly the stereo minimum. A 20 ms
// mono frame at 16 kHz needs only 320 × 4 = 1280 and is raised to 3840. An open layout takes the
// session's channel count but the mono minimum.
std::uint64_t frame_bytes(const std::optional<MediaCaps>& media, const FrameSpec& frame) noexcept {
    const auto* audio = media ? media->get_if<AudioCaps>() : nullptr;
    const auto layout = audio ? audio->channel_layout : ChannelLayout::Any;
    const std::uint64_t minimum = layout == ChannelLayout::Stereo ? min_stereo_frame_bytes : min_mono_frame_bytes;
    std::uint64_t channels = frame.channels;
    if (layout == ChannelLayout::Mono) channels = 1;
    if (layout == ChannelLayout::Stereo) channels = 2;
    const std::uint64_t real =
        util::saturating_mul(util::saturating_mul(frame.frame_samples(), channels), std::uint64_t{sizeof(float)});
    return std::max(minimum, real);
}

util::Result<RuntimePlan, PlanError> RuntimePlanner::plan(const GraphIr& graph, const FrameSpec& frame) {
    RuntimePlan plan;

    for (const auto& edge : graph.edges) {
        add_to_group(plan.fan_out_groups, edge.producer, edge.id);
        add_to_group(plan.fan_in_groups, edge.consumer, edge.id);
    }
    // Every port used by an edge got a group above, so those with a single edge are dropped here.
    // The remaining groups keep the order in which their ports first appeared among the edges.
    std::erase_if(plan.fan_out_groups, [](const FanOutGroup& group) { return group.edges.size() < 2; });
    std::erase_if(plan.fan_in_groups, [](const FanInGroup& group) { return group.edges.size() < 2; });
    for (const auto& group : plan.fan_in_groups) {
        const auto* node = graph.find_node(group.port.node);
        const auto* port = node ? node->descriptor.find_input(group.port.port) : nullptr;
        if (port && port->multiplicity() == PortMultiplicity::One) {
            return fail(PlanError(plan_error::FanInOnSinglePort{group.port.port, group.port.node}));
        }
    }

    // The set removes duplicates and yields partitions in ascending order, while the inner walk
    // below keeps each group's nodes in topological order.
    std::set<ExecutionPartition> partitions;
    for (const auto id : graph.topological_order) {
        if (const auto* node = graph.find_node(id)) partitions.insert(node->partition());
    }
    for (const auto partition : partitions) {
        PartitionGroup group{partition, {}};
        for (const auto id : graph.topological_order) {
            const auto* node = graph.find_node(id);
            if (node && node->partition() == partition) group.nodes.push_back(id);
        }
        plan.partition_groups.push_back(std::move(group));
    }

    for (const auto& edge : graph.edges) {
        if (!is_realtime_audio_edge(graph, edge)) continue;
        const bool consumer_realtime = runs_realtime(graph, edge.consumer.node);
        // Only declared settings decide: negotiated ones always carry a preset's policy, which would
        // hide the choice between a move and a copy made here.
        CopyPolicy copy_policy = CopyPolicy::CopyToBranchPool;
        if (edge.declared_settings) {
            // A declared policy is taken as it stands, even on a port that fans out; the check
            // after this loop deals with that case.
            copy_policy = edge.declared_settings->copy_policy;
        } else if (consumer_realtime && fan_out_count(graph, edge.producer) == 1) {
            // A move hands the frame to one receiver, so it is chosen only when this edge is the
            // port's sole one and its consumer is realtime.
            copy_policy = CopyPolicy::MoveExclusive;
        }
        const std::uint32_t capacity =
            edge.declared_settings ? capacity_for(edge.declared_settings->jitter_budget_ms,
                                                  edge.declared_settings->media, edge.negotiated_media)
                                   : default_capacity_frames;
        const std::uint64_t bytes = frame_bytes(edge.negotiated_media, frame);
        if (consumer_realtime) {
            plan.realtime_buffer_bytes =
                util::saturating_add(plan.realtime_buffer_bytes, util::saturating_mul(std::uint64_t{capacity}, bytes));
        }
        // Separate from the ring total above, so one edge can add to both. With capacity 8 and
        // 3840 bytes per frame, the ring adds 30720 and the pool, with its extra slot, 34560.
        if (copy_policy == CopyPolicy::CopyToBranchPool) {
            plan.branch_pool_bytes = util::saturating_add(
                plan.branch_pool_bytes, util::saturating_mul(std::uint64_t{capacity} + 1, bytes));
        }
        plan.edge_memory_plans.push_back(EdgeMemoryPlan{capacity, bytes, edge.id, copy_policy});
    }

    // Without declared settings a move requires a fan-out count of 1, so an exclusive move found
    // in these groups comes from declared settings.
    for (const auto& group : plan.fan_out_groups) {
        for (const auto id : group.edges) {
            const auto* memory = plan.memory_plan(id);
            if (memory && memory->copy_policy == CopyPolicy::MoveExclusive) {
                return fail(PlanError(plan_error::MoveExclusiveFanOut{group.port.port, group.port.node}));
            }
        }
    }

    plan.edge_id_map.reserve(graph.edges.size());
    for (const auto& edge : graph.edges) plan.edge_id_map.emplace_back(edge.id, edge.id);

    for (const auto& edge : graph.edges) {
        // Edges skipped here already have a memory plan. All others need negotiated settings and a
        // known producer port, checked in that order.
        if (is_realtime_audio_edge(graph, edge) && runs_realtime(graph, edge.producer.node)) continue;
        if (!edge.negotiated_settings) return fail(PlanError(plan_error::MissingEdgeContract{edge.id}));
        const auto* port = compile::find_producer_port(graph, edge);
        if (!port) return fail(PlanError(plan_error::MissingOutputSignal{edge.id}));
        // Capacity comes from the negotiated settings here, whereas the memory plans above use the
        // declared ones.
        const auto& route = *edge.negotiated_settings;
        plan.typed_edge_plans.push_back(TypedEdgePlan{
            .edge = edge.id,
            .typed_edge = edge.id,
            .producer = edge.producer,
            .consumer = edge.consumer,
            .signal = port->signal(),
            .route = route,
            .media = edge.negotiated_media.value_or(MediaCaps::any()),
            .capacity_frames = capacity_for(route.jitter_budget_ms, route.media, edge.negotiated_media),
        });
    }

    for (const auto& node : graph.nodes) {
        if (!node.descriptor.inputs().empty()) continue;
        for (const auto& port : node.descriptor.outputs()) {
            const OutputPortRef ref{node.id(), port.name()};
            std::vector<EdgeId> edges;
            const ResolvedEdge* first = nullptr;
            for (const auto& edge : graph.edges) {
                if (edge.producer != ref) continue;
                if (!first) first = &edge;
                edges.push_back(edge.id);
            }
            // An output port that feeds no edge gets no source plan.
            if (!first) continue;
            // The first edge in graph order supplies the media for the whole port, so only that
            // edge is checked for having one.
            if (!first->negotiated_media) return fail(PlanError(plan_error::MissingOutputSignal{first->id}));
            plan.source_output_plans.push_back(
                SourceOutputPlan{node.id(), port.name(), port.signal(), *first->negotiated_media, std::move(edges)});
        }
    }

    plan.order = graph.topological_order;
    plan.edge_count = graph.edges.size();
    return plan;
}

}  // namespace tindervox::graph::plan
