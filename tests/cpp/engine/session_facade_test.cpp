// The public session and its start path: pushed PCM sources sharing one factory, the registration
// lists and their poisoned states, each start failure with its kind and where in the start it
// comes, stop and cancel answered once, sidecar signals, a running session released unstopped, and
// chains of audio operators passing every frame on.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/recording/file_io.h"
#include "engine/runtime/plan/builtin_nodes.h"
#include "engine/runtime/plan/recording_declaration.h"
#include "engine/session_engine/session.h"
#include "engine/session_engine/trace/session_trace.h"
#include "tests/cpp/engine/operator_start_fixtures.h"
#include "tests/cpp/engine/sidecar_fixtures.h"
#include "tests/cpp/engine/start_fixtures.h"

namespace tindervox::session::lifecycle::running::testing::facade {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace pcm = extensions::audio_input;
using State = ev::SessionLifecycleState;

// Takes sessions through declaration, start, pushing, polling and stop, and checks the exact
// errors, events and counters that come out at each stage. Declarations go to a Session, which
// start_cancellable consumes; from then on the tests work with the running session it returns and
// with the PcmSource inputs they kept. The SessionFacadeTest fixture gives each test a scratch
// directory and a trace path in it, and waits after the test for the live threads to be those of
// before. An existing trace file makes a start fail, so several tests remove it between starts or
// build an untraced session.
pcm::AudioInputConfig pcm_config(std::uint32_t rate = 48000, std::uint8_t channels = 1,
                                 std::uint64_t frame_samples = 960) {
    return pcm::AudioInputConfig::create(rate, channels, 8, frame_samples).value();
}

class SessionFacadeTest : public ::testing::Test {
protected:
    // Taken before the test body builds a session, so that threads the process already had do not
    // count as left behind.
    void SetUp() override { threads_before_ = util::live_thread_names(); }
    void TearDown() override {
        // Runs after the test body's locals are gone, so sessions held there have been released.
        // The check is retried because a thread may still be on its way out. The whole list of
        // names is compared, so a thread missing from it fails the test just as an extra one does.
        EXPECT_TRUE(eventually([&] { return util::live_thread_names() == threads_before_; }))
            << fmt::format("{}", fmt::join(util::live_thread_names(), ", "));
    }

    // 48 kHz mono, 20 ms frames, traced.
    [[nodiscard]] Session session() {
        SessionBuilder settings;
        settings.trace_path = trace_path();
        return std::move(settings).build();
    }
    [[nodiscard]] std::filesystem::path trace_path() const { return scratch_.path() / "session.trace"; }
    [[nodiscard]] const std::filesystem::path& scratch() const { return scratch_.path(); }

    // One pushed source sent to polled audio.
    static PcmSource pushed_to_polled(const Session& s) {
        auto pushed = s.pcm_source(pcm_config());
        // The helper returns a value, so it cannot use a fatal assertion; the exception ends the
        // test as failed instead.
        if (!pushed) throw std::logic_error(pushed.error().to_string());
        must(pushed->output.send(must(s.polled_audio())));
        // A test that needs only a valid declaration may drop the returned source: the route stays
        // declared in the session, which still starts.
        return std::move(*pushed);
    }

    // Call it only once the trace is finished, that is after a stop or after the running session
    // has been released. A file that cannot be read and one that does not validate both throw.
    [[nodiscard]] trace::SessionTraceValidation read_trace() const {
        auto trace = trace::SessionTrace::read(trace_path());
        if (!trace) throw std::logic_error(trace.error().to_string());
        auto valid = trace->validate();
        if (!valid) throw std::logic_error(valid.error().to_string());
        return *valid;
    }

    // Takes the session by value because a start consumes it. An unexpected success throws, and
    // the running session is then released while the exception unwinds. The error is returned as a
    // copy, since the result that holds it ends with this function.
    static SessionStartError start_error(Session s, SessionStartCancellation token = {}) {
        auto started = std::move(s).start_cancellable(std::move(token));
        if (started) throw std::logic_error("the start succeeded");
        return started.error();
    }

private:
    ::tindervox::test::ScratchDirectory scratch_{"tdv-facade"};
    std::vector<std::string> threads_before_;
};

TEST_F(SessionFacadeTest, PushedSourcesShareOneFactoryAndEachGetsItsOwnFrames) {
    Session s = session();
    PcmSource first = pushed_to_polled(s);
    PcmSource second = pushed_to_polled(s);
    auto running = std::move(s).start_cancellable({});
    // A factory appended twice would be refused as a source type registered twice.
    ASSERT_TRUE(running) << running.error().message();

    // The two inputs get different constant frames, 0.25 and 0.5, so a single sample is enough to
    // tell later which input a polled frame came from.
    for (auto* input : {&first.input, &second.input}) {
        auto buffer = input->try_acquire();
        ASSERT_TRUE(buffer) << buffer.error().to_string();
        ASSERT_TRUE(buffer->try_copy_from_slice(std::vector<float>(960, input == &first.input ? 0.25f : 0.5f)));
        ASSERT_TRUE(input->try_send(std::move(*buffer)));
    }
    std::vector<float> firsts;
    ASSERT_TRUE(eventually([&] {
        auto lease = running->wait_audio(std::chrono::milliseconds(10));
        if (lease && *lease) {
            for (std::size_t i = 0; i < (*lease)->len(); ++i) firsts.push_back((*lease)->frame(i).samples()[0]);
        }
        return firsts.size() >= 2;
    }));
    // The sources run independently and their frames may be polled in either order, so the values
    // are sorted before they are compared. Two equal values here would mean that one input's frame
    // had been delivered in place of the other's.
    std::sort(firsts.begin(), firsts.end());
    EXPECT_THAT(firsts, ElementsAre(0.25f, 0.5f));
    EXPECT_EQ(running->stop().outcome, SessionStopOutcome{});
}

// Ended at once, a source's worker is often cancelled before it first asks its input for a frame;
// such an input must still refuse the host's writes as cancelled, like the one that was serving.
TEST_F(SessionFacadeTest, EveryPushedInputRefusesWritesAsCancelledOnceTheSessionEnds) {
    struct Case {
        std::string name;
        bool cancel;
    };
    // Whether a worker is cancelled before its first request for a frame depends on timing, so
    // each way of ending is tried several times.
    constexpr int kRounds = 8;
    for (const Case& c : {Case{"stop", false}, Case{"cancel", true}}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
            // Untraced: each round would find the previous round's trace.
            Session s = SessionBuilder{}.build();
            PcmSource first = pushed_to_polled(s);
            PcmSource second = pushed_to_polled(s);
            auto running = std::move(s).start_cancellable({});
            ASSERT_TRUE(running) << running.error().message();
            // Nothing is pushed between the start and this line, which leaves the workers as
            // little time as possible to reach their inputs.
            const SessionStopResult ended = c.cancel ? running->cancel() : running->stop();
            EXPECT_FALSE(ended.already_requested);
            for (auto* input : {&first.input, &second.input}) {
                // The input outlives the running session's activity in the host's hands. Its
                // refusal reads the same after a stop as after a cancel, and its observations
                // report it both cancelled and closed.
                const auto refused = input->try_acquire();
                ASSERT_FALSE(refused);
                EXPECT_EQ(refused.error().to_string(), "audio input Session was cancelled");
                EXPECT_TRUE(input->observations().cancelled);
                EXPECT_TRUE(input->observations().closed);
            }
        }
    }
}

TEST_F(SessionFacadeTest, APushedSourceOfAnotherFormatFailsBeforeAnyLock) {
    Session s = session();
    const std::string mismatch = "all audio inputs in one Session must use the same sample format and frame size";
    ::tindervox::testing::poison_registration_list(s, SessionRegistrationList::AudioInputSlot);
    // No source has been declared in this test, so these configurations are measured against the
    // session's own format. Each breaks one property: 882 samples at 44100 Hz still last 20 ms,
    // while 480 samples at 48000 Hz last only 10 ms. The slot is already poisoned, so getting the
    // mismatch error shows that the format is compared first.
    for (const auto& [name, config] : std::vector<std::pair<std::string, pcm::AudioInputConfig>>{
             {"rate", pcm_config(44100, 1, 882)}, {"channels", pcm_config(48000, 2)}, {"frame size", pcm_config(48000, 1, 480)}}) {
        auto refused = s.pcm_source(config);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().to_string(), mismatch) << name;
    }
    // A matching format passes the comparison and reaches the poisoned slot. This also proves that
    // the slot really was poisoned during the refusals above.
    auto unavailable = s.pcm_source(pcm_config());
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().to_string(), "audio input registration state is unavailable");
}

