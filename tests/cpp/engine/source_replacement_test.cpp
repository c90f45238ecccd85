// Microphone replacement on a running session: on the simulated host, a stem switched to another
// microphone and reopened carries the new identity and continuity to polled audio while exactly one
// input stream per microphone stem runs; with scripted captures, the checks before anything is
// counted, a worker that answers late or not yet, a stem whose capture was dropped, and a stem that
// feeds an operator.
#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/capture/backend/desktop_backend.h"
#include "engine/runtime/endpoint/polled_audio/polled_audio_endpoint.h"
#include "tests/cpp/engine/operator_start_fixtures.h"
#include "tests/cpp/engine/simulated_microphones.h"

namespace tindervox::session::lifecycle::running::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace re = source_replacement_error;

// Searches the per-stem records one by one and returns a copy of the matching counters, so a
// result taken before a later call does not change with it. An unknown stem throws instead of
// giving zeros, which a test could mistake for "nothing was counted".
telemetry::SourceReplacementObservations replacement_of(const RunningSession& session, graph::StemId stem) {
    for (const auto& record : session.source_replacement_observations()) {
        if (record.stem_id == stem) return record.observations;
    }
    throw std::logic_error("no such stem");
}

// The stream query is static so that the captureless lambdas handed to eventually() can call it.
class SimulatedMicrophoneReplacementTest : public TwoSimulatedMicrophonesTest {
protected:
    // The input streams running now, by device.
    static std::vector<std::string> running_streams() {
        // Keeps the snapshot's order and does not merge duplicates. If a reopen left the old
        // stream running beside the new one, the result would be {"mic-b", "mic-b"} and the
        // comparison with a single "mic-b" would fail.
        std::vector<std::string> out;
        for (const auto& stream : host().snapshot().input_streams) {
            if (stream.playing) out.push_back(stream.device_uid);
        }
        return out;
    }
};

