// The operator worker across threads: taking over an envelope whose other shares were read and
// dropped on another thread, and cancels requested while the handle is joined. Run under the thread
// sanitizer, which reports any write that is not ordered after the other thread's reads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/runtime/operators/async_operator_worker.h"
#include "engine/runtime/typed/typed_edge_fanout.h"
#include "tests/cpp/runtime/operator_worker_fixtures.h"

namespace tindervox::runtime::operators {
namespace {

using namespace worker_fixtures;

std::string line(std::uint64_t round) { return fmt::format("a transcript line long enough for the heap {}", round); }

// Every round the other branch's reader takes its share of the envelope, reads it, drops it and
// then reports the text buffer it read; only then does the worker receive its own share, find
// itself the only holder and move the envelope out, keeping that buffer. The report is a relaxed
// atomic, which orders nothing: only the worker's sole-holder test may order the reader's reads
// before the move.
TEST(OperatorWorkerInputsStress, SoleHolderMovesOutAfterTheOtherBranchDroppedItsShareOnAnotherThread) {
    constexpr std::uint64_t kRounds = 5'000;
    const auto manifest = text_manifest();
    auto parts = typed::TypedEdgeFanout::create(
                     std::vector<typed::TypedEdgeBranchSpec>{{fixtures::text_route(), 4}, {fixtures::text_route(), 4}})
                     .value();
    std::vector<AsyncOperatorWorkerSource> sources;
    sources.push_back(TypedWorkerSource{"in", std::move(parts.receivers[1])});
    AsyncOperatorWorkerInputs inputs(std::move(sources));

    std::atomic<const char*> dropped_text{nullptr};
    std::atomic<bool> stop{false};
    std::uint64_t misread = 0;
    std::thread reader([&, other = std::move(parts.receivers[0])]() mutable {
        for (std::uint64_t round = 0; round < kRounds && !stop.load(std::memory_order_relaxed);) {
            auto share = other.try_recv();
            if (!share) {
                std::this_thread::yield();
                continue;
            }
            const std::string& text = *(*share)->payload.as_text();
            if (text != line(round)) ++misread;
            const char* buffer = text.data();
            share.reset();
            dropped_text.store(buffer, std::memory_order_relaxed);
            ++round;
        }
    });

    // The rounds run as long as they take; only a round whose report never comes (the reader has
    // stopped) ends them early. A quiet minute is far beyond any pause of a busy machine.
    constexpr auto round_gives_up_after = 60s;
    bool stalled = false;
    std::uint64_t intact = 0;
    std::uint64_t moved = 0;
    for (std::uint64_t round = 0; round < kRounds && !stalled; ++round) {
        if (!parts.fanout.publish(text_envelope(line(round), round), false)) break;
        const auto give_up = Clock::now() + round_gives_up_after;
        const char* buffer = nullptr;
        while ((buffer = dropped_text.exchange(nullptr, std::memory_order_relaxed)) == nullptr) {
            if (Clock::now() >= give_up) {
                stalled = true;
                break;
            }
            std::this_thread::yield();
        }
        auto received = inputs.recv(manifest);
        if (!received || !*received) break;
        const std::string& text = *(*received)->envelope.payload.as_text();
        if (text == line(round)) ++intact;
        if (text.data() == buffer) ++moved;
    }
    stop.store(true, std::memory_order_relaxed);
    reader.join();
    EXPECT_FALSE(stalled);
    EXPECT_EQ(misread, 0U);
    EXPECT_EQ(intact, kRounds);
    // The relaxed report does not promise that the worker already sees the lowered count (it then
    // copies); in practice it does nearly every round.
    EXPECT_GT(moved, kRounds / 2) << "the worker hardly ever took the envelope over";
}

// A cancel requested from another thread may overlap the join of the same handle: the join leaves
// the handle's cancel flag where it was, so the requests read it while the join begins (the thread
// sanitizer reports a join that writes it) and find it set or unset, never gone.
TEST(OperatorWorkerStress, CancelRequestsFromAnotherThreadOverlapTheHandlesOwnJoin) {
    constexpr int kRounds = 100;
    AsyncRuntimeHost host = make_host("op-cancel-race");
    const auto manifest = text_manifest();
    for (int round = 0; round < kRounds; ++round) {
        auto log = std::make_shared<NodeLog>();
        auto [sender, source] = typed_input("in");
        std::vector<AsyncOperatorWorkerSource> sources;
        sources.push_back(std::move(source));
        NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
        AsyncOperatorWorker worker = spawn(host, manifest, std::make_shared<ScriptedNode>(manifest, log),
                                           std::move(sources), std::move(outputs.fanouts));
        std::atomic<bool> requesting{true};
        std::atomic<std::uint64_t> requests{0};
        std::thread requester([&] {
            while (requesting.load(std::memory_order_acquire)) {
                worker.request_cancel();
                requests.fetch_add(1, std::memory_order_relaxed);
            }
        });
        while (requests.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
        auto joined = host.execute(5s, std::move(worker).cancel_and_join());
        requesting.store(false, std::memory_order_release);
        requester.join();
        ASSERT_TRUE(joined) << round << ": " << joined.error().to_string();
        ASSERT_TRUE(*joined) << round << ": " << joined->error().to_string();
        ASSERT_EQ(log->close_calls.load(), 1) << round;
        worker.request_cancel();
    }
}

// Calls declined while the counters are read, as a cancel's account is taken while the operators
// decline what begins: every snapshot keeps the drops that were no decline (the inputs of calls
// given up on, here) apart from the declined ones, whenever the declines land between its reads.
TEST(OperatorWorkerStress, ADeclinedCallNeverPassesForAnotherDropInASnapshot) {
    constexpr std::uint64_t kDeclines = 200'000;
    constexpr std::uint64_t kGivenUp = 3;
    AsyncOperatorObservationState state;
    state.input_dropped_total.store(kGivenUp);
    std::atomic<bool> declining{true};
    std::thread decliner([&] {
        for (std::uint64_t i = 0; i < kDeclines; ++i) (void)state.release_input({&state.input_declined_total});
        declining.store(false, std::memory_order_release);
    });
    std::uint64_t snapshots = 0;
    std::uint64_t moved = 0;
    while (declining.load(std::memory_order_acquire)) {
        const AsyncOperatorObservations seen = state.snapshot();
        moved += seen.input_dropped_total - seen.input_declined_total != kGivenUp ? 1 : 0;
        ++snapshots;
    }
    decliner.join();
    const AsyncOperatorObservations last = state.snapshot();
    EXPECT_EQ(moved, 0u) << "of " << snapshots << " snapshots";
    EXPECT_EQ(last.input_declined_total, kDeclines);
    EXPECT_EQ(last.input_dropped_total, kDeclines + kGivenUp);
}

}  // namespace
}  // namespace tindervox::runtime::operators
