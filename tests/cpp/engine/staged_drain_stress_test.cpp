// A stop right after frames entered the session loses none of them, whatever path they take to
// their endpoints: straight through the plan, or through operators, one after another, each feeding
// the next directly or through the plan. Many short rounds, so that the stop meets the frames at
// every point of their way. And a producer that pushes far more than the input holds, retrying while
// it is full, is held back by the slowest route instead of losing frames on any of them; a stop that
// gives up on a slow operator, or runs while other threads load the cores, still delivers every frame
// on the path without it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/session_engine/limits.h"
#include "tests/cpp/engine/operator_start_fixtures.h"

namespace tindervox::session::lifecycle::running::testing {
namespace {

constexpr std::uint64_t kDrainFrames = 8;

// Pushes `count` frames of 20 ms into the pushed-PCM input, as fast as it takes them.
void push_frames(extensions::audio_input::AudioInputWriter& writer, std::uint64_t count) {
    const std::vector<float> samples(960, 0.25f);
    for (std::uint64_t i = 0; i < count; ++i) {
        auto buffer = writer.try_acquire();
        ASSERT_TRUE(buffer) << buffer.error().to_string();
        ASSERT_TRUE(buffer->try_copy_from_slice(samples));
        ASSERT_TRUE(writer.try_send(std::move(*buffer)));
    }
}

// Pushes `count` frames of 20 ms, retrying each one for as long as the input is full.
void push_retrying(extensions::audio_input::AudioInputWriter& writer, std::uint64_t count) {
    namespace write_error = extensions::audio_input::audio_input_write_error;
    const std::vector<float> samples(960, 0.25f);
    for (std::uint64_t i = 0; i < count;) {
        auto buffer = writer.try_acquire();
        if (!buffer) {
            ASSERT_TRUE(buffer.error().is<write_error::Full>()) << buffer.error().to_string();
            std::this_thread::yield();
            continue;
        }
        ASSERT_TRUE(buffer->try_copy_from_slice(samples));
        auto sent = writer.try_send(std::move(*buffer));
        if (!sent) {
            ASSERT_TRUE(sent.error().error.is<write_error::Full>()) << sent.error().error.to_string();
            std::this_thread::yield();
            continue;
        }
        ++i;
    }
}

// A pushed-PCM input sent straight to an endpoint, and through an operator whose output re-enters
// the plan and goes to another endpoint.
struct DirectAndGained {
    declaration::spec::SessionSpec spec;
    std::vector<graph::RouteId> routes;
};

DirectAndGained direct_and_gained() {
    auto session = must(draft::Session::create());
    auto pcm = must(session.source(std::string(extensions::audio_input::pcm_source_type_id), {}));
    auto audio = must(pcm.output("audio"));
    const graph::RouteId direct = must(audio.send(audio_endpoint(session)));
    auto gain = operator_of(session, run_gain_operator);
    must(audio.connect(must(gain.input("in"))));
    const graph::RouteId gained = must(must(must(gain.output("out")).reenter_audio()).send(audio_endpoint(session)));
    must(must(gain.output("meter")).send(prepare::testing::captions(session)));
    return {must(session.freeze()), {direct, gained}};
}

// Starts the declared session, lets `feed` put frames in, stops at once and expects a clean stop
// and `frames` frames on each of `routes`.
void expect_every_frame_delivered(OperatorRig& rig, declaration::spec::SessionSpec spec,
                                  const std::function<void(RunningSession&)>& feed,
                                  const std::vector<graph::RouteId>& routes, std::uint64_t frames = kDrainFrames) {
    auto started = rig.start(std::move(spec), false);
    ASSERT_TRUE(started) << started.error().error.to_string();
    auto events = started->take_event_receiver();
    feed(*started);
    const SessionStopOutcome outcome = started->stop_once(false);
    started->set_stop_outcome(outcome);
    std::vector<std::string> failures;
    for (const auto& event : drain(*events)) {
        if (const auto* f = std::get_if<ev::SessionFinalizationFailure>(&event.payload)) {
            failures.push_back(fmt::format("{} {}: {}", f->failure.operation, ev::debug_form(f->failure.component),
                                           f->failure.message));
        }
    }
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(outcome, SessionStopOutcome{});
    EXPECT_EQ(started->lifecycle_state(), ev::SessionLifecycleState::Stopped);
    for (const graph::RouteId route : routes) {
        EXPECT_EQ(rig.script->frames_by_route[route.value()].load(), frames) << "route " << route.value();
    }
    for (const AudioReentryFinalMetrics& bridge : started->final_observations().audio_reentry) {
        EXPECT_EQ(bridge.observation.counts.ingress_rejected_total, 0u);
        EXPECT_EQ(bridge.observation.counts.pool_exhausted_total, 0u);
    }
}

TEST(StagedDrainStress, PushedFramesReachTheirStemDirectlyAndThroughAnOperatorEveryRound) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        OperatorRig rig;
        auto [spec, routes] = direct_and_gained();
        auto writer = rig.bind_pcm(spec.source_instances.front().source_id, kDrainFrames);
        expect_every_frame_delivered(
            rig, std::move(spec), [&](RunningSession&) { push_frames(writer, kDrainFrames); }, routes);
    }
}

// The endpoints read on their own threads with pauses: the input is held back by the slowest of
// them many times over, and still every frame arrives on both routes.
TEST(StagedDrainStress, AProducerRetryingWhileTheInputIsFullLosesNothing) {
    constexpr std::uint64_t kPacedFrames = 300;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        OperatorRig rig;
        auto [spec, routes] = direct_and_gained();
        auto writer = rig.bind_pcm(spec.source_instances.front().source_id);
        expect_every_frame_delivered(
            rig, std::move(spec), [&](RunningSession&) { push_retrying(writer, kPacedFrames); }, routes, kPacedFrames);
    }
}

// An operator far slower than real time: the stop's drain takes longer than its deadline of
// quiet, but never stands still that long, so every frame reaches both routes and the stop is clean.
TEST(StagedDrainStress, AStopBehindAnOperatorSlowerThanTheDrainDeadlineDeliversEverything) {
    constexpr std::uint64_t kSlowFrames = 24;
    OperatorRig rig;
    rig.gain->script->process_delay = std::chrono::milliseconds(80);
    auto [spec, routes] = direct_and_gained();
    auto writer = rig.bind_pcm(spec.source_instances.front().source_id, kSlowFrames);
    expect_every_frame_delivered(
        rig, std::move(spec), [&](RunningSession&) { push_frames(writer, kSlowFrames); }, routes, kSlowFrames);
}

// Stops `started` while `load_threads` threads spin on the machine's cores; the outcome and the
// failures the stop published ("operation: message").
std::pair<SessionStopOutcome, std::vector<std::string>> stop_under_load(RunningSession& started,
                                                                        ev::SessionEventReceiver& events,
                                                                        unsigned load_threads) {
    std::atomic<bool> stopped{false};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < load_threads; ++i) {
        load.emplace_back([&] {
            volatile std::uint64_t spin = 0;
            while (!stopped.load(std::memory_order_relaxed)) spin = spin + 1;
        });
    }
    const SessionStopOutcome outcome = started.stop_once(false);
    started.set_stop_outcome(outcome);
    stopped.store(true);
    for (auto& thread : load) thread.join();
    std::vector<std::string> failures;
    for (const auto& event : drain(events)) {
        if (const auto* f = std::get_if<ev::SessionFinalizationFailure>(&event.payload)) {
            failures.push_back(fmt::format("{}: {}", f->failure.operation, f->failure.message));
        }
    }
    return {outcome, failures};
}

// A pushed input holds far more than the operator's input takes, and the stop comes at once: the
// stop waits for the operator as long as it keeps moving. When a call takes longer than the drain
// deadline, the stop gives up on the operator's path, which counts what it missed and fails the
// stop; the path straight to its endpoint, which has no slow stage, still gets every frame.
TEST(StagedDrainStress, APathWithoutASlowStageGetsEveryFrameWhereverTheStopGivesUp) {
    struct Case {
        const char* what;
        std::chrono::milliseconds per_call;
        std::uint64_t frames;
        unsigned load_threads;
    };
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const Case cases[] = {
        {"an operator slower than real time, cores loaded", std::chrono::milliseconds(60), 40, cores},
        {"a call longer than the drain deadline", std::chrono::milliseconds(1500), 63, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OperatorRig rig;
        rig.gain->script->process_delay = c.per_call;
        auto [spec, routes] = direct_and_gained();
        auto writer = rig.bind_pcm(spec.source_instances.front().source_id, c.frames);
        auto started = rig.start(std::move(spec), false);
        ASSERT_TRUE(started) << started.error().error.to_string();
        auto events = started->take_event_receiver();
        push_frames(writer, c.frames);
        const auto [outcome, failures] = stop_under_load(*started, *events, c.load_threads);
        EXPECT_EQ(rig.script->frames_by_route[routes[0].value()].load(), c.frames) << "the direct route";
        const std::uint64_t gained = rig.script->frames_by_route[routes[1].value()].load();
        if (c.per_call > std::chrono::milliseconds(runtime_stop_drain_deadline_ms)) {
            // The stop gave up on the operator's path and says so.
            EXPECT_LT(gained, c.frames);
            EXPECT_NE(outcome, SessionStopOutcome{});
            EXPECT_TRUE(std::ranges::any_of(failures, [](const std::string& f) {
                return f.starts_with("drain_runtime: stop drain deadline passed");
            })) << fmt::format("{}", fmt::join(failures, "; "));
        } else if (outcome == SessionStopOutcome{}) {
            // A clean stop delivered everything on both paths.
            EXPECT_EQ(gained, c.frames);
            EXPECT_EQ(failures, std::vector<std::string>{});
        }
    }
}

// Two operators in a row: the first one's output either re-enters the plan before the second takes
// it, or feeds the second directly.
TEST(StagedDrainStress, FramesPassAChainOfTwoOperators) {
    for (const bool reenter_between : {true, false}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(fmt::format("re-entering between: {}, round {}", reenter_between, round));
            OperatorRig rig;
            auto session = must(draft::Session::create());
            auto pcm = must(session.source(std::string(extensions::audio_input::pcm_source_type_id), {}));
            auto audio = must(pcm.output("audio"));
            const graph::RouteId direct = must(audio.send(audio_endpoint(session)));
            auto first = operator_of(session, run_gain_operator);
            auto second = operator_of(session, run_gain_operator);
            must(audio.connect(must(first.input("in"))));
            auto first_out = must(first.output("out"));
            if (reenter_between) {
                must(must(first_out.reenter_audio()).connect(must(second.input("in"))));
            } else {
                must(first_out.connect(must(second.input("in"))));
            }
            const graph::RouteId twice =
                must(must(must(second.output("out")).reenter_audio()).send(audio_endpoint(session)));
            for (auto* op : {&first, &second}) {
                must(must(op->output("meter")).send(prepare::testing::captions(session)));
            }
            auto spec = must(session.freeze());
            auto writer = rig.bind_pcm(spec.source_instances.front().source_id, kDrainFrames);
            expect_every_frame_delivered(
                rig, std::move(spec), [&](RunningSession&) { push_frames(writer, kDrainFrames); }, {direct, twice});
        }
    }
}

TEST(StagedDrainStress, MicrophoneFramesReachTheirStemDirectlyAndThroughAnOperator) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        OperatorRig rig;
        auto session = must(draft::Session::create());
        auto mic = microphone(session);
        const graph::RouteId direct = must(mic.send(audio_endpoint(session)));
        auto gain = operator_of(session, run_gain_operator);
        must(mic.connect(must(gain.input("in"))));
        const graph::RouteId gained = must(must(must(gain.output("out")).reenter_audio()).send(audio_endpoint(session)));
        must(must(gain.output("meter")).send(prepare::testing::captions(session)));
        auto pool = frame::AudioBufferPool::create(kDrainFrames, 960);
        expect_every_frame_delivered(
            rig, must(session.freeze()),
            [&](RunningSession&) {
                const auto& captured = rig.captures.scripts->opened.front();
                for (std::uint64_t i = 0; i < kDrainFrames; ++i) {
                    auto frame = capture::test::make_mono_frame(*pool, captured->source_id, i);
                    ASSERT_TRUE(frame);
                    ASSERT_EQ(captured->delivery->frames.try_send(std::move(*frame)),
                              capture::frame_stream::CapturedFrameSendResult::Sent);
                }
            },
            {direct, gained});
    }
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing
