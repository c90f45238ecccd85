// Building the plan edges from the runtime plan and routing frames onto them by copy policy.
#include "engine/runtime/plan/plan_edge_router.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "engine/model/graph/plan/runtime_planner.h"
#include "engine/util/saturating.h"

namespace tindervox::runtime::plan {

namespace {

// The router is the only writer of its edges' producer-side counters.
void count(std::atomic<std::uint64_t>& counter) noexcept { single_writer_add(counter); }

// Counts a drop on the edge's telemetry: once in the total and once under its reason.
void count_drop(EdgeTelemetry& telemetry, std::atomic<std::uint64_t>& reason) noexcept {
    // Callers pass a reason counter taken from this same telemetry, so the total and its breakdown
    // move together. A branch copy that fails also raises `overruns_total`, which is counted apart
    // from this pair.
    count(telemetry.frames_dropped_total);
    count(reason);
}

}  // namespace

std::string PlanEdgeRouterError::to_string() const {
    struct Render {
        std::string operator()(const NoMemoryPlan& e) const {
            return fmt::format("edge {} has no memory plan", e.edge.value());
        }
        std::string operator()(const ZeroCapacity& e) const {
            return fmt::format("edge {} has zero capacity", e.edge.value());
        }
        std::string operator()(const InvalidBytesPerFrame& e) const {
            return fmt::format("edge {} has invalid bytes_per_frame {}", e.edge.value(),
                               e.bytes_per_frame);
        }
        // The limit printed is one below the pool maximum because the branch pool needs a slot
        // more than the ring: with 64 slots at most, the largest capacity is 63.
        std::string operator()(const CapacityTooLarge& e) const {
            return fmt::format("edge {} has capacity {} above the branch pool maximum of {}",
                               e.edge.value(), e.capacity_frames, frame::POOL_MAX_SLOTS - 1);
        }
        std::string operator()(const FrameTooLarge& e) const {
            return fmt::format("edge {} has bytes_per_frame {} below its frame size of {} bytes",
                               e.edge.value(), e.bytes_per_frame, e.frame_bytes);
        }
    };
    // `Render` needs an overload for each alternative of the variant; a new error kind without one
    // does not compile.
    return std::visit(Render{}, value);
}

// With 480 samples per channel and a stereo layout this gives 480 × 2 × 4 = 3840 bytes. The
// products saturate instead of wrapping, so an absurd frame size comes out huge and fails the size
// check in `create` rather than passing it as a small number.
std::uint64_t session_frame_bytes(const std::optional<graph::MediaCaps>& media,
                                  const graph::plan::FrameSpec& frame) noexcept {
    // Null both when no media was negotiated and when it is not audio; the session's channel count
    // then stands.
    const auto* audio = media ? media->get_if<graph::AudioCaps>() : nullptr;
    std::uint64_t channels = frame.channels;
    if (audio && audio->channel_layout == graph::ChannelLayout::Mono) channels = 1;
    if (audio && audio->channel_layout == graph::ChannelLayout::Stereo) channels = 2;
    return util::saturating_mul(util::saturating_mul(frame.frame_samples(), channels),
                                std::uint64_t{sizeof(float)});
}

util::Result<PlanEdgeRouterParts, PlanEdgeRouterError> PlanEdgeRouter::create(
    const graph::plan::RuntimePlan& plan, const graph::compile::GraphIr& ir,
    const graph::plan::FrameSpec& frame) {
    using Error = PlanEdgeRouterError;
    PlanEdgeRouter router;
    std::vector<PlanEdgeReceiver> receivers;
    // The first failing edge returns at once, and the routes and receivers built so far are
    // destroyed with the locals.
    for (const graph::compile::ResolvedEdge& edge : ir.edges) {
        // A skipped edge gets neither a route nor a receiver, so positions in `routes_` can differ
        // from positions in `ir.edges`.
        if (!graph::plan::is_realtime_audio_edge(ir, edge)) continue;
        const graph::plan::EdgeMemoryPlan* memory = plan.memory_plan(edge.id);
        if (!memory) return util::fail(Error{Error::NoMemoryPlan{edge.id}});
        if (memory->capacity_frames == 0) return util::fail(Error{Error::ZeroCapacity{edge.id}});
        const std::uint64_t bytes = memory->bytes_per_frame;
        // The quotient must fit 32 bits because it is narrowed to that width when the pool is
        // created. 3840 bytes pass as 960 samples; 3841 leave a remainder of 1 and are refused.
        if (bytes == 0 || bytes % sizeof(float) != 0 ||
            bytes / sizeof(float) > std::numeric_limits<std::uint32_t>::max()) {
            return util::fail(Error{Error::InvalidBytesPerFrame{edge.id, bytes}});
        }
        const bool branch_pool = memory->copy_policy == graph::CopyPolicy::CopyToBranchPool;
        // Capacity 63 still passes, as its pool takes exactly 64 slots. Other copy policies get no
        // pool here and so have no such limit.
        if (branch_pool && memory->capacity_frames >= frame::POOL_MAX_SLOTS) {
            return util::fail(Error{Error::CapacityTooLarge{edge.id, memory->capacity_frames}});
        }
        // Slots larger than the session's frame are accepted; only smaller ones are refused. This
        // holds for every plan edge, whether or not it has a branch pool.
        if (const std::uint64_t needed = session_frame_bytes(edge.negotiated_media, frame);
            bytes < needed) {
            return util::fail(Error{Error::FrameTooLarge{edge.id, bytes, needed}});
        }

        auto [sender, receiver] = make_plan_edge(
            PlanEdgeTarget{edge.id, edge.consumer.node, edge.consumer.port}, memory->capacity_frames);
        // The extra slot covers one frame outside the ring. With capacity 4 there are 5 slots:
        // four copies can wait in the ring while the consumer still holds one it has received.
        std::shared_ptr<frame::AudioBufferPool> pool =
            branch_pool ? frame::AudioBufferPool::create(std::size_t{memory->capacity_frames} + 1,
                                                         static_cast<std::uint32_t>(bytes / sizeof(float)))
                        : nullptr;
        // Taken while `pool` still points at the pool, since the route below moves the pointer
        // away. Edges without a pool get an empty lease.
        frame::AudioBufferPool::Lease lease = pool ? pool->lease() : frame::AudioBufferPool::Lease();
        router.routes_.push_back(RoutedEdge{
            .source_node = edge.producer.node,
            .source_port = edge.producer.port,
            .edge = edge.id,
            .target_node = edge.consumer.node,
            .sender = std::move(sender),
            .branch_pool = std::move(pool),
            .branch_pool_lease = std::move(lease),
            .copy_policy = memory->copy_policy,
        });
        // Pushed in step with the route, so receiver i belongs to route i.
        receivers.push_back(std::move(receiver));
    }

    // First pass: one entry per distinct node and port, in order of first appearance. Its range
    // stays 0, 0 until the second pass has grouped the routes.
    for (const RoutedEdge& route : router.routes_) {
        const bool known = std::ranges::any_of(router.ports_, [&](const PortRoutes& port) {
            return port.node == route.source_node && port.port == route.source_port;
        });
        if (!known) router.ports_.push_back(PortRoutes{route.source_node, route.source_port, 0, 0});
    }
    // Second pass: each port's routes become one contiguous run in `route_order_`. Routes leaving
    // ports A, B, A give the order 0, 2, 1, with A at first 0, count 2 and B at first 2, count 1.
    for (PortRoutes& port : router.ports_) {
        port.first = static_cast<std::uint32_t>(router.route_order_.size());
        for (std::uint32_t i = 0; i < router.routes_.size(); ++i) {
            const RoutedEdge& route = router.routes_[i];
            if (route.source_node == port.node && route.source_port == port.port) {
                router.route_order_.push_back(i);
            }
        }
        port.count = static_cast<std::uint32_t>(router.route_order_.size()) - port.first;
    }
    return PlanEdgeRouterParts{std::move(router), std::move(receivers)};
}

RouteSet PlanEdgeRouter::routes_from(graph::NodeId source_node,
                                     std::string_view source_port) const noexcept {
    for (const PortRoutes& port : ports_) {
        if (port.node == source_node && port.port == source_port) {
            const auto order = std::span(route_order_).subspan(port.first, port.count);
            // The group is never empty, because a port is only listed when some route leaves it;
            // an empty group would count as copies only.
            const bool copies_only = std::ranges::all_of(order, [this](std::uint32_t i) {
                return routes_[i].copy_policy == graph::CopyPolicy::CopyToBranchPool;
            });
            return RouteSet(port.first, port.count, copies_only);
        }
    }
    // An unknown port yields the empty set, for which `dispatch` releases the frame and reports
    // zero matches.
    return RouteSet();
}

bool PlanEdgeRouter::has_room(std::uint32_t index) const noexcept {
    const RoutedEdge& route = routes_[index];
    // Asked before the ring and the pool: with no receiver left to drain them, a full ring would
    // otherwise report no room for good.
    if (route.sender.is_receiver_gone()) return true;
    if (route.sender.is_full()) return false;
    return !route.branch_pool || route.branch_pool->free_mask() != 0;
}

// Reads `of` without consuming it, so one source frame can serve several routes in turn. True only
// when the sender accepted the copy.
template <class Of>
bool PlanEdgeRouter::send_branch_copy(RoutedEdge& route, const Of& of, std::uint64_t enqueue_ns,
                                      DispatchOutcome& outcome) noexcept {
    EdgeTelemetry& telemetry = route.sender.telemetry();
    std::optional<frame::AudioFrame> copy =
        route.branch_pool ? of.frame().copy_to_pool(*route.branch_pool) : std::nullopt;
    if (!copy) {
        count(telemetry.overruns_total);
        // The copy is tried before the ring is looked at, so a failed copy may just mean that
        // queued frames hold the slots. A full ring is therefore given as the reason, and
        // `branch_pool_exhausted` rises only when the ring still had room.
        if (route.sender.is_full()) {
            count_drop(telemetry, telemetry.queue_full_drops_total);
        } else {
            count_drop(telemetry, telemetry.branch_pool_exhausted_drops_total);
            ++outcome.branch_pool_exhausted;
        }
        return false;
    }
    // The copy keeps the frame's identity, so it always agrees with the lineage.
    return route.sender.send_copy(std::move(*copy), {of.lineage(), of.output_generation()}, enqueue_ns);
}

DispatchOutcome PlanEdgeRouter::dispatch_from(graph::NodeId source_node,
                                              std::string_view source_port,
                                              frame::LineagedAudioFrame&& frame,
                                              std::uint64_t enqueue_ns) noexcept {
    return dispatch(routes_from(source_node, source_port), std::move(frame), enqueue_ns);
}

// Takes one of four paths: no route, a lone move edge, copies only, or a shared frame for the
// rest. On each of them delivered plus dropped equals `routes_matched`.
DispatchOutcome PlanEdgeRouter::dispatch(RouteSet routes, frame::LineagedAudioFrame&& frame,
                                         std::uint64_t enqueue_ns) noexcept {
    DispatchOutcome outcome{.routes_matched = routes.count_};
    if (routes.empty()) {
        // No route: the frame goes back to its pool.
        const frame::LineagedAudioFrame dropped = std::move(frame);
        return outcome;
    }

    // Only a lone move edge can take the exclusive frame itself. A lone read-only edge goes on to
    // the freeze, and a lone copy edge to the copy loop.
    if (routes.count_ == 1) {
        RoutedEdge& only = routes_[route_order_[routes.first_]];
        if (only.copy_policy == graph::CopyPolicy::MoveExclusive) {
            const bool sent = only.sender.send(std::move(frame), enqueue_ns);
            (sent ? outcome.frames_delivered : outcome.frames_dropped) = 1;
            return outcome;
        }
    }

    if (routes.copies_only_) {
        // The exclusive frame is only read here; it goes back to its pool once every copy is made.
        for (std::uint32_t i = 0; i < routes.count_; ++i) {
            RoutedEdge& route = routes_[route_order_[routes.first_ + i]];
            ++(send_branch_copy(route, frame, enqueue_ns, outcome) ? outcome.frames_delivered
                                                                   : outcome.frames_dropped);
        }
        // `frame` refers to the caller's object, so the slot would stay taken until that object
        // ended; moving it into a local releases it on return.
        const frame::LineagedAudioFrame released = std::move(frame);
        return outcome;
    }

    // Freezing uses up the exclusive frame, so when it fails nothing is left to send, not even to
    // the routes that would only copy it.
    std::optional<frame::SharedLineagedAudioFrame> shared = std::move(frame).freeze();
    if (!shared) {
        for (std::uint32_t i = 0; i < routes.count_; ++i) {
            EdgeTelemetry& telemetry = routes_[route_order_[routes.first_ + i]].sender.telemetry();
            count_drop(telemetry, telemetry.freeze_failed_drops_total);
        }
        // Every matched route counts as both dropped and freeze-failed: with three routes, both
        // fields are 3.
        outcome.frames_dropped = routes.count_;
        outcome.freeze_failed = routes.count_;
        return outcome;
    }
    dispatch_shared(routes, *shared, enqueue_ns, outcome);
    // The router's own share goes with `shared`; the slot returns to its pool once the last edge's
    // consumer lets go of its copy.
    return outcome;
}

// Each route succeeds or fails by itself. One move, one read-only and one copy edge on the same
// port, the last two with room, give two delivered and one dropped.
void PlanEdgeRouter::dispatch_shared(RouteSet routes, const frame::SharedLineagedAudioFrame& shared,
                                     std::uint64_t enqueue_ns, DispatchOutcome& outcome) noexcept {
    for (std::uint32_t i = 0; i < routes.count_; ++i) {
        RoutedEdge& route = routes_[route_order_[routes.first_ + i]];
        EdgeTelemetry& telemetry = route.sender.telemetry();
        bool sent = false;
        switch (route.copy_policy) {
            case graph::CopyPolicy::MoveExclusive:
                // Moving one frame into several edges cannot be honoured; the others still get it.
                count_drop(telemetry, telemetry.invalid_copy_policy_drops_total);
                break;
            case graph::CopyPolicy::ShareReadOnly:
                // The copy raises the slot's share count, which the router's own share keeps above
                // zero; a count of 2^64 - 1 holders cannot be reached, so the share always succeeds.
                sent = route.sender.send(shared, enqueue_ns);
                break;
            case graph::CopyPolicy::CopyToBranchPool:
                sent = send_branch_copy(route, shared, enqueue_ns, outcome);
                break;
        }
        // `sent` is still false for a move edge, so it lands in `frames_dropped` here as well as
        // in its edge's telemetry.
        ++(sent ? outcome.frames_delivered : outcome.frames_dropped);
    }
}

}  // namespace tindervox::runtime::plan
