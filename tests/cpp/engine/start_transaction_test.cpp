// The transactional start over real compiled sessions with scripted endpoint drivers, captures and
// typed sources: option and source checks, the order endpoints are prepared, batched and started
// in, and the unwinding of every failure and cancellation point the fakes can reach.
#include <gtest/gtest.h>

#include "tests/cpp/engine/start_fixtures.h"

namespace tindervox::session::lifecycle::running::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Three stems (a microphone, two applications), each sent to its own audio endpoint: routes 1-3.
declaration::spec::SessionSpec three_captured_routes() {
    // The order of the send calls fixes the numbers the expectations use: the microphone becomes
    // stem 1 and route 1, the applications 2 and 3, and each endpoint id equals its route id.
    // Capture scripts are keyed from 0 instead, so an error scripted for capture 2 is reported for
    // StemId(3).
    auto session = must(draft::Session::create());
    must(microphone(session).send(audio_endpoint(session)));
    must(application(session, "com.example.one").send(audio_endpoint(session)));
    must(application(session, "com.example.two").send(audio_endpoint(session)));
    return must(session.freeze());
}

// Plan-fed A (microphone, route 1) and B (application, route 2), source-fed C (held text source
// to the captions endpoint, route 3).
declaration::spec::SessionSpec plan_and_source_fed() {
    auto session = must(draft::Session::create());
    must(microphone(session).send(audio_endpoint(session)));
    must(application(session, "com.example.one").send(audio_endpoint(session)));
    // The held source is declared last so that its route gets the highest number. Being source-fed
    // it is prepared first all the same, which lets a test tell preparation order from route
    // order.
    auto held = must(session.source(std::string(held_source_type), {}));
    // Both the lookup of the output and the send return results that can fail, so each is
    // unwrapped on its own.
    must(must(held.output("text")).send(prepare::testing::captions(session)));
    return must(session.freeze());
}

// A microphone to an audio endpoint (route 1) and two held text sources, each to its own captions
// endpoint (routes 2 and 3).
declaration::spec::SessionSpec microphone_and_two_held_sources() {
    auto session = must(draft::Session::create());
    must(microphone(session).send(audio_endpoint(session)));
    // Two sources of the same type give the start two typed sources to bring up, so that a test
    // can let one run and refuse the other.
    for (int i = 0; i < 2; ++i) {
        auto held = must(session.source(std::string(held_source_type), {}));
        must(must(held.output("text")).send(prepare::testing::captions(session)));
    }
    return must(session.freeze());
}

// The refusal a thread spawn meets when the system has no thread left to give.
constexpr std::string_view kNoThreadLeft = "Resource temporarily unavailable";

// A runtime worker whose thread the system refuses.
std::expected<RuntimeWorkerThread, std::string> refused_runtime_worker(util::Receiver<RuntimeWorkerStart>,
                                                                       util::OneShotSender<RuntimeWorkerReady>,
                                                                       util::Receiver<SourceControlCommand>,
                                                                       SharedRuntimeStopFlag) {
    // The channel ends and the stop flag were taken by value, so returning here drops them and no
    // thread is left holding one.
    return std::unexpected(std::string(kNoThreadLeft));
}

// A runtime worker that has ended before its start command arrives: it waits on a start channel
// of its own, which closes at once, so the start's channel has no receiver left.
std::expected<RuntimeWorkerThread, std::string> runtime_worker_gone_before_start(
    util::Receiver<RuntimeWorkerStart> start, util::OneShotSender<RuntimeWorkerReady> ready,
    util::Receiver<SourceControlCommand> control, SharedRuntimeStopFlag stop) {
    { auto dropped = std::move(start); }
    // The sender never_tx dies when this function returns, so the worker, reading from never_rx,
    // finds its channel closed and ends without a command. The ready, control and stop ends are
    // still the start's own, which leaves the rejected start command as the first thing to go
    // wrong.
    auto [never_tx, never_rx] = util::make_bounded_channel<RuntimeWorkerStart>(1);
    return RuntimeWorkerThread::spawn(std::move(never_rx), std::move(ready), std::move(control), std::move(stop));
}

// A runtime worker that takes its start command and runs, but whose ready reply goes nowhere the
// start listens. With `kept`, the start's ready channel stays open until the test ends (the wait
// times out); without, it closes at once.
StartThreads::RuntimeWorkerSpawn runtime_worker_never_ready(
    std::shared_ptr<std::optional<util::OneShotSender<RuntimeWorkerReady>>> kept) {
    // The holder is shared with the closure because the ready sender moved into it has to outlive
    // this call: it stays alive for as long as a copy of the closure or the caller's pointer does.
    return [kept](util::Receiver<RuntimeWorkerStart> start, util::OneShotSender<RuntimeWorkerReady> ready,
                  util::Receiver<SourceControlCommand> control, SharedRuntimeStopFlag stop) {
        if (kept) {
            // With the sender stored, the start's receiver sees neither a reply nor a closed
            // channel, so the wait can end only by its timeout.
            kept->emplace(std::move(ready));
        } else {
            // Dropping the sender closes the channel, so the start fails with the closed-channel
            // message at once instead of waiting out its timeout.
            auto dropped = std::move(ready);
        }
        // The worker gets a ready channel whose receiver dies on return, so its reply reaches
        // nobody. The start command, control channel and stop flag are the real ones, so the
        // unwinding has to stop a worker that is truly running.
        auto [unheard_tx, unheard_rx] = util::make_oneshot<RuntimeWorkerReady>();
        return RuntimeWorkerThread::spawn(std::move(start), std::move(unheard_tx), std::move(control),
                                          std::move(stop));
    };
}

// Starts typed sources for real until the `refuse_at`-th start (counting from 1), which the
// system refuses as it would a thread it cannot create.
StartThreads::TypedSourceStart typed_sources_refused_at(int refuse_at) {
    // The count lives behind a shared pointer so that copies of the returned callable go on
    // counting together rather than each from zero.
    auto calls = std::make_shared<int>(0);
    return [calls, refuse_at](extensions::PreparedSourceRuntime prepared)
               -> util::Result<extensions::SourceRuntime, extensions::source::SourceRuntimeError> {
        // The count is raised before the comparison: with refuse_at 2 the first call sees 1 and
        // starts its source, and the second sees 2 and is refused. The refused source is dropped
        // unstarted when the call returns.
        if (++*calls == refuse_at) {
            return util::fail(extensions::source::SourceRuntimeError(
                extensions::source::source_runtime_error::SpawnFailed{std::string(kNoThreadLeft)}));
        }
        // Starting consumes the prepared source, hence the move before the call.
        return std::move(prepared).start();
    };
}