TEST_F(SimulatedMicrophoneReplacementTest, ReplacedAndReopenedMicrophonesCarryTheirIdentityToPolledAudio) {
    StartRig rig;
    auto desktop = std::make_shared<capture::platform::macos::session_backend::DesktopCaptureBackend>(true);
    rig.captures.backends = {desktop, desktop};
    endpoint::EndpointDriverRegistry endpoints;
    // The driver has to be in the registry before the start below receives it; the returned
    // handle's receipt is where the test later polls the audio from.
    const auto polled = register_polled_audio(endpoints);
    auto session = must(draft::Session::create());
    auto stem = microphone(session);
    must(stem.send(must(session.polled_audio())));
    const graph::StemId stem_id = stem.stem_id();
    auto started = start_prepared_session_cancellable_with_trace(rig.prepared(must(session.freeze())),
                                                                 rig.captures.backends, endpoints, rig.engine.sources,
                                                                 rig.options, rig.token, std::nullopt);
    ASSERT_TRUE(started) << started.error().error.to_string();
    ASSERT_THAT(running_streams(), ::testing::ElementsAre("mic-a"));

    // Polls until a frame of `source_id` in `generation` (a reopened device keeps its source id)
    // arrives and returns the lineage of the first: the one that carries the continuity the capture
    // opened with (a later one may follow audio the capture lost, in an epoch of its own).
    const auto frame_of = [&](std::uint64_t source_id,
                              std::uint32_t generation) -> std::optional<frame::FrameLineage> {
        // The empty optional doubles as the failure result: if no matching frame turns up before
        // eventually() gives up, the caller's ASSERT_TRUE on the return value fails.
        std::optional<frame::FrameLineage> found;
        eventually([&] {
            auto lease = polled.receipt().wait_poll(10ms);
            if (!lease || !*lease) return false;
            for (std::size_t i = 0; i < (*lease)->len(); ++i) {
                const frame::FrameLineage& lineage = (*lease)->frame(i).lineage();
                // The !found guard keeps the first match while the loop goes on through the rest
                // of the lease; without it a later frame of the same source, possibly in a newer
                // epoch, would overwrite the lineage.
                if (!found && lineage.source_id == source_id && lineage.source_generation == generation) {
                    found = lineage;
                }
            }
            return found.has_value();
        });
        return found;
    };
    // The first capture's source id is read from delivered audio and has to be known before the
    // replacement, because previous_source_id is checked against it afterwards.
    std::optional<std::uint64_t> opened_source;
    ASSERT_TRUE(eventually([&] {
        auto lease = polled.receipt().wait_poll(10ms);
        if (lease && *lease && (*lease)->len() > 0) opened_source = (*lease)->frame(0).lineage().source_id;
        return opened_source.has_value();
    }));

    // Generations count the captures of the stem: the one opened at the start is followed by 2 for
    // this replacement and 3 for the reopen further down.
    auto replaced = started->replace_microphone_source(stem_id, "input:mic-b", *desktop);
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    EXPECT_EQ(replaced->stem_id, stem_id);
    EXPECT_EQ(replaced->previous_source_id, *opened_source);
    EXPECT_NE(replaced->source_id, *opened_source);
    // An epoch past the first capture's: 1, or more when that capture lost audio (each gap moves
    // the epoch on) before it was replaced.
    EXPECT_GE(replaced->discontinuity_epoch, 1u);
    EXPECT_EQ(replaced->source_generation, 2u);
    auto after_replace = frame_of(replaced->source_id, 2);
    ASSERT_TRUE(after_replace);
    EXPECT_EQ(after_replace->discontinuity_epoch, replaced->discontinuity_epoch);
    // Polled instead of checked once, so the old device's stream may take a moment to stop after
    // the call has returned. The expected list has one entry, so both microphones running together
    // does not pass.
    EXPECT_TRUE(eventually([] { return running_streams() == std::vector<std::string>{"mic-b"}; }));
    auto observed = replacement_of(*started, stem_id);
    EXPECT_EQ(observed.attempts_total, 1u);
    EXPECT_EQ(observed.completed_total, 1u);
    EXPECT_EQ(observed.attached_source_id, replaced->source_id);

    // Names the device that is already attached, so the device list stays the same; what shows
    // that a new capture took over is the higher epoch and generation 3.
    auto reopened = started->reopen_microphone_source(stem_id, "input:mic-b", *desktop);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_GT(reopened->discontinuity_epoch, replaced->discontinuity_epoch);
    EXPECT_EQ(reopened->source_generation, 3u);
    auto after_reopen = frame_of(reopened->source_id, 3);
    ASSERT_TRUE(after_reopen);
    EXPECT_EQ(after_reopen->discontinuity_epoch, reopened->discontinuity_epoch);
    EXPECT_TRUE(eventually([] { return running_streams() == std::vector<std::string>{"mic-b"}; }));

    // A microphone that is not there fails before anything reaches the worker and leaves none open.
    auto missing = started->replace_microphone_source(stem_id, "input:mic-gone", *desktop);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().to_string(), HasSubstr("mic-gone"));
    EXPECT_EQ(running_streams(), std::vector<std::string>{"mic-b"});
    observed = replacement_of(*started, stem_id);
    // The three attempts are the replacement, the reopen and the missing microphone: two completed
    // and one failed before attaching. A failed open therefore still counts as an attempt.
    EXPECT_EQ(observed.attempts_total, 3u);
    EXPECT_EQ(observed.completed_total, 2u);
    EXPECT_EQ(observed.failed_before_attach_total, 1u);

    // stop_once returns the outcome and set_stop_outcome stores it in the session, so the
    // stop_outcome read next depends on this order. A default-constructed outcome stands for a
    // stop without failures.
    started->set_stop_outcome(started->stop_once(false));
    EXPECT_EQ(*started->stop_outcome(), SessionStopOutcome{});
    // "mic-a" still exists on the simulated host, so the refusal comes from the session having
    // stopped and not from the device. The empty stream list afterwards shows that the refused
    // call left no input open.
    auto late = started->replace_microphone_source(stem_id, "input:mic-a", *desktop);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "source replacement requires a running Session");
    EXPECT_TRUE(running_streams().empty());
}

// The real worker behind a relay that holds replacement commands in the control channel until
// released, as a worker stuck in a long turn would.
struct HeldControlWorker {
    // Both members are shared pointers because the function made by spawn() keeps its own copies.
    // The test flips the same flag the relay reads, and join() finds the thread that was put in
    // the slot when the session started its worker.
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::optional<util::NamedThread>> relay = std::make_shared<std::optional<util::NamedThread>>();

    // Puts a second channel between the session and the real worker: the session sends into
    // control, the relay moves commands to forward, and the worker reads worker_control. The
    // start, ready and stop arguments go through untouched, so only replacement commands are held
    // up.
    StartThreads::RuntimeWorkerSpawn spawn() const {
        return [released = released, relay = relay](util::Receiver<RuntimeWorkerStart> start,
                                                    util::OneShotSender<RuntimeWorkerReady> ready,
                                                    util::Receiver<SourceControlCommand> control,
                                                    SharedRuntimeStopFlag stop) {
            auto [forward, worker_control] = util::make_bounded_channel<SourceControlCommand>(1);
            // The relay captures its own copy of stop, which has to happen before stop is moved
            // into the real worker's spawn below.
            relay->emplace(util::NamedThread::spawn(
                               "tdv-test-relay",
                               [released, stop, control = std::move(control), forward = std::move(forward)]() mutable {
                                   while (!stop->requested()) {
                                       // While held, the relay does not receive at all, so a
                                       // command stays in the session's own control channel and
                                       // keeps its place there. Taking it out and holding it here
                                       // would free that place, and a second command would no
                                       // longer find the queue full.
                                       if (!released->load()) {
                                           std::this_thread::sleep_for(1ms);
                                           continue;
                                       }
                                       // The short timeout brings the loop back to the stop flag
                                       // about every 5 ms even when no command comes, so the
                                       // thread can end after the release.
                                       auto command = control.recv_timeout(5ms);
                                       if (command) (void)forward.send(std::move(*command));
                                   }
                               })
                               .value());
            return RuntimeWorkerThread::spawn(std::move(start), std::move(ready), std::move(worker_control),
                                              std::move(stop));
        };
    }
    // Does nothing if the worker was never spawned. Otherwise the session's stop must have been
    // requested first, since the relay loops until then and the join would not return.
    void join() {
        if (*relay) (void)(*relay)->join();
    }
};

class ScriptedMicrophoneReplacementTest : public ::testing::Test {};

TEST_F(ScriptedMicrophoneReplacementTest, ChecksComeBeforeAnyCountAndOnlyMicrophoneStemsAreReplaced) {
    StartRig rig;
    auto session = must(draft::Session::create());
    auto mic = microphone(session);
    must(mic.send(audio_endpoint(session)));
    auto app = application(session, "com.example.player");
    must(app.send(audio_endpoint(session)));
    auto started = rig.start(must(session.freeze()), false);
    ASSERT_TRUE(started) << started.error().error.to_string();
    const auto& backend = *rig.captures.backends.microphone;

    struct Case {
        graph::StemId stem;
        std::string text;
    };
    // The first case is a stem that exists but is fed by an application; the second is an id that
    // no stem in this session has. Each is tried with replace and with reopen, giving four
    // refusals with the same text per stem.
    for (const Case& c : {Case{app.stem_id(), fmt::format("stem {} is not a microphone source", app.stem_id())},
                          Case{graph::StemId(99), "Session has no built-in source for stem StemId(99)"}}) {
        for (bool reopen : {false, true}) {
            auto refused = reopen ? started->reopen_microphone_source(c.stem, std::nullopt, backend)
                                  : started->replace_microphone_source(c.stem, std::nullopt, backend);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().to_string(), c.text);
        }
    }
    for (const auto& record : started->source_replacement_observations()) {
        EXPECT_EQ(record.observations.attempts_total, 0u) << record.stem_id.value();
    }
    // Nothing was prepared for the refused calls.
    EXPECT_EQ(rig.captures.scripts->opened.size(), 2u);
    started->set_stop_outcome(started->stop_once(true));
}

// A ready timeout too long to count in nanoseconds means practically forever, for the start's wait
// for the worker and for a replacement's wait for its answer alike. (An ordinary timeout of a second
// stands for the small ones: a one-millisecond wait for a new thread is a race on a loaded machine.)
TEST_F(ScriptedMicrophoneReplacementTest, EveryReadyTimeoutUpToTheLargestStartsAndReplaces) {
    // The two middle values sit on either side of the signed 64-bit nanosecond limit,
    // 9,223,372,036,854,775,807. Multiplied by 1,000,000, the one ending in 854 still fits and the
    // one ending in 855 does not; UINT64_MAX is the largest the option can hold.
    for (const std::uint64_t timeout_ms : {std::uint64_t{1000}, std::uint64_t{9'223'372'036'854},
                                           std::uint64_t{9'223'372'036'855}, UINT64_MAX}) {
        SCOPED_TRACE(timeout_ms);
        StartRig rig;
        rig.options.runtime_ready_timeout_ms = timeout_ms;
        auto session = must(draft::Session::create());
        auto mic = microphone(session);
        must(mic.send(audio_endpoint(session)));
        auto started = rig.start(must(session.freeze()), false);
        ASSERT_TRUE(started) << started.error().error.to_string();
        const auto& backend = *rig.captures.backends.microphone;
        EXPECT_TRUE(started->replace_microphone_source(mic.stem_id(), std::nullopt, backend));
        EXPECT_TRUE(started->reopen_microphone_source(mic.stem_id(), std::nullopt, backend));
        started->set_stop_outcome(started->stop_once(false));
    }
}

TEST_F(ScriptedMicrophoneReplacementTest, AReplyPastTheTimeoutCompletesLaterAndAQueuedCommandFillsTheQueue) {
    StartRig rig;
    // Also limits the start's wait for the worker, which the relay does not delay because it holds
    // only control commands.
    rig.options.runtime_ready_timeout_ms = 200;
    HeldControlWorker held;
    rig.threads.runtime_worker = held.spawn();
    auto session = must(draft::Session::create());
    auto mic = microphone(session);
    must(mic.send(audio_endpoint(session)));
    auto started = rig.start(must(session.freeze()), false);
    ASSERT_TRUE(started) << started.error().error.to_string();
    const auto& backend = *rig.captures.backends.microphone;

    // The new capture is opened and its command queued, but no answer comes within 200 ms. The
    // timeout ends only the caller's wait: the command is not withdrawn and can still be carried
    // out.
    auto late = started->replace_microphone_source(mic.stem_id(), std::nullopt, backend);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), SessionSourceReplacementError(re::CompletionTimeout{200}));
    EXPECT_EQ(late.error().to_string(),
              "Session source replacement did not report completion inside 200 ms; inspect replacement observations "
              "because the runtime may complete it later");
    EXPECT_EQ(replacement_of(*started, mic.stem_id()).response_timeouts_total, 1u);

    // The first command still occupies the control channel, so this one cannot be queued and is
    // refused for that reason, not with a second timeout.
    auto queued = started->replace_microphone_source(mic.stem_id(), std::nullopt, backend);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().to_string(), "Session replacement control queue is full");
    // The refused capture was stopped on the caller's thread before the error came back.
    ASSERT_EQ(rig.captures.scripts->opened.size(), 3u);
    // Captures are listed in the order they were opened: 0 is from the start, 1 is the replacement
    // still waiting, 2 is the refused one. The size check before this keeps the index in range.
    EXPECT_TRUE(rig.captures.scripts->opened[2]->stopped);

    held.released->store(true);
    ASSERT_TRUE(eventually([&] { return replacement_of(*started, mic.stem_id()).completed_total == 1; }));
    // The counters overlap, so they do not add up to the attempts: the first call counts both as a
    // response timeout and, once released, as completed, while the second is the one failure
    // before attaching. The attached source is therefore capture 1.
    const auto observed = replacement_of(*started, mic.stem_id());
    EXPECT_EQ(observed.attempts_total, 2u);
    EXPECT_EQ(observed.failed_before_attach_total, 1u);
    EXPECT_EQ(observed.response_timeouts_total, 1u);
    EXPECT_EQ(observed.attached_source_id, rig.captures.scripts->opened[1]->source_id);

    started->set_stop_outcome(started->stop_once(false));
    { RunningSession released = std::move(*started); }
    // Comes last because the relay leaves its loop only after the stop was requested.
    held.join();
}

TEST_F(ScriptedMicrophoneReplacementTest, ReopeningAStemWhoseCaptureWasDroppedCarriesTheWorkersText) {
    StartRig rig;
    auto session = must(draft::Session::create());
    auto mic = microphone(session);
    must(mic.send(audio_endpoint(session)));
    auto started = rig.start(must(session.freeze()), false);
    ASSERT_TRUE(started) << started.error().error.to_string();

    // A frame of another source makes the worker drop the capture.
    auto script = rig.captures.scripts->opened.front();
    auto pool = frame::AudioBufferPool::create(4, 960);
    // The offset gives the frame a source id that differs from the one the capture was opened
    // with.
    auto stranger = capture::test::make_mono_frame(*pool, script->source_id + 1000, 0);
    ASSERT_TRUE(stranger);
    (void)script->delivery->frames.try_send(std::move(*stranger));
    // The worker drops the capture on its own thread, and the stem's capture metrics then read as
    // default values. Without this wait the reopen could reach the worker while the capture is
    // still attached, and succeed.
    ASSERT_TRUE(eventually([&] {
        return started->indexed_metrics_full().sources.front().capture == telemetry::SourceCaptureObservations{};
    }));

    auto reopened = started->reopen_microphone_source(mic.stem_id(), std::nullopt, *rig.captures.backends.microphone);
    ASSERT_FALSE(reopened);
    EXPECT_THAT(reopened.error().to_string(), StartsWith("replacement microphone open failed: "));
    EXPECT_THAT(reopened.error().to_string(), HasSubstr("microphone stem has no attached capture to reopen"));
    const auto observed = replacement_of(*started, mic.stem_id());
    EXPECT_EQ(observed.attempts_total, 1u);
    EXPECT_EQ(observed.failed_before_attach_total, 1u);
    EXPECT_EQ(observed.completed_total, 0u);

    // A replacement brings the stem back.
    auto replaced = started->replace_microphone_source(mic.stem_id(), std::nullopt, *rig.captures.backends.microphone);
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    EXPECT_EQ(replacement_of(*started, mic.stem_id()).completed_total, 1u);
    started->set_stop_outcome(started->stop_once(false));
}

TEST_F(ScriptedMicrophoneReplacementTest, AMicrophoneThatFeedsAnOperatorKeepsFlowingThroughItAfterReplacement) {
    OperatorRig rig;
    auto session = must(draft::Session::create());
    auto mic = microphone(session);
    auto level = operator_of(session, run_level_operator);
    // Chains the microphone into the operator's "audio" input and its "text" output into a
    // captions endpoint; the test then expects one more received signal for each frame pushed.
    must(mic.connect(must(level.input("audio"))));
    must(must(level.output("text")).send(prepare::testing::captions(session)));
    auto started = rig.start(must(session.freeze()), false);
    ASSERT_TRUE(started) << started.error().error.to_string();

    auto pool = frame::AudioBufferPool::create(8, 960);
    // Takes the script as a parameter so the same helper feeds the old and the new capture, each
    // with its own source id. A failed ASSERT inside the lambda returns from the lambda only, not
    // from the test.
    const auto push = [&](const std::shared_ptr<capture::test::FakeCaptureScript>& script, std::uint64_t sequence) {
        auto frame = capture::test::make_mono_frame(*pool, script->source_id, sequence);
        ASSERT_TRUE(frame);
        ASSERT_NE(script->delivery->frames.try_send(std::move(*frame)),
                  capture::frame_stream::CapturedFrameSendResult::GateClosed);
    };
    push(rig.captures.scripts->opened.front(), 0);
    // Waits for the first frame's signal before replacing, so that this frame is not still on its
    // way when the capture is switched and the later total can be split by capture.
    ASSERT_TRUE(eventually([&] { return rig.script->signals_received.load() == 1; }));

    auto replaced = started->replace_microphone_source(mic.stem_id(), std::nullopt, *rig.captures.backends.microphone);
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    // The last opened script belongs to the replacement; comparing its source id with the reported
    // one confirms that the next pushes go into the capture the session attached.
    auto replacement = rig.captures.scripts->opened.back();
    EXPECT_EQ(replaced->source_id, replacement->source_id);
    for (std::uint64_t s = 0; s < 3; ++s) {
        push(replacement, s);
        std::this_thread::sleep_for(5ms);
    }
    // One signal from the first capture plus three from the replacement makes 4. A count stuck at
    // 1 would mean that the new capture's frames do not reach the operator.
    EXPECT_TRUE(eventually([&] { return rig.script->signals_received.load() == 4; }))
        << rig.script->signals_received.load();
    started->set_stop_outcome(started->stop_once(false));
    // Final observations are read after the stop, and the single entry shows that the replacement
    // did not add a second operator. Its processed total of 4 spans both captures.
    ASSERT_EQ(started->final_observations().operators.size(), 1u);
    EXPECT_EQ(started->final_observations().operators.front().observations.processed_total, 4u);
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing
