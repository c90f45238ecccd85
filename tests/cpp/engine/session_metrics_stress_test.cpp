// Metrics read from another thread, in a loop, while a session on the simulated host runs its
// microphone into polled audio and switches and reopens that microphone again and again.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/capture/backend/desktop_backend.h"
#include "engine/runtime/endpoint/polled_audio/polled_audio_endpoint.h"
#include "engine/session_engine/session_engine_host.h"
#include "tests/cpp/engine/simulated_microphones.h"
#include "tests/cpp/engine/start_fixtures.h"

namespace tindervox::session::lifecycle::running::testing {
namespace {

using namespace std::chrono_literals;

// Three threads share one started session. The test thread replaces and then reopens the
// microphone in every round, a reader loops over the metrics calls, and a poller leases polled
// audio. Two atomics count usable snapshots and polled frames, and the done flag ends both loops.
// Once the threads are joined, the replacement counters, the simulated host's playing streams and
// the stop outcome are checked.
class SessionMetricsStress : public TwoSimulatedMicrophonesTest {};

TEST_F(SessionMetricsStress, SnapshotsWhileTheMicrophoneIsReplacedAndReopened) {
    StartRig rig;
    auto desktop = std::make_shared<capture::platform::macos::session_backend::DesktopCaptureBackend>(true);
    rig.captures.backends = {desktop, desktop};
    endpoint::EndpointDriverRegistry endpoints;
    const auto polled = register_polled_audio(endpoints);
    auto session = must(draft::Session::create());
    auto stem = microphone(session);
    must(stem.send(must(session.polled_audio())));
    auto started = start_prepared_session_cancellable_with_trace(rig.prepared(must(session.freeze())),
                                                                 rig.captures.backends, endpoints, rig.engine.sources,
                                                                 rig.options, rig.token, std::nullopt);
    ASSERT_TRUE(started) << started.error().error.to_string();
    auto events = started->take_event_receiver();
    ASSERT_TRUE(events);
    const SessionEngineHost metrics_host(nullptr, rig.captures.backends, rig.options, {polled.receipt()}, {});

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> snapshots{0};
    std::atomic<std::uint64_t> polled_frames{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto snapshot = metrics_host.metrics_snapshot(*events->counters(), 0, &*started);
            // Only a snapshot with exactly one source and one replacement record counts, so one
            // that lost either during a switch brings the threshold below no closer.
            if (snapshot && snapshot->sources.size() == 1 && snapshot->source_replacements.size() == 1) ++snapshots;
            (void)started->sidecar_metrics();
            (void)started->audio_reentry_metrics();
        }
    });
    std::thread poller([&] {
        while (!done.load()) {
            auto lease = polled.receipt().wait_poll(5ms);
            if (lease && *lease) polled_frames += (*lease)->len();
        }
    });

    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        // Even rounds pick mic-b and odd rounds mic-a, so from round 1 on each replacement leaves
        // the device of the round before, while the reopening stays on the new one.
        const std::string device = round % 2 == 0 ? "input:mic-b" : "input:mic-a";
        auto replaced = started->replace_microphone_source(stem.stem_id(), device, *desktop);
        ASSERT_TRUE(replaced) << replaced.error().to_string();
        auto reopened = started->reopen_microphone_source(stem.stem_id(), device, *desktop);
        ASSERT_TRUE(reopened) << reopened.error().to_string();
        // The expected generation grows by two a round, one for the replacement and one for the
        // reopening: round 0 expects 3 and round 7 expects 17.
        EXPECT_EQ(reopened->source_generation, static_cast<std::uint32_t>(2 * round + 3));
        std::this_thread::sleep_for(5ms);
    }
    // Without this wait the test could pass although the reader or the poller had done nothing.
    EXPECT_TRUE(eventually([&] { return polled_frames.load() > 0 && snapshots.load() > 10; }));
    // Both threads use the session and these locals by reference, so they are joined before the
    // session is stopped.
    done = true;
    reader.join();
    poller.join();

    const auto observed = started->source_replacement_observations().front().observations;
    // Eight rounds of two operations make 16 attempts, and each must complete.
    EXPECT_EQ(observed.attempts_total, 2u * kRounds);
    EXPECT_EQ(observed.completed_total, 2u * kRounds);
    EXPECT_EQ(observed.failed_before_attach_total, 0u);
    EXPECT_TRUE(eventually([&] {
        std::size_t playing = 0;
        for (const auto& stream : host().snapshot().input_streams) playing += stream.playing ? 1 : 0;
        return playing == 1;
    }));
    started->set_stop_outcome(started->stop_once(false));
    EXPECT_EQ(*started->stop_outcome(), SessionStopOutcome{});
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing
