// The public session from several threads at once: pushed sources and registrations declared
// concurrently share one factory and lose nothing; pushing goes on while another thread stops.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/runtime/plan/builtin_nodes.h"
#include "engine/session_engine/session.h"
#include "tests/cpp/engine/start_fixtures.h"

namespace tindervox::session::lifecycle::running::testing::facade_stress {
namespace {

namespace pcm = extensions::audio_input;

// Drives a Session through its whole life with real threads: declarations while it is still a
// Session, then audio pushed and polled on the running session that start_cancellable returns. The
// threads that declare and push count refusals in an atomic instead of asserting, because a fatal
// assertion there would only leave its own lambda; the main thread reads the count after joining
// them. The declaring threads must be joined before the start, which moves the session away from
// under the reference they hold.
TEST(SessionFacadeStress, ConcurrentDeclarationsShareOneFactoryAndEveryInputDelivers) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 3;
    Session session = SessionBuilder{}.build();
    const auto config = pcm::AudioInputConfig::create(48000, 1, 8, 960).value();
    // Sized before the threads start and not resized afterwards, so each thread can append to its
    // own inputs[t] without a lock.
    std::vector<std::vector<PcmSource>> inputs(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                auto pushed = session.pcm_source(config);
                auto polled = session.polled_audio();
                if (!pushed || !polled || !pushed->output.send(*polled)) {
                    ++failures;
                    continue;
                }
                inputs[t].push_back(std::move(*pushed));
                // Thread 2 at i = 1 registers endpoint.test.stress.2.1 under
                // io.test.stress.2.1.v1. Taken ids are refused, so a clash would count as a
                // failure.
                const auto type = fmt::format("endpoint.test.stress.{}.{}", t, i);
                if (!session.register_endpoint(
                        fmt::format("io.test.stress.{}.{}.v1", t, i),
                        std::make_shared<runtime::plan::EndpointBoundaryDefinition>(graph::NodeTypeId(type), 48000,
                                                                                    std::nullopt),
                        std::make_shared<ScriptedEndpointFactory>(std::make_shared<EndpointScript>()))) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(failures.load(), 0);

    auto running = std::move(session).start_cancellable({});
    ASSERT_TRUE(running) << running.error().message();
    std::vector<std::thread> pushers;
    for (auto& list : inputs) {
        pushers.emplace_back([&list, &failures] {
            for (auto& source : list) {
                auto buffer = source.input.try_acquire();
                if (!buffer || !buffer->try_copy_from_slice(std::vector<float>(960, 0.5f)) ||
                    !source.input.try_send(std::move(*buffer))) {
                    ++failures;
                }
            }
        });
    }
    std::uint64_t polled = 0;
    // Polling overlaps the pushing. One lease may carry several frames, so its length is added up
    // until the 4 * 3 = 12 pushed frames are in.
    const bool all = eventually([&] {
        auto lease = running->wait_audio(std::chrono::milliseconds(5));
        if (lease && *lease) polled += (*lease)->len();
        return polled >= kThreads * kPerThread;
    });
    // The poll's result is checked only after this join: leaving the test with a joinable thread
    // would terminate the process.
    for (auto& pusher : pushers) pusher.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(all) << polled;
    EXPECT_EQ(running->stop().outcome, SessionStopOutcome{});
}

TEST(SessionFacadeStress, PushingWhileAnotherThreadStops) {
    Session session = SessionBuilder{}.build();
    auto pushed = session.pcm_source(pcm::AudioInputConfig::create(48000, 1, 8, 960).value());
    ASSERT_TRUE(pushed);
    ASSERT_TRUE(pushed->output.send(session.polled_audio().value()));
    auto running = std::move(session).start_cancellable({});
    ASSERT_TRUE(running) << running.error().message();

    std::atomic<bool> done{false};
    std::atomic<bool> stopped_pushing{false};
    std::atomic<std::uint64_t> accepted{0};
    std::thread pusher([&] {
        const std::vector<float> frame(960, 0.25f);
        while (!stopped_pushing.load()) {
            auto buffer = pushed->input.try_acquire();
            if (!buffer) {
                std::this_thread::yield();
                continue;
            }
            if (buffer->try_copy_from_slice(frame) && pushed->input.try_send(std::move(*buffer))) ++accepted;
        }
    });
    std::thread poller([&] {
        while (!done.load()) (void)running->try_poll_audio();
    });
    // Twenty accepted frames are more than the eight the input is created for, so the session must
    // have been taking them on meanwhile.
    ASSERT_TRUE(eventually([&] { return accepted.load() >= 20; }));
    done = true;
    poller.join();
    // The pusher keeps going through the stop, which refuses its sends from some point on.
    const SessionStopResult stopped = running->stop();
    // Set only after the stop has returned, so that the pusher's acquires and sends overlap the
    // whole of it.
    stopped_pushing = true;
    pusher.join();
    EXPECT_EQ(stopped.outcome.runtime_failures_total, 0u);
    EXPECT_FALSE(stopped.outcome.runtime_worker_panicked);
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing::facade_stress