// Starts typed sources for real and cancels the start once each runs: the cancellation is first
// read just before the commit.
StartThreads::TypedSourceStart typed_sources_then_cancel(control::SessionStartCancellation token) {
    // The closure holds its own copy of the token. The caller passes the rig's token, so a
    // cancellation made through this copy has to be visible to the start reading the other one.
    return [token](extensions::PreparedSourceRuntime prepared) {
        auto started = std::move(prepared).start();
        // The cancellation comes after start() has returned, so the source is already running and
        // has to be unwound with the rest. It is requested whether or not that start succeeded,
        // and the result is handed on unchanged.
        token.cancel();
        return started;
    };
}

// A capture whose reader offers a frame through its delivery over and over, from the moment it
// opens, and notes on the endpoint log, when the first frame passes the capture gate, whether the
// endpoint start gate was open by then. The reader spins so the window between the two gate
// openings is sampled as finely as the machine allows. Its frames are stamped 0, before any
// session's origin, so that only the gate's opening at the commit lets them through.
class GateProbeActiveCapture final : public capture::capture_owner::ActiveCaptureBackend {
public:
    // Construction is the moment the capture opens: the constructor takes the delivery's frame
    // sender, copies the gate handle and launches the reader. It needs script->start_gate to be
    // set, which holds only once an endpoint has been started.
    GateProbeActiveCapture(capture::capture_owner::CaptureDelivery delivery, std::shared_ptr<EndpointScript> script)
        : stop_(std::make_shared<std::atomic<bool>>(false)) {
        endpoint::EndpointStartGate endpoint_gate = *script->start_gate;
        // The closure takes a share of the stop flag and its own gate handle and frame sender
        // rather than the this pointer, so the reader thread never touches members of the capture
        // while they are built or destroyed. It is mutable because sending a frame changes the
        // captured sender.
        auto body = [frames = std::move(delivery.frames), script = std::move(script), stop = stop_,
                     endpoint_gate = std::move(endpoint_gate)]() mutable {
            // The pool is sized to the frames made below: each holds 960 mono samples, which at
            // 48000 Hz is 20 ms of audio.
            auto pool = frame::AudioBufferPool::create(4, 960);
            // The loop ends in one of two ways: the stop flag is raised, or a frame gets past the
            // gate. A start that fails before its commit leaves only the first, so unwinding
            // depends on the flag.
            while (!stop->load()) {
                const std::vector<float> samples(960, 0.5f);
                auto frame = capture::test::make_frame(
                    *pool, {.stream_id = 0, .source_id = 100, .sequence_number = 0, .timestamp_ns = 0,
                            .sample_rate_hz = 48000, .channels = 1},
                    samples);
                // Failing to make a frame says nothing about the gate, so the attempt is repeated,
                // and the stop flag is looked at again on the way round.
                if (!frame) continue;
                // Any result but GateClosed counts as having passed the gate, whatever became of
                // the frame afterwards. The probe wants the moment of opening, not a successful
                // delivery.
                if (frames.try_send(std::move(*frame)) != capture::frame_stream::CapturedFrameSendResult::GateClosed) {
                    // Read after the frame passed: an endpoint gate opened first is seen open here.
                    script->log.add(endpoint_gate.is_open() ? "capture gate open, endpoint gate open before it"
                                                            : "capture gate open, endpoint gate still closed");
                    // The reader ends after its first note, so one capture writes at most one line
                    // starting with "capture gate", and the test can expect exactly one.
                    return;
                }
            }
        };
        // Launching the reader is the last step of construction, once the stop flag and the thread
        // body are complete.
        reader_.emplace(std::move(util::NamedThread::spawn("tdv-test-gate-probe", std::move(body)).value()));
    }
    // A capture dropped without stop_and_join still stops and joins its reader here, so no probe
    // thread outlives it.
    ~GateProbeActiveCapture() override { end(); }

    // The same id is stamped on the frames the reader makes, so the capture and its frames agree
    // on their source.
    std::uint64_t source_id() const override { return 100; }
    std::optional<capture::capture_owner::CaptureNativeFormat> native_format() const override { return std::nullopt; }
    std::shared_ptr<const capture::selection::CaptureBackendObservations> observation_handle() const override {
        return observations_;
    }
    // The reader does not update the observations, so every snapshot shows them as they were first
    // created.
    capture::selection::CaptureBackendObservationsSnapshot observations() const override {
        return observations_->snapshot();
    }
    // This only raises the flag and returns at once. Waiting for the reader is left to
    // stop_and_join or the destructor.
    void begin_stop() override { stop_->store(true); }
    // True once the reader has been joined or has finished by itself. Because the reader returns
    // after its first accepted frame, this becomes true while the session is still running,
    // without any stop.
    bool reader_ended() const override { return !reader_ || reader_->is_finished(); }
    // The reader is joined before the snapshot is taken, and the call has no failing path: it
    // returns the observations even if the reader ended long before.
    util::Result<capture::selection::CaptureBackendObservationsSnapshot, capture::authorization::CaptureError>
    stop_and_join() && override {
        end();
        return observations_->snapshot();
    }

private:
    // The flag must be raised before the join, or the join would wait forever on a reader whose
    // gate never opens. Emptying reader_ makes a second call harmless, which is needed because the
    // destructor runs after stop_and_join.
    void end() {
        stop_->store(true);
        if (reader_) {
            (void)reader_->join();
            reader_.reset();
        }
    }

    // Shared with the reader thread, which polls it between frames.
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<capture::selection::CaptureBackendObservations> observations_ =
        std::make_shared<capture::selection::CaptureBackendObservations>();
    // Optional so that the thread can be created at the end of the constructor and cleared once
    // joined. An empty value means there is nothing left to join.
    std::optional<util::NamedThread> reader_;
};

// Hands the endpoint script through the three stages of a capture: the backend gives it to the
// prepared capture, which gives it to the active one, where the reader writes its note. The script
// is shared, so the test reads the very log the reader writes.
class GateProbeCaptureBackend final : public capture::capture_owner::CallbackCaptureBackend {
public:
    explicit GateProbeCaptureBackend(std::shared_ptr<EndpointScript> script) : script_(std::move(script)) {}

