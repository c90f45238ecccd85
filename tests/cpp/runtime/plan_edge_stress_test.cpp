// A million frames from a router thread to three consumer threads over a shared edge, a branch
// pool copy and an exclusive move: nothing lost, duplicated or reordered, every sample intact, and
// every pool slot back at the end. Run under the thread sanitizer as well.
#include "engine/runtime/plan/plan_edge_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "engine/model/timing/monotonic_clock.h"
#include "runtime/plan_edge_fixtures.h"

namespace tindervox::runtime::plan {
namespace {

using graph::CopyPolicy;
using testing::EdgeDef;
using testing::FrameSource;

constexpr std::uint64_t kFrames = 1'000'000;
// Deep enough that the threads hand frames over in batches rather than one by one.
constexpr std::uint32_t kEdgeCapacity = 32;

// The consumer's side of one edge: frames must arrive numbered 0, 1, 2, ... with their samples.
struct ConsumerResult {
    std::uint64_t received = 0;
    std::uint64_t out_of_order = 0;
};

ConsumerResult consume(PlanEdgeReceiver receiver) {
    ConsumerResult result;
    for (;;) {
        auto next = receiver.try_recv_receipt_or_end();
        if (next.status == util::PopStatus::Ended) break;
        if (next.status == util::PopStatus::Empty) {
            std::this_thread::yield();
            continue;
        }
        if (!testing::carries(next.item->frame, result.received)) ++result.out_of_order;
        ++result.received;
    }
    return result;
}

// Waits until the edge has room, so that no frame is dropped for a full ring or an empty pool.
void wait_for_room(const EdgeTelemetry& telemetry) {
    while (telemetry.frames_enqueued_total.load(std::memory_order_relaxed) -
               telemetry.frames_delivered_total.load(std::memory_order_relaxed) >=
           kEdgeCapacity) {
        std::this_thread::yield();
    }
}

frame::LineagedAudioFrame next_frame(FrameSource& source, std::uint64_t sequence) {
    for (;;) {
        if (auto frame = source.try_make(sequence, [](frame::FrameLineage&) {})) return std::move(*frame);
        std::this_thread::yield();
    }
}

TEST(PlanEdgeStress, MillionFramesAcrossThreads) {
    // Four-sample frames keep the run short; the edges' slots hold exactly one.
    const graph::plan::FrameSpec frame_spec{.sample_rate_hz = 1000, .channels = 1, .frame_duration_ms = 4};
    auto [router, receivers] = testing::build_router(
        {
            {.port = "out", .consumer = 2, .policy = CopyPolicy::ShareReadOnly, .capacity = kEdgeCapacity,
             .bytes_per_frame = 16},
            {.port = "out", .consumer = 3, .policy = CopyPolicy::CopyToBranchPool, .capacity = kEdgeCapacity,
             .bytes_per_frame = 16},
            {.port = "solo", .consumer = 4, .policy = CopyPolicy::MoveExclusive, .capacity = kEdgeCapacity,
             .bytes_per_frame = 16},
        },
        frame_spec);
    std::vector<std::shared_ptr<EdgeTelemetry>> telemetry;
    for (const auto& receiver : receivers) telemetry.push_back(receiver.telemetry());
    const auto branch_pool = router.routes()[1].branch_pool;
    // One source per port, so that neither port waits for slots the other holds.
    FrameSource shared_source(4, 1000);
    FrameSource solo_source(4, 1000);

    std::vector<ConsumerResult> results(receivers.size());
    std::vector<std::thread> consumers;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        consumers.emplace_back([&results, i, receiver = std::move(receivers[i])]() mutable {
            results[i] = consume(std::move(receiver));
        });
    }
    std::atomic<std::uint64_t> lost{0};
    std::thread producer([&, router = std::move(router)]() mutable {
        const RouteSet fan_out = router.routes_from(graph::NodeId(1), "out");
        const RouteSet solo = router.routes_from(graph::NodeId(1), "solo");
        for (std::uint64_t n = 0; n < kFrames; ++n) {
            wait_for_room(*telemetry[0]);
            wait_for_room(*telemetry[1]);
            auto outcome = router.dispatch(fan_out, next_frame(shared_source, n), timing::monotonic_timestamp_ns());
            lost += 2 - outcome.frames_delivered;
            wait_for_room(*telemetry[2]);
            outcome = router.dispatch(solo, next_frame(solo_source, n), timing::monotonic_timestamp_ns());
            lost += 1 - outcome.frames_delivered;
        }
        // Leaving drops the router: the consumers see their edges abandoned once drained.
    });
    producer.join();
    for (auto& consumer : consumers) consumer.join();

    EXPECT_EQ(lost, 0U);
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].received, kFrames);
        EXPECT_EQ(results[i].out_of_order, 0U);
        const auto s = telemetry[i]->snapshot();
        EXPECT_EQ(s.frames_enqueued_total, kFrames);
        EXPECT_EQ(s.frames_delivered_total, kFrames);
        EXPECT_EQ(s.frames_dropped_total, 0U);
        EXPECT_EQ(s.queue_depth_frames, 0U);
        EXPECT_LE(s.queue_peak_frames, kEdgeCapacity);
        EXPECT_EQ(s.discontinuities_total, 0U);
    }
    EXPECT_TRUE(testing::all_free(*shared_source.pool()));
    EXPECT_TRUE(testing::all_free(*solo_source.pool()));
    EXPECT_TRUE(testing::all_free(*branch_pool));
}

}  // namespace
}  // namespace tindervox::runtime::plan
