// PlanEdgeRouter: routes each frame a realtime node produces onto every plan edge leaving its
// output port, applying each edge's copy policy, and never blocks: a frame that cannot be placed is
// dropped and counted on its edge.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/graph/compile/graph_ir.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/plan/runtime_plan.h"
#include "engine/model/graph/route.h"
#include "engine/runtime/plan/plan_edge.h"
#include "engine/util/result.h"

namespace tindervox::runtime::plan {

// Why the router could not be built; each names the edge.
struct PlanEdgeRouterError {
    struct NoMemoryPlan {
        graph::EdgeId edge;
        bool operator==(const NoMemoryPlan&) const = default;
    };
    struct ZeroCapacity {
        graph::EdgeId edge;
        bool operator==(const ZeroCapacity&) const = default;
    };
    // 0, not a whole number of 32-bit samples, or more samples than a pool slot can hold.
    struct InvalidBytesPerFrame {
        graph::EdgeId edge;
        std::uint64_t bytes_per_frame;
        bool operator==(const InvalidBytesPerFrame&) const = default;
    };
    // A branch pool holds capacity + 1 slots, and a pool at most 64.
    struct CapacityTooLarge {
        graph::EdgeId edge;
        std::uint32_t capacity_frames;
        bool operator==(const CapacityTooLarge&) const = default;
    };
    // The edge's slots are smaller than the session's frames on it: every copy would fail.
    struct FrameTooLarge {
        graph::EdgeId edge;
        std::uint64_t bytes_per_frame;
        std::uint64_t frame_bytes;
        bool operator==(const FrameTooLarge&) const = default;
    };

    std::variant<NoMemoryPlan, ZeroCapacity, InvalidBytesPerFrame, CapacityTooLarge, FrameTooLarge>
        value;

    bool operator==(const PlanEdgeRouterError&) const = default;
    [[nodiscard]] std::string to_string() const;
};

// Bytes of one session frame on an edge of that negotiated media: samples per channel × channels
// × 4, the channels from the media's layout or, where it leaves them open, from the session.
[[nodiscard]] std::uint64_t session_frame_bytes(const std::optional<graph::MediaCaps>& media,
                                                const graph::plan::FrameSpec& frame) noexcept;

// Result of one dispatch.
struct DispatchOutcome {
    std::uint64_t routes_matched = 0;
    std::uint64_t frames_delivered = 0;
    std::uint64_t frames_dropped = 0;
    std::uint64_t branch_pool_exhausted = 0;
    std::uint64_t freeze_failed = 0;

    bool operator==(const DispatchOutcome&) const = default;
};

// One plan edge as the router feeds it.
struct RoutedEdge {
    graph::NodeId source_node;
    std::string source_port;
    graph::EdgeId edge;
    graph::NodeId target_node;
    EdgeSender sender;
    // Only for copy-to-branch-pool edges: capacity + 1 slots of the edge's frame size, leased for
    // the route's life (the router takes a slot of it for every frame).
    std::shared_ptr<frame::AudioBufferPool> branch_pool;
    frame::AudioBufferPool::Lease branch_pool_lease;
    graph::CopyPolicy copy_policy;
};

// The routes of one output port, resolved once so that dispatching compares no strings. Valid for
// the router that gave it.
class RouteSet {
public:
    RouteSet() noexcept = default;
    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }

private:
    friend class PlanEdgeRouter;
    RouteSet(std::uint32_t first, std::uint32_t count, bool copies_only) noexcept
        : first_(first), count_(count), copies_only_(copies_only) {}

    std::uint32_t first_ = 0;
    std::uint32_t count_ = 0;
    // Every route copies to its branch pool: the frame is copied from where it is, with no
    // shared form to make and undo.
    bool copies_only_ = false;
};

struct PlanEdgeRouterParts;

// Threads: dispatch runs on one producer thread (the plan runner's); building and dropping happen
// off the realtime path. Dropping the router marks every receiver abandoned.
class PlanEdgeRouter {
public:
    // The router and one receiver per plan edge, both in IR edge order. An edge is a plan edge when
    // its producer port carries PCM or encoded audio or, failing that, its negotiated media is audio
    // or any. Every plan edge needs a memory plan with a capacity of at least 1, whole 32-bit
    // samples per frame, room for one session frame and, on copy-to-branch-pool edges, a capacity
    // a branch pool can back; the first edge that breaks a rule decides the error.
    [[nodiscard]] static util::Result<PlanEdgeRouterParts, PlanEdgeRouterError> create(
        const graph::plan::RuntimePlan& plan, const graph::compile::GraphIr& ir,
        const graph::plan::FrameSpec& frame);

    PlanEdgeRouter(PlanEdgeRouter&&) noexcept = default;
    PlanEdgeRouter& operator=(PlanEdgeRouter&&) noexcept = default;

    // Resolves the routes of an output port once, off the realtime path.
    [[nodiscard]] RouteSet routes_from(graph::NodeId source_node,
                                       std::string_view source_port) const noexcept;

    // Realtime: routes one exclusive frame onto the matching edges and consumes it (it is moved
    // onto an edge or released in every case), without moving it on the way.
    DispatchOutcome dispatch(RouteSet routes, frame::LineagedAudioFrame&& frame,
                             std::uint64_t enqueue_ns) noexcept;
    // Realtime: the same after looking the routes up by name.
    DispatchOutcome dispatch_from(graph::NodeId source_node, std::string_view source_port,
                                  frame::LineagedAudioFrame&& frame, std::uint64_t enqueue_ns) noexcept;

    [[nodiscard]] std::span<const RoutedEdge> routes() const noexcept { return routes_; }

    // Realtime, on the dispatching thread: whether the route at `index` of `routes()` could take
    // one more frame now (its ring is not full and, on a copy-to-branch-pool edge, its branch pool
    // has a free slot). A route whose receiver is gone always can: it only drops.
    [[nodiscard]] bool has_room(std::uint32_t index) const noexcept;
    // The indices of a route set into `routes()`, in router order.
    [[nodiscard]] std::span<const std::uint32_t> indices(RouteSet routes) const noexcept {
        return std::span(route_order_).subspan(routes.first_, routes.count_);
    }

private:
    // One output port and where its routes sit in `route_order_`.
    struct PortRoutes {
        graph::NodeId node;
        std::string port;
        std::uint32_t first;
        std::uint32_t count;
    };

    PlanEdgeRouter() = default;

    void dispatch_shared(RouteSet routes, const frame::SharedLineagedAudioFrame& shared,
                         std::uint64_t enqueue_ns, DispatchOutcome& outcome) noexcept;
    // Copies `of` into the route's branch pool and sends the copy; a drop is counted on the route
    // and in `outcome`. `of` is a lineaged frame, exclusive or shared.
    template <class Of>
    static bool send_branch_copy(RoutedEdge& route, const Of& of, std::uint64_t enqueue_ns,
                                 DispatchOutcome& outcome) noexcept;

    std::vector<RoutedEdge> routes_;
    std::vector<PortRoutes> ports_;
    // Indices into `routes_`, grouped by port, each group in router order.
    std::vector<std::uint32_t> route_order_;
};

struct PlanEdgeRouterParts {
    PlanEdgeRouter router;
    std::vector<PlanEdgeReceiver> receivers;
};

}  // namespace tindervox::runtime::plan

template <>
struct fmt::formatter<tindervox::runtime::plan::PlanEdgeRouterError>
    : tindervox::util::DisplayFormatter<tindervox::runtime::plan::PlanEdgeRouterError> {};