TEST_F(SessionFacadeTest, EndpointRegistrationsRefuseATakenOperatorIdBeforeATakenNodeType) {
    Session s = session();
    const auto definition = [](std::string_view type) {
        return std::make_shared<runtime::plan::EndpointBoundaryDefinition>(graph::NodeTypeId(type), 48000, std::nullopt);
    };
    // The same factory object goes into each registration, so the refusals below can only come
    // from the ids.
    auto factory = std::make_shared<ScriptedEndpointFactory>(std::make_shared<EndpointScript>());
    ASSERT_TRUE(s.register_endpoint("io.test.a.v1", definition("endpoint.test.a"), factory));
    // Both ids are taken here, and the error names the operator id: that one is checked first.
    auto both = s.register_endpoint("io.test.a.v1", definition("endpoint.test.a"), factory);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().to_string(), "Session endpoint operator id 'io.test.a.v1' is already registered");
    // A fresh operator id gets past the first check, which leaves the taken node type as the
    // reason for the refusal.
    auto type = s.register_endpoint("io.test.b.v1", definition("endpoint.test.a"), factory);
    ASSERT_FALSE(type);
    EXPECT_EQ(type.error().to_string(), "Session endpoint node type id 'endpoint.test.a' is already registered");
    // The refused call above used this same operator id. That it is accepted now shows that a
    // refused registration leaves nothing behind in the list.
    ASSERT_TRUE(s.register_endpoint("io.test.b.v1", definition("endpoint.test.b"), factory));

    ::tindervox::testing::poison_registration_list(s, SessionRegistrationList::Endpoints);
    // Both ids are free, so the poisoned list is the only reason left to refuse.
    auto poisoned = s.register_endpoint("io.test.c.v1", definition("endpoint.test.c"), factory);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error().to_string(), "Session endpoint-registration state is unavailable");
}

TEST_F(SessionFacadeTest, PoisonedListsRefuseRegistrationsAndFailTheStartInListOrder) {
    // One poisoned list with the two texts it causes: one for the host that registers, another for
    // the host that starts. The wording differs between them, so both are spelled out.
    struct Case {
        SessionRegistrationList list;
        std::string registration_error;
        std::string start_error;
    };
    const std::vector<Case> cases{
        {SessionRegistrationList::Operators, "Session operator-registration state is unavailable",
         "operator registration state unavailable"},
        {SessionRegistrationList::Sources, "Session source-registration state is unavailable",
         "source registration state unavailable"},
        {SessionRegistrationList::Sidecars, "Session sidecar-registration state is unavailable",
         "sidecar registration state unavailable"},
    };
    // Each case needs a session of its own, because the start at its end consumes it.
    for (const auto& c : cases) {
        Session s = session();
        (void)pushed_to_polled(s);
        // Registrations of the lists before it are taken and registered first.
        ASSERT_TRUE(s.register_endpoint("io.test.endpoint.v1",
                                        std::make_shared<runtime::plan::EndpointBoundaryDefinition>(
                                            graph::NodeTypeId("endpoint.test.registered"), 48000, std::nullopt),
                                        std::make_shared<ScriptedEndpointFactory>(std::make_shared<EndpointScript>())));
        ::tindervox::testing::poison_registration_list(s, c.list);
        std::string refused;
        // Null pointers and a default spec are enough as arguments, since the poisoned state is
        // what must be reported for them. The default branch stands for Sidecars, the only other
        // list in the cases.
        switch (c.list) {
            case SessionRegistrationList::Operators: refused = fmt::format("{}", s.register_operator(nullptr).error()); break;
            case SessionRegistrationList::Sources: refused = fmt::format("{}", s.register_source(nullptr).error()); break;
            default: refused = fmt::format("{}", s.register_sidecar({}).error()); break;
        }
        EXPECT_EQ(refused, c.registration_error);
        const SessionStartError error = start_error(std::move(s));
        // Kind and code are the same for the three lists; only the message tells which one was
        // unavailable.
        EXPECT_EQ(error.kind(), SessionStartErrorKind::HostSetupFailed) << c.start_error;
        EXPECT_EQ(error.code(), "session.host_setup_failed");
        EXPECT_EQ(error.message(), c.start_error);
        // Clears the path for the next case, whose start would otherwise fail on an existing trace
        // file before it reached the poisoned list.
        std::filesystem::remove(trace_path());
    }
}

TEST_F(SessionFacadeTest, AnExistingTracePathFailsBeforeAnyRegistrationIsExamined) {
    Session s = session();
    (void)pushed_to_polled(s);
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the start looks for it.
    std::ofstream(trace_path()) << "taken";
    ::tindervox::testing::poison_registration_list(s, SessionRegistrationList::Endpoints);
    // Two causes of failure are in place, the taken trace path and the poisoned endpoint list.
    // Only the first is reported, which fixes their order in the start.
    const SessionStartError error = start_error(std::move(s));
    EXPECT_EQ(error.kind(), SessionStartErrorKind::TraceRecorderSetupFailed);
    EXPECT_EQ(error.code(), "session.trace_recorder_setup_failed");
    EXPECT_EQ(error.message(), fmt::format("Session trace setup failed: session trace output already exists: {}",
                                           trace_path().string()));
}