    // Preparation succeeds for every capture mode and touches no gate. The gate handle is first
    // read when the capture opens.
    util::Result<std::unique_ptr<capture::capture_owner::PreparedCaptureBackend>, capture::authorization::CaptureError>
    prepare(capture::selection::CaptureMode) const override {
        return std::unique_ptr<capture::capture_owner::PreparedCaptureBackend>(std::make_unique<Prepared>(script_));
    }

private:
    class Prepared final : public capture::capture_owner::PreparedCaptureBackend {
    public:
        explicit Prepared(std::shared_ptr<EndpointScript> script) : script_(std::move(script)) {}
        // Opening consumes the prepared capture and builds the probe, whose constructor launches
        // the reader, so frames are offered from here on and are refused until the capture gate
        // opens.
        util::Result<std::unique_ptr<capture::capture_owner::ActiveCaptureBackend>, capture::authorization::CaptureError>
        open(capture::capture_owner::CaptureDelivery delivery) && override {
            // The endpoints started before any capture opens, so the gate handle is there.
            return std::unique_ptr<capture::capture_owner::ActiveCaptureBackend>(
                std::make_unique<GateProbeActiveCapture>(std::move(delivery), script_));
        }

    private:
        std::shared_ptr<EndpointScript> script_;
    };

    std::shared_ptr<EndpointScript> script_;
};

std::vector<std::string> lifecycle_and_failures(ev::SessionEventReceiver& receiver) {
    return briefs(drain(receiver));
}

// Tests that make one start use the shared rig. Those that make several build a local rig for
// each, so that logs, scripts, options and the cancellation token do not carry over from one start
// to the next.
class StartTransactionTest : public ::testing::Test {
protected:
    // The rig is a member and so is built before SetUp runs: threads it may already own belong to
    // this baseline and are not taken for leftovers of a start.
    void SetUp() override { threads_before_ = util::live_thread_names(); }
    // Nothing a start made outlives it, whatever became of it.
    void expect_threads_as_before() {
        // The names are read repeatedly until they match, so a thread still on its way out does
        // not fail the test. Whole lists are compared, so a second thread with a name already in
        // the baseline is noticed too.
        EXPECT_TRUE(eventually([&] { return util::live_thread_names() == threads_before_; }))
            << fmt::format("{}", fmt::join(util::live_thread_names(), ", "));
    }

    StartRig rig;
    std::vector<std::string> threads_before_;
};

TEST_F(StartTransactionTest, AZeroOptionFailsInCheckOrderBeforeAnyEventOrTraceRecord) {
    using O = SessionRuntimeOptions;
    // Each entry pairs a pointer to the option's member with the message its zero must give, and
    // the order of the table is the order of the checks. Moving a check in the start means moving
    // its row here.
    const std::pair<std::uint64_t O::*, std::string_view> options[] = {
        {&O::capture_frame_capacity_frames, "capture frame capacity must be greater than zero"},
        {&O::capture_runtime_event_capacity, "capture runtime-event capacity must be greater than zero"},
        {&O::runtime_work_budget_frames, "runtime work budget must be greater than zero"},
        {&O::runtime_idle_poll_interval_ms, "runtime idle poll interval must be greater than zero"},
        {&O::runtime_ready_timeout_ms, "runtime ready timeout must be greater than zero"},
        {&O::session_event_capacity, "session event capacity must be greater than zero"},
    };
    // In the first round all six options are zero and the frame capacity is reported. In the last
    // only the session event capacity is zero, so its message shows that the five checks before it
    // pass on the rig's own values.
    for (std::size_t i = 0; i < std::size(options); ++i) {
        SCOPED_TRACE(options[i].second);
        StartRig local;
        // This option and every later one are zero: the earliest is reported.
        for (std::size_t j = i; j < std::size(options); ++j) local.options.*(options[j].first) = 0;
        // The session itself is valid, so the zero options are the only reason for the start to
        // fail.
        auto session = must(draft::Session::create());
        must(microphone(session).send(audio_endpoint(session)));
        auto started = local.start(must(session.freeze()));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().error.to_string(), fmt::format("invalid Session start options: {}", options[i].second));
        // No receiver is handed back because the checks run before anything is published. A caller
        // must therefore not assume that each failed start comes with events to read.
        EXPECT_FALSE(started.error().event_receiver.has_value());
        EXPECT_TRUE(started.error().rollback_failures.empty());
        EXPECT_TRUE(local.script->log.lines().empty());
        // The recorder is finished before its file is read back, so the empty record list
        // describes a complete trace and not one still being written.
        auto finished = local.recorder->finish();
        ASSERT_TRUE(finished);
        auto read = trace::SessionTrace::read(local.recorder->path());
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->records.empty());
    }
}

TEST_F(StartTransactionTest, ASessionWithoutSourcesFailsBeforeAnyEvent) {
    auto session = must(draft::Session::create());
    must(microphone(session).send(audio_endpoint(session)));
    auto prepared = rig.prepared(must(session.freeze()));
    // The stems are removed after preparation, so a declaration that was valid when frozen reaches
    // the start without any stem and the start's own check has to catch it.
    prepared.spec.stems.clear();
    // The prepared session goes straight to the start function, with the rig supplying the
    // backends, endpoints, sources, options and token it would otherwise use itself.
    auto started = start_prepared_session_cancellable_with_trace(std::move(prepared), rig.captures.backends,
                                                                 rig.endpoints, rig.engine.sources, rig.options,
                                                                 rig.token, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().error.is<control::session_start_error::NoSource>());
    // Like a zero option, a missing source is found before the first event, so the failure carries
    // no receiver.
    EXPECT_FALSE(started.error().event_receiver.has_value());
    EXPECT_TRUE(rig.script->log.lines().empty());
    expect_threads_as_before();
}

TEST_F(StartTransactionTest, ACancellationBeforeTheStartPublishesStartingFailedAndAFailedTerminalOnly) {
    // The token is cancelled before the start is called. The option and source checks still come
    // first and pass, so the start gets as far as publishing before it reads the token.
    rig.token.cancel();
    auto started = rig.start(three_captured_routes());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().error.to_string(), "Session start was cancelled");
    EXPECT_TRUE(started.error().rollback_failures.empty());
    // Unlike a refused option, this failure hands back a receiver, since the starting event was
    // already published. Nothing had been prepared, so no rollback event stands between starting
    // and failed.
    EXPECT_THAT(lifecycle_and_failures(*started.error().event_receiver),
                ElementsAre("lifecycle starting", "lifecycle failed", "terminal failed"));
    EXPECT_TRUE(rig.script->log.lines().empty());
    EXPECT_TRUE(rig.finish_trace());
    expect_threads_as_before();
}

// Source-fed endpoints are prepared with their source, before the plan-fed ones, and listed
// behind them.
TEST_F(StartTransactionTest, EndpointsStartLastPreparedFirstAndRunInPreparationOrder) {
    rig.held->probe->held = 0;
    auto started = rig.start(plan_and_source_fed());
    ASSERT_TRUE(started) << started.error().error.to_string();
    // The source-fed route 3 is prepared first, then 1 and 2. In the list, though, it stands
    // behind them, giving 1, 2, 3, and the starts below walk that list from the back: 3, 2, 1.
    EXPECT_THAT(rig.script->log.with_prefix("prepare"), ElementsAre("prepare 3", "prepare 1", "prepare 2"));
    EXPECT_THAT(rig.script->log.with_prefix("start"), ElementsAre("start 3", "start 2", "start 1"));
    auto receiver = started->take_event_receiver();
    ASSERT_TRUE(receiver);
    EXPECT_THAT(lifecycle_and_failures(*receiver), ElementsAre("lifecycle starting", "lifecycle running"));
    // The scripted endpoint notes the open gate in its own time, possibly after the start has
    // returned, so the flag is polled and not read once.
    EXPECT_TRUE(eventually([&] { return rig.script->gate_seen_open.load(); }));
    EXPECT_EQ(started->lifecycle_state(), ev::SessionLifecycleState::Running);

    // The argument false asks for the stop that the endpoints log as graceful. A running session
    // is stopped from the front of the list, 1, 2, 3, the reverse of its starts, while a failed
    // start unwinds from the back.
    const SessionStopOutcome outcome = started->stop_once(false);
    started->set_stop_outcome(outcome);
    EXPECT_THAT(rig.script->log.with_prefix("stop"),
                ElementsAre("stop 1 graceful", "stop 2 graceful", "stop 3 graceful"));
    // Filtering by prefix checks the order among the stops and among the finalizations, but not
    // how the two are interleaved.
    EXPECT_THAT(rig.script->log.with_prefix("finalize"), ElementsAre("finalize 1", "finalize 2", "finalize 3"));
}

// The probe reads the endpoint gate as soon as a captured frame first passes the capture gate: a
// capture gate opened any earlier in the start than the endpoint gate is caught on every run that
// lands in between. Two stores side by side in the wrong order leave a window few runs hit.
TEST_F(StartTransactionTest, TheEndpointGateOpensBeforeTheCaptureGateAndBothBeforeRunning) {
    // One run can miss the moment between the two openings, so the start is repeated. Each run has
    // its own rig, since both the gate and the log must begin afresh.
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        StartRig local;
        auto probe = std::make_shared<GateProbeCaptureBackend>(local.script);
        // Both backend slots get the same probe, so the microphone is probed whichever slot it is
        // opened through.
        local.captures.backends = CaptureBackends{probe, probe};
        auto session = must(draft::Session::create());
        must(microphone(session).send(audio_endpoint(session)));
        auto started = local.start(must(session.freeze()), false);
        ASSERT_TRUE(started) << started.error().error.to_string();
        // Both gates are open by the time the start returns, with running the last event published.
        ASSERT_TRUE(local.script->start_gate);
        EXPECT_TRUE(local.script->start_gate->is_open());
        // The reader writes its note on its own thread and may still be busy when the start
        // returns, so the test waits for the line before comparing it.
        ASSERT_TRUE(eventually([&] { return !local.script->log.with_prefix("capture gate").empty(); }));
        EXPECT_THAT(local.script->log.with_prefix("capture gate"),
                    ElementsAre("capture gate open, endpoint gate open before it"));
        auto receiver = started->take_event_receiver();
        ASSERT_TRUE(receiver);
        EXPECT_THAT(lifecycle_and_failures(*receiver), ElementsAre("lifecycle starting", "lifecycle running"));
        // Stopping inside the loop ends this run's session before the next rig is built, so the
        // thread check after the loop looks at what all the runs left behind.
        started->set_stop_outcome(started->stop_once(false));
    }
    expect_threads_as_before();
}

TEST_F(StartTransactionTest, EndpointContextsCarryOriginsAndConnectorBindings) {
    auto session = must(draft::Session::create());
    // The polled endpoint is the one with a connector, the recording below has none. Together they
    // cover a context with a binding and one without.
    must(microphone(session).send(must(session.polled_audio())));
    auto pcm = must(session.source(std::string(extensions::audio_input::pcm_source_type_id), {}));
    must(runtime::plan::record(must(pcm.output("audio")), "voice"));
    // The writer is kept in a named variable so that it lives until the test ends and is not
    // dropped before the start.
    auto writer = rig.bind_pcm(1);
    auto started = rig.start(must(session.freeze()), false);
    ASSERT_TRUE(started) << started.error().error.to_string();
    ASSERT_EQ(rig.factory->contexts.size(), 2u);
    // The polled route's context comes first and the recording's second. Audio from a typed source
    // is carried by a stem, as the stem id checked below shows.
    const auto& polled = rig.factory->contexts[0];
    EXPECT_EQ(polled.origin, endpoint::EndpointInputOrigin(endpoint::EndpointOriginStem{graph::StemId(1)}));
    ASSERT_TRUE(polled.connector_binding);
    // The ids appear both in the binding and in the context around it, and the two must agree, or
    // the connector would be tied to another route or endpoint than the one being prepared.
    EXPECT_EQ(polled.connector_binding->connector_id, polled.connector_id.value());
    EXPECT_EQ(polled.connector_binding->route_id, polled.route_id);
    EXPECT_EQ(polled.connector_binding->endpoint_id, polled.endpoint_id);
    // A recording fed by a typed source must report that source as its origin, not a plain stem.
    // The pointer is null for any other alternative, so it is asserted before it is read.
    const auto* pushed = std::get_if<endpoint::EndpointOriginSource>(&rig.factory->contexts[1].origin);
    ASSERT_NE(pushed, nullptr);
    EXPECT_EQ(pushed->source_id, 1u);
    EXPECT_EQ(pushed->stream_id, 1u);
    EXPECT_TRUE(pushed->stem_id.has_value());
    EXPECT_FALSE(rig.factory->contexts[1].connector_binding.has_value());
}

