// The realtime plan executor: construction checks, the walk over the plan order, lineage checks,
// statistics, and what a failing node leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/plan/executor.h"
#include "plan_exec_fixtures.h"
#include "support/alloc_counter.h"

namespace tindervox::runtime::plan {
namespace {

using testing::Behaviour;
using testing::FrameSource;
using testing::PlanBuilder;

// Each case builds a fresh plan and expects build() to fail with exactly this text, so the
// wording, ids included, is part of the contract. A reworded error in the executor has to be
// changed here too.
TEST(PlanExec, ConstructionFailuresNameTheirCause) {
    struct Case {
        const char* name;
        // A plain function pointer accepts lambdas without captures, so a case cannot borrow state
        // from its neighbours and must assemble its whole plan itself.
        PlanBuilder (*make)();
        std::string message;
    };
    const Case cases[] = {
        {"node absent from IR",
         [] {
             PlanBuilder b;
             // The id goes straight into the order, bypassing node(), which leaves the order
             // naming a node that the IR does not hold.
             b.plan.order.push_back(graph::NodeId(5));
             return b;
         },
         "node 5 absent from IR"},
        {"multiple outputs", [] { PlanBuilder b; b.node(2, 0, 2); return b; },
         "realtime node 2 exposes multiple outputs; port-aware node output is required"},
        {"no factory",
         [] {
             PlanBuilder b;
             // The node and its descriptor are present here, so the lookup of a factory by type
             // name is the step that fails.
             b.add(3, "test.unregistered", testing::test_descriptor("test.unregistered", 0, 1));
             return b;
         },
         "no factory registered for type 'test.unregistered'"},
        {"instantiate fails", [] { PlanBuilder b; b.node(1, 0, 1, Behaviour::FailInstantiate); return b; },
         "node prepare failed: no node"},
        {"prepare fails", [] { PlanBuilder b; b.node(1, 0, 1, Behaviour::FailPrepare); return b; },
         "node prepare failed: not ready"},
        {"edge without memory plan",
         [] {
             PlanBuilder b;
             // The trailing false leaves out the memory plan while the capacity stays at 4, which
             // keeps this case apart from the zero-capacity one below.
             b.node(1, 0, 1).endpoint(2).edge(1, 2, graph::CopyPolicy::MoveExclusive, 4, false);
             return b;
         },
         "edge 0 has no memory plan"},
        {"edge with zero capacity",
         [] { PlanBuilder b; b.node(1, 0, 1).endpoint(2).edge(1, 2, graph::CopyPolicy::MoveExclusive, 0); return b; },
         "edge 0 has zero capacity"},
        {"edge target absent",
         [] {
             PlanBuilder b;
             // Node 9 is declared neither as a node nor as an endpoint, so edge 0 has a valid
             // source but leads nowhere.
             b.node(1, 0, 1).edge(1, 9);
             return b;
         },
         "edge 0 target node 9 absent from IR"},
        {"realtime fan-in",
         [] {
             PlanBuilder b;
             // Two edges meet in node 3, which is a processing node. The same shape ending in an
             // endpoint is accepted, as FanInToAnEndpointGoesToTheExternalList shows.
             b.node(1, 0, 1).node(2, 0, 1).node(3, 1, 1).edge(1, 3).edge(2, 3);
             return b;
         },
         "realtime fan-in for node 3 requires an explicit mixer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = c.make().build();
        // The assertion has to come before error() is read, since a successful build holds no
        // error to print.
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().to_string(), c.message);
    }
}

// A plan with no nodes still builds; the refusal comes later, when a caller asks it to start from
// a node it does not have.
TEST(PlanExec, EmptyPlanHasOneEmptySlot) {
    PlanBuilder builder;
    auto built = builder.build_or_throw();
    FrameSource frames;
    // The frame is moved into the call, so after a refusal the caller has nothing left to release
    // and the executor must return the slot itself. The pool check at the end depends on that.
    auto result = built.executor.execute_from(graph::NodeId(0), frames.make(0), 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "node 0 is not a realtime executable node");
    EXPECT_TRUE(testing::all_free(*frames.pool()));
}

TEST(PlanExec, FanInToAnEndpointGoesToTheExternalList) {
    PlanBuilder builder;
    builder.node(1, 0, 1).node(2, 0, 1).endpoint(3).edge(1, 3).edge(2, 3);
    auto built = builder.build_or_throw();
    // Receivers are made per edge and not per endpoint: endpoint 3 has two incoming edges and
    // therefore yields two receivers, in edge id order.
    ASSERT_EQ(built.external_receivers.size(), 2U);
    EXPECT_EQ(built.external_receivers[0].edge(), graph::EdgeId(0));
    EXPECT_EQ(built.external_receivers[1].edge(), graph::EdgeId(1));
    // Neither edge ends in a processing node, so the executor keeps no input of its own for them.
    EXPECT_TRUE(built.executor.realtime_inputs().empty());
}

TEST(PlanExec, WalksThePlanOrderAndCountsEveryRoute) {
    // 1 → 2 → {endpoints 10, 11, 12, 13}; node 3 consumes without output.
    PlanBuilder builder;
    builder.node(1, 0, 1).node(2, 1, 1).node(3, 1, 0);
    for (std::uint32_t e = 10; e < 14; ++e) builder.endpoint(e);
    // Nodes 2 and 3 both take the output of node 1, and a realtime node refuses a shared frame, so
    // each branch needs a copy of its own.
    builder.edge(1, 2, graph::CopyPolicy::CopyToBranchPool).edge(1, 3, graph::CopyPolicy::CopyToBranchPool);
    // Endpoints may receive shared frames, which lets the four branches out of node 2 use one
    // read-only frame.
    for (std::uint32_t e = 10; e < 14; ++e) builder.edge(2, e, graph::CopyPolicy::ShareReadOnly);
    auto built = builder.build_or_throw();
    FrameSource frames;

    auto stats = built.executor.execute_from(graph::NodeId(1), frames.make(0), 5);
    ASSERT_TRUE(stats) << stats.error().to_string();
    // Six routes are the two edges leaving node 1 plus the four leaving node 2. Node 3 is
    // processed but has no output, so it adds to the nodes and not to the routes.
    EXPECT_EQ(*stats, (RealtimeExecutionStats{.nodes_processed = 3, .routes_matched = 6, .frames_delivered = 6,
                                              .frames_dropped = 0}));
    // Entries pair a node id with the sequence number it saw, so this checks the visiting order as
    // well as that each node ran once.
    EXPECT_EQ(builder.log->entries, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 0}, {2, 0}, {3, 0}}));
    for (auto& receiver : built.external_receivers) {
        auto receipt = receiver.try_recv_receipt();
        ASSERT_TRUE(receipt);
        EXPECT_TRUE(testing::carries(receipt->frame, 0));
    }
    // The receivers go before the pool check so that nothing queued on an edge can still occupy a
    // slot.
    built.external_receivers.clear();
    EXPECT_TRUE(testing::all_free(*frames.pool()));
}

// An output without a route is a success with zero matches, not an error, and the frame must be
// back in the pool by the time the call returns.
TEST(PlanExec, SourceWithoutOutgoingEdgeReleasesItsFrame) {
    PlanBuilder builder;
    builder.node(1, 0, 1);
    auto built = builder.build_or_throw();
    FrameSource frames;
    auto stats = built.executor.execute_from(graph::NodeId(1), frames.make(0), 1);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->nodes_processed, 1U);
    EXPECT_EQ(stats->routes_matched, 0U);
    EXPECT_TRUE(testing::all_free(*frames.pool()));
}

// Node 2 alters either the sequence number or the source id of the frame passing through it. The
// executor must notice before routing, fail the call and release the frame.
TEST(PlanExec, LineageChangingNodeIsRefusedWithTheIdentityText) {
    struct Case {
        Behaviour behaviour;
        frame::FrameLineageError error;
    };
    for (const Case c : {Case{Behaviour::ChangeSequence, frame::FrameLineageError::SequenceNumberMismatch},
                         Case{Behaviour::ChangeSource, frame::FrameLineageError::SourceIdMismatch}}) {
        PlanBuilder builder;
        builder.node(1, 0, 1).node(2, 1, 1, c.behaviour).endpoint(3).edge(1, 2).edge(2, 3);
        auto built = builder.build_or_throw();
        FrameSource frames;
        auto result = built.executor.execute_from(graph::NodeId(1), frames.make(4), 1);
        ASSERT_FALSE(result);
        // The tail of the expected text is formatted from the enum itself, so it follows the
        // lineage error's own wording.
        EXPECT_EQ(result.error().to_string(),
                  fmt::format("realtime node 2 changed lineage-authoritative frame identity: {}", c.error));
        // An empty endpoint shows that the altered frame was stopped ahead of edge 2 → 3 and not
        // merely reported afterwards.
        EXPECT_FALSE(built.external_receivers[0].try_recv_receipt());
        EXPECT_TRUE(testing::all_free(*frames.pool()));
    }
}

// The plan builds without complaint although its policy cannot work for a processing node; the
// mismatch surfaces when node 2 is handed the frame. The refused frame must still be released.
TEST(PlanExec, SharedFrameIntoRealtimeNodeIsRefusedAndReleased) {
    PlanBuilder builder;
    builder.node(1, 0, 1).node(2, 1, 1).edge(1, 2, graph::CopyPolicy::ShareReadOnly);
    auto built = builder.build_or_throw();
    FrameSource frames;
    auto result = built.executor.execute_from(graph::NodeId(1), frames.make(0), 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "realtime node 2 received an immutable lineaged frame without CopyToBranchPool");
    EXPECT_TRUE(testing::all_free(*frames.pool()));
}

TEST(PlanExec, FailingNodeKeepsLaterNodesQueuedFramesAndLeaksNothing) {
    // 1 → 2 (fails on frame 1) and 1 → 3 → endpoint 4; the order visits 2 before 3.
    PlanBuilder builder;
    // Node 2 fails on sequence number 1 alone, so frames 0, 2 and 3 pass through it normally.
    builder.node(1, 0, 1).node(2, 1, 0, Behaviour::FailOn, 1).node(3, 1, 1).endpoint(4);
    builder.edge(1, 2, graph::CopyPolicy::CopyToBranchPool).edge(1, 3, graph::CopyPolicy::CopyToBranchPool).edge(3, 4);
    auto built = builder.build_or_throw();
    FrameSource frames;
    // This reference points into the receiver vector and is valid only until that vector is
    // cleared at the end of the test.
    auto& endpoint = built.external_receivers[0];

    ASSERT_TRUE(built.executor.execute_from(graph::NodeId(1), frames.make(0), 1));
    EXPECT_EQ(testing::drain_sequences(endpoint), (std::vector<std::uint64_t>{0}));

    // Node 1 has already routed copies of frame 1 to both branches when node 2 fails. The walk
    // ends there, so node 3 does not run and its copy stays on the edge.
    auto failed = built.executor.execute_from(graph::NodeId(1), frames.make(1), 2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "node process failed: boom");
    EXPECT_TRUE(testing::drain_sequences(endpoint).empty());

    // Frame 1 waited on the edge into node 3 and leads the next execution; one frame per call.
    ASSERT_TRUE(built.executor.execute_from(graph::NodeId(1), frames.make(2), 3));
    // The backlog of one persists: this call delivers frame 1 and leaves frame 2 waiting, and the
    // next delivers 2 and leaves 3. A failure therefore delays the other branch without losing its
    // frames.
    EXPECT_EQ(testing::drain_sequences(endpoint), (std::vector<std::uint64_t>{1}));
    ASSERT_TRUE(built.executor.execute_from(graph::NodeId(1), frames.make(3), 4));
    EXPECT_EQ(testing::drain_sequences(endpoint), (std::vector<std::uint64_t>{2}));

    { const RealtimePlanExecutor dropped = std::move(built.executor); }
    // Frame 3 was still waiting on the edge into node 3, so destroying the executor above is what
    // gives back its slot. Clearing the receivers then covers the endpoint's edge.
    built.external_receivers.clear();
    EXPECT_TRUE(testing::all_free(*frames.pool()));
}

TEST(PlanExec, SteadyStateExecutionDoesNotAllocate) {
    PlanBuilder builder;
    builder.node(1, 0, 1).node(2, 1, 1).endpoint(3).endpoint(4);
    builder.edge(1, 2).edge(2, 3, graph::CopyPolicy::CopyToBranchPool).edge(2, 4, graph::CopyPolicy::ShareReadOnly);
    // The builder lets go of the log before the plan is built, which keeps the recording of
    // entries out of the measurement.
    builder.log.reset();
    auto built = builder.build_or_throw();
    FrameSource frames;
    const auto cycle = [&](std::uint64_t s) {
        ASSERT_TRUE(built.executor.execute_from(graph::NodeId(1), frames.make(s), s));
        // Taking one receipt per endpoint in each cycle keeps the edges from filling up, so every
        // measured cycle does the same work. A failed ASSERT here leaves the lambda only, not the
        // whole test.
        for (auto& receiver : built.external_receivers) ASSERT_TRUE(receiver.try_recv_receipt());
    };
    // Eight warm-up cycles let first-use allocations happen before counting starts; the 192 cycles
    // after them must add none.
    for (std::uint64_t s = 0; s < 8; ++s) cycle(s);
    test::AllocationScope scope;
    for (std::uint64_t s = 8; s < 200; ++s) cycle(s);
    EXPECT_EQ(scope.allocations(), 0U);
}

}  // namespace
}  // namespace tindervox::runtime::plan