TEST_F(SessionFacadeTest, ARecordingNeedsARecordingRoot) {
    for (const bool with_root : {false, true}) {
        SessionBuilder settings;
        if (with_root) settings.recording_root = scratch() / "recordings";
        Session s = std::move(settings).build();
        auto pushed = s.pcm_source(pcm_config());
        ASSERT_TRUE(pushed);
        // The declaration itself succeeds in both rounds; a missing root is noticed only by the
        // start.
        must(runtime::plan::record(pushed->output, "voice"));
        auto started = std::move(s).start_cancellable({});
        if (!with_root) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().kind(), SessionStartErrorKind::MissingRecordingConfiguration);
            EXPECT_EQ(started.error().message(), "recording routes require an explicit Session recording root");
            continue;
        }
        ASSERT_TRUE(started) << started.error().message();
        // No polled-audio declaration, and still a receipt to poll.
        EXPECT_EQ(started->host()->polled_audio_receipts().size(), 1u);
        auto polled = started->try_poll_audio();
        ASSERT_FALSE(polled);
        // With nothing sent to polled audio, a poll reports an empty queue rather than some error
        // about a missing route.
        EXPECT_EQ(polled.error(), endpoint::polled_audio::PolledAudioPollError::QueueEmpty);
        // The outcome stays null while the session runs, so a host must stop the session before it
        // reads the pointer.
        EXPECT_EQ(started->recording_outcome(), nullptr);
        (void)started->stop();
        // The stop publishes it; the stem never had a frame, so it is not complete.
        ASSERT_NE(started->recording_outcome(), nullptr);
        ASSERT_EQ(started->recording_outcome()->stems.size(), 1u);
        EXPECT_EQ(started->recording_outcome()->stems.front().label, "voice");
    }
}

TEST_F(SessionFacadeTest, DeclarationAndCompileFailuresCarryTheirKinds) {
    {
        Session s = session();
        // Capturing and sending both accept this selector. It is refused at the start, when the
        // declarations are frozen, and therefore comes back as a start error.
        must(must(s.capture(declaration::selector::ApplicationBundleId{""})).send(must(s.polled_audio())));
        const SessionStartError error = start_error(std::move(s));
        EXPECT_EQ(error.kind(), SessionStartErrorKind::StartInvalidSelector);
        EXPECT_EQ(error.code(), "session.start_invalid_selector");
        EXPECT_THAT(error.message(), StartsWith("Session start failed: Session declaration freeze failed: "));
        // A selector failure comes before the compilation and carries no diagnostic, unlike the
        // compile failure below, so callers must check the pointer before using it.
        EXPECT_EQ(error.diagnostic(), nullptr);
        // The next block traces to the same path, and a file left there would hide the compile
        // failure behind a trace setup failure.
        std::filesystem::remove(trace_path());
    }
    {
        Session s = session();
        auto pushed = pushed_to_polled(s);
        // No definition is registered for this node type. The declaration and the send are still
        // accepted, and the compilation is what refuses the endpoint.
        must(pushed.output.send(must(s.endpoint({graph::NodeTypeId("endpoint.test.unknown"), "io.test.unknown.v1", {},
                                                 std::nullopt}))));
        const SessionStartError error = start_error(std::move(s));
        EXPECT_EQ(error.kind(), SessionStartErrorKind::CompileFailed);
        EXPECT_EQ(error.code(), "session.compile_failed");
        EXPECT_THAT(error.message(), StartsWith("Session start failed: Session compilation failed: "));
        ASSERT_NE(error.diagnostic(), nullptr);
        EXPECT_FALSE(error.diagnostic()->code.empty());
    }
}

TEST_F(SessionFacadeTest, ACancellationRequestedBeforeTheStartEndsItAtItsFirstCheckpoint) {
    Session s = session();
    (void)pushed_to_polled(s);
    SessionStartCancellation token;
    // Requested before the token is handed over, so the outcome does not depend on how far a start
    // gets before a cancel arrives.
    token.cancel();
    const SessionStartError error = start_error(std::move(s), token);
    EXPECT_EQ(error.kind(), SessionStartErrorKind::StartCancelled);
    EXPECT_EQ(error.code(), "session.start_cancelled");
    // Each layer of the start puts its own prefix before the cause, so the whole chain is compared
    // and not only its last part.
    EXPECT_EQ(error.message(), "Session start failed: Session transactional start failed: Session start was cancelled");
    // Its caller gave up on it: the trace it had begun goes with it.
    EXPECT_FALSE(std::filesystem::exists(trace_path()));
}

TEST_F(SessionFacadeTest, StopIsAnsweredOnceAndFinishesTheTraceOnce) {
    Session s = session();
    (void)pushed_to_polled(s);
    auto running = std::move(s).start_cancellable({});
    ASSERT_TRUE(running) << running.error().message();
    // The result has two levels: the outer one is empty until the trace has been finished, and the
    // inner one holds either the totals or the error of finishing it. Both are checked before the
    // totals are read.
    EXPECT_FALSE(running->trace_finish_result());

    const SessionStopResult first = running->stop();
    EXPECT_FALSE(first.already_requested);
    ASSERT_TRUE(running->trace_finish_result());
    ASSERT_TRUE(*running->trace_finish_result()) << running->trace_finish_result()->error().to_string();
    const auto records = (*running->trace_finish_result())->records_written_total;

    // A later call of either kind gets the outcome of the first one, marked as already requested;
    // a cancel after a stop does not turn it into a cancelled session. The unchanged record total
    // shows that nothing more was written to the trace.
    for (const bool cancel : {false, true}) {
        const SessionStopResult again = cancel ? running->cancel() : running->stop();
        EXPECT_TRUE(again.already_requested);
        EXPECT_EQ(again.outcome, first.outcome);
        ASSERT_TRUE(*running->trace_finish_result());
        EXPECT_EQ((*running->trace_finish_result())->records_written_total, records);
    }
    std::vector<std::string> events;
    // Declared outside the loop so that the error which ends the loop can still be examined below.
    // It tells a closed stream from one that is merely empty at the moment.
    auto event = running->try_recv_event();
    for (; event; event = running->try_recv_event()) events.push_back(brief(*event));
    EXPECT_THAT(events, ElementsAre("lifecycle starting", "lifecycle running", "lifecycle stopping",
                                    "lifecycle stopped", "terminal clean"));
    EXPECT_EQ(event.error(), util::TryRecvError::Disconnected) << "the stream ends after the terminal event";
    EXPECT_THAT(read_trace().lifecycle_states,
                ElementsAre(State::Starting, State::Running, State::Stopping, State::Stopped));
}

// Nothing polls after a stop, so what the drain delivered to polled audio is discarded: counted,
// not lost without a trace.
TEST_F(SessionFacadeTest, PolledAudioLeftUnpolledAtAStopIsCountedAsDiscarded) {
    Session s = session();
    PcmSource pushed = pushed_to_polled(s);
    auto running = std::move(s).start_cancellable({});
    ASSERT_TRUE(running) << running.error().message();
    // As many frames as the input is configured to hold, so the loop can push them back to back
    // without retrying even if none has been taken yet.
    constexpr std::uint64_t kFrames = 8;
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        auto buffer = pushed.input.try_acquire();
        ASSERT_TRUE(buffer) << buffer.error().to_string();
        ASSERT_TRUE(buffer->try_copy_from_slice(std::vector<float>(960, 0.25f)));
        ASSERT_TRUE(pushed.input.try_send(std::move(*buffer)));
    }
    // Called right after the last push, with frames possibly still on their way; the stop has to
    // deliver them before it can count them as discarded.
    EXPECT_EQ(running->stop().outcome, SessionStopOutcome{});
    const auto metrics = running->metrics_snapshot();
    ASSERT_TRUE(metrics);
    // The counters must balance: 8 frames delivered are 0 polled plus 8 discarded, with 0 left in
    // the queue. The metrics can still be read after the stop.
    EXPECT_EQ(metrics->polled_audio.audio_frames_delivered_total, kFrames);
    EXPECT_EQ(metrics->polled_audio.audio_frames_polled_total, 0u);
    EXPECT_EQ(metrics->polled_audio.audio_frames_discarded_at_stop_total, kFrames);
    EXPECT_EQ(metrics->polled_audio.audio_queue_depth_frames, 0u);
}

// A slow disk makes a stop slower, not lossy: a stem whose every write takes 200 ms (far slower
// than the audio comes, yet within the 1 s the stop's drain waits for its next move) gets every frame a producer that retries pushed through an input of two
// frames, those still on their way when the stop begins included, and the stop succeeds.
TEST_F(SessionFacadeTest, AStemOnASlowDiskKeepsEveryPushedFrameThroughTheStop) {
    SessionBuilder settings;
    settings.recording_root = scratch() / "recordings";
    Session s = std::move(settings).build();
    // An input of only two frames fills quickly against the slow writer, which forces the retry
    // loop below to do its work.
    auto made = s.pcm_source(pcm::AudioInputConfig::create(48000, 1, 2, 960).value());
    ASSERT_TRUE(made) << made.error().to_string();
    PcmSource pushed = std::move(*made);
    must(runtime::plan::record(pushed.output, "push"));
    auto running = std::move(s).start_cancellable({});
    ASSERT_TRUE(running) << running.error().message();

    recording::testing::set_wav_write_delay(std::chrono::milliseconds(200));
    // The delay is set through a free function and belongs to no session, so it has to be undone
    // on every way out, a failed assertion included. Being declared after the running session,
    // this guard is destroyed before it, and the release of an unstopped session then no longer
    // writes slowly.
    struct FastDiskAgain {
        ~FastDiskAgain() { recording::testing::set_wav_write_delay(std::chrono::nanoseconds(0)); }
    } fast_disk_again;
    constexpr int kFrames = 150;
    std::vector<float> sent;
    for (int i = 0; i < kFrames; ++i) {
        std::vector<float> frame(960);
        // Samples count upwards from 1 over the whole run: frame 0 holds 1 to 960, frame 1 holds
        // 961 to 1920, and the last sample is 150 * 960 = 144000. A float holds integers of that
        // size exactly, so a lost, repeated or swapped frame shows up in the comparison.
        for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<float>(sent.size() + k + 1);
        // A frame waits for the writer's next few writes; one that waits this long is never taken.
        const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up_at) << "frame " << i << " was never taken";
            auto buffer = pushed.input.try_acquire();
            if (buffer) {
                ASSERT_TRUE(buffer->try_copy_from_slice(frame));
                // A refused send has already been given the buffer, so the next attempt acquires a
                // new one and fills it from the same unchanged frame.
                if (pushed.input.try_send(std::move(*buffer))) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Appended only after the frame was accepted. The length of this vector is also the base
        // from which the next frame counts its samples.
        sent.insert(sent.end(), frame.begin(), frame.end());
    }
    // Follows the last accepted push at once, so the frames still queued have to be written by the
    // drain of the stop.
    const SessionStopResult stopped = running->stop();
    EXPECT_EQ(stopped.outcome, SessionStopOutcome{});

    const recording::RecordingOutcome* recorded = running->recording_outcome();
    ASSERT_NE(recorded, nullptr);
    ASSERT_EQ(recorded->stems.size(), 1u);
    EXPECT_EQ(recorded->stems.front().error, std::nullopt);
    EXPECT_EQ(recorded->state, recording::RecordingState::Complete);
    std::ifstream in(recorded->session_dir / "stems" / "push.wav", std::ios::binary);
    const std::string wav{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GE(wav.size(), 68u);
    std::uint32_t data_bytes = 0;
    // The four bytes at offset 64 give the length of the sample data, which begins at offset 68.
    // They are copied out rather than read through a cast pointer, which might be misaligned.
    std::memcpy(&data_bytes, wav.data() + 64, 4);
    // The stated length must match the file exactly: neither a header left at an earlier length
    // nor a cut-off tail passes. For 150 frames it is 150 * 960 * 4 = 576000 bytes.
    ASSERT_EQ(wav.size(), 68u + data_bytes);
    ASSERT_GT(data_bytes, 0u);
    std::vector<float> written(data_bytes / 4);
    std::memcpy(written.data(), wav.data() + 68, data_bytes);
    // The number of frames is compared first, so that a failure tells how many are missing; the
    // next comparison then covers content and order.
    EXPECT_EQ(written.size() / 960, sent.size() / 960) << "frames in the file";
    EXPECT_TRUE(written == sent);
}

TEST_F(SessionFacadeTest, SidecarSignalsGoToTheSidecarWithThatId) {
    Session s = session();
    (void)pushed_to_polled(s);
    const runtime::sidecar::SidecarProcessSpec spec = sidecar_spec(5);
    ASSERT_TRUE(s.register_sidecar(spec));
    auto running = std::move(s).start_cancellable({});
    ASSERT_TRUE(running) << running.error().message();

    // An id that was never registered is an error, while a known sidecar with nothing to say is a
    // success that holds no message. A polling host must tell the two apart.
    auto unknown = running->try_receive_sidecar_signal(42);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "sidecar process ID 42 is not owned by this Session");
    auto empty = running->try_receive_sidecar_signal(5);
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_FALSE(*empty);

    runtime::sidecar::SidecarMessage message;
    message.signal_id = "ping";
    ASSERT_TRUE(running->try_send_sidecar_signal(5, message));
    std::optional<runtime::sidecar::SidecarMessage> echoed;
    ASSERT_TRUE(eventually([&] {
        // The reply crosses a process boundary and may take a while, so empty results are expected
        // and polling goes on until a message arrives.
        auto received = running->try_receive_sidecar_signal(5);
        if (received && *received) echoed = std::move(*received);
        return echoed.has_value();
    }));
    EXPECT_EQ(echoed->signal_id, "ping");
    EXPECT_EQ(running->stop().outcome, SessionStopOutcome{});
}

