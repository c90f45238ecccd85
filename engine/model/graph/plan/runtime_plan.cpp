// Lookups over the runtime plan and its listing.
#include "engine/model/graph/plan/runtime_plan.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "engine/util/debug.h"

namespace tindervox::graph::plan {
namespace {

// Finds the plan of a single edge and prints a whole runtime plan as text. The lookups scan the
// plan's own vectors, and the capacity query is built on them. The listing walks those vectors in
// stored order and sorts nothing, so its text depends on the order in which the planner filled
// them. The two list helpers differ only in id type and print bare numbers.
std::string id_list(const std::vector<NodeId>& ids) {
    util::DebugList list;
    for (const auto id : ids) list.entry(fmt::format("{}", id.value()));
    return list.finish();
}

std::string id_list(const std::vector<EdgeId>& ids) {
    util::DebugList list;
    for (const auto id : ids) list.entry(fmt::format("{}", id.value()));
    return list.finish();
}

}  // namespace

// Scans from the front, so the first match wins and the cost grows with the number of plans. The
// returned pointer leads into edge_memory_plans and dangles once that vector reallocates or the
// plan is destroyed.
const EdgeMemoryPlan* RuntimePlan::memory_plan(EdgeId edge) const noexcept {
    const auto it = std::ranges::find(edge_memory_plans, edge, &EdgeMemoryPlan::edge);
    return it == edge_memory_plans.end() ? nullptr : &*it;
}

const TypedEdgePlan* RuntimePlan::typed_edge_plan(EdgeId edge) const noexcept {
    const auto it = std::ranges::find(typed_edge_plans, edge, &TypedEdgePlan::edge);
    return it == typed_edge_plans.end() ? nullptr : &*it;
}

// The typed plan is asked first, so its capacity would win for an edge found in both vectors.
std::optional<std::uint32_t> RuntimePlan::edge_capacity(EdgeId edge) const noexcept {
    if (const auto* typed = typed_edge_plan(edge)) return typed->capacity_frames;
    if (const auto* memory = memory_plan(edge)) return memory->capacity_frames;
    return std::nullopt;
}

std::string listing(const RuntimePlan& plan) {
    std::string out;
    // The iterator only holds a pointer to the string, so passing the same one to each call keeps
    // appending at the end.
    auto line = std::back_inserter(out);
    fmt::format_to(line, "order {}\n", id_list(plan.order));
    for (const auto& group : plan.partition_groups) {
        fmt::format_to(line, "partition {} {}\n", debug_form(group.partition), id_list(group.nodes));
    }
    for (const auto& memory : plan.edge_memory_plans) {
        fmt::format_to(line, "memory edge={} capacity={} bytes_per_frame={} copy={}\n", memory.edge.value(),
                       memory.capacity_frames, memory.bytes_per_frame, debug_form(memory.copy_policy));
    }
    fmt::format_to(line, "realtime_buffer_bytes {}\nbranch_pool_bytes {}\n", plan.realtime_buffer_bytes,
                   plan.branch_pool_bytes);
    util::DebugList ids;
    // The planner maps each edge to itself, so edge 7 shows up as 7=7. This line is printed even
    // for a plan without edges, while the per-element sections then print nothing.
    for (const auto& [edge, typed] : plan.edge_id_map) ids.entry(fmt::format("{}={}", edge.value(), typed.value()));
    fmt::format_to(line, "edge_ids {}\n", ids.finish());
    for (const auto& group : plan.fan_out_groups) {
        fmt::format_to(line, "fan_out {} {}\n", compile::port_listing(group.port), id_list(group.edges));
    }
    for (const auto& group : plan.fan_in_groups) {
        fmt::format_to(line, "fan_in {} {}\n", compile::port_listing(group.port), id_list(group.edges));
    }
    for (const auto& typed : plan.typed_edge_plans) {
        fmt::format_to(line, "typed edge={} typed_edge={} {} -> {} capacity={} signal={} media={} route={}\n",
                       typed.edge.value(), typed.typed_edge.value(), compile::port_listing(typed.producer),
                       compile::port_listing(typed.consumer), typed.capacity_frames, debug_form(typed.signal),
                       debug_form(typed.media), debug_form(typed.route));
    }
    for (const auto& source : plan.source_output_plans) {
        fmt::format_to(line, "source {}:{} edges={} signal={} media={}\n", source.node.value(),
                       util::debug_quote(source.port), id_list(source.edges), debug_form(source.signal),
                       debug_form(source.media));
    }
    fmt::format_to(line, "edge_count {}\n", plan.edge_count);
    return out;
}

}  // namespace tindervox::graph::plan
