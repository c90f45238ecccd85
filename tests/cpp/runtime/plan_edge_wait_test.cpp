// A consumer's sleep on its plan edge: what ends it at once, what it waits out, and that the
// producer's send stays free of allocation with a consumer asleep or not.
#include "engine/runtime/plan/plan_edge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "engine/model/timing/monotonic_clock.h"
#include "runtime/plan_edge_fixtures.h"
#include "support/alloc_counter.h"

namespace tindervox::runtime::plan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FrameSource;

PlanEdgeTarget wait_edge_target() { return PlanEdgeTarget{graph::EdgeId(0), graph::NodeId(2), "in"}; }

// Far longer than any of these waits may take; a wait that reaches it failed to end.
constexpr auto kLongWait = 30s;
constexpr auto kPrompt = 10s;

struct EndCase {
    std::string name;
    // Done to the edge's two ends before the wait.
    std::function<void(std::optional<EdgeSender>&, PlanEdgeReceiver&, FrameSource&)> before;
};

TEST(PlanEdgeWait, EndsAtOnceWhenThereIsSomethingToLookAt) {
    const EndCase cases[] = {
        {"a queued frame",
         [](auto& sender, auto&, FrameSource& source) { ASSERT_TRUE(sender->send(source.make(0), 1)); }},
        {"a producer that let go", [](auto& sender, auto&, FrameSource&) { sender.reset(); }},
        {"a wake before the wait", [](auto&, PlanEdgeReceiver& receiver, FrameSource&) { receiver.waker().wake(); }},
    };
    for (const EndCase& c : cases) {
        FrameSource source(4, 1000);
        auto [sender, receiver] = make_plan_edge(wait_edge_target(), 4);
        std::optional<EdgeSender> held(std::move(sender));
        c.before(held, receiver, source);
        const auto start = Clock::now();
        receiver.wait_for_frame(kLongWait);
        EXPECT_LT(Clock::now() - start, kPrompt) << c.name;
    }
}

TEST(PlanEdgeWait, WaitsOutItsTimeoutWithNothingToLookAtAndAWakeCountsOnce) {
    auto [sender, receiver] = make_plan_edge(wait_edge_target(), 4);
    receiver.waker().wake();
    receiver.waker().wake();
    receiver.wait_for_frame(kLongWait);
    const auto start = Clock::now();
    receiver.wait_for_frame(30ms);
    EXPECT_GE(Clock::now() - start, 30ms) << "two wakes before one wait end only that wait";
}

TEST(PlanEdgeWait, ASendFromTheProducerThreadWakesASleepingConsumer) {
    FrameSource source(4, 1000);
    auto [sender, receiver] = make_plan_edge(wait_edge_target(), 4);
    std::thread producer([&, edge = std::move(sender)]() mutable {
        // Most likely after the consumer fell asleep; either way the wait must end.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(edge.send(source.make(0), timing::monotonic_timestamp_ns()));
        std::this_thread::sleep_for(50ms);
    });
    const auto start = Clock::now();
    receiver.wait_for_frame(kLongWait);
    EXPECT_LT(Clock::now() - start, kPrompt);
    EXPECT_TRUE(receiver.try_recv_receipt().has_value());
    producer.join();
}

TEST(PlanEdgeWait, SendingAllocatesNothingWithAConsumerAsleepOrNot) {
    FrameSource source(4, 1000);
    auto [sender, receiver] = make_plan_edge(wait_edge_target(), 4);
    auto first = source.make(0);
    auto second = source.make(1);
    std::thread consumer([&] {
        receiver.wait_for_frame(kLongWait);
        while (!receiver.try_recv_receipt()) receiver.wait_for_frame(kLongWait);
    });
    std::this_thread::sleep_for(20ms);
    {
        const tindervox::test::AllocationScope scope;
        EXPECT_TRUE(sender.send(std::move(first), 1));
        EXPECT_TRUE(sender.send(std::move(second), 2));
        EXPECT_EQ(scope.allocations(), 0U);
    }
    consumer.join();
}

}  // namespace
}  // namespace tindervox::runtime::plan
