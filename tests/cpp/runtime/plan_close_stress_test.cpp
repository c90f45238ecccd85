// Closing a plan source channel (the runner's finish) or a plan edge (its receiver dropped) while a
// producer on another thread keeps sending: every frame a send accepted must end up delivered or
// counted as discarded, however the send and the close interleave. Many short rounds, each closing
// at a different point of the producer's send. Run under the thread sanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/model/timing/monotonic_clock.h"
#include "engine/runtime/plan/plan_edge.h"
#include "engine/runtime/plan/runner.h"
#include "engine/runtime/plan/source_channel.h"
#include "runtime/plan_edge_fixtures.h"
#include "runtime/plan_exec_fixtures.h"

namespace tindervox::runtime::plan {
namespace {

constexpr int kRounds = 500;
// Small frames and small rings: the producer spends its time sending, not copying or waiting.
constexpr std::uint32_t kFrameSamples = 4;
constexpr std::uint32_t kSampleRate = 1000;
constexpr std::uint32_t kCloseCapacity = 2;

// Runs `send` on a producer thread, once per frame, until it returns false for a closed channel;
// `close` runs on this thread once the producer has sent at least once.
template <class Send, class Close>
void race_close(Send send, Close close) {
    std::atomic<bool> sending{false};
    std::thread producer([&] {
        testing::FrameSource frames(kFrameSamples, kSampleRate);
        for (std::uint64_t sequence = 0;; ++sequence) {
            std::optional<frame::LineagedAudioFrame> frame = frames.try_make(sequence, [](frame::FrameLineage&) {});
            if (!frame) {
                // Every slot is queued; the closer frees them.
                std::this_thread::yield();
                continue;
            }
            const bool open = send(std::move(*frame));
            sending.store(true, std::memory_order_release);
            if (!open) return;
        }
    });
    while (!sending.load(std::memory_order_acquire)) std::this_thread::yield();
    close();
    producer.join();
}

TEST(PlanCloseStress, FinishingTheRunnerLosesNoAcceptedFrame) {
    int unaccounted_rounds = 0;
    for (int round = 0; round < kRounds && unaccounted_rounds == 0; ++round) {
        testing::PlanBuilder builder;
        builder.node(1, 0, 1);
        RealtimePlanBuild built = builder.build_or_throw();
        const InputsClosedFlag closed = make_inputs_closed_flag();
        auto channel = plan_source_channel(graph::NodeId(1), kCloseCapacity, closed);
        ASSERT_TRUE(channel);
        PlanSourceSender sender = std::move(channel->first);
        std::vector<PlanSourceInput> inputs;
        inputs.push_back(std::move(channel->second));
        auto runner = RealtimePlanRunner::create(std::move(built.executor), std::move(inputs), closed);
        ASSERT_TRUE(runner);

        race_close(
            [&](frame::LineagedAudioFrame frame) {
                auto sent = sender.try_send(std::move(frame));
                return sent || sent.error().reason != PlanSourceRefusal::Closed;
            },
            [&] {
                // Odd rounds take some frames first, so the close also meets a ring with room.
                if (round % 2 == 1) {
                    ASSERT_TRUE(runner->process_ready_with_clock(1));
                }
                ASSERT_TRUE(runner->finish(true, 0));
            });

        const PlanSourceSnapshot counters = sender.observations().snapshot();
        if (counters.enqueued_total != counters.delivered_total + counters.discarded_total) {
            ADD_FAILURE() << "round " << round << ": " << counters.enqueued_total << " enqueued, "
                          << counters.delivered_total << " delivered, " << counters.discarded_total << " discarded";
            ++unaccounted_rounds;
        }
        EXPECT_EQ(counters.depth, 0U);
    }
}

TEST(PlanCloseStress, DroppingTheEdgeReceiverLosesNoAcceptedFrame) {
    int unaccounted_rounds = 0;
    for (int round = 0; round < kRounds && unaccounted_rounds == 0; ++round) {
        auto [sender, receiver] = make_plan_edge(PlanEdgeTarget{graph::EdgeId(0), graph::NodeId(2), "in"}, kCloseCapacity);
        const std::shared_ptr<EdgeTelemetry> telemetry = receiver.telemetry();
        std::optional<PlanEdgeReceiver> held(std::move(receiver));

        race_close(
            [&](frame::LineagedAudioFrame frame) {
                if (sender.send(PlanEdgeFrame(std::move(frame)), timing::monotonic_timestamp_ns())) return true;
                return telemetry->receiver_unavailable_drops_total.load(std::memory_order_relaxed) == 0;
            },
            [&] {
                if (round % 2 == 1) static_cast<void>(held->try_recv_receipt());
                held.reset();
            });

        const std::uint64_t enqueued = telemetry->frames_enqueued_total.load();
        const std::uint64_t accounted = telemetry->frames_delivered_total.load() +
                                        telemetry->shutdown_discarded_total.load() +
                                        telemetry->stale_frames_total.load();
        if (enqueued != accounted) {
            ADD_FAILURE() << "round " << round << ": " << enqueued << " enqueued, " << accounted
                          << " delivered or discarded";
            ++unaccounted_rounds;
        }
        EXPECT_EQ(telemetry->snapshot().queue_depth_frames, 0U);
    }
}

}  // namespace
}  // namespace tindervox::runtime::plan
