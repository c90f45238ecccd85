// The ordered stop of started sessions: the events and counts of a clean stop, of each kind of
// finalization failure, of a cancel, and of a session released unstopped; and the drain, which lets
// typed sources and pushed PCM hand on what they hold when stopping, and drops it when cancelling.
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/runtime/sidecar/sidecar_host.h"
#include "tests/cpp/engine/start_fixtures.h"
#include "tests/cpp/support/beside_executable.h"

namespace tindervox::session::lifecycle::running::testing {
namespace {

using ::testing::ElementsAre;

// Starts sessions on a rig of scripted captures, endpoints and sources, stops them, and checks
// what the stop published, counted and left as final state. Many tests go through start_and_stop,
// which empties the event queue after the start so that what is read later belongs to the stop;
// those that need the live session follow the same order by hand. A stop's outcome is handed back
// to the session before the results are read. Failures are scripted on the rig before the start,
// except for the sidecar and the oversized frame, which need a running session. The fixture also
// checks that no threads remain.
std::string sidecar_child_path() { return tindervox::testing::beside_executable(TDV_SIDECAR_CHILD_PATH); }

// The smallest session with something to stop: one capture and one route. That route has id 1,
// which is the number in log entries such as "stop 1 graceful".
declaration::spec::SessionSpec microphone_to_endpoint() {
    auto session = must(draft::Session::create());
    must(microphone(session).send(audio_endpoint(session)));
    return must(session.freeze());
}

// Starts `spec`, drops the start's own events and stops the session; returns the stop's events.
struct Stopped {
    SessionStopOutcome outcome;
    // Events from the stop alone, in the order they were received, the terminal event last.
    std::vector<ev::SessionEvent> events;
    ev::SessionLifecycleState state;
};

// The session is destroyed when this returns, so a caller looking at the rig's log afterwards also
// sees whatever the release did. The hook runs after the start's events are drained and right
// before the stop.
Stopped start_and_stop(StartRig& rig, declaration::spec::SessionSpec spec, bool cancel = false,
                       const std::function<void(RunningSession&)>& before_stop = {}) {
    auto started = rig.start(std::move(spec));
    // Throws because the gtest ASSERT macros can be used only in functions returning void.
    if (!started) throw std::logic_error(started.error().error.to_string());
    auto receiver = started->take_event_receiver();
    // Draining removes these two events from the queue, so they cannot show up among the stop's.
    // An exact match also catches a failure published during the start.
    EXPECT_THAT(briefs(drain(*receiver)), ElementsAre("lifecycle starting", "lifecycle running"));
    // An empty std::function tests false, so cases without a hook pass {}.
    if (before_stop) before_stop(*started);
    // The stop runs inside this initialiser. Running is just a starting value, replaced below once
    // the session's state can be read.
    Stopped stopped{started->stop_once(cancel), {}, ev::SessionLifecycleState::Running};
    started->set_stop_outcome(stopped.outcome);
    stopped.events = drain(*receiver);
    stopped.state = started->lifecycle_state();
    return stopped;
}

// Needs a non-empty event list that ends in the terminal event; std::get throws if the last
// payload is of another kind. The reference points into stopped and must not outlive it.
const ev::SessionTerminalOutcome& terminal_of(const Stopped& stopped) {
    return std::get<ev::SessionTerminalOutcome>(stopped.events.back().payload);
}

// Compares the names of the live threads before and after each test, so a worker that outlives its
// session fails the test that started it.
class RunningSessionTest : public ::testing::Test {
protected:
    void SetUp() override { threads_before_ = util::live_thread_names(); }
    // Rigs and sessions are locals of the test body and are gone by now. The check polls because a
    // finished thread may take a moment to vanish from the list.
    void TearDown() override {
        EXPECT_TRUE(eventually([&] { return util::live_thread_names() == threads_before_; }))
            << fmt::format("{}", fmt::join(util::live_thread_names(), ", "));
    }

