// Plan edge router: which edges it builds and refuses, the three copy policies with their counters
// and dispatch outcomes, drops by reason, stale generations, receiver drop and abandonment, and
// allocation-free dispatch and receive.
#include "engine/runtime/plan/plan_edge_router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/model/graph/node.h"
#include "engine/model/graph/plan/runtime_planner.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/model/timing/monotonic_clock.h"
#include "runtime/plan_edge_fixtures.h"
#include "support/alloc_counter.h"

namespace tindervox::runtime::plan {
namespace {

using graph::CopyPolicy;
using testing::all_free;
using testing::build_router;
using testing::carries;
using testing::EdgeDef;
using testing::FrameSource;

// One letter per copy policy keeps the case tables below readable. A case that names no policy
// gets `M`, the default of `EdgeDef`.
constexpr auto M = CopyPolicy::MoveExclusive;
constexpr auto S = CopyPolicy::ShareReadOnly;
constexpr auto C = CopyPolicy::CopyToBranchPool;

// Dispatch and receive time for tests that do not measure latency. A default frame source starts
// at 1 s and steps by 20 ms, so frame 199 is stamped 4.98 s and still lies before this time.
constexpr std::uint64_t kNow = 5'000'000'000;

// --- building ---

struct BuildCase {
    std::string name;
    std::vector<EdgeDef> edges;
    // The session frame passed to `create`, separate from the edge's own `bytes_per_frame`, so a
    // case can make the two disagree. An empty value is 48 kHz mono at 20 ms.
    graph::plan::FrameSpec frame;
    std::string error;  // empty: builds
};

// Calls `create` directly instead of `build_router`, because that helper turns a refusal into an
// exception and the error text is what is compared here.
TEST(PlanEdgeRouterBuild, RefusesEdgesItCannotCarry) {
    const graph::plan::FrameSpec at96k{.sample_rate_hz = 96000};
    const auto stereo = graph::MediaCaps::audio(graph::AudioCaps{.channel_layout = graph::ChannelLayout::Stereo});
    // Sizes are in bytes of float samples: 48000 × 0.02 s = 960 samples, × 4 = 3840 bytes.
    // Doubling the rate or the channels gives 7680. 3842 is no multiple of 4, and 2^34 bytes are
    // 2^32 samples, one more than 32 bits can count. A branch pool needs one slot more than the
    // ring, so capacity 63 takes all 64 slots and 64 is refused, but only for a copying edge.
    const std::vector<BuildCase> cases = {
        {"zero capacity", {{}, {.capacity = 0}}, {}, "edge 1 has zero capacity"},
        {"zero bytes", {{.bytes_per_frame = 0}}, {}, "edge 0 has invalid bytes_per_frame 0"},
        {"partial sample", {{.bytes_per_frame = 3842}}, {}, "edge 0 has invalid bytes_per_frame 3842"},
        {"beyond a slot", {{.bytes_per_frame = std::uint64_t{1} << 34}}, {},
         "edge 0 has invalid bytes_per_frame 17179869184"},
        {"branch pool of 65 slots", {{.policy = C, .capacity = 64}}, {},
         "edge 0 has capacity 64 above the branch pool maximum of 63"},
        {"branch pool of 64 slots", {{.policy = C, .capacity = 63}}, {}, ""},
        {"ring of 64 without a pool", {{.policy = S, .capacity = 64}}, {}, ""},
        {"96 kHz frame in 48 kHz slots", {{.policy = C}}, at96k,
         "edge 0 has bytes_per_frame 3840 below its frame size of 7680 bytes"},
        {"96 kHz frame in its own slots", {{.policy = C, .bytes_per_frame = 7680}}, at96k, ""},
        {"stereo frame in mono slots", {{.policy = C, .media = stereo}}, {},
         "edge 0 has bytes_per_frame 3840 below its frame size of 7680 bytes"},
        {"first failing edge decides", {{.capacity = 0}, {.bytes_per_frame = 2}}, {}, "edge 0 has zero capacity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = PlanEdgeRouter::create(testing::plan_of(c.edges), testing::ir_of(c.edges), c.frame);
        if (c.error.empty()) {
            ASSERT_TRUE(built) << built.error().to_string();
            // None of these edges has a node in the graph and their media is `Any` or audio, so
            // each one is a plan edge and must get its receiver.
            EXPECT_EQ(built->receivers.size(), c.edges.size());
        } else {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error().to_string(), c.error);
        }
    }
}

// The graph still lists two edges while the plan describes only the first. The router must name
// the edge left without a plan instead of building a shorter route table.
TEST(PlanEdgeRouterBuild, RefusesAPlanEdgeWithoutMemoryPlan) {
    const std::vector<EdgeDef> edges = {{}, {}};
    auto plan = testing::plan_of(edges);
    plan.edge_memory_plans.pop_back();
    auto built = PlanEdgeRouter::create(plan, testing::ir_of(edges), {});
    ASSERT_FALSE(built);
    // Compares the typed error as well as its text, so a caller may rely on either the kind with
    // its edge id or the message.
    EXPECT_EQ(built.error(), PlanEdgeRouterError{PlanEdgeRouterError::NoMemoryPlan{graph::EdgeId(1)}});
    EXPECT_EQ(built.error().to_string(), "edge 1 has no memory plan");
}

// Gives the port exactly one signal class and `Many` multiplicity, since the tests below attach
// several edges to the same output port.
graph::PortSpec port(std::string name, graph::PortDirection direction, graph::SignalClass signal_class,
                     graph::MediaCaps media) {
    return graph::PortSpec::create(std::move(name), direction, {signal_class}, std::move(media),
                                   graph::PortMultiplicity::Many, true)
        .value();
}

// Makes a graph node whose descriptor matches its partition. The descriptor is dereferenced
// directly, so the ports passed in must be ones that `NodeDescriptor::create` accepts.
graph::compile::ResolvedNode node(std::uint32_t id, graph::ExecutionPartition partition,
                                  std::vector<graph::PortSpec> inputs, std::vector<graph::PortSpec> outputs) {
    // The execution safety follows from the partition: a realtime partition is declared realtime
    // safe, while the others may allocate. Callers therefore choose the partition alone.
    const bool realtime = graph::compile::is_realtime_partition(partition);
    auto descriptor = graph::NodeDescriptor::create(
        graph::NodeTypeId("test.node"), "Test node", std::move(inputs), std::move(outputs), partition,
        realtime ? graph::ExecutionSafety::RealtimeSafe : graph::ExecutionSafety::AllocationAllowed, true);
    return {graph::compile::NodeSpec{graph::NodeId(id), graph::NodeTypeId("test.node"), {}}, std::move(*descriptor)};
}

// An edge is kept if its producer port carries PCM, whatever its media says, or else if its media
// is audio or `Any`. Each edge of the table isolates one combination. Edge 4 shows that a text
// port does not rule out an edge whose negotiated media is audio.
TEST(PlanEdgeRouterBuild, BuildsPlanEdgesByPortClassThenByMedia) {
    using graph::PortDirection;
    using graph::SignalClass;
    const auto pcm = graph::MediaCaps::audio({});
    std::vector<EdgeDef> edges = {
        {.producer = 1, .port = "pcm", .media = graph::MediaCaps::text()},   // PCM port: a plan edge
        {.producer = 1, .port = "text", .media = graph::MediaCaps::text()},  // text port, text media: not
        {.producer = 9, .port = "out", .media = graph::MediaCaps::text()},   // no node, text media: not
        {.producer = 9, .port = "out", .consumer = 3},                       // no node, any media
        {.producer = 1, .port = "text", .consumer = 4, .media = pcm},        // text port, audio media
        {.producer = 9, .port = "out", .consumer = 5, .media = std::nullopt},  // no media at all: not
    };
    auto ir = testing::ir_of(edges);
    // Node 1 is the only node added, so the edges of producer 9 find no port to look at and are
    // decided by their media alone.
    ir.nodes.push_back(node(1, graph::ExecutionPartition::RealtimeCpu, {},
                            {port("pcm", PortDirection::Output, SignalClass::pcm_audio(), pcm),
                             port("text", PortDirection::Output, SignalClass::text(graph::TextFormat::Utf8),
                                  graph::MediaCaps::text())}));
    auto built = PlanEdgeRouter::create(testing::plan_of(edges), ir, {});
    ASSERT_TRUE(built) << built.error().to_string();
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> targets;
    for (const auto& receiver : built->receivers) {
        ids.push_back(receiver.edge().value());
        targets.push_back(receiver.target_node().value());
        EXPECT_EQ(receiver.target_port(), "in");
    }
    // Receivers come in edge order with the refused edges left out, so the index of a receiver is
    // not its edge id: here index 1 is edge 3. Code that needs the edge must ask `edge()`.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 3, 4}));
    EXPECT_EQ(targets, (std::vector<std::uint32_t>{2, 3, 4}));
    EXPECT_EQ(built->router.routes().size(), 3U);
}

// The planner's frame size and the router's check agree: a 96 kHz session plans 7680-byte frames,
// and a copy of a whole 96 kHz frame reaches its branch.
TEST(PlanEdgeRouterBuild, CarriesWhatThePlannerPlansAt96kHz) {
    using graph::PortDirection;
    const graph::plan::FrameSpec at96k{.sample_rate_hz = 96000};
    const auto pcm = graph::MediaCaps::audio({});
    // Only the ends and the media of these definitions count here. The memory plans come from the
    // planner, so the policy, capacity and byte defaults of `EdgeDef` are not used.
    std::vector<EdgeDef> edges = {{.consumer = 2, .media = pcm}, {.consumer = 3, .media = pcm}};
    auto ir = testing::ir_of(edges);
    ir.nodes.push_back(node(1, graph::ExecutionPartition::RealtimeCpu, {},
                            {port("out", PortDirection::Output, graph::SignalClass::pcm_audio(), pcm)}));
    for (std::uint32_t id : {2U, 3U}) {
        ir.nodes.push_back(node(id, graph::ExecutionPartition::AsyncWorker,
                                {port("in", PortDirection::Input, graph::SignalClass::pcm_audio(), pcm)}, {}));
    }
    // `ir_of` fills in nothing but edges, so the nodes and their order are set by hand for the
    // planner, with the producer ahead of its two consumers.
    ir.topological_order = {graph::NodeId(1), graph::NodeId(2), graph::NodeId(3)};
    auto plan = graph::plan::RuntimePlanner::plan(ir, at96k);
    ASSERT_TRUE(plan) << plan.error().to_string();

    auto built = PlanEdgeRouter::create(*plan, ir, at96k);
    ASSERT_TRUE(built) << built.error().to_string();
    // 1920 samples at 96 kHz last 20 ms, a whole session frame of 7680 bytes. A shorter frame
    // could fit into slots that are too small and hide a mismatch.
    FrameSource source(1920, 96000);
    const auto outcome = built->router.dispatch_from(graph::NodeId(1), "out", source.make(0), kNow);
    EXPECT_EQ(outcome, (DispatchOutcome{.routes_matched = 2, .frames_delivered = 2}));
    for (auto& receiver : built->receivers) {
        auto frame = receiver.recv_at(kNow);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->sample_count(), 1920U);
        EXPECT_TRUE(carries(*frame, 0));
    }

    // The plan and the router must be given the same frame. This plan is sized for 48 kHz, half of
    // what a 96 kHz frame needs, so the router has to refuse it when built and not fail later on
    // the first copy.
    auto at48k = graph::plan::RuntimePlanner::plan(ir, {});
    ASSERT_TRUE(at48k);
    EXPECT_FALSE(PlanEdgeRouter::create(*at48k, ir, at96k));
}

// --- dispatch by copy policy ---

// How a frame arrived on one edge.
enum class Arrival { None, Moved, Shared, Copied };

// The vectors run in parallel: entry i of `policies`, `arrivals` and `invalid_policy_drops` all
// describe edge i. `outcome` is the sum over the whole dispatch.
struct PolicyCase {
    std::string name;
    std::vector<CopyPolicy> policies;
    DispatchOutcome outcome;
    std::vector<Arrival> arrivals;
    std::vector<std::uint64_t> invalid_policy_drops;
};

TEST(PlanEdgeRouterDispatch, AppliesEachEdgesCopyPolicy) {
    using A = Arrival;
    // Moving hands over the only frame, so it works only when the edge is the sole route. With {M,
    // C} the move edge drops its frame and counts one invalid policy, while the copy edge is still
    // served: 2 matched, 1 delivered, 1 dropped. Sharing and copying mix freely.
    const std::vector<PolicyCase> cases = {
        {"move alone", {M}, {.routes_matched = 1, .frames_delivered = 1}, {A::Moved}, {0}},
        {"share alone", {S}, {.routes_matched = 1, .frames_delivered = 1}, {A::Shared}, {0}},
        {"copy alone", {C}, {.routes_matched = 1, .frames_delivered = 1}, {A::Copied}, {0}},
        {"move in a fan-out", {M, C}, {.routes_matched = 2, .frames_delivered = 1, .frames_dropped = 1},
         {A::None, A::Copied}, {1, 0}},
        {"share and copy", {S, C, S}, {.routes_matched = 3, .frames_delivered = 3},
         {A::Shared, A::Copied, A::Shared}, {0, 0, 0}},
        {"copies only", {C, C}, {.routes_matched = 2, .frames_delivered = 2}, {A::Copied, A::Copied}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EdgeDef> edges;
        for (std::uint32_t i = 0; i < c.policies.size(); ++i) {
            edges.push_back({.consumer = 10 + i, .policy = c.policies[i]});
        }
        // An edge from another port must not be matched.
        edges.push_back({.port = "other", .consumer = 99});
        auto [router, receivers] = build_router(edges);
        FrameSource source;
        auto frame = source.make(3);
        // Read before the dispatch, which takes the frame away. The slot index then tells whether
        // a received frame is the original or a copy.
        const std::uint32_t source_slot = frame.frame().buffer().slot_index();

        EXPECT_EQ(router.dispatch_from(graph::NodeId(1), "out", std::move(frame), kNow), c.outcome);

        // Keeps each received frame alive until the share count has been checked. If a frame died
        // at the end of its loop step, its share would be gone and the count below would come out
        // too low.
        std::vector<std::optional<PlanEdgeFrame>> held;
        for (std::size_t i = 0; i < c.policies.size(); ++i) {
            SCOPED_TRACE(i);
            // Taken before the receive, so it shows what the dispatch alone did. A frame refused
            // for its policy counts as dropped and never as enqueued.
            const auto snapshot = receivers[i].telemetry()->snapshot();
            EXPECT_EQ(snapshot.invalid_copy_policy_drops_total, c.invalid_policy_drops[i]);
            EXPECT_EQ(snapshot.frames_dropped_total, c.invalid_policy_drops[i]);
            EXPECT_EQ(snapshot.frames_enqueued_total, c.arrivals[i] == A::None ? 0U : 1U);
            auto received = receivers[i].recv_at(kNow);
            switch (c.arrivals[i]) {
                case A::None: EXPECT_FALSE(received); break;
                case A::Moved:
                    ASSERT_TRUE(received);
                    ASSERT_FALSE(received->is_shared());
                    // The frame itself moved: same pool, same slot, never frozen.
                    EXPECT_EQ(received->exclusive()->frame().buffer().pool(), source.pool());
                    EXPECT_EQ(received->exclusive()->frame().buffer().slot_index(), source_slot);
                    EXPECT_EQ(source.pool()->share_count(source_slot), 0U);
                    break;
                case A::Shared:
                    ASSERT_TRUE(received);
                    ASSERT_TRUE(received->is_shared());
                    // The same slot index together with `is_shared` shows that the samples were
                    // not copied: the consumers read one buffer.
                    EXPECT_EQ(received->shared()->frame().buffer().slot_index(), source_slot);
                    break;
                case A::Copied:
                    ASSERT_TRUE(received);
                    ASSERT_FALSE(received->is_shared());
                    // Only the pool is compared. Slot indices are counted per pool, so a copy may
                    // well sit at the same index as the original.
                    EXPECT_NE(received->exclusive()->frame().buffer().pool(), source.pool());
                    break;
            }
            if (received) {
                EXPECT_TRUE(carries(*received, 3));
                EXPECT_EQ(received->lineage().source_id, 7U);
                // Receiving lowers the depth to 0 but leaves the peak at 1, since the peak records
                // the highest depth reached.
                const auto after = receivers[i].telemetry()->snapshot();
                EXPECT_EQ(after.frames_delivered_total, 1U);
                EXPECT_EQ(after.queue_depth_frames, 0U);
                EXPECT_EQ(after.queue_peak_frames, 1U);
            }
            held.push_back(std::move(received));
        }
        // The last receiver belongs to the edge from port "other", which must have stayed empty.
        EXPECT_FALSE(receivers.back().recv_at(kNow));
        // The router kept no share of its own: each shared holder is one edge's consumer.
        const auto shared_holders =
            static_cast<std::uint64_t>(std::count(c.arrivals.begin(), c.arrivals.end(), A::Shared));
        // For {S, C, S} this is 2, one share for each consumer still holding its frame. For a
        // moved or merely copied frame it is 0, because that frame was never frozen.
        EXPECT_EQ(source.pool()->share_count(source_slot), shared_holders);
        // Dropping the received frames must give back every slot, in the source pool and in the
        // branch pools. Only copying edges have a branch pool, hence the null check below.
        held.clear();
        EXPECT_TRUE(all_free(*source.pool()));
        for (const auto& route : router.routes()) {
            if (route.branch_pool) {
                EXPECT_TRUE(all_free(*route.branch_pool));
            }
        }
    }
}

// Routes are found by producer node and port together. The first call has the right node with a
// wrong port, the second uses the node that is only a consumer. Neither counts as a drop: the
// outcome stays all zero, and the frame is released when the dispatch ends.
TEST(PlanEdgeRouterDispatch, FrameWithoutRoutesGoesBackToItsPool) {
    auto [router, receivers] = build_router({{}});
    FrameSource source;
    EXPECT_EQ(router.dispatch_from(graph::NodeId(1), "elsewhere", source.make(0), kNow), DispatchOutcome{});
    EXPECT_EQ(router.dispatch_from(graph::NodeId(2), "out", source.make(1), kNow), DispatchOutcome{});
    EXPECT_TRUE(router.routes_from(graph::NodeId(1), "elsewhere").empty());
    EXPECT_EQ(router.routes_from(graph::NodeId(1), "out").size(), 1U);
    EXPECT_TRUE(all_free(*source.pool()));
    EXPECT_FALSE(receivers[0].recv_at(kNow));
}

TEST(PlanEdgeRouterDispatch, FullRingDropsAsQueueFull) {
    // The two edges leave from different ports, so each dispatch has a single route and the move
    // edge is not refused for being part of a fan-out.
    auto [router, receivers] = build_router({{.policy = M, .capacity = 2}, {.port = "b", .policy = S, .capacity = 2}});
    FrameSource source;
    // Three frames meet two ring places and nothing is received in between, so frames 0 and 1 stay
    // queued and frame 2 is dropped on each edge.
    for (std::uint64_t n = 0; n < 3; ++n) {
        (void)router.dispatch_from(graph::NodeId(1), "out", source.make(n), kNow);
        (void)router.dispatch_from(graph::NodeId(1), "b", source.make(n), kNow);
    }
    for (auto& receiver : receivers) {
        const auto s = receiver.telemetry()->snapshot();
        EXPECT_EQ(s.frames_enqueued_total, 2U);
        EXPECT_EQ(s.frames_dropped_total, 1U);
        EXPECT_EQ(s.queue_full_drops_total, 1U);
        EXPECT_EQ(s.overruns_total, 1U);
        EXPECT_EQ(s.queue_depth_frames, 2U);
        EXPECT_EQ(s.queue_peak_frames, 2U);
        // The newest frame was the one lost.
        EXPECT_TRUE(carries(*receiver.recv_at(kNow), 0));
        EXPECT_TRUE(carries(*receiver.recv_at(kNow), 1));
        EXPECT_FALSE(receiver.recv_at(kNow));
    }
    // Shows that the dropped frames gave back their slots too, not only the received ones.
    EXPECT_TRUE(all_free(*source.pool()));
}

// A branch pool holds capacity + 1 slots. Holding frames out of it exhausts it; whether the drop
// counts as a full ring or an exhausted pool depends on the ring.
TEST(PlanEdgeRouterDispatch, EmptyBranchPoolCountsQueueFullWhileTheRingIsFull) {
    // Capacity 2 gives a branch pool of 3 slots. The test uses them up in two ways: one frame held
    // and two queued, then all three held.
    auto [router, receivers] = build_router({{.policy = C, .capacity = 2}});
    auto& receiver = receivers[0];
    FrameSource source;
    const auto dispatch = [&](std::uint64_t n) {
        return router.dispatch_from(graph::NodeId(1), "out", source.make(n), kNow);
    };
    (void)dispatch(0);
    auto held_first = receiver.recv_at(kNow);  // one slot held by the consumer
    (void)dispatch(1);
    (void)dispatch(2);  // ring full, pool empty

    // The pool has no slot left, but the ring is full as well, so the drop is put down to the ring
    // and `branch_pool_exhausted` stays 0. A slow consumer is the cause here, not frames kept for
    // too long.
    EXPECT_EQ(dispatch(3), (DispatchOutcome{.routes_matched = 1, .frames_dropped = 1}));
    auto s = receiver.telemetry()->snapshot();
    EXPECT_EQ(s.queue_full_drops_total, 1U);
    EXPECT_EQ(s.branch_pool_exhausted_drops_total, 0U);
    EXPECT_EQ(s.overruns_total, 1U);

    // Receiving moves the last two slots from the ring to the consumer without freeing them. The
    // ring now has room while the pool is still empty, which is the only state that counts as an
    // exhausted pool.
    auto held_second = receiver.recv_at(kNow);
    auto held_third = receiver.recv_at(kNow);  // ring empty, pool still empty
    EXPECT_EQ(dispatch(4),
              (DispatchOutcome{.routes_matched = 1, .frames_dropped = 1, .branch_pool_exhausted = 1}));
    s = receiver.telemetry()->snapshot();
    EXPECT_EQ(s.queue_full_drops_total, 1U);
    EXPECT_EQ(s.branch_pool_exhausted_drops_total, 1U);
    // Overruns count both kinds of drop: one full ring plus one exhausted pool makes 2.
    EXPECT_EQ(s.overruns_total, 2U);
    EXPECT_EQ(s.frames_dropped_total, 2U);
    EXPECT_TRUE(carries(*held_third, 2));

    // Releasing one held frame returns its slot to the branch pool, and that alone lets the next
    // copy through.
    held_first.reset();
    EXPECT_EQ(dispatch(5), (DispatchOutcome{.routes_matched = 1, .frames_delivered = 1}));
    EXPECT_TRUE(carries(*receiver.recv_at(kNow), 5));
    EXPECT_TRUE(all_free(*source.pool()));
}

// --- stale generations ---

TEST(PlanEdgeRouterReceive, NeverReturnsAFrameOfACancelledGeneration) {
    auto [router, receivers] = build_router({{.consumer = 2, .policy = S}, {.consumer = 3, .policy = C}});
    FrameSource source;
    // Both generations come from the same counter. Beginning the second one is what makes the
    // first stale, with no explicit cancel.
    auto counter = frame::OutputGeneration::make_counter();
    auto first = *frame::OutputGeneration::begin(counter);
    (void)router.dispatch_from(graph::NodeId(1), "out", source.make(0, first), kNow);
    (void)router.dispatch_from(graph::NodeId(1), "out", source.make(1, first), kNow);
    // A restart: the first generation is superseded after its frames were queued.
    auto second = *frame::OutputGeneration::begin(counter);
    (void)router.dispatch_from(graph::NodeId(1), "out", source.make(2, second), kNow);

    for (auto& receiver : receivers) {
        // Stale frames stay in the ring and count towards its depth until a receive meets them, so
        // all 3 are still there.
        EXPECT_EQ(receiver.telemetry()->snapshot().queue_depth_frames, 3U);
        // One receive passes over frames 0 and 1, counts them as stale and returns frame 2. The
        // depth falls from 3 to 0 although only one frame is delivered.
        auto receipt = receiver.try_recv_receipt();
        ASSERT_TRUE(receipt);
        EXPECT_TRUE(carries(receipt->frame, 2));
        EXPECT_FALSE(receiver.try_recv_receipt());
        const auto s = receiver.telemetry()->snapshot();
        EXPECT_EQ(receiver.telemetry()->stale_frames_total.load(), 2U);
        EXPECT_EQ(s.frames_delivered_total, 1U);
        EXPECT_EQ(s.queue_depth_frames, 0U);
        // Stale frames still count for continuity: frame 2 follows frame 1 without a gap.
        EXPECT_EQ(s.discontinuities_total, 0U);
    }
    // Cancelling the current generation has the same effect as superseding it: a frame sent under
    // it afterwards reaches neither consumer, and its slots are released.
    ASSERT_EQ(second.cancel(), frame::OutputGenerationCancel::Cancelled);
    (void)router.dispatch_from(graph::NodeId(1), "out", source.make(3, second), kNow);
    for (auto& receiver : receivers) EXPECT_FALSE(receiver.recv_at(kNow));
    EXPECT_TRUE(all_free(*source.pool()));
}

// A fan-out of copies only is copied from the exclusive frame, never frozen: the copies still carry
// its generation, and the frame's slot is back in its pool once they are made.
TEST(PlanEdgeRouterReceive, CopiesOfAnUnfrozenFrameCarryItsGeneration) {
    auto [router, receivers] = build_router({{.consumer = 2, .policy = C}, {.consumer = 3, .policy = C}});
    FrameSource source;
    auto counter = frame::OutputGeneration::make_counter();
    auto first = *frame::OutputGeneration::begin(counter);
    (void)router.dispatch_from(graph::NodeId(1), "out", source.make(0, first), kNow);
    // Both copies are still queued at this point, yet the source slot is already free. A shared
    // frame would hold the slot until its last consumer let go.
    EXPECT_TRUE(all_free(*source.pool()));
    // Makes the queued copies of frame 0 stale. They can be recognised only if each copy took over
    // the generation of its original.
    auto second = *frame::OutputGeneration::begin(counter);
    (void)router.dispatch_from(graph::NodeId(1), "out", source.make(1, second), kNow);
    for (auto& receiver : receivers) {
        auto received = receiver.recv_at(kNow);
        ASSERT_TRUE(received);
        EXPECT_TRUE(carries(*received, 1));
        ASSERT_TRUE(received->output_generation());
        EXPECT_TRUE(received->output_generation()->is_active());
        // One receive skipped the copy of frame 0 and returned the copy of frame 1, so each edge
        // has exactly one stale frame.
        EXPECT_EQ(receiver.telemetry()->stale_frames_total.load(), 1U);
    }
}

// --- latency ---

TEST(PlanEdgeRouterReceive, MeasuresLatenciesAgainstTheReceiveTime) {
    // Two latencies are measured on every receive: from the enqueue time given to the dispatch,
    // and from the source timestamp in the lineage. Each has its own counters for times it cannot
    // use, and such a time never holds back the frame.
    auto [router, receivers] = build_router({{}});
    auto& receiver = receivers[0];
    FrameSource source;
    const auto dispatch = [&](frame::LineagedAudioFrame frame, std::uint64_t enqueue_ns) {
        (void)router.dispatch_from(graph::NodeId(1), "out", std::move(frame), enqueue_ns);
    };
    const std::uint64_t t0 = FrameSource::origin_ns;  // frame 0's timestamp

    dispatch(source.make(0), t0 + 100);
    // The enqueue time lies 1 ns after the receive, so that latency is counted as invalid order.
    // The source timestamp lies 99 ns before it and gives a normal sample.
    ASSERT_TRUE(receiver.recv_at(t0 + 99));  // before its enqueue: invalid order, no sample
    auto s = receiver.telemetry()->snapshot();
    EXPECT_EQ(s.enqueue_to_receive_invalid_order_total, 1U);
    EXPECT_EQ(s.enqueue_to_receive_samples_total, 0U);
    EXPECT_EQ(s.source_timestamp_to_receive_samples_total, 1U);
    EXPECT_EQ(s.source_timestamp_to_receive_max_ns, 99U);

    const std::uint64_t t1 = t0 + source.duration_ns();
    dispatch(source.make(1), t1 + 5);
    auto receipt = receiver.recv_at(t1 + 6);  // 1 ns after enqueue
    ASSERT_TRUE(receipt);
    s = receiver.telemetry()->snapshot();
    EXPECT_EQ(s.enqueue_to_receive_samples_total, 1U);
    EXPECT_EQ(s.enqueue_to_receive_max_ns, 1U);
    // The median is given as the upper end of its bucket, which is why it reads 2 although the
    // largest latency measured is 1.
    EXPECT_EQ(s.enqueue_to_receive_p50_ns, 2U);  // bucket 1: [1, 2)
    EXPECT_EQ(s.source_timestamp_to_receive_max_ns, 99U);

    // A source timestamp after the receive time, another clock, and no timestamp at all.
    dispatch(source.make(2), t1);
    (void)receiver.recv_at(t1 + 10);
    // Timestamps of different clocks cannot be subtracted, so another clock id counts as missing,
    // just like a zero timestamp. Receiving ten frame durations later rules out the future case as
    // the reason.
    dispatch(source.make_with(3, [](frame::FrameLineage& l) { l.clock_id = 7; }), t1);
    (void)receiver.recv_at(t1 + source.duration_ns() * 10);
    dispatch(source.make_with(4, [](frame::FrameLineage& l) { l.timestamp_ns = 0; }), t1);
    (void)receiver.recv_at(t1 + source.duration_ns() * 10);
    s = receiver.telemetry()->snapshot();
    EXPECT_EQ(s.source_timestamp_to_receive_future_total, 1U);
    EXPECT_EQ(s.source_timestamp_to_receive_missing_total, 2U);
    // Only frames 0 and 1 gave a usable source latency, 99 ns and 6 ns. The other three were still
    // delivered, as the total of 5 below shows.
    EXPECT_EQ(s.source_timestamp_to_receive_samples_total, 2U);
    EXPECT_EQ(s.frames_delivered_total, 5U);
}

// --- continuity ---

struct ContinuityCase {
    std::string name;
    // Applied to the second of two frames.
    void (*tweak)(frame::FrameLineage&);
    // The expected count of each kind of discontinuity: source identity, sequence, timestamp and
    // lineage epoch.
    std::uint64_t source, sequence, timestamp, epoch;
};

TEST(PlanEdgeRouterReceive, CountsDiscontinuitiesBetweenConsecutiveFrames) {
    // The second frame is expected at the previous timestamp plus the previous duration, 20 ms
    // later, with a tolerance of 1000 ns that is still accepted on either side. The kinds are
    // counted independently, so one frame can add up to three. A change of source is the
    // exception: sequence and epoch of two sources are not comparable, so only the identity is
    // counted.
    const std::vector<ContinuityCase> cases = {
        {"continuous", [](frame::FrameLineage&) {}, 0, 0, 0, 0},
        {"1000 ns late", [](frame::FrameLineage& l) { l.timestamp_ns += 1000; }, 0, 0, 0, 0},
        {"1000 ns early", [](frame::FrameLineage& l) { l.timestamp_ns -= 1000; }, 0, 0, 0, 0},
        {"1001 ns late", [](frame::FrameLineage& l) { l.timestamp_ns += 1001; }, 0, 0, 1, 0},
        {"1001 ns early", [](frame::FrameLineage& l) { l.timestamp_ns -= 1001; }, 0, 0, 1, 0},
        {"sequence gap", [](frame::FrameLineage& l) { ++l.sequence_number; }, 0, 1, 0, 0},
        {"epoch change", [](frame::FrameLineage& l) { l.discontinuity_epoch = 1; }, 0, 0, 0, 1},
        {"gap, jump and epoch", [](frame::FrameLineage& l) {
             l.sequence_number += 5;
             l.timestamp_ns += 1'000'000;
             l.discontinuity_epoch = 2;
         }, 0, 1, 1, 1},
        {"another source hides the rest", [](frame::FrameLineage& l) {
             l.source_id = 8;
             l.sequence_number += 5;
             l.discontinuity_epoch = 2;
         }, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new router for each case starts the counters at zero and leaves no earlier frame to
        // compare with. The first frame only sets the baseline.
        auto [router, receivers] = build_router({{}});
        FrameSource source;
        (void)router.dispatch_from(graph::NodeId(1), "out", source.make(0), kNow);
        (void)router.dispatch_from(graph::NodeId(1), "out", source.make_with(1, c.tweak), kNow);
        EXPECT_TRUE(receivers[0].recv_at(kNow));
        EXPECT_TRUE(receivers[0].recv_at(kNow));
        const auto s = receivers[0].telemetry()->snapshot();
        EXPECT_EQ(s.source_identity_discontinuities_total, c.source);
        EXPECT_EQ(s.sequence_discontinuities_total, c.sequence);
        EXPECT_EQ(s.timestamp_discontinuities_total, c.timestamp);
        EXPECT_EQ(s.lineage_epoch_discontinuities_total, c.epoch);
        // The total is the sum of the kinds, not the number of affected frames: the case with gap,
        // jump and epoch gives 3 for a single frame.
        EXPECT_EQ(s.discontinuities_total, c.source + c.sequence + c.timestamp + c.epoch);
        EXPECT_EQ(s.manually_reported_discontinuities_total, 0U);
    }
}

// No frame is sent, so each count comes from the consumer's own reports. A reported discontinuity
// adds to the total and to its own counter, while a worker failure leaves the discontinuities
// alone.
TEST(PlanEdgeRouterReceive, ConsumerReportsCountOnTheEdge) {
    auto [router, receivers] = build_router({{}});
    EndpointAudioReceiver endpoint(std::move(receivers[0]));
    endpoint.report_discontinuity();
    endpoint.report_discontinuity();
    endpoint.report_worker_failure();
    const auto s = endpoint.observations();
    EXPECT_EQ(s.discontinuities_total, 2U);
    EXPECT_EQ(s.manually_reported_discontinuities_total, 2U);
    EXPECT_EQ(s.worker_failures_total, 1U);
}

// --- receiver drop and abandonment ---

TEST(PlanEdgeRouterLifecycle, DroppedReceiverDiscardsItsQueueAndLaterSendsDrop) {
    auto parts = build_router({{.consumer = 2, .policy = S}, {.consumer = 3, .policy = C}});
    auto& router = parts.router;
    FrameSource source;
    (void)router.dispatch_from(graph::NodeId(1), "out", source.make(0), kNow);
    (void)router.dispatch_from(graph::NodeId(1), "out", source.make(1), kNow);
    // The telemetry is shared, so taking it first lets the counters be read after the receiver is
    // gone.
    auto telemetry = parts.receivers[0].telemetry();
    // Erasing the first element moves the receiver of edge 1 into its place, so the queue of edge
    // 0 has to be discarded by move assignment as well as by destruction. From here on index 0 is
    // edge 1.
    parts.receivers.erase(parts.receivers.begin());  // receiver of edge 0 dropped

    auto s = telemetry->snapshot();
    EXPECT_EQ(s.shutdown_discarded_total, 2U);
    EXPECT_EQ(s.queue_depth_frames, 0U);

    // The route of the dropped receiver stays in the router: it is still matched and counts a drop
    // for every send, while the other edge is served as before.
    EXPECT_EQ(router.dispatch_from(graph::NodeId(1), "out", source.make(2), kNow),
              (DispatchOutcome{.routes_matched = 2, .frames_delivered = 1, .frames_dropped = 1}));
    s = telemetry->snapshot();
    EXPECT_EQ(s.receiver_unavailable_drops_total, 1U);
    EXPECT_EQ(s.frames_dropped_total, 1U);
    // Still 2: a frame refused because the receiver is gone was never enqueued, so it must not
    // appear among the shutdown discards either.
    EXPECT_EQ(s.frames_enqueued_total, 2U);

    // The other edge is untouched.
    auto& other = parts.receivers[0];
    for (std::uint64_t n = 0; n < 3; ++n) EXPECT_TRUE(carries(*other.recv_at(kNow), n));
    // The frames shared with the dropped edge were discarded with its queue. If one had been left
    // in the ring, its slot would still be taken here.
    EXPECT_TRUE(all_free(*source.pool()));
}

TEST(PlanEdgeRouterLifecycle, ReceiverDrainsWhatWasQueuedAfterTheRouterIsGone) {
    // Held in an optional so that `reset` can destroy the router in the middle of the test. The
    // receiver is moved out first and outlives it.
    std::optional<PlanEdgeRouterParts> parts = build_router({{}});
    EndpointAudioReceiver endpoint(std::move(parts->receivers[0]));
    FrameSource source;
    (void)parts->router.dispatch_from(graph::NodeId(1), "out", source.make(0), kNow);
    (void)parts->router.dispatch_from(graph::NodeId(1), "out", source.make(1), kNow);
    EXPECT_FALSE(endpoint.is_abandoned());
    EXPECT_EQ(endpoint.try_recv_or_end().status, util::PopStatus::Item);

    parts.reset();
    // Abandoned means only that the sending side is gone; frame 1 is still queued. A consumer that
    // stopped on this flag would lose it, so it must go on receiving until the status is `Ended`.
    EXPECT_TRUE(endpoint.is_abandoned());
    auto last = endpoint.try_recv_or_end();
    ASSERT_EQ(last.status, util::PopStatus::Item);
    EXPECT_TRUE(carries(last.item->frame, 1));
    EXPECT_EQ(endpoint.try_recv_or_end().status, util::PopStatus::Ended);
    EXPECT_TRUE(endpoint.is_abandoned());
    EXPECT_EQ(endpoint.observations().frames_delivered_total, 2U);
}

// --- realtime ---

TEST(PlanEdgeRouterRealtime, DispatchAndReceiveAllocateNothing) {
    // Covers each policy alone, a mixed fan-out, and {M, C}, where the move edge takes the drop
    // path that must not allocate either.
    for (const std::vector<CopyPolicy>& policies :
         {std::vector<CopyPolicy>{M}, {S}, {C}, {S, C, S, C}, {M, C}}) {
        std::vector<EdgeDef> edges;
        for (std::uint32_t i = 0; i < policies.size(); ++i) edges.push_back({.consumer = 10 + i, .policy = policies[i]});
        auto [router, receivers] = build_router(edges);
        FrameSource source;
        auto counter = frame::OutputGeneration::make_counter();
        auto generation = *frame::OutputGeneration::begin(counter);
        // Looked up once and used for every dispatch, as a steady producer would. The lookup by
        // name is covered by the `dispatch_from` call inside the loop.
        const RouteSet routes = router.routes_from(graph::NodeId(1), "out");
        // Warm-up fills every lazily made piece (the clock's origin among them).
        (void)timing::monotonic_timestamp_ns();

        std::size_t allocations = 0;
        for (std::uint64_t n = 0; n < 200; ++n) {
            // This frame is made before the counting begins. The one for the port "missing" is
            // made inside the scope, so the frame source must not allocate either.
            auto frame = source.make(n, generation);
            test::AllocationScope scope;
            (void)router.dispatch(routes, std::move(frame), kNow);
            // Receives and drops each frame at once, so the rings and pools have room again in
            // every round. Without this the 200 rounds would soon measure only the full ring path.
            for (auto& receiver : receivers) (void)receiver.try_recv_receipt();
            (void)router.dispatch_from(graph::NodeId(1), "missing", source.make(n + 1), kNow);
            allocations += scope.allocations();
        }
        // Checked after the loop, outside the counting scope, so that whatever the test framework
        // allocates is not counted.
        EXPECT_EQ(allocations, 0U) << policies.size() << " edges";
    }
}

}  // namespace
}  // namespace tindervox::runtime::plan