// The engine takes a sidecar spec as it is given; one whose limits cannot carry the host's own
// handshake fails the start as soon as the sidecars start, naming the limit, and not after the
// ready timeout as if the child had not answered.
TEST_F(SessionFacadeTest, SidecarLimitsThatCannotCarryTheHandshakeFailTheStartAtOnce) {
    // Each case spoils one limit of an otherwise valid spec, by a single byte: 21 allowed where
    // the control id needs 22, and 65 bytes of configuration where 64 are allowed. The lambdas
    // capture nothing, so they convert to plain function pointers.
    const struct {
        const char* name;
        void (*edit)(runtime::sidecar::SidecarProcessSpec&);
        const char* refused;
    } cases[] = {
        {"control id", [](runtime::sidecar::SidecarProcessSpec& spec) { spec.max_signal_id_bytes = 21; },
         "max_signal_id_bytes 21 is below the 22 bytes of the control id \"tdv.sidecar.control.v1\""},
        {"configuration",
         [](runtime::sidecar::SidecarProcessSpec& spec) {
             spec.configuration.assign(65, 1);
             spec.max_payload_bytes = 64;
         },
         "configuration of 65 bytes exceeds max_payload_bytes 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s = session();
        (void)pushed_to_polled(s);
        runtime::sidecar::SidecarProcessSpec spec = sidecar_spec(5);
        // Long enough to make the two outcomes easy to tell apart: an immediate refusal ends far
        // below the 5 s bound, a wait for the child would last 10 s.
        spec.ready_timeout_ms = 10'000;
        c.edit(spec);
        // Registration does not look at the limits; the same spec is refused only when the start
        // reaches the sidecars.
        ASSERT_TRUE(s.register_sidecar(spec));
        const auto began = std::chrono::steady_clock::now();
        auto running = std::move(s).start_cancellable({});
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(running);
        EXPECT_EQ(running.error().message(),
                  fmt::format("Session start failed: Session sidecar start failed: sidecar configuration is invalid: {}",
                              c.refused));
        // Half the ready timeout: a start that waited for the child's answer would take all of it.
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

TEST_F(SessionFacadeTest, ASessionReleasedUnstoppedStopsInOrderAndLeavesNoThread) {
    {
        // Locals are destroyed in reverse order, so the running session goes before the source
        // whose input it reads. Leaving this block is what ends the session, and the trace must
        // not be read earlier.
        Session s = session();
        PcmSource pushed = pushed_to_polled(s);
        auto running = std::move(s).start_cancellable({});
        ASSERT_TRUE(running) << running.error().message();
        auto buffer = pushed.input.try_acquire();
        ASSERT_TRUE(buffer);
        ASSERT_TRUE(buffer->try_copy_from_slice(std::vector<float>(960, 0.5f)));
        ASSERT_TRUE(pushed.input.try_send(std::move(*buffer)));
    }
    // The trace, finished by its release, saw the stop through to its end.
    const trace::SessionTraceValidation trace = read_trace();
    // The same four states as after an explicit stop: a release may not skip the stopping phase.
    // The thread check in TearDown covers the rest.
    EXPECT_THAT(trace.lifecycle_states, ElementsAre(State::Starting, State::Running, State::Stopping, State::Stopped));
    EXPECT_FALSE(trace.failed);
    EXPECT_EQ(trace.record_count, 5u);
}

// Mono audio gains of two types, PCM in and PCM out, for chains of operators.
constexpr std::string_view chain_gain = "io.test.op.chain.gain.v1";
// Registered by the same loop as the first type, with the same ports and factory class. Only the
// id and the type name differ, so both apply the same gain.
constexpr std::string_view chain_gain_b = "io.test.op.chain.gainb.v1";

// One chain to build, and how to build and end it. At least one operator is needed, because the
// audio that is polled comes from the last operator's output.
struct ChainCase {
    std::string name;
    // Operator ids, upstream first.
    std::vector<std::string_view> operators;
    // Declared by connecting each operator's output to the next one's input, not with `through`.
    bool connect_form = false;
    // How the session is ended once every frame is through.
    SessionStopResult (*stop)(::tindervox::RunningSession&) = [](::tindervox::RunningSession& running) {
        return running.stop();
    };
};

// Pushed PCM through the case's chain, re-entered and polled; one frame at a time, so that no queue
// on the way can overflow. Each stage takes and passes on every frame, and each gains it once.
void run_chain(const ChainCase& c) {
    SCOPED_TRACE(c.name);
    Session s = SessionBuilder{}.build();
    const auto mono = fx::session_mono();
    auto log = std::make_shared<CallLog>();
    // Both types are registered whatever the chain uses, so a case may also leave one of them
    // without an instance.
    for (const auto& [id, type] : {std::pair{chain_gain, "operator.test.chain.gain"},
                                   std::pair{chain_gain_b, "operator.test.chain.gainb"}}) {
        ASSERT_TRUE(s.register_operator(std::make_shared<RunnableOperatorFactory>(
            id, type, std::vector{fx::pcm("in", graph::PortDirection::Input, mono)},
            std::vector{fx::pcm("out", graph::PortDirection::Output, mono)}, 1000, log)));
    }
    auto made = s.pcm_source(pcm_config());
    ASSERT_TRUE(made) << made.error().to_string();
    PcmSource pushed = std::move(*made);
    // The output of the newest operator. It is empty before the first one, which therefore takes
    // its input from the pushed source.
    std::optional<draft::DerivedStreamHandle> last;
    if (c.connect_form) {
        for (std::string_view id : c.operators) {
            // For two operators this links source to first, then first to second. The input is
            // connected before last moves on to the new operator's own output.
            auto op = must(s.add_operator(draft::Operator{std::string(id), {}}));
            must(last ? last->connect(must(op.input("in"))) : pushed.output.connect(must(op.input("in"))));
            last = must(op.output("out"));
        }
    } else {
        for (std::string_view id : c.operators) {
            // This reference may point into last itself. That is sound because last is assigned
            // only after through_ports has returned its result.
            const draft::InternalStreamHandle& from = last ? last->stream() : pushed.output.stream();
            last = must(from.through_ports(draft::Operator{std::string(id), {}}, "in", "out"));
        }
    }
    // Operator output is a derived stream; it has to re-enter as audio before it can be sent to
    // polled audio.
    must(must(last->reenter_audio()).send(must(s.polled_audio())));
    auto running = std::move(s).start_cancellable({});
    ASSERT_TRUE(running) << running.error().message();

    constexpr int kFrames = 12;
    std::vector<float> polled;
    for (int i = 0; i < kFrames; ++i) {
        auto buffer = pushed.input.try_acquire();
        ASSERT_TRUE(buffer) << buffer.error().to_string();
        // Each frame has its own level, from 0.01 to 0.12, so the polled values also show whether
        // the order was kept.
        ASSERT_TRUE(buffer->try_copy_from_slice(std::vector<float>(960, 0.01f * static_cast<float>(i + 1))));
        ASSERT_TRUE(pushed.input.try_send(std::move(*buffer)));
        ASSERT_TRUE(eventually([&] {
            auto lease = running->wait_audio(std::chrono::milliseconds(10));
            if (lease && *lease) {
                for (std::size_t f = 0; f < (*lease)->len(); ++f) polled.push_back((*lease)->frame(f).samples()[0]);
            }
            // Compared for equality on purpose: a frame delivered twice takes the size past i + 1,
            // the condition then stays false, and the wait fails.
            return polled.size() == static_cast<std::size_t>(i + 1);
        })) << i;
    }
    std::vector<float> expected;
    for (int i = 0; i < kFrames; ++i) {
        float value = 0.01f * static_cast<float>(i + 1);
        // Multiplied stage by stage in float, as the chain does, rather than by a power of the
        // gain, so that rounding stays close. With three operators the first value is 0.01 * kGain
        // * kGain * kGain.
        for (std::size_t stage = 0; stage < c.operators.size(); ++stage) value *= kGain;
        expected.push_back(value);
    }
    EXPECT_THAT(polled, ::testing::Pointwise(::testing::FloatEq(), expected));

    // An operator counts an emission once it has handed it on, so the count may trail the poll.
    ASSERT_TRUE(eventually([&] {
        return std::ranges::all_of(running->operator_metrics(), [](const auto& stage) {
            return stage.worker.output_emitted_total == static_cast<std::uint64_t>(kFrames);
        });
    }));
    const auto stages = running->operator_metrics();
    // Checked before the loop because both the wait above and the loop below would pass on an
    // empty list of stages.
    ASSERT_EQ(stages.size(), c.operators.size());
    for (const auto& stage : stages) {
        SCOPED_TRACE(fmt::format("operator {}", stage.operator_instance_id.value()));
        // Delivered, processed and emitted must all be 12 at each stage. Together with zero drops
        // on both sides, this shows which stage lost a frame if one is missing.
        EXPECT_EQ(stage.input_delivery.frames_delivered_total, static_cast<std::uint64_t>(kFrames));
        EXPECT_EQ(stage.input_delivery.frames_dropped_total, 0u);
        EXPECT_EQ(stage.worker.processed_total, static_cast<std::uint64_t>(kFrames));
        EXPECT_EQ(stage.worker.output_emitted_total, static_cast<std::uint64_t>(kFrames));
        EXPECT_EQ(stage.worker.output_dropped_total, 0u);
    }
    EXPECT_EQ(c.stop(*running).outcome, SessionStopOutcome{});
}

TEST_F(SessionFacadeTest, ChainsOfAudioOperatorsStartAndPassEveryFrameOn) {
    for (const ChainCase& c : {
             // Using one type twice must give two separate instances, each with its own entry in
             // the metrics.
             ChainCase{.name = "two of one type", .operators = {chain_gain, chain_gain}},
             ChainCase{.name = "two types", .operators = {chain_gain, chain_gain_b}},
             ChainCase{.name = "three", .operators = {chain_gain, chain_gain_b, chain_gain}},
             ChainCase{.name = "connected", .operators = {chain_gain, chain_gain_b}, .connect_form = true},
         }) {
        // A fatal assertion leaves only run_chain, so the remaining chains are still tried; the
        // case name traced there tells which one failed.
        run_chain(c);
    }
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing::facade
