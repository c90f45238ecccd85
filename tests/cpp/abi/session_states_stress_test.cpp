// Stops racing starts on the C interface, across threads: a stop while an extension prepares, a
// stop that arrives after the start's last cancellation point (placed there by the start's commit
// hook), an engine destroyed during a slow start, and an extension calling into its own engine
// while the start holds it. Each ends in a state that says how the session really ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "engine/abi/runtime.h"
#include "tests/cpp/abi/session_support.h"

namespace tindervox::abi::extension::testing {
namespace {

using namespace std::chrono_literals;

constexpr int rounds = 3;

// Waits up to ten seconds for `done`.
template <class Done>
bool eventually(Done&& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Outcome {
    TdvSessionStatus start;
    TdvSessionStatus stop;
    std::uint32_t state;
    // How long the stop took.
    std::chrono::nanoseconds stop_took{};
};

// Starts on another thread, stops once the source's prepare has begun.
Outcome stop_while_source_prepares(ScriptedPipeline& p) {
    std::atomic<TdvSessionStatus> started{99};
    std::thread starter([&] { started = tdv_session_start(p.engine, p.session); });
    EXPECT_TRUE(eventually([&] { return p.source.count("prepare") == 1; }));
    const TdvSessionStatus stopped = tdv_session_stop(p.engine, p.session);
    starter.join();
    return {started.load(), stopped, p.state()};
}

TEST(CSessionStatesStress, AStopDuringASlowPrepareCancelsTheStart) {
    for (int round = 0; round < rounds; ++round) {
        ScriptedPipeline p;
        p.source.on_prepare = [] {
            std::this_thread::sleep_for(300ms);
            return TdvExtensionResult{0};
        };
        ASSERT_TRUE(p.compiled());
        const Outcome outcome = stop_while_source_prepares(p);
        EXPECT_EQ(outcome.start, TDV_STATUS_CLOSED);
        EXPECT_EQ(outcome.stop, TDV_STATUS_OK);
        EXPECT_EQ(outcome.state, TDV_SESSION_STATE_STOPPED);
        EXPECT_EQ(tdv_session_stop(p.engine, p.session), TDV_STATUS_OK);
    }
}

TEST(CSessionStatesStress, AStopWaitingForAStartThatFailsReportsTheFailure) {
    for (int round = 0; round < rounds; ++round) {
        ScriptedPipeline p;
        p.source.on_prepare = [] {
            std::this_thread::sleep_for(300ms);
            return TDV_EXTENSION_RESULT(3, 1);
        };
        ASSERT_TRUE(p.compiled());
        const Outcome outcome = stop_while_source_prepares(p);
        EXPECT_EQ(outcome.start, TDV_STATUS_OPERATION_FAILED);
        EXPECT_EQ(outcome.stop, TDV_STATUS_OPERATION_FAILED);
        EXPECT_EQ(outcome.state, TDV_SESSION_STATE_FAILED);
    }
}

// The commit hook sends a stop from another thread and returns once that stop has marked the
// session stopping and waits for the engine: no cancellation point is left to see it.
Outcome stop_after_commit(ScriptedPipeline& p) {
    std::atomic<TdvSessionStatus> stopped{99};
    std::chrono::nanoseconds took{};
    std::thread stopper;
    TdvSessionStatus started = 99;
    {
        const abi::testing::ScopedStartCommitHook hook([&] {
            stopper = std::thread([&] {
                const auto began = std::chrono::steady_clock::now();
                stopped = tdv_session_stop(p.engine, p.session);
                took = std::chrono::steady_clock::now() - began;
            });
            EXPECT_TRUE(eventually([&] { return p.state() == TDV_SESSION_STATE_STOPPING; }));
        });
        started = tdv_session_start(p.engine, p.session);
    }
    stopper.join();
    return {started, stopped.load(), p.state(), took};
}

TEST(CSessionStatesStress, AStopAfterTheLastCancellationPointIsRunByTheStartItself) {
    for (int round = 0; round < rounds; ++round) {
        ScriptedPipeline p;
        ASSERT_TRUE(p.compiled());
        const Outcome outcome = stop_after_commit(p);
        EXPECT_EQ(outcome.start, TDV_STATUS_CLOSED);
        // The stop began at the commit, before anything ran: no drop came before it.
        EXPECT_TRUE(stopped_with_everything_consumed(SeenStop{outcome.stop, outcome.stop_took, 0}, p));
        // The session ran, so every registration was stopped and finished once.
        EXPECT_EQ(p.endpoint.count("finish"), 1U);
        EXPECT_EQ(p.source.count("prepare"), 1U);
    }
}

TEST(CSessionStatesStress, AnUncleanStopRunByTheStartFailsTheWaitingStopToo) {
    for (int round = 0; round < rounds; ++round) {
        ScriptedPipeline p;
        p.endpoint.finish_result = TDV_EXTENSION_RESULT(4, 2);
        ASSERT_TRUE(p.compiled());
        const Outcome outcome = stop_after_commit(p);
        EXPECT_EQ(outcome.start, TDV_STATUS_CLOSED);
        EXPECT_EQ(outcome.stop, TDV_STATUS_OPERATION_FAILED);
        EXPECT_EQ(outcome.state, TDV_SESSION_STATE_FAILED);
        EXPECT_EQ(tdv_session_stop(p.engine, p.session), TDV_STATUS_INVALID_STATE);
    }
}

TEST(CSessionStatesStress, DestroyingTheEngineCancelsASlowStart) {
    for (int round = 0; round < rounds; ++round) {
        ScriptedPipeline p;
        p.source.on_prepare = [] {
            std::this_thread::sleep_for(300ms);
            return TdvExtensionResult{0};
        };
        ASSERT_TRUE(p.compiled());
        std::atomic<TdvSessionStatus> started{99};
        std::thread starter([&] { started = tdv_session_start(p.engine, p.session); });
        ASSERT_TRUE(eventually([&] { return p.source.count("prepare") == 1; }));
        EXPECT_EQ(tdv_session_engine_destroy(p.engine), TDV_STATUS_OK);
        // The destroy waited for the start and let go of the registrations before it returned.
        EXPECT_EQ(p.endpoint.count("release"), 1U);
        EXPECT_EQ(p.source.count("release"), 1U);
        std::uint32_t live = 0;
        EXPECT_EQ(tdv_session_engine_is_live(&live, p.engine), TDV_STATUS_STALE_HANDLE);
        starter.join();
        EXPECT_EQ(started.load(), TDV_STATUS_CLOSED);
    }
}

TEST(CSessionStatesStress, AnExtensionCallingIntoItsOwnEngineDuringTheStartIsRefusedAtOnce) {
    ScriptedPipeline p;
    std::atomic<TdvSessionStatus> polled{99};
    std::atomic<TdvSessionStatus> stopped{99};
    p.endpoint.on_prepare = [&] {
        TdvSessionEvent event{};
        polled = tdv_session_event_poll(&event, p.engine, p.session);
        stopped = tdv_session_destroy(p.engine, p.session);
        return TdvExtensionResult{0};
    };
    ASSERT_TRUE(p.compiled());
    EXPECT_EQ(tdv_session_start(p.engine, p.session), TDV_STATUS_OK);
    EXPECT_EQ(polled.load(), TDV_STATUS_INVALID_STATE);
    EXPECT_EQ(stopped.load(), TDV_STATUS_INVALID_STATE);
    EXPECT_EQ(p.state(), TDV_SESSION_STATE_RUNNING);
    EXPECT_TRUE(stopped_with_everything_consumed([&] { return tdv_session_stop(p.engine, p.session); }, p));
}

}  // namespace
}  // namespace tindervox::abi::extension::testing
