// A consumer that sleeps on its plan edge between frames: every send, a waker and the producer's
// departure end its sleep. A lost wake-up shows as a wait that runs into its long timeout; a
// broken hand-off as a frame missing or out of order. Run under the thread sanitizer as well.
#include "engine/runtime/plan/plan_edge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "engine/model/timing/monotonic_clock.h"
#include "runtime/plan_edge_fixtures.h"

namespace tindervox::runtime::plan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FrameSource;

// Only a lost wake-up lets a wait run this long; the safety net of a real consumer is far shorter.
constexpr auto kLongWait = 20s;
constexpr auto kStalled = 10s;

// Spins a pseudo-random few thousand iterations at most, so that the other side's sends or wakes
// land before, during and after each announcement of a sleep.
void jitter(std::uint64_t& state) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t spins = (state >> 33) % 4096;
    for (std::uint64_t i = 0; i < spins; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
}

PlanEdgeTarget wake_edge_target() { return PlanEdgeTarget{graph::EdgeId(0), graph::NodeId(2), "in"}; }

TEST(PlanEdgeWakeStress, EverySendWakesTheSleepingConsumerAndTheDepartureEndsTheLastSleep) {
    constexpr std::uint64_t kFrames = 20'000;
    // Up to three frames in flight: some wake-ups find the ring already holding the next frame.
    constexpr std::uint64_t kInFlight = 3;
    auto [sender, receiver] = make_plan_edge(wake_edge_target(), 8);
    std::atomic<std::uint64_t> received{0};
    std::atomic<bool> stalled{false};

    std::thread producer([&, edge = std::move(sender)]() mutable {
        FrameSource source(4, 1000);
        std::uint64_t state = 1;
        for (std::uint64_t k = 0; k < kFrames; ++k) {
            while (k >= received.load(std::memory_order_acquire) + kInFlight) {
                if (stalled.load(std::memory_order_relaxed)) return;
                std::this_thread::yield();
            }
            jitter(state);
            if (!edge.send(source.make(k), timing::monotonic_timestamp_ns())) ADD_FAILURE() << "frame " << k << " dropped";
        }
        // The edge's sender goes with this thread, after the last frame.
    });

    std::uint64_t out_of_order = 0;
    Clock::duration longest_wait{0};
    const auto wait = [&] {
        const auto start = Clock::now();
        receiver.wait_for_frame(kLongWait);
        longest_wait = std::max(longest_wait, Clock::now() - start);
        if (Clock::now() - start >= kStalled) stalled.store(true);
    };
    while (received.load(std::memory_order_relaxed) < kFrames && !stalled.load()) {
        auto receipt = receiver.try_recv_receipt();
        if (!receipt) {
            wait();
            continue;
        }
        if (!testing::carries(receipt->frame, received.load(std::memory_order_relaxed))) ++out_of_order;
        received.fetch_add(1, std::memory_order_release);
    }
    while (!receiver.is_abandoned() && !stalled.load()) wait();
    producer.join();

    EXPECT_FALSE(stalled.load()) << "a wake-up was lost: a wait lasted "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(longest_wait).count() << " ms";
    EXPECT_EQ(received.load(), kFrames);
    EXPECT_EQ(out_of_order, 0U);
    EXPECT_TRUE(receiver.is_abandoned());
}

TEST(PlanEdgeWakeStress, AWakerEndsEachSleepOnceWhereverItLands) {
    constexpr std::uint64_t kRounds = 5'000;
    auto [sender, receiver] = make_plan_edge(wake_edge_target(), 2);
    const EdgeWaker waker = receiver.waker();
    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> finished{0};
    std::atomic<bool> stalled{false};

    std::thread waking([&] {
        std::uint64_t state = 7;
        for (std::uint64_t round = 1; round <= kRounds; ++round) {
            while (started.load(std::memory_order_acquire) < round) {
                if (stalled.load(std::memory_order_relaxed)) return;
                std::this_thread::yield();
            }
            jitter(state);
            waker.wake();
            while (finished.load(std::memory_order_acquire) < round) {
                if (stalled.load(std::memory_order_relaxed)) return;
                std::this_thread::yield();
            }
        }
    });

    for (std::uint64_t round = 1; round <= kRounds && !stalled.load(); ++round) {
        started.store(round, std::memory_order_release);
        const auto start = Clock::now();
        receiver.wait_for_frame(kLongWait);
        if (Clock::now() - start >= kStalled) stalled.store(true);
        finished.store(round, std::memory_order_release);
    }
    waking.join();
    EXPECT_FALSE(stalled.load()) << "a wake-up was lost";
    // Each wake ended exactly its own round's wait: nothing is left for the next one.
    const auto start = Clock::now();
    receiver.wait_for_frame(20ms);
    EXPECT_GE(Clock::now() - start, 20ms);
}

}  // namespace
}  // namespace tindervox::runtime::plan