    std::vector<std::string> threads_before_;
};

TEST_F(RunningSessionTest, ACleanStopPublishesStoppingStoppedAndACleanTerminal) {
    StartRig rig;
    const Stopped stopped = start_and_stop(rig, microphone_to_endpoint());
    EXPECT_THAT(briefs(stopped.events), ElementsAre("lifecycle stopping", "lifecycle stopped", "terminal clean"));
    EXPECT_EQ(stopped.outcome, SessionStopOutcome{});
    EXPECT_EQ(stopped.state, ev::SessionLifecycleState::Stopped);
    // The session was already released inside start_and_stop, so a second stop made by that
    // release would add an entry and fail this match.
    EXPECT_THAT(rig.script->log.with_prefix("stop"), ElementsAre("stop 1 graceful"));
    auto trace = rig.finish_trace();
    ASSERT_TRUE(trace) << trace.error();
    EXPECT_FALSE(trace->failed);
    // The trace also holds the two start states, which are missing from stopped.events because
    // they were drained before the stop.
    EXPECT_THAT(trace->lifecycle_states,
                ElementsAre(ev::SessionLifecycleState::Starting, ev::SessionLifecycleState::Running,
                            ev::SessionLifecycleState::Stopping, ev::SessionLifecycleState::Stopped));
}

// The published events equal those of a clean stop; the difference shows in the endpoint, which is
// told to abort instead of finishing gracefully.
TEST_F(RunningSessionTest, ACancelAbortsTheEndpoints) {
    StartRig rig;
    const Stopped stopped = start_and_stop(rig, microphone_to_endpoint(), true);
    EXPECT_THAT(briefs(stopped.events), ElementsAre("lifecycle stopping", "lifecycle stopped", "terminal clean"));
    EXPECT_THAT(rig.script->log.with_prefix("stop"), ElementsAre("stop 1 abort"));
}

TEST_F(RunningSessionTest, ASessionReleasedUnstoppedStopsItself) {
    StartRig rig;
    {
        // The inner scope ends the session's life without a call to stop_once, so the log entries
        // read below come from its release.
        auto started = rig.start(microphone_to_endpoint(), false);
        ASSERT_TRUE(started);
    }
    EXPECT_THAT(rig.script->log.with_prefix("stop"), ElementsAre("stop 1 graceful"));
    // The release has to go through finalization too, not merely request the stop.
    EXPECT_THAT(rig.script->log.with_prefix("finalize"), ElementsAre("finalize 1"));
}

// One finalization failure of each kind the fakes can cause; each ends failed with a failed
// terminal, and each trace validates.
struct StopCase {
    const char* what;
    // A function rather than a spec, so that the declaration is built when its case runs.
    std::function<declaration::spec::SessionSpec()> declare;
    // Runs before the start, when the rig's scripts can still be set for the whole session.
    std::function<void(StartRig&)> inject;
    // For failures that need a running session; left empty by the cases that script theirs through
    // inject.
    std::function<void(RunningSession&)> before_stop;
    std::vector<std::string> events;
    // Compared as a whole. Counters not named in the initialiser keep their defaults, so a failure
    // counted in a second place breaks the match.
    SessionStopOutcome outcome;
    std::string first_message;
};

TEST_F(RunningSessionTest, EachFinalizationFailureIsPublishedCountedAndListed) {
    // Both recordings end in one endpoint with two routes. Failing route 1 therefore gives an
    // endpoint-failure event for route 1 and another for route 2, while
    // endpoint_finalization_failures_total rises by just 1: events go by route, the count by
    // endpoint.
    const auto two_recordings = [] {
        auto session = must(draft::Session::create());
        must(runtime::plan::record(microphone(session), "a"));
        must(runtime::plan::record(application(session, "com.example.one"), "b"));
        return must(session.freeze());
    };
    const auto held_to_captions = [] {
        auto session = must(draft::Session::create());
        auto held = must(session.source(std::string(held_source_type), {}));
        must(must(held.output("text")).send(prepare::testing::captions(session)));
        return must(session.freeze());
    };
    // Attaches a real child process that ends with exit status 3. The session takes ownership of
    // the host, so closing and reaping the child becomes part of its stop, which is where the
    // status turns into a failure.
    const auto sidecar = [](RunningSession& session) {
        runtime::sidecar::SidecarProcessSpec spec;
        spec.program = sidecar_child_path();
        spec.arguments = {"exit-status", "3"};
        spec.ready_timeout_ms = 10'000;
        spec.processing_timeout_ms = 1'000;
        spec.shutdown_timeout_ms = 5'000;
        spec.id = 4;
        spec.data_capacity_messages = 8;
        spec.max_signal_id_bytes = 256;
        spec.max_role_bytes = 64;
        spec.max_schema_bytes = 64;
        spec.max_payload_bytes = 4096;
        auto host = runtime::sidecar::SidecarHost::spawn(spec);
        if (!host) throw std::logic_error(host.error().to_string());
        session.add_sidecar(std::move(*host));
    };
    // In each row the failures lie between "lifecycle stopping" and "lifecycle failed", and the
    // terminal event closes the list. Events and counters need not match one to one: the worker
    // that throws publishes a single finalization failure, yet raises the capture count and the
    // runtime count and sets the panic flag.
    const std::vector<StopCase> cases = {
        {"a capture whose stop fails", microphone_to_endpoint,
         [](StartRig& rig) { rig.captures.scripts->stop_errors.emplace(0, capture_failure("stuck")); }, {},
         {"lifecycle stopping", "finalization-failure stop_capture", "lifecycle failed", "terminal failed"},
         {.capture_finalization_failures_total = 1},
         "loopback backend error: stuck"},
        {"a worker that ended with a fatal error", microphone_to_endpoint,
         [](StartRig& rig) { rig.captures.scripts->throw_on_stop.insert(0); }, {},
         {"lifecycle stopping", "finalization-failure join_runtime_worker", "lifecycle failed", "terminal failed"},
         {.capture_finalization_failures_total = 1, .runtime_failures_total = 1, .runtime_worker_panicked = true},
         "runtime worker did not return an outcome"},
        {"an endpoint of two routes whose finalization fails", two_recordings,
         [](StartRig& rig) { rig.script->fail_finalize = {1}; }, {},
         {"lifecycle stopping", "endpoint-failure 1", "finalization-failure finalize_endpoint", "endpoint-failure 2",
          "finalization-failure finalize_endpoint", "lifecycle failed", "terminal failed"},
         {.endpoint_finalization_failures_total = 1},
         "endpoint JoinFinalize failed: scripted failure of route 1"},
        {"an endpoint whose stop request fails", microphone_to_endpoint,
         [](StartRig& rig) { rig.script->fail_stop = {1}; }, {},
         {"lifecycle stopping", "endpoint-failure 1", "finalization-failure request_endpoint_stop", "lifecycle failed",
          "terminal failed"},
         {.endpoint_finalization_failures_total = 1},
         "endpoint RequestStop failed: scripted failure of route 1"},
        {"a sidecar that exits with status 3", microphone_to_endpoint, [](StartRig&) {}, sidecar,
         {"lifecycle stopping", "finalization-failure close_and_reap_sidecar", "lifecycle failed", "terminal failed"},
         {.runtime_failures_total = 1},
         "sidecar exited with exit code 3"},
        {"a typed source whose join fails", held_to_captions,
         [](StartRig& rig) { rig.held->probe->fail_next = true; }, {},
         {"lifecycle stopping", "finalization-failure join_typed_source", "lifecycle failed", "terminal failed"},
         {.runtime_failures_total = 1},
         "source driver failure: held source failed"},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rig per case keeps scripted failures and the trace from carrying over into the
        // next one.
        StartRig rig;
        c.inject(rig);
        const Stopped stopped = start_and_stop(rig, c.declare(), false, c.before_stop);
        EXPECT_THAT(briefs(stopped.events), ::testing::ElementsAreArray(c.events));
        EXPECT_EQ(stopped.outcome, c.outcome);
        EXPECT_EQ(stopped.state, ev::SessionLifecycleState::Failed);
        const auto& terminal = terminal_of(stopped);
        EXPECT_TRUE(terminal.failed());
        // A failure while stopping belongs in the finalization list alone; the source and rollback
        // lists must stay empty.
        EXPECT_TRUE(terminal.source_failures().empty());
        EXPECT_TRUE(terminal.rollback_failures().empty());
        // Fatal, because front() below needs at least one entry.
        ASSERT_FALSE(terminal.finalization_failures().empty());
        // Just the first entry is compared. For the two recordings that is the message of route 1,
        // the route scripted to fail.
        EXPECT_EQ(terminal.finalization_failures().front().failure.message, c.first_message);
        auto trace = rig.finish_trace();
        ASSERT_TRUE(trace) << trace.error();
        EXPECT_TRUE(trace->failed);
        EXPECT_EQ(trace->lifecycle_states.back(), ev::SessionLifecycleState::Failed);
    }
}

// A stereo frame too long for the mono mix fails the plan: the worker publishes the failure when it
// happens and the stop lists it in the terminal outcome.
TEST_F(RunningSessionTest, APlanFailureEndsTheSessionFailedAndIsListedInTheTerminal) {
    StartRig rig;
    auto session = must(draft::Session::create());
    // A stereo source into a mono endpoint forces the plan to mix channels, the step that the long
    // frame makes fail.
    must(application(session, "com.example.player").send(mono_endpoint(session)));
    auto started = rig.start(must(session.freeze()));
    ASSERT_TRUE(started) << started.error().error.to_string();
    auto receiver = started->take_event_receiver();

    auto pool = frame::AudioBufferPool::create(2, 4000);
    // 4000 samples in 2 channels are 2000 per channel, against the 960 samples per frame pushed
    // elsewhere in these tests.
    const std::vector<float> samples(4000, 0.5f);
    auto oversized = capture::test::make_frame(*pool,
                                               frame::AudioFrameInfo{.stream_id = 0,
                                                                     .source_id = 100,
                                                                     .sequence_number = 0,
                                                                     .timestamp_ns = 1000,
                                                                     .sample_rate_hz = 48000,
                                                                     .channels = 2},
                                               samples);
    ASSERT_TRUE(oversized);
    auto& script = *rig.captures.scripts->opened.at(0);
    // The delivery is dereferenced next, so it must have been set by the start.
    ASSERT_TRUE(script.delivery);
    // Sent means the queue took the frame, not that it was processed. The failure comes later on
    // the worker's thread, hence the polling below.
    ASSERT_EQ(script.delivery->frames.try_send(std::move(*oversized)),
              capture::frame_stream::CapturedFrameSendResult::Sent);
    std::vector<std::string> seen;
    ASSERT_TRUE(eventually([&] {
        // Draining consumes events, so each poll adds its lines to seen; searching just the latest
        // batch could miss an event taken by an earlier poll.
        for (auto& line : briefs(drain(*receiver))) seen.push_back(line);
        return std::find(seen.begin(), seen.end(), "finalization-failure process_realtime_plan") != seen.end();
    }));

    const SessionStopOutcome outcome = started->stop_once(false);
    started->set_stop_outcome(outcome);
    EXPECT_EQ(outcome, (SessionStopOutcome{.runtime_failures_total = 1}));
    const auto events = drain(*receiver);
    // The plan failure was published and drained before the stop, so it must not be published
    // again here, though the outcome still counts it and the terminal event lists it.
    EXPECT_THAT(briefs(events), ElementsAre("lifecycle stopping", "lifecycle failed", "terminal failed"));
    const auto& terminal = std::get<ev::SessionTerminalOutcome>(events.back().payload);
    ASSERT_EQ(terminal.finalization_failures().size(), 1u);
    EXPECT_EQ(terminal.finalization_failures().front().failure.operation, "process_realtime_plan");
    EXPECT_EQ(started->lifecycle_state(), ev::SessionLifecycleState::Failed);
    auto trace = rig.finish_trace();
    ASSERT_TRUE(trace) << trace.error();
    EXPECT_TRUE(trace->failed);
}

TEST_F(RunningSessionTest, AStopLetsATypedSourceHandOnWhatItHoldsAndACancelDropsIt) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancel" : "stop");
        StartRig rig;
        // Set before the start, so the source has eight items in hand when the stop or the cancel
        // reaches it.
        rig.held->probe->held = 8;
        auto session = must(draft::Session::create());
        auto held = must(session.source(std::string(held_source_type), {}));
        must(must(held.output("text")).send(prepare::testing::captions(session)));
        const Stopped stopped = start_and_stop(rig, must(session.freeze()), cancel);
        EXPECT_EQ(stopped.state, ev::SessionLifecycleState::Stopped);
        EXPECT_EQ(rig.script->signals_received.load(), cancel ? 0u : 8u);
        EXPECT_EQ(rig.held->probe->emitted.load(), cancel ? 0u : 8u);
        // Together with the emitted count this accounts for all eight items either way: 8 + 0 on a
        // stop, 0 + 8 on a cancel.
        EXPECT_EQ(rig.held->probe->discarded.load(), cancel ? 8u : 0u);
    }
}

// Twenty endpoints failing at finalization offer more events than the queue holds: the earlier
// ones are dropped and counted, but the final lifecycle event and the terminal event still arrive,
// and after them the stream ends.
TEST_F(RunningSessionTest, TheFinalEventsReachTheReaderPastAFullQueueAndThenTheStreamEnds) {
    StartRig rig;
    auto session = must(draft::Session::create());
    auto mic = microphone(session);
    constexpr std::uint64_t kEndpoints = 20;
    // Starts at 1 because route ids do. The twentieth send gets route 20, so the inserted numbers
    // match the routes just created.
    for (std::uint64_t route = 1; route <= kEndpoints; ++route) {
        must(mic.send(audio_endpoint(session)));
        rig.script->fail_finalize.insert(route);
    }
    auto started = rig.start(must(session.freeze()), false);
    ASSERT_TRUE(started) << started.error().error.to_string();
    auto receiver = started->take_event_receiver();
    EXPECT_THAT(briefs(drain(*receiver)), ElementsAre("lifecycle starting", "lifecycle running"));
    started->set_stop_outcome(started->stop_once(false));
    // Counted in the outcome, not from the events, so dropped events do not lower it.
    EXPECT_EQ(started->stop_outcome()->endpoint_finalization_failures_total, kEndpoints);

    const std::vector<ev::SessionEvent> events = drain(*receiver);
    // Shows that the queue really overflowed. At two events per failing endpoint, as in the
    // failure table above, 20 endpoints offer 40, besides the stopping event and the two final
    // ones. If the queue grew enough to hold them, this line would fail and the test would need
    // more endpoints.
    EXPECT_GT(receiver->counters()->snapshot().events_dropped_total, 0u);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(brief(events[events.size() - 2]), "lifecycle failed");
    EXPECT_EQ(brief(events.back()), "terminal failed");
    // The terminal event carries the full list, so a reader still learns of the failures whose own
    // events were dropped.
    EXPECT_EQ(std::get<ev::SessionTerminalOutcome>(events.back().payload).endpoint_failures().size(), kEndpoints);
    // The session object is still alive here, so it is the stop that ends the stream, not the
    // session's destruction.
    EXPECT_EQ(receiver->try_recv().error(), util::TryRecvError::Disconnected);
}