TEST_F(StartTransactionTest, PreparationBatchesFollowTheGroupKeys) {
    // An empty named leaves the endpoints with their default group keys. Each string in prepared
    // stands for one batch, with its routes joined by a plus sign.
    struct Case {
        const char* what;
        std::optional<std::string> named;
        std::vector<std::string> prepared;
    };
    const Case cases[] = {
        // Routes 1 and 2 record, 3 and 4 are audio endpoints; recordings share their default group.
        {"default keys", std::nullopt, {"prepare 1+2", "prepare 3", "prepare 4"}},
        // Equal named keys batch within a node type, never across.
        {"one named key for all", "shared", {"prepare 1+2", "prepare 3+4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartRig local;
        // The key must be set before the start, because batches are formed while the endpoints are
        // being prepared.
        local.script->named_group = c.named;
        auto session = must(draft::Session::create());
        must(runtime::plan::record(microphone(session), "a"));
        must(runtime::plan::record(application(session, "com.example.one"), "b"));
        must(application(session, "com.example.two").send(audio_endpoint(session)));
        must(application(session, "com.example.three").send(audio_endpoint(session)));
        auto started = local.start(must(session.freeze()), false);
        ASSERT_TRUE(started) << started.error().error.to_string();
        // The number of batches is checked as well as their order: four routes make three batches
        // by default and two under the shared key.
        EXPECT_THAT(local.script->log.with_prefix("prepare"), ElementsAreArray(c.prepared));
    }
}

// One row of the unwinding table, reached through the scripted fakes.
struct UnwindCase {
    const char* what;
    // A function and not a finished declaration, so that each row builds its own session when its
    // turn comes.
    std::function<declaration::spec::SessionSpec()> declare;
    // Runs on a fresh rig before the start, to script the failure or plant the cancellation.
    std::function<void(StartRig&)> inject;
    // Compared with the whole error text, so that a row failing at some other point than the
    // intended one is noticed.
    std::string error;
    // Operation and component of each rollback failure, in order.
    std::vector<std::string> rollback;
    // The scripted endpoint calls after preparation, in order.
    std::vector<std::string> endpoint_calls;
};

TEST_F(StartTransactionTest, EveryFailurePointUnwindsInTheTableOrder) {
    // The text form of a rollback record's component. Route and endpoint ids are equal because
    // each route in these declarations has an endpoint of its own.
    const std::string r1 = "Endpoint { route_id: RouteId(1), endpoint_id: EndpointId(1) }";
    const std::string r2 = "Endpoint { route_id: RouteId(2), endpoint_id: EndpointId(2) }";
    const std::string r3 = "Endpoint { route_id: RouteId(3), endpoint_id: EndpointId(3) }";
    // A cancellation that succeeds leaves no record. Failing all of them makes each step of the
    // unwinding show up in the failure list, in the order it was tried.
    const auto fail_cancel_all = [](StartRig& rig) { rig.script->fail_cancel = {1, 2, 3}; };
    const auto fail_finalize_all = [](StartRig& rig) { rig.script->fail_finalize = {1, 2, 3}; };
    // The twin is registered for the plan's first source node.
    const std::string twice_registered =
        runtime::plan::PlanRunnerError{runtime::plan::PlanRunnerError::SourceRegisteredTwice{graph::NodeId(0)}}
            .to_string();
    const std::vector<UnwindCase> cases = {
        {"typed source preparation", plan_and_source_fed,
         [](StartRig& rig) { rig.held->fail_create = true; },
         "external source preparation failed: source driver failure: held source refused to start", {}, {}},
        {"source-fed endpoint preparation", plan_and_source_fed,
         [](StartRig& rig) { rig.script->fail_prepare = {3}; },
         "endpoint preparation failed: endpoint Prepare failed: scripted failure of route 3", {}, {}},
        {"the third plan-fed batch", three_captured_routes,
         [&](StartRig& rig) {
             // Route 3 never became prepared, so only 2 and 1 are cancelled. The failure of 2 is
             // recorded and does not keep 1 from being cancelled.
             fail_cancel_all(rig);
             rig.script->fail_prepare = {3};
         },
         "endpoint preparation failed: endpoint Prepare failed: scripted failure of route 3",
         {"cancel_endpoint_preparation " + r2, "cancel_endpoint_preparation " + r1},
         {"cancel 2", "cancel 1"}},
        {"C2, after preparation", three_captured_routes,
         [&](StartRig& rig) {
             fail_cancel_all(rig);
             // The token is cancelled while the last route is being prepared, so that preparation
             // still completes and route 3 heads the unwinding.
             rig.cancel_on_prepare(3);
         },
         "Session start was cancelled",
         {"cancel_endpoint_preparation " + r3, "cancel_endpoint_preparation " + r2,
          "cancel_endpoint_preparation " + r1},
         {"cancel 3", "cancel 2", "cancel 1"}},
        {"C3, before the second endpoint start", three_captured_routes,
         [&](StartRig& rig) {
             fail_cancel_all(rig);
             // All three finalizations are set to fail, yet only route 3 was started, so just one
             // such record is expected. Routes 2 and 1 are merely prepared and are cancelled.
             fail_finalize_all(rig);
             rig.cancel_on_start(3);
         },
         "Session start was cancelled",
         {"finalize_started_endpoint " + r3, "cancel_endpoint_preparation " + r2,
          "cancel_endpoint_preparation " + r1},
         {"start 3", "stop 3 graceful", "finalize 3", "cancel 2", "cancel 1"}},
        {"the second endpoint start", three_captured_routes,
         [&](StartRig& rig) {
             fail_cancel_all(rig);
             // The endpoint whose start fails is neither stopped nor cancelled afterwards. Route 3
             // is stopped and finalized without trouble and leaves no record, so the failed
             // cancellation of route 1 is the only one.
             rig.script->fail_start = {2};
         },
         "endpoint start failed: endpoint Start failed: scripted failure of route 2",
         {"cancel_endpoint_preparation " + r1},
         {"start 3", "start 2", "stop 3 graceful", "finalize 3", "cancel 1"}},
        {"the third capture open", three_captured_routes,
         [&](StartRig& rig) {
             // Captures 0 and 1 are open when capture 2 is refused. Only the stop of capture 1 is
             // scripted to fail, so stem 2 has a record and stem 1, whose capture stops cleanly,
             // has none.
             rig.captures.scripts->open_errors.emplace(2, capture_failure("third capture refused"));
             rig.captures.scripts->stop_errors.emplace(1, capture_failure("second capture stuck"));
             // The endpoints were all running before the first capture opened, so each is stopped
             // and finalized, and their records follow those of the captures.
             fail_finalize_all(rig);
         },
         "capture open failed for stem StemId(3): loopback backend error: third capture refused",
         {"stop_opened_capture Source { stem_id: StemId(2) }", "finalize_started_endpoint " + r3,
          "finalize_started_endpoint " + r2, "finalize_started_endpoint " + r1},
         {"start 3", "start 2", "start 1", "stop 3 graceful", "finalize 3", "stop 2 graceful", "finalize 2",
          "stop 1 graceful", "finalize 1"}},
        {"the first capture preparation", three_captured_routes,
         [&](StartRig& rig) { rig.captures.scripts->prepare_errors.emplace(0, capture_failure("no microphone")); },
         "capture preparation failed for stem StemId(1): loopback backend error: no microphone", {},
         {"start 3", "start 2", "start 1", "stop 3 graceful", "finalize 3", "stop 2 graceful", "finalize 2",
          "stop 1 graceful", "finalize 1"}},
        {"C4, after the captures open", three_captured_routes,
         [&](StartRig& rig) {
             rig.cancel_on_capture();
             // One stuck capture is enough to show that the opened captures are stopped. The
             // endpoint finalizations succeed here and leave calls in the log but no records.
             rig.captures.scripts->stop_errors.emplace(0, capture_failure("first capture stuck"));
         },
         "Session start was cancelled", {"stop_opened_capture Source { stem_id: StemId(1) }"},
         {"start 3", "start 2", "start 1", "stop 3 graceful", "finalize 3", "stop 2 graceful", "finalize 2",
          "stop 1 graceful", "finalize 1"}},
        {"the plan runner, given one source input twice", three_captured_routes,
         [&](StartRig& rig) {
             // The hook changes the prepared session just before it is started, which brings in a
             // fault that the declaration itself does not contain.
             rig.amend_prepared = [](prepare::prepared::PreparedSession& prepared) {
                 // Builds a second input for the source that the first input already stands for.
                 // The runner refuses the duplicate only when it is prepared itself, with
                 // endpoints and captures already running, so both have to be unwound.
                 auto twin = runtime::plan::plan_source_channel(prepared.source_inputs.front().source(), 4,
                                                                prepared.inputs_closed);
                 prepared.source_inputs.push_back(std::move(twin.value().second));
             };
             rig.captures.scripts->stop_errors.emplace(1, capture_failure("second capture stuck"));
             fail_finalize_all(rig);
         },
         "runtime runner preparation failed: " + twice_registered,
         {"stop_opened_capture Source { stem_id: StemId(2) }", "finalize_started_endpoint " + r3,
          "finalize_started_endpoint " + r2, "finalize_started_endpoint " + r1},
         {"start 3", "start 2", "start 1", "stop 3 graceful", "finalize 3", "stop 2 graceful", "finalize 2",
          "stop 1 graceful", "finalize 1"}},
        {"the runtime worker's thread", three_captured_routes,
         [&](StartRig& rig) {
             rig.threads.runtime_worker = refused_runtime_worker;
             rig.captures.scripts->stop_errors.emplace(0, capture_failure("first capture stuck"));
             // Only the middle finalization fails, which shows that the unwinding goes on to route
             // 1 after a failure at route 2.
             rig.script->fail_finalize = {2};
         },
         fmt::format("runtime worker thread could not start: {}", kNoThreadLeft),
         {"stop_opened_capture Source { stem_id: StemId(1) }", "finalize_started_endpoint " + r2},
         {"start 3", "start 2", "start 1", "stop 3 graceful", "finalize 3", "stop 2 graceful", "finalize 2",
          "stop 1 graceful", "finalize 1"}},
        {"a runtime worker gone before its start command", three_captured_routes,
         [&](StartRig& rig) {
             // The start command finds its receiver gone, and that is the error reported. The
             // worker's end adds no record of its own to the rollback.
             rig.threads.runtime_worker = runtime_worker_gone_before_start;
             rig.captures.scripts->stop_errors.emplace(2, capture_failure("third capture stuck"));
             rig.script->fail_finalize = {1};
         },
         "runtime worker did not become ready: runtime worker rejected its bounded Start command",
         {"stop_opened_capture Source { stem_id: StemId(3) }", "finalize_started_endpoint " + r1},
         {"start 3", "start 2", "start 1", "stop 3 graceful", "finalize 3", "stop 2 graceful", "finalize 2",
          "stop 1 graceful", "finalize 1"}},
        {"a runtime worker not ready in time", three_captured_routes,
         [&](StartRig& rig) {
             // The holder keeps the ready channel open. Passing a null pointer instead would turn
             // this row into the closed-channel case further down.
             rig.threads.runtime_worker = runtime_worker_never_ready(
                 std::make_shared<std::optional<util::OneShotSender<RuntimeWorkerReady>>>());
             // Short enough to keep the test quick, and the same 100 appears in the expected
             // message, so the two change together.
             rig.options.runtime_ready_timeout_ms = 100;
             rig.captures.scripts->stop_errors.emplace(1, capture_failure("second capture stuck"));
             fail_finalize_all(rig);
         },
         "runtime worker did not become ready: no ready reply within the 100 ms ready timeout after its thread "
         "began to run",
         {"stop_opened_capture Source { stem_id: StemId(2) }", "finalize_started_endpoint " + r3,
          "finalize_started_endpoint " + r2, "finalize_started_endpoint " + r1},
         {"start 3", "start 2", "start 1", "stop 3 graceful", "finalize 3", "stop 2 graceful", "finalize 2",
          "stop 1 graceful", "finalize 1"}},
        {"a runtime worker whose ready channel closes", three_captured_routes,
         [&](StartRig& rig) {
             // Without a holder the ready sender is dropped during the spawn, so the failure comes
             // from the closed channel and does not depend on the timeout.
             rig.threads.runtime_worker = runtime_worker_never_ready(nullptr);
             rig.script->fail_finalize = {3};
         },
         "runtime worker did not become ready: channel is empty and sending half is closed",
         {"finalize_started_endpoint " + r3},
         {"start 3", "start 2", "start 1", "stop 3 graceful", "finalize 3", "stop 2 graceful", "finalize 2",
          "stop 1 graceful", "finalize 1"}},
        // The typed source started first (the last prepared) is stopped and joined before anything
        // else unwinds.
        {"the second typed source's thread", microphone_and_two_held_sources,
         [&](StartRig& rig) {
             // The first typed source runs and the second is refused, so exactly one has to be
             // closed, and it is closed ahead of the first endpoint stop.
             rig.threads.typed_source = typed_sources_refused_at(2);
             rig.captures.scripts->stop_errors.emplace(0, capture_failure("first capture stuck"));
             fail_finalize_all(rig);
         },
         fmt::format("external source start failed: {}",
                     extensions::source::SourceRuntimeError(
                         extensions::source::source_runtime_error::SpawnFailed{std::string(kNoThreadLeft)})
                         .to_string()),
         {"stop_opened_capture Source { stem_id: StemId(1) }", "finalize_started_endpoint " + r3,
          "finalize_started_endpoint " + r2, "finalize_started_endpoint " + r1},
         {"start 3", "start 2", "start 1", "close held source", "stop 3 graceful", "finalize 3", "stop 2 graceful",
          "finalize 2", "stop 1 graceful", "finalize 1"}},
        // The started typed source is stopped only when the start is released, after the events.
        {"C6, just before the commit", plan_and_source_fed,
         [&](StartRig& rig) {
             // This declaration has a single typed source, so the cancellation falls after the
             // last thing the start brings up and everything has to be taken down again.
             rig.threads.typed_source = typed_sources_then_cancel(rig.token);
             rig.captures.scripts->stop_errors.emplace(0, capture_failure("first capture stuck"));
             // The three finalization records are published before the held source is closed,
             // which is why its line ends the call list here and precedes the stops in the row
             // above.
             fail_finalize_all(rig);
         },
         "Session start was cancelled",
         {"stop_opened_capture Source { stem_id: StemId(1) }", "finalize_started_endpoint " + r3,
          "finalize_started_endpoint " + r2, "finalize_started_endpoint " + r1},
         {"start 3", "start 2", "start 1", "stop 3 graceful", "finalize 3", "stop 2 graceful", "finalize 2",
          "stop 1 graceful", "finalize 1", "close held source"}},
    };
    for (const UnwindCase& c : cases) {
        SCOPED_TRACE(c.what);
        StartRig local;
        // The rig is altered before the start because the start reads its options, thread
        // functions and scripts from it.
        c.inject(local);
        auto started = local.start(c.declare());
        ASSERT_FALSE(started);
        const control::SessionStartFailure& failure = started.error();
        EXPECT_EQ(failure.error.to_string(), c.error);
        EXPECT_THAT(rollback_operations(failure.rollback_failures), ElementsAreArray(c.rollback));
        // Preparation lines are left out because every row reaches some part of the same
        // preparation. The table lists only what follows it.
        std::vector<std::string> calls;
        for (const auto& line : local.script->log.lines()) {
            if (!line.starts_with("prepare")) calls.push_back(line);
        }
        EXPECT_THAT(calls, ElementsAreArray(c.endpoint_calls));

        // Each rollback record is also published as an event, between starting and failed and in
        // the same order. The row with the refused third capture has four records and so expects 1
        // + 4 + 2 = 7 events.
        std::vector<std::string> expected_events{"lifecycle starting"};
        for (const auto& f : failure.rollback_failures) expected_events.push_back(fmt::format("rollback-failure {}", f.failure.operation));
        expected_events.push_back("lifecycle failed");
        expected_events.push_back("terminal failed");
        ASSERT_TRUE(failure.event_receiver);
        // The receiver is moved out through started because failure is a const reference to the
        // same object. From here on failure.event_receiver must not be read.
        auto receiver = std::move(*started.error().event_receiver);
        EXPECT_THAT(briefs(drain(receiver)), ElementsAreArray(expected_events));
        // No endpoint may have seen the gate open at any time, even for a moment. The check below
        // covers only how the gate stands at the end.
        EXPECT_FALSE(local.script->gate_seen_open.load());
        // Rows that fail during preparation never start an endpoint, so they have no gate handle
        // to look at.
        if (local.script->start_gate) {
            EXPECT_FALSE(local.script->start_gate->is_open());
        }
        // Every capture that was opened must have given up its delivery by now. One still holding
        // it could go on sending frames after the failed start.
        for (const auto& script : local.captures.scripts->opened) EXPECT_FALSE(script->delivery.has_value());
        auto trace = local.finish_trace();
        // The streamed error is evaluated only if the expectation fails, so reading it is fine
        // when the trace finished well.
        EXPECT_TRUE(trace) << trace.error();
    }
    expect_threads_as_before();
}

TEST_F(StartTransactionTest, EveryRouteOfAFailingCancellationOrFinalizationIsRecorded) {
    // One recording group of three routes, cancelled at C2.
    {
        StartRig local;
        local.script->fail_cancel = {1};
        // Cancels while the one batch is being prepared, so all three routes are prepared together
        // and then cancelled together.
        local.cancel_on_prepare(1);
        auto session = must(draft::Session::create());
        must(runtime::plan::record(microphone(session), "a"));
        must(runtime::plan::record(application(session, "com.example.one"), "b"));
        must(runtime::plan::record(application(session, "com.example.two"), "c"));
        auto started = local.start(must(session.freeze()), false);
        ASSERT_FALSE(started);
        const auto& failures = started.error().rollback_failures;
        // One failed cancellation of the batch yields one record for each of its routes, although
        // only route 1 is scripted to fail. Otherwise the other two would vanish from the report.
        ASSERT_EQ(failures.size(), 3u);
        for (const auto& f : failures) {
            EXPECT_EQ(f.stage, ev::SessionRollbackStage::CancelEndpointPreparation);
            // The routes share the single failure of their batch, so even the records of routes 2
            // and 3 carry the message naming route 1.
            EXPECT_EQ(f.failure.message, "endpoint CancelPreparation failed: scripted failure of route 1");
        }
        // Within a batch the routes are listed in ascending order. Only separate batches unwind
        // from the last to the first.
        EXPECT_THAT(rollback_operations(failures),
                    ElementsAre("cancel_endpoint_preparation Endpoint { route_id: RouteId(1), endpoint_id: EndpointId(1) }",
                                "cancel_endpoint_preparation Endpoint { route_id: RouteId(2), endpoint_id: EndpointId(2) }",
                                "cancel_endpoint_preparation Endpoint { route_id: RouteId(3), endpoint_id: EndpointId(3) }"));
    }
    // One recording group of two started routes whose finalization fails while unwinding.
    {
        StartRig local;
        local.script->fail_finalize = {1};
        // The second capture fails after the recording group has started, which turns the
        // unwinding from a cancellation into a stop and finalization.
        local.captures.scripts->open_errors.emplace(1, capture_failure("gone"));
        auto session = must(draft::Session::create());
        must(runtime::plan::record(microphone(session), "a"));
        must(runtime::plan::record(application(session, "com.example.one"), "b"));
        auto started = local.start(must(session.freeze()), false);
        ASSERT_FALSE(started);
        const auto& failures = started.error().rollback_failures;
        ASSERT_EQ(failures.size(), 2u);
        // The first capture had opened and stops without error, so it adds nothing: both records
        // belong to the two routes of the group.
        for (const auto& f : failures) EXPECT_EQ(f.stage, ev::SessionRollbackStage::FinalizeStartedEndpoint);
    }
    expect_threads_as_before();
}

// The ready timeout bounds the worker, not the system that brings its thread up: a worker thread
// the system runs only several timeouts after its spawn, as a busy machine may, still starts the
// session; a worker that runs but never answers fails it once the timeout has passed from the
// moment it ran.
TEST_F(StartTransactionTest, TheReadyTimeoutCountsFromTheMomentTheWorkersThreadRuns) {
    // The delays below are five times this, 500 ms against a timeout of 100 ms, so a wait counted
    // from the spawn would run out long before the worker's thread ran.
    constexpr std::uint64_t kTimeoutMs = 100;
    {
        StartRig local;
        local.options.runtime_ready_timeout_ms = kTimeoutMs;
        // The delay applies to threads of the worker's name while this object lives, so it is
        // created before the start and kept through it.
        const util::ScopedThreadStartDelay late(std::string(RuntimeWorkerThread::thread_name),
                                                std::chrono::milliseconds(5 * kTimeoutMs));
        auto started = local.start(three_captured_routes());
        ASSERT_TRUE(started) << started.error().error.to_string();
        EXPECT_EQ(started->lifecycle_state(), ev::SessionLifecycleState::Running);
        started->set_stop_outcome(started->stop_once(false));
        // A stop outcome equal to a default one has nothing to report, so the late worker ran and
        // stopped like any other.
        EXPECT_EQ(*started->stop_outcome(), SessionStopOutcome{});
    }
    {
        StartRig local;
        local.options.runtime_ready_timeout_ms = kTimeoutMs;
        // Uses the holder that keeps the ready channel open, so that the timeout and not a closed
        // channel ends the wait.
        local.threads.runtime_worker =
            runtime_worker_never_ready(std::make_shared<std::optional<util::OneShotSender<RuntimeWorkerReady>>>());
        const util::ScopedThreadStartDelay late(std::string(RuntimeWorkerThread::thread_name),
                                                std::chrono::milliseconds(5 * kTimeoutMs));
        const auto began = std::chrono::steady_clock::now();
        auto started = local.start(three_captured_routes());
        // The elapsed time has to reach 500 ms of delay plus 100 ms of timeout, 600 ms in all. A
        // clock started at the spawn would give up sooner, with a shorter time.
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().error.to_string(),
                  "runtime worker did not become ready: no ready reply within the 100 ms ready timeout after its "
                  "thread began to run");
        // The late run and then the whole timeout.
        EXPECT_GE(took, std::chrono::milliseconds(6 * kTimeoutMs));
    }
    expect_threads_as_before();
}

TEST_F(StartTransactionTest, AWorkerThatReturnsNoOutcomeLeavesOneJoinRecord) {
    // The channels are built by hand and the worker spawned directly, which lets the rollback of
    // the runtime be checked without endpoints or captures around it.
    auto [start_tx, start_rx] = util::make_bounded_channel<RuntimeWorkerStart>(1);
    auto [control_tx, control_rx] = util::make_bounded_channel<SourceControlCommand>(1);
    auto [ready_tx, ready_rx] = util::make_oneshot<RuntimeWorkerReady>();
    auto stop = std::make_shared<RuntimeStopFlag>();
    // The stop flag is passed as a shared copy, because the rollback below needs the same flag to
    // ask the worker to stop and the test reads it at the end.
    auto worker = RuntimeWorkerThread::spawn(std::move(start_rx), std::move(ready_tx), std::move(control_rx), stop);
    ASSERT_TRUE(worker);
    // The worker never gets its start command, so it ends without an outcome.
    { auto gone = std::move(start_tx); }
    // The rollback takes ownership of the worker and joins it, so the thread is gone when the
    // records are returned.
    const auto failures = rollback_started_runtime(stop, std::move(*worker));
    EXPECT_THAT(rollback_operations(failures), ElementsAre("join_runtime_worker Runtime"));
    EXPECT_EQ(failures.front().failure.message, "runtime worker did not return an outcome");
    // The record names the join as its operation but is filed under the stage that discards the
    // runtime's queues.
    EXPECT_EQ(failures.front().stage, ev::SessionRollbackStage::DiscardRuntimeQueues);
    // Unwinding asks for a discarding stop even though this worker ends by itself, so work still
    // queued in a failed start is not played out.
    EXPECT_EQ(stop->requested(), RuntimeStopMode::Discard);
}

TEST_F(StartTransactionTest, RollingBackNothingRecordsNothing) {
    // With nothing to undo, each rollback function returns an empty list, so a start that fails
    // early can report the results as they are without special cases.
    EXPECT_TRUE(rollback_captures({}).empty());
    EXPECT_TRUE(rollback_running_endpoints({}).empty());
    EXPECT_TRUE(endpoint_setup::rollback_prepared_endpoints({}).empty());
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing
