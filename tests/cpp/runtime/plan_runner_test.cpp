// The plan runner: rotation over sources within a budget, stop with and without drain, refused
// sends, error texts, and allocation-free steady state.
#include <gtest/gtest.h>

#include <vector>

#include "engine/runtime/plan/runner.h"
#include "engine/runtime/plan/source_channel.h"
#include "plan_exec_fixtures.h"
#include "support/alloc_counter.h"

namespace tindervox::runtime::plan {
namespace {

using testing::Behaviour;
using testing::FrameSource;
using testing::PlanBuilder;

// Sources 1..n (test nodes that log what they process), each feeding its own endpoint 10+i.
struct RunnerRig {
    // Builds the whole chain in dependency order: nodes, edges to the endpoints, executor, one
    // channel per source, then the runner that takes over both executor and inputs. Source i sits
    // at index i - 1 in senders and endpoints alike, so in a rig of three, senders[2] feeds node 3
    // and endpoints[2] receives from it.
    explicit RunnerRig(std::uint32_t sources, std::uint32_t capacity = 8, Behaviour behaviour = Behaviour::PassThrough,
                       std::uint64_t trigger = 0) {
        for (std::uint32_t i = 1; i <= sources; ++i) builder.node(i, 0, 1, behaviour, trigger);
        // Edges are added in source order, which gives the receivers the same order as the
        // senders; the tests index both by source and rely on this.
        for (std::uint32_t i = 1; i <= sources; ++i) builder.endpoint(10 + i).edge(i, 10 + i);
        auto built = builder.build_or_throw();
        endpoints = std::move(built.external_receivers);
        std::vector<PlanSourceInput> inputs;
        for (std::uint32_t i = 1; i <= sources; ++i) {
            // The result is dereferenced without a check, so a rig needs a capacity above zero; a
            // zero capacity returns an error instead of a channel.
            auto channel = plan_source_channel(graph::NodeId(i), capacity, closed);
            senders.push_back(std::move(channel->first));
            inputs.push_back(std::move(channel->second));
        }
        auto made = RealtimePlanRunner::create(std::move(built.executor), std::move(inputs), closed);
        // The runner can be made only once the executor and inputs exist, hence the optional that
        // is filled last.
        runner.emplace(std::move(*made));
    }

    // Queues `count` frames on source `index` (0-based), numbered from `first`.
    void push(std::size_t index, std::uint64_t count, std::uint64_t first = 0) {
        // The count must fit into the free capacity of the source, because a full ring refuses the
        // send and fails the assertion.
        for (std::uint64_t s = first; s < first + count; ++s) ASSERT_TRUE(senders[index].try_send(frames.make(s)));
    }

    // Reduces the node log to the ids in processing order. The log is not reset between calls, so
    // expectations in a test accumulate.
    std::vector<std::uint32_t> processed_sources() const {
        std::vector<std::uint32_t> labels;
        for (const auto& [label, sequence] : builder.log->entries) labels.push_back(label);
        return labels;
    }

    // Members are destroyed in reverse order, so the runner, receivers and senders are gone before
    // the frame source whose slots they may hold.
    PlanBuilder builder;
    FrameSource frames;
    // One flag is shared by the source channels and the runner; it is how finishing the runner
    // reaches senders held elsewhere.
    InputsClosedFlag closed = make_inputs_closed_flag();
    std::vector<PlanSourceSender> senders;
    std::vector<PlanEdgeReceiver> endpoints;
    std::optional<RealtimePlanRunner> runner;
};

TEST(PlanRunner, RotatesOverReadySourcesAndResumesWhereItStopped) {
    RunnerRig rig(3);
    rig.push(0, 2);
    rig.push(2, 2, 100);

    // Four frames are queued and the budget is 3. Source 2 is empty and gets skipped, giving 1, 3,
    // 1, and the last frame of source 3 is left over.
    auto first = rig.runner->process_ready_with_clock(3);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(rig.processed_sources(), (std::vector<std::uint32_t>{1, 3, 1}));
    EXPECT_EQ(first->frames_processed, 3U);
    EXPECT_EQ(first->nodes_processed, 3U);
    EXPECT_EQ(first->routes_matched, 3U);
    EXPECT_EQ(first->frames_delivered, 3U);

    auto second = rig.runner->process_ready_with_clock(3);
    ASSERT_TRUE(second);
    // The rotation continues after source 1 instead of starting again, reaching source 3. With one
    // frame left, the call ends below its budget and reports 1.
    EXPECT_EQ(rig.processed_sources(), (std::vector<std::uint32_t>{1, 3, 1, 3}));
    EXPECT_EQ(second->frames_processed, 1U);
    EXPECT_EQ(testing::drain_sequences(rig.endpoints[0]), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(testing::drain_sequences(rig.endpoints[2]), (std::vector<std::uint64_t>{100, 101}));
    // The delivered counter belongs to the single source: two for source 1, none for the idle
    // source 2.
    EXPECT_EQ(rig.senders[0].observations().snapshot().delivered_total, 2U);
    EXPECT_EQ(rig.senders[1].observations().snapshot().delivered_total, 0U);
}

// An empty input list is valid. Stepping such a runner succeeds with a default report rather than
// an error, even with a generous budget.
TEST(PlanRunner, RunnerWithoutInputsReturnsEmptyReport) {
    PlanBuilder builder;
    auto built = builder.build_or_throw();
    auto runner = RealtimePlanRunner::create(std::move(built.executor), {}, make_inputs_closed_flag());
    ASSERT_TRUE(runner);
    auto report = runner->process_ready_with_clock(64);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, RunnerStepReport{});
}

TEST(PlanRunner, FinishDrainsOrDiscards) {
    struct Case {
        bool cancelled;
        std::uint64_t drain_budget;
        std::uint64_t processed;
        std::uint64_t discarded;
        bool incomplete;
    };
    // The backlog is 3 + 2 = 5 frames, and processed plus discarded comes to 5 in each row. Only a
    // drain cut short by its budget counts as incomplete, so a cancelled finish does not.
    const Case cases[] = {
        {true, 10, 0, 5, false},   // cancelled: everything queued is thrown away
        {false, 2, 2, 3, true},    // budget below the backlog
        {false, 10, 5, 0, false},  // the whole backlog fits
        {false, 0, 0, 5, true},    // no drain at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "cancelled " << c.cancelled << " budget " << c.drain_budget);
        RunnerRig rig(2);
        rig.push(0, 3);
        rig.push(1, 2, 10);
        // Cancellation overrides the budget: the first row allows 10 frames and still processes
        // none.
        auto report = rig.runner->finish(c.cancelled, c.drain_budget);
        ASSERT_TRUE(report) << report.error().to_string();
        EXPECT_EQ(report->frames_processed, c.processed);
        EXPECT_EQ(report->frames_discarded, c.discarded);
        EXPECT_EQ(report->drain_incomplete, c.incomplete);
        std::uint64_t discarded = 0;
        for (const auto& sender : rig.senders) {
            // Whatever the outcome, each ring must end up empty, and the discards counted per
            // source must add up to the total in the report.
            const auto counters = sender.observations().snapshot();
            discarded += counters.discarded_total;
            EXPECT_EQ(counters.depth, 0U);
        }
        EXPECT_EQ(discarded, c.discarded);
        // Processed frames sit on the endpoint edges until the receivers go; discarded ones should
        // already be back. After this line the pool has to be whole.
        rig.endpoints.clear();
        EXPECT_TRUE(testing::all_free(*rig.frames.pool()));
    }
}

TEST(PlanRunner, FinishedRunnerRefusesSendsAndCalls) {
    RunnerRig rig(1);
    ASSERT_TRUE(rig.runner->finish(false, 4));
    EXPECT_TRUE(rig.runner->is_finished());

    // A refused send returns the frame inside the error, so the caller keeps ownership and can
    // read its sequence number, 7, again.
    auto refused = rig.senders[0].try_send(rig.frames.make(7));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, PlanSourceRefusal::Closed);
    EXPECT_EQ(refused.error().frame.lineage().sequence_number, 7U);
    const auto counters = rig.senders[0].observations().snapshot();
    // A refusal has its own counter and leaves the enqueued total alone, so the two do not
    // overlap.
    EXPECT_EQ(counters.rejected_closed_total, 1U);
    EXPECT_EQ(counters.enqueued_total, 0U);

    EXPECT_EQ(rig.runner->process_ready_with_clock(1).error().to_string(), "runner was already finished");
    // Cancelling makes no difference once the runner has finished; a second finish is refused like
    // any other call.
    EXPECT_EQ(rig.runner->finish(true, 0).error().to_string(), "runner was already finished");
}

TEST(PlanRunner, FullRingRefusesAndHandsTheFrameBack) {
    RunnerRig rig(1, 2);
    rig.push(0, 2);
    // The ring holds 2 frames, so the third is refused as Full, a reason distinct from Closed: the
    // inputs are still open and the frame comes back intact.
    auto refused = rig.senders[0].try_send(rig.frames.make(2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, PlanSourceRefusal::Full);
    EXPECT_EQ(refused.error().frame.lineage().sequence_number, 2U);
    const auto counters = rig.senders[0].observations().snapshot();
    EXPECT_EQ(counters.capacity, 2U);
    EXPECT_EQ(counters.enqueued_total, 2U);
    EXPECT_EQ(counters.rejected_full_total, 1U);
    EXPECT_EQ(counters.peak_depth, 2U);
    // The refused frame touched neither depth nor peak; both stay at the two frames accepted
    // before it.
    EXPECT_EQ(counters.depth, 2U);
}

TEST(PlanRunner, ErrorTexts) {
    auto closed = make_inputs_closed_flag();
    EXPECT_EQ(plan_source_channel(graph::NodeId(4), 0, closed).error().to_string(),
              "source node 4 has zero input capacity");

    PlanBuilder builder;
    builder.node(1, 0, 1);
    // Two channels for the same node can each be created on their own. The duplicate is found when
    // the runner is created and sees the inputs together.
    auto a = plan_source_channel(graph::NodeId(1), 2, closed);
    auto b = plan_source_channel(graph::NodeId(1), 2, closed);
    std::vector<PlanSourceInput> inputs;
    inputs.push_back(std::move(a->second));
    inputs.push_back(std::move(b->second));
    auto twice = RealtimePlanRunner::create(std::move(builder.build_or_throw().executor), std::move(inputs), closed);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().to_string(), "source node 1 is registered more than once");

    RunnerRig rig(1);
    // A budget of zero is an error and not an empty step, so a caller cannot mistake it for a
    // runner with nothing to do.
    EXPECT_EQ(rig.runner->process_ready_with_clock(0).error().to_string(),
              "runner work budget must be greater than zero");
}

TEST(PlanRunner, ExecutionFailureIsWrappedAndRunnerStaysUsable) {
    RunnerRig rig(1, 8, Behaviour::FailOn, 1);
    rig.push(0, 3);
    // Frames 0, 1 and 2 are queued. Frame 0 is delivered, frame 1 fails in the node and is lost,
    // and frame 2 stays in the ring because the call ends at the failure.
    auto failed = rig.runner->process_ready_with_clock(8);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "realtime plan execution failed: node process failed: boom");

    auto resumed = rig.runner->process_ready_with_clock(8);
    ASSERT_TRUE(resumed);
    // The count covers this call alone, which is frame 2. Frame 0 went out during the failed call,
    // which returned an error in place of a report, yet it still shows up at the endpoint below.
    EXPECT_EQ(resumed->frames_processed, 1U);
    EXPECT_EQ(testing::drain_sequences(rig.endpoints[0]), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_TRUE(testing::all_free(*rig.frames.pool()));
}

TEST(PlanRunner, FailedDrainLeavesRunnerUnfinishedWithInputsClosed) {
    RunnerRig rig(1, 8, Behaviour::FailOn, 0);
    rig.push(0, 2);
    // Closing the inputs comes before draining, so when the first frame fails the senders are
    // already shut while the runner is not yet marked finished.
    auto failed = rig.runner->finish(false, 8);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(rig.runner->is_finished());
    EXPECT_FALSE(rig.senders[0].try_send(rig.frames.make(9)));
    // Because the runner is unfinished, finish may be called again. Frame 0 was used up by the
    // failed drain, which leaves only frame 1 to discard.
    auto retried = rig.runner->finish(true, 0);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->frames_discarded, 1U);
}

TEST(PlanRunner, SteadyStateDoesNotAllocate) {
    RunnerRig rig(2);
    const auto cycle = [&](std::uint64_t sequence) {
        ASSERT_TRUE(rig.senders[0].try_send(rig.frames.make(sequence)));
        ASSERT_TRUE(rig.senders[1].try_send(rig.frames.make(sequence)));
        auto report = rig.runner->process_ready_with_clock(64);
        ASSERT_TRUE(report);
        ASSERT_EQ(report->frames_processed, 2U);
        // Emptying the endpoints in each cycle keeps their edges from filling up over the 200
        // cycles.
        for (auto& endpoint : rig.endpoints) ASSERT_TRUE(endpoint.try_recv_receipt());
    };
    // Warm-up outside the counted scope, so that one-time setup does not show up as a steady-state
    // allocation.
    for (std::uint64_t s = 0; s < 8; ++s) cycle(s);
    test::AllocationScope scope;
    for (std::uint64_t s = 8; s < 200; ++s) cycle(s);
    EXPECT_EQ(scope.allocations(), 0U);
}

}  // namespace
}  // namespace tindervox::runtime::plan