TEST_F(RunningSessionTest, PushedFramesSentJustBeforeAStopAllReachTheEndpoint) {
    StartRig rig;
    auto session = must(draft::Session::create());
    auto pcm = must(session.source(std::string(extensions::audio_input::pcm_source_type_id), {}));
    must(must(pcm.output("audio")).send(audio_endpoint(session)));
    auto writer = rig.bind_pcm(1, 8);
    // Sending from the hook puts the frames right before stop_once, with no wait for the worker to
    // take them, so some may still be queued when the stop begins.
    const Stopped stopped = start_and_stop(rig, must(session.freeze()), false, [&](RunningSession&) {
        for (int i = 0; i < 8; ++i) {
            auto buffer = writer.try_acquire();
            // Inside the lambda a failed ASSERT leaves only the lambda. The stop still runs, and
            // the frame count below then falls short of 8 as well.
            ASSERT_TRUE(buffer);
            const std::vector<float> samples(960, 0.25f);
            ASSERT_TRUE(buffer->try_copy_from_slice(samples));
            ASSERT_TRUE(writer.try_send(std::move(*buffer)));
        }
    });
    EXPECT_EQ(stopped.state, ev::SessionLifecycleState::Stopped);
    EXPECT_EQ(rig.script->frames_received.load(), 8u);
    // Once the stop asked the input to finish, the host's sends are refused.
    auto late = writer.try_acquire();
    EXPECT_FALSE(late);
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing
