// The multistem recording endpoint through its driver interfaces: grouping and the checks of a
// group, the start's refusal of existing output, the recorder thread behind the start gate, stops
// and shutdowns, finalization with its published outcome, and a whole recording fed by plan edges.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/recording/multistem_endpoint.h"
#include "engine/recording/manifest.h"
#include "engine/recording/recording_paths.h"
#include "engine/util/spsc_ring.h"
#include "recording_session_fixtures.h"
#include "tests/cpp/runtime/plan_edge_fixtures.h"

namespace tindervox::recording {
namespace {

using endpoint::EndpointDriverObservations;
using endpoint::EndpointFailure;
using endpoint::EndpointFailureStage;
using endpoint::EndpointPortInput;
using endpoint::EndpointShutdownMode;
using endpoint::EndpointSourceLoss;
using endpoint::EndpointStartGate;
using endpoint::PreparedEndpointDriver;
using endpoint::RunningEndpointDriver;
using runtime::plan::EndpointAudioReceiver;
using test::ScratchDirectory;
using test::StemFrames;
using test::TestEdge;

// The recording endpoint is driven here as a session would drive it: group key, prepare, start
// behind a gate, opening of the gate, stop, then join and finalize. Tests keep the sending side of
// each edge while the receivers move into the prepared driver and on to its recorder thread. Since
// that thread works on its own, tests wait for its counters before they stop it or look at its
// files. Results are compared across the finalization result, the observations, the published
// receipt and the files on disk. A coordinator's receipt takes one outcome, so a test that records
// repeatedly needs a new coordinator for each successful round.
constexpr std::string_view recorder_thread = "tindervox-session-recorder-";

// Both keys are required by the coordinator. Cases that test a missing key build their NodeConfig
// by hand, because this helper sets the two together.
graph::NodeConfig recording_config(std::string_view label, std::string_view group = default_recording_group_id) {
    return graph::NodeConfig()
        .with("stem_name", std::string(label))
        .with("recording_group_id", std::string(group));
}

// Endpoint and route `n`, recording `stem` from its stem origin.
EndpointPortInput recording_input(endpoint::EndpointReceiver receiver, const StemFrames& stem, std::uint64_t n) {
    // `n` serves as endpoint id and route id alike, so it has to differ between the inputs of one
    // group. The stem id, session, label and media come from `stem`, which keeps the input
    // consistent with the frames sent later.
    return EndpointPortInput{
        .route_settings = {},
        .context = {.session_id = stem.session(),
                    .endpoint_id = graph::EndpointId(n),
                    .route_id = graph::RouteId(n),
                    .origin = endpoint::EndpointOriginStem{graph::StemId(stem.stem_id())},
                    .connector_id = std::nullopt,
                    .session_timeline_origin_ns = test::origin_ns,
                    .configuration = recording_config(stem.label()),
                    .connector_binding = std::nullopt},
        .receiver = std::move(receiver),
        .media = stem.media(),
        .port_name = "in",
        .signal = graph::SignalSpec{graph::SignalClass::pcm_audio(), {}, {}},
    };
}

endpoint::EndpointSignalReceiver signal_receiver() {
    // The sender is destroyed when the function returns. That does no harm, since the one test
    // using this receiver needs it only to be of the wrong kind.
    auto [sender, receiver] = util::make_spsc_ring<graph::SharedSignalEnvelope>(4);
    return endpoint::EndpointSignalReceiver(std::move(receiver), std::make_shared<graph::SignalEdgeStats>(4, 1024));
}

// Besides stage and text, a recording failure must carry neither a retry disposition nor external
// details, so every failure checked through here is also checked for their absence.
void expect_failure(const EndpointFailure& failure, EndpointFailureStage stage, std::string_view message) {
    EXPECT_EQ(failure.stage(), stage);
    EXPECT_EQ(failure.message(), message);
    EXPECT_FALSE(failure.retry_disposition().has_value());
    EXPECT_FALSE(failure.external_details().has_value());
}

// A coordinator of the default group over a scratch root, with stems fed through plain plan edges.
class RecordingEndpoint : public ::testing::Test {
protected:
    StemFrames& add_stem(std::string label, std::uint64_t stem_id, std::uint8_t channels,
                         std::uint64_t session = test::session_id) {
        // Both vectors grow together: stems_[i] makes the frames that edges_[i] carries, and the
        // other helpers rely on that shared index.
        stems_.push_back(std::make_unique<StemFrames>(std::move(label), stem_id, channels, session));
        edges_.push_back(test::make_edge(60));
        return *stems_.back();
    }
    // Voice is mono and music stereo, so swapped stems show in the channel count. As they are
    // added first, their stem ids 1 and 2 equal the endpoint and route ids that inputs() assigns.
    void add_default_stems(std::uint64_t session = test::session_id) {
        add_stem("voice", 1, 1, session);
        add_stem("music", 2, 2, session);
    }
    // The vectors are cleared together so that indexes, and with them endpoint ids, start again
    // from the first stem.
    void reset_stems() {
        stems_.clear();
        edges_.clear();
    }

    // Moves out the receivers not handed over yet, so a second call returns only the stems added
    // since the first. With voice and music already taken, adding a third stem yields one input,
    // with endpoint and route id 3.
    std::vector<EndpointPortInput> inputs() {
        std::vector<EndpointPortInput> all;
        for (std::size_t i = 0; i < stems_.size(); ++i) {
            if (!edges_[i].receiver) continue;  // an earlier group's
            all.push_back(recording_input(std::move(*edges_[i].receiver), *stems_[i], i + 1));
            // Moving from the receiver leaves the optional engaged, so without the reset the check
            // above would hand out a moved-from receiver on the next call.
            edges_[i].receiver.reset();
        }
        return all;
    }

    // Takes the waiting receivers with it, so each call needs stems added since the last one. A
    // refusal is thrown because the fatal assertions cannot be used in a function that returns a
    // value; GoogleTest reports the exception as a failure of the test.
    std::unique_ptr<PreparedEndpointDriver> prepare() {
        auto prepared = coordinator_->prepare(inputs());
        if (!prepared) throw std::logic_error(prepared.error().to_string());
        return std::move(*prepared);
    }
    // Prepared and started behind `gate`.
    std::unique_ptr<RunningEndpointDriver> run(const EndpointStartGate& gate) {
        // The prepared driver is a temporary that is destroyed at the end of this statement, so
        // the running driver has to own what it goes on using.
        auto running = std::move(*prepare()).start(gate);
        if (!running) throw std::logic_error(running.error().to_string());
        return std::move(*running);
    }

    // A new coordinator over an emptied root with the default stems, started behind `gate`, opened:
    // for a table of cases that each record from scratch.
    std::unique_ptr<RunningEndpointDriver> run_afresh(EndpointStartGate& gate) {
        // The session directory left by the previous case would make the next start refuse with
        // "recording output already exists".
        std::filesystem::remove_all(root());
        // The receipt is filled only once. With the old coordinator, the second case of a table
        // would fail its finalization even though its files were fine.
        coordinator_ =
            std::make_shared<SessionMultistemEndpointCoordinator>(root(), std::string(default_recording_group_id));
        reset_stems();
        add_default_stems();
        auto running = run(gate);
        gate.open();
        return running;
    }

    void send(std::size_t i, std::uint64_t count) { test::send_frames(edges_[i], *stems_[i], 0, count); }
    // Waits until the recorder reports `frames` written over all stems.
    static bool written(const RunningEndpointDriver& running, std::uint64_t frames) {
        // The comparison is for equality, so `frames` has to be the exact sum: 7 voice and 5 music
        // frames make 12. A count that passes the sum never matches, and the wait ends with false.
        return test::eventually([&] { return running.observations().frames_delivered_total == frames; });
    }
    void expect_all_released() {
        // Covers every edge in the fixture, including those whose stem was not the cause of a
        // refusal.
        for (std::size_t i = 0; i < edges_.size(); ++i) test::expect_released(edges_[i], *stems_[i]);
    }

    // The root is a directory below the scratch directory and does not exist at first, so tests
    // can tell whether a recording created it and removed it again.
    [[nodiscard]] std::filesystem::path root() const { return dir_.path() / "recordings"; }
    [[nodiscard]] std::filesystem::path session(std::uint64_t id = test::session_id) const {
        return session_directory(root(), id);
    }
    // Null until a finalization publishes. The outcome belongs to the current coordinator's
    // receipt, so it has to be fetched again after run_afresh has replaced the coordinator.
    [[nodiscard]] const RecordingOutcome* published() const { return coordinator_->receipt_state()->outcome(); }

    ScratchDirectory dir_;
    // This initializer calls root(), which reads dir_, so dir_ has to stay declared before it.
    std::shared_ptr<SessionMultistemEndpointCoordinator> coordinator_ =
        std::make_shared<SessionMultistemEndpointCoordinator>(root(), std::string(default_recording_group_id));
    // Held by pointer so that the reference add_stem returns stays valid when the vector grows.
    std::vector<std::unique_ptr<StemFrames>> stems_;
    std::vector<TestEdge> edges_;
};

TEST_F(RecordingEndpoint, PreparationGroupIsTheConfiguredGroup) {
    struct Case {
        const char* name;
        graph::NodeConfig configuration;
        // No value means that the configuration is accepted.
        std::optional<std::string> error;
    };
    // The last row's group holds a real tab, while the expected text is a raw string with a
    // backslash and a t. Group names are thus quoted with control characters escaped.
    const std::vector<Case> cases = {
        {"the coordinator's group", recording_config("voice"), std::nullopt},
        {"no group", graph::NodeConfig().with("stem_name", "voice"),
         "recording endpoint is missing recording_group_id"},
        {"an empty configuration", graph::NodeConfig(), "recording endpoint is missing recording_group_id"},
        {"another group", recording_config("voice", "other\tgroup"),
         R"(recording endpoint belongs to group "other\tgroup", expected "session.multistem.default.v1")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint::EndpointPrepareContext context{.session_id = 1,
                                                 .endpoint_id = graph::EndpointId(1),
                                                 .route_id = graph::RouteId(4),
                                                 .origin = endpoint::EndpointOriginStem{graph::StemId(1)},
                                                 .connector_id = std::nullopt,
                                                 .session_timeline_origin_ns = 0,
                                                 .configuration = c.configuration,
                                                 .connector_binding = std::nullopt};
        // The key depends on the configured group, so endpoints of the same group get equal keys
        // and can be prepared together.
        auto key = coordinator_->preparation_group(graph::RouteId(4), context);
        if (!c.error) {
            ASSERT_TRUE(key.has_value()) << key.error().to_string();
            EXPECT_EQ(*key, endpoint::PreparationGroupKey::named(std::string(default_recording_group_id)));
            continue;
        }
        ASSERT_FALSE(key.has_value());
        expect_failure(key.error(), EndpointFailureStage::Prepare, *c.error);
    }
}

// Each row is one change to the second input of a valid voice + music group; every row is refused
// with its check's text, and every receiver of the group is released.
TEST_F(RecordingEndpoint, PrepareChecksEachInputInOrder) {
    using Inputs = std::vector<EndpointPortInput>;
    struct Case {
        // The leading number is the check that the row is meant to fail; rows with the same number
        // reach one check in different ways.
        const char* name;
        std::function<void(Inputs&)> change;
        std::string error;
    };
    // Gives caps with one part left open. The error shows an absent rate as 0 Hz and an open
    // layout as 0 ch; text caps, which have neither, show both as 0.
    auto media = [](std::optional<std::uint32_t> rate, graph::ChannelLayout layout) {
        return graph::MediaCaps::audio(graph::AudioCaps{.sample_rate_hz = rate, .channel_layout = layout});
    };
    // The rows for repeated values give the second input something the first already has: endpoint
    // 1, stem 1, route 1 or the label "voice". The expected session, 1, is likewise that of the
    // first input.
    const std::vector<Case> cases = {
        {"1 another session", [](Inputs& in) { in[1].context.session_id = 5; },
         "endpoint EndpointId(2) belongs to session 5, expected 1"},
        {"2 a repeated endpoint", [](Inputs& in) { in[1].context.endpoint_id = graph::EndpointId(1); },
         "recording group contains duplicate endpoint EndpointId(1)"},
        {"3 a signal origin", [](Inputs& in) { in[1].context.origin = endpoint::EndpointOriginSignal{}; },
         "endpoint EndpointId(2) is not bound to an audio stem"},
        {"3 a source output outside any stem",
         [](Inputs& in) {
             // Only the empty stem_id makes this origin unacceptable;
             // ASourceOutputOfAStemIsRecorded shows the same kind of origin accepted with a stem.
             in[1].context.origin = endpoint::EndpointOriginSource{.source_id = 3, .stream_id = 1, .stem_id = {}};
         },
         "endpoint EndpointId(2) is not bound to an audio stem"},
        {"4 a repeated stem",
         [](Inputs& in) { in[1].context.origin = endpoint::EndpointOriginStem{graph::StemId(1)}; },
         "recording group contains duplicate stem StemId(1)"},
        {"5 a repeated route", [](Inputs& in) { in[1].context.route_id = graph::RouteId(1); },
         "recording group contains duplicate route RouteId(1)"},
        {"6 another timeline origin", [](Inputs& in) { in[1].context.session_timeline_origin_ns += 1; },
         "endpoint EndpointId(2) has a different Session timeline origin"},
        {"7 no group",
         [](Inputs& in) { in[1].context.configuration = graph::NodeConfig().with("stem_name", "music"); },
         "recording endpoint is missing recording_group_id"},
        {"8 another group", [](Inputs& in) { in[1].context.configuration = recording_config("music", "other"); },
         R"(endpoint EndpointId(2) belongs to recording group "other", expected "session.multistem.default.v1")"},
        {"9 no stem name",
         [](Inputs& in) {
             // Built by hand because recording_config would set the stem name too.
             in[1].context.configuration =
                 graph::NodeConfig().with("recording_group_id", std::string(default_recording_group_id));
         },
         "recording endpoint is missing stem_name"},
        {"10 a label of 65 bytes",
         [](Inputs& in) { in[1].context.configuration = recording_config(std::string(65, 'm')); },
         test::invalid_label_text(std::string(65, 'm'))},
        {"10 an upper-case letter", [](Inputs& in) { in[1].context.configuration = recording_config("Music"); },
         test::invalid_label_text("Music")},
        {"10 a dot", [](Inputs& in) { in[1].context.configuration = recording_config("mu.sic"); },
         test::invalid_label_text("mu.sic")},
        {"10 an empty label", [](Inputs& in) { in[1].context.configuration = recording_config(""); },
         test::invalid_label_text("")},
        {"11 a repeated label", [](Inputs& in) { in[1].context.configuration = recording_config("voice"); },
         R"(recording group contains duplicate stem label "voice")"},
        {"12 a signal receiver", [](Inputs& in) { in[1].receiver = signal_receiver(); },
         "multistem recording accepts only realtime audio inputs"},
        {"13 no sample rate", [&](Inputs& in) { in[1].media = media(std::nullopt, graph::ChannelLayout::Stereo); },
         "endpoint EndpointId(2) has invalid sample spec 0 Hz/2 ch"},
        {"13 an open layout", [&](Inputs& in) { in[1].media = media(48000, graph::ChannelLayout::Any); },
         "endpoint EndpointId(2) has invalid sample spec 48000 Hz/0 ch"},
        {"13 not audio", [](Inputs& in) { in[1].media = graph::MediaCaps::text(); },
         "endpoint EndpointId(2) has invalid sample spec 0 Hz/0 ch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each attempt uses up its receivers, so every row needs new stems and edges. The
        // coordinator stays the same, which also shows that a refused group does not spoil the
        // next preparation.
        reset_stems();
        add_default_stems();
        Inputs in = inputs();
        c.change(in);
        // The whole group moves in, so a refusal has to release the valid first input as well as
        // the changed one.
        auto prepared = coordinator_->prepare(std::move(in));
        ASSERT_FALSE(prepared.has_value());
        expect_failure(prepared.error(), EndpointFailureStage::Prepare, c.error);
        expect_all_released();
    }
}

TEST_F(RecordingEndpoint, AnEmptyGroupIsRefused) {
    // The coordinator is built with only a root and a group name. Session and timeline origin come
    // from the inputs, so an empty group has nothing to record under.
    auto prepared = coordinator_->prepare({});
    ASSERT_FALSE(prepared.has_value());
    expect_failure(prepared.error(), EndpointFailureStage::Prepare,
                   "recording group must contain at least one endpoint");
}

// The audio output of a typed source such as pushed PCM records like a stem when it belongs to one.
TEST_F(RecordingEndpoint, ASourceOutputOfAStemIsRecorded) {
    add_default_stems();
    std::vector<EndpointPortInput> in = inputs();
    // Source 9 and stream 3 differ from the stem id on purpose: the job below must name the stem,
    // 1, and neither of the others.
    in[0].context.origin = endpoint::EndpointOriginSource{.source_id = 9, .stream_id = 3, .stem_id = graph::StemId(1)};
    auto prepared = coordinator_->prepare(std::move(in));
    ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
    // The cast to a reference throws if the driver is of another type. `job` points into the
    // prepared driver, so it is read before the preparation is cancelled below.
    const auto& job = dynamic_cast<const PreparedSessionMultistemEndpoint&>(**prepared).job();
    ASSERT_EQ(job.stems.size(), 2u);
    EXPECT_EQ(job.stems[0].label, "voice");
    EXPECT_EQ(job.stems[0].stem_id, 1u);
    EXPECT_EQ(job.stems[1].channels, 2u);
    EXPECT_EQ(job.session_timeline_origin_ns, test::origin_ns);

    // Cancelling ends the preparation without a recording: the receivers are let go and the
    // receipt stays empty.
    EXPECT_TRUE(std::move(**prepared).cancel_preparation().has_value());
    expect_all_released();
    EXPECT_EQ(published(), nullptr);
}

// An existing directory or pending marker stops the start before a thread or a directory exists.
TEST_F(RecordingEndpoint, StartRefusesExistingOutput) {
    struct Case {
        const char* name;
        std::filesystem::path taken;
        bool directory;
    };
    const std::vector<Case> cases = {
        {"session directory", session(), true},
        {"pending marker", pending_marker_path(root(), test::session_id), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root());
        // The root has to exist first, because both the directory and the marker of the cases are
        // direct entries of it.
        std::filesystem::create_directories(root());
        if (c.directory) {
            std::filesystem::create_directory(c.taken);
        } else {
            test::write_file(c.taken, "");
        }
        // The earlier case's receivers went with its refused start. The coordinator can be kept,
        // since that start published no outcome.
        reset_stems();
        add_default_stems();
        // The gate passed here is never opened, so the refusal has to come from start itself and
        // not from the recorder thread.
        auto running = std::move(*prepare()).start(EndpointStartGate());
        ASSERT_FALSE(running.has_value());
        expect_failure(running.error(), EndpointFailureStage::Start,
                       "recording output already exists: " + c.taken.string());
        EXPECT_EQ(test::live_threads_named(recorder_thread), 0u);
        // The entry that was already there must be the only one. In the marker case this also
        // shows that no session directory is left behind by the refused start.
        EXPECT_EQ(test::tree_of(root()), std::vector<std::string>{c.taken.filename().string()});
        expect_all_released();
    }
}

TEST_F(RecordingEndpoint, AStopBeforeTheGateOpensCreatesNothing) {
    add_default_stems();
    // These frames wait on the edge and are never recorded. They must still be released, and they
    // must not appear in the observations.
    send(0, 3);
    EndpointStartGate gate;
    auto running = run(gate);
    // The recorder thread already exists while the gate is closed, and its name ends in the
    // session id.
    EXPECT_EQ(test::live_threads_named(std::string(recorder_thread) + "1"), 1u);
    // The stop has to wake a thread that is still waiting at the closed gate; otherwise the join
    // below would never return.
    ASSERT_TRUE(running->request_stop().has_value());
    auto final = std::move(*running).join_and_finalize();
    EXPECT_TRUE(final.result.has_value()) << final.result.error().to_string();
    EXPECT_EQ(final.observations, EndpointDriverObservations{});
    // The start created the root along with the session directory, so both are taken away again.
    EXPECT_FALSE(std::filesystem::exists(root()));
    EXPECT_EQ(published(), nullptr);
    expect_all_released();
}

// The start takes the session directory, so that a second recording of the same root and session
// id (another process's: session ids count from 1 in each) is refused at its start, not at its stop.
// Stopped before its gate opened, the first leaves the root as it found it.
TEST_F(RecordingEndpoint, TheStartTakesTheSessionDirectory) {
    add_default_stems();
    EndpointStartGate gate;
    auto first = run(gate);
    EXPECT_TRUE(std::filesystem::is_directory(session()));

    // The first two receivers are already with the running driver, so the next prepare() gets a
    // group of this stem alone.
    add_stem("other", 3, 1);
    auto second = std::move(*prepare()).start(EndpointStartGate());
    ASSERT_FALSE(second.has_value());
    expect_failure(second.error(), EndpointFailureStage::Start, "recording output already exists: " + session().string());
    // One thread is still the first recording's: the refused start added none and did not disturb
    // the running one.
    EXPECT_EQ(test::live_threads_named(std::string(recorder_thread) + "1"), 1u);

    ASSERT_TRUE(first->request_stop().has_value());
    auto final = std::move(*first).join_and_finalize();
    EXPECT_TRUE(final.result.has_value()) << final.result.error().to_string();
    // The root can vanish only if the refused second start left nothing in it.
    EXPECT_FALSE(std::filesystem::exists(root()));
    expect_all_released();
}

// Every way of asking the recording to end finishes its files and publishes its outcome.
TEST_F(RecordingEndpoint, StopAndBothShutdownsFinishTheRecording) {
    struct Case {
        const char* name;
        std::function<endpoint::EndpointResult(RunningEndpointDriver&)> ask;
    };
    // Abort is expected to give the same complete recording as the other two: it does not throw
    // away frames that were already written.
    const std::vector<Case> cases = {
        {"stop", [](RunningEndpointDriver& r) { return r.request_stop(); }},
        {"graceful", [](RunningEndpointDriver& r) { return r.request_shutdown(EndpointShutdownMode::Graceful); }},
        {"abort", [](RunningEndpointDriver& r) { return r.request_shutdown(EndpointShutdownMode::Abort); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndpointStartGate gate;
        auto running = run_afresh(gate);
        send(0, 7);
        send(1, 5);
        // Waiting first keeps the result independent of timing, so the three requests can be held
        // to the same frame counts.
        ASSERT_TRUE(written(*running, 12));
        EXPECT_TRUE(c.ask(*running).has_value());
        auto final = std::move(*running).join_and_finalize();
        ASSERT_TRUE(final.result.has_value()) << final.result.error().to_string();
        ASSERT_NE(published(), nullptr);
        EXPECT_EQ(published()->state, RecordingState::Complete);
        // The first three values are frames received, delivered and dropped, and the last is
        // failures. Here 7 + 5 = 12 frames arrived and all were written.
        EXPECT_EQ(final.observations, (EndpointDriverObservations{12, 12, 0, 0, 0}));
        EXPECT_EQ(test::read_json(manifest_path(session()))["state"], "complete");
        // The stems differ in length and in channel count, so files with swapped content would not
        // pass.
        test::expect_wav_samples(stem_wav_path(session(), "voice"), 1, stems_[0]->samples_of(7));
        test::expect_wav_samples(stem_wav_path(session(), "music"), 2, stems_[1]->samples_of(5));
        EXPECT_EQ(test::live_threads_named(recorder_thread), 0u);
    }
}

TEST_F(RecordingEndpoint, OneFailedStemFailsTheFinalizationButIsStillPublished) {
    add_default_stems();
    StemFrames& drums = add_stem("drums", 3, 1);
    EndpointStartGate gate;
    auto running = run(gate);
    gate.open();
    send(0, 4);
    send(1, 4);
    ASSERT_TRUE(edges_[2].send(drums.make(0)));
    // Frame 0 sets the permission epoch this stem expects, 0. Changing it to 5 makes frame 1 break
    // the lineage, which fails this stem while the other two go on.
    ASSERT_TRUE(edges_[2].send(drums.make(1, [](frame::FrameLineage& l) { l.permission_epoch = 5; })));
    // The failure shows in the live observations before any stop. Waiting for it makes sure the
    // bad frame was handled, since the count of written frames does not include it.
    ASSERT_TRUE(test::eventually([&] { return running->observations().failures_total == 1; }));
    // 4 voice, 4 music and the one good drums frame make 9.
    ASSERT_TRUE(written(*running, 9));
    ASSERT_TRUE(running->request_stop().has_value());
    auto final = std::move(*running).join_and_finalize();

    const char* drums_error = "stem 'drums' frame lineage PermissionEpoch is 5, expected 0";
    ASSERT_FALSE(final.result.has_value());
    expect_failure(final.result.error(), EndpointFailureStage::JoinFinalize, drums_error);
    // The failed stem counts the one frame its file keeps, and the one it could not keep as dropped.
    EXPECT_EQ(final.observations, (EndpointDriverObservations{10, 9, 1, 0, 1}));
    const RecordingOutcome* outcome = published();
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->state, RecordingState::Incomplete);
    EXPECT_EQ(outcome->completed_stems, 2u);
    EXPECT_EQ(outcome->failed_stems, 1u);
    // Outcome and manifest list the stems in the order of the inputs, so drums, added third, is at
    // index 2.
    EXPECT_EQ(outcome->stems[2].error, drums_error);
    EXPECT_EQ(outcome->stems[2].written_frames, 1u);
    EXPECT_EQ(outcome->errors, std::vector<std::string>{drums_error});
    // The totals worked out from the published outcome must agree with those the driver returned.
    EXPECT_EQ(final.observations, recording_totals(*outcome));

    const nlohmann::json manifest = test::read_json(manifest_path(session()));
    EXPECT_EQ(manifest["state"], "incomplete");
    EXPECT_EQ(manifest["errors"], nlohmann::json::array({drums_error}));
    const nlohmann::json& entry = manifest["stems"][2];
    EXPECT_EQ(entry["finalization_state"], "incomplete");
    EXPECT_EQ(entry["error"], drums_error);
    // The entry keeps the epoch of the frame that was accepted, not the 5 of the refused one.
    EXPECT_EQ(entry["permission_epoch"], 0);
    // What the failed stem wrote before its failure is accounted for like a complete stem's.
    const std::filesystem::path drums_wav = stem_wav_path(session(), "drums");
    EXPECT_EQ(entry["written_frames"], 1);
    EXPECT_EQ(entry["first_timestamp_ns"], 0);
    // The final timestamp is the end of the last written frame: frame 0 starts at 0 and lasts
    // frame_ns.
    EXPECT_EQ(entry["final_timestamp_ns"], test::frame_ns);
    EXPECT_EQ(entry["wav_bytes"], std::filesystem::file_size(drums_wav));
    // The checksum covers the bytes of the finished WAV file, as 64-bit FNV-1a in 16 hexadecimal
    // digits with leading zeros.
    EXPECT_EQ(entry["checksum"], fmt::format("{:016x}", test::reference_fnv1a64(test::read_file(drums_wav))));
    const nlohmann::json summary = test::read_json(summary_path(session()));
    EXPECT_EQ(summary["state"], "incomplete");
    EXPECT_EQ(summary["completed_stems"], 2);
    EXPECT_EQ(summary["failed_stems"], 1);
    test::expect_wav_samples(stem_wav_path(session(), "drums"), 1, drums.samples_of(1));
}

TEST_F(RecordingEndpoint, ASecondFinalizationIsRefused) {
    add_default_stems();
    EndpointStartGate gate;
    auto running = run(gate);
    gate.open();
    send(0, 2);
    send(1, 2);
    ASSERT_TRUE(written(*running, 4));
    ASSERT_TRUE(running->request_stop().has_value());
    ASSERT_TRUE(std::move(*running).join_and_finalize().result.has_value());

    // std::move is only a cast, so the driver object still exists after the first finalization and
    // can be asked again.
    auto again = std::move(*running).join_and_finalize();
    ASSERT_FALSE(again.result.has_value());
    expect_failure(again.result.error(), EndpointFailureStage::JoinFinalize,
                   "Session multistem recorder was already finalized");
    // The refusal counts as one failure of its own. The frame counts are 0 because the first
    // finalization has already handed out the recording's totals.
    EXPECT_EQ(again.observations, (EndpointDriverObservations{.failures_total = 1}));
    EXPECT_EQ(running->observations(), EndpointDriverObservations{});
    // A late stop succeeds without effect, so callers need not track whether the endpoint was
    // finalized.
    EXPECT_TRUE(running->request_stop().has_value());
    EXPECT_EQ(published()->stems[0].written_frames, 2u);
}

// A source the session lost is an error of the manifest naming the stem; the stem's audio before the
// loss stays a complete stem, and the finalization fails with the error.
TEST_F(RecordingEndpoint, ASourceLostDuringTheSessionMakesTheRecordingIncomplete) {
    add_default_stems();
    EndpointStartGate gate;
    auto running = run(gate);
    gate.open();
    send(0, 3);
    send(1, 3);
    ASSERT_TRUE(written(*running, 6));
    // Stem 9 is not in this recording, so its loss must leave no trace. Only the voice loss may
    // appear in the errors below.
    const EndpointSourceLoss losses[] = {
        {.stem_id = 1, .reason = "macOS input stream callback failed (device-lost)"},
        {.stem_id = 9, .reason = "a stem this recording does not hold"},
    };
    // The losses are noted before the stop, so that they are known when the manifest gets its
    // final state.
    running->note_source_losses(losses);
    ASSERT_TRUE(running->request_stop().has_value());
    auto final = std::move(*running).join_and_finalize();

    const char* lost = "stem 'voice' lost its source: macOS input stream callback failed (device-lost)";
    ASSERT_FALSE(final.result.has_value());
    expect_failure(final.result.error(), EndpointFailureStage::JoinFinalize, lost);
    // No frame was dropped and no stem failed, so the counters look like those of a good
    // recording. The loss shows only in the result, the state and the errors.
    EXPECT_EQ(final.observations, (EndpointDriverObservations{6, 6, 0, 0, 0}));
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->state, RecordingState::Incomplete);
    EXPECT_EQ(published()->failed_stems, 0u);
    EXPECT_EQ(published()->errors, std::vector<std::string>{lost});
    const nlohmann::json manifest = test::read_json(manifest_path(session()));
    EXPECT_EQ(manifest["state"], "incomplete");
    EXPECT_EQ(manifest["errors"], nlohmann::json::array({lost}));
    EXPECT_EQ(manifest["stems"][0]["finalization_state"], "complete");
    EXPECT_EQ(test::read_json(summary_path(session()))["state"], "incomplete");
    test::expect_manifest_matches_files(session());
}

// A stem that missed frames on their way to it is incomplete in its own entry and outcome, not only
// in the manifest's errors. What a stop dropped fails the finalization; what a cancel discarded it
// asked for: the recording says so and the endpoint does not fail.
TEST_F(RecordingEndpoint, AStemThatMissedFramesIsIncompleteInItsOwnEntry) {
    struct Case {
        const char* name;
        // Chooses the wording of the error and whether the finalization fails; the recording is
        // incomplete in both cases.
        bool by_cancel;
        const char* error;
    };
    const Case cases[] = {
        {"stop", false, "stem 'voice' missed 4 frames that the stop dropped on their way to it"},
        {"cancel", true, "stem 'voice' missed 4 frames that the cancel discarded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndpointStartGate gate;
        auto running = run_afresh(gate);
        send(0, 3);
        send(1, 3);
        ASSERT_TRUE(written(*running, 6));
        // The reason is empty and frames_missed is set, so this reads as missed frames and not as
        // a lost source.
        const EndpointSourceLoss losses[] = {{.stem_id = 1, .reason = {}, .frames_missed = 4, .by_cancel = c.by_cancel}};
        running->note_source_losses(losses);
        ASSERT_TRUE(running->request_stop().has_value());
        auto final = std::move(*running).join_and_finalize();

        // Only a stop's drop makes the endpoint fail. After a cancel the result is a success,
        // although the published state and the manifest still say incomplete.
        EXPECT_EQ(final.result.has_value(), c.by_cancel);
        if (!c.by_cancel) expect_failure(final.result.error(), EndpointFailureStage::JoinFinalize, c.error);
        const RecordingOutcome* outcome = published();
        ASSERT_NE(outcome, nullptr);
        EXPECT_EQ(outcome->state, RecordingState::Incomplete);
        EXPECT_EQ(outcome->errors, std::vector<std::string>{c.error});
        EXPECT_EQ(outcome->stems[0].error, c.error);
        EXPECT_EQ(outcome->stems[0].written_frames, 3u);
        // The separate count is kept for a cancel alone; frames dropped by a stop appear only in
        // the error text.
        EXPECT_EQ(outcome->stems[0].frames_discarded_by_cancel, c.by_cancel ? 4u : 0u);
        EXPECT_EQ(outcome->stems[1].error, std::nullopt);
        // A stem that missed frames counts as failed, unlike one that lost its source, which is
        // still counted as completed.
        EXPECT_EQ((std::pair{outcome->completed_stems, outcome->failed_stems}), (std::pair{std::uint64_t{1}, std::uint64_t{1}}));
        const nlohmann::json manifest = test::read_json(manifest_path(session()));
        EXPECT_EQ(manifest["errors"], nlohmann::json::array({c.error}));
        EXPECT_EQ(manifest["stems"][0]["finalization_state"], "incomplete");
        EXPECT_EQ(manifest["stems"][0]["error"], c.error);
        // Missed frames are not added to the written ones: the entry stays at the 3 in the file,
        // not 7.
        EXPECT_EQ(manifest["stems"][0]["written_frames"], 3);
        EXPECT_EQ(manifest["stems"][1]["finalization_state"], "complete");
        const nlohmann::json summary = test::read_json(summary_path(session()));
        EXPECT_EQ(summary["state"], "incomplete");
        EXPECT_EQ(summary["failed_stems"], 1);
        test::expect_manifest_matches_files(session());
    }
}

// A finishing file that cannot be written still publishes the outcome: its state stays Recording,
// like the manifest on disk, and the error names the file.
TEST_F(RecordingEndpoint, AFinishingFileThatCannotBeWrittenIsReportedWithItsPath) {
    add_default_stems();
    EndpointStartGate gate;
    auto running = run(gate);
    gate.open();
    send(0, 2);
    send(1, 2);
    // Frames written mean that the recorder has set up its directories, so `metrics` exists and
    // can be replaced below.
    ASSERT_TRUE(written(*running, 4));
    const std::filesystem::path metrics = session() / "metrics";
    // remove deletes only an empty directory, so this relies on nothing being written into
    // `metrics` before the stop. With a plain file in its place, opening a file below it gives
    // "Not a directory".
    std::filesystem::remove(metrics);
    test::write_file(metrics, "");
    ASSERT_TRUE(running->request_stop().has_value());
    auto final = std::move(*running).join_and_finalize();

    const std::string error = fmt::format("I/O error: {}: Not a directory", (metrics / "destinations.jsonl").string());
    ASSERT_FALSE(final.result.has_value());
    expect_failure(final.result.error(), EndpointFailureStage::JoinFinalize, error);
    // All 4 frames were written and no stem failed; the one failure is the finishing file.
    EXPECT_EQ(final.observations, (EndpointDriverObservations{4, 4, 0, 0, 1}));
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->state, RecordingState::Recording);
    EXPECT_EQ(published()->errors, std::vector<std::string>{error});
    EXPECT_EQ(published()->stems[1].written_frames, 2u);
    // The manifest written at the start is still the one on disk, so a reader does not mistake the
    // recording for a finished one.
    EXPECT_EQ(test::read_json(manifest_path(session()))["state"], "recording");
}

// A recording that cannot start records nothing, and still reports its outcome at the stop: every
// stem failed with the start's error, and the directory it took is gone again.
TEST_F(RecordingEndpoint, ARecordingThatFailsAtItsStartIsStillPublished) {
    add_default_stems();
    EndpointStartGate gate;
    auto running = run(gate);
    const std::filesystem::path stems = session() / "stems";
    // The start has taken the session directory but has made nothing inside it yet. A plain file
    // named `stems` then makes the recorder's own creation of that directory fail once the gate
    // opens.
    test::write_file(stems, "");
    gate.open();
    // Without this wait the stop could come first, and a recording stopped before it begins is a
    // success that publishes nothing.
    ASSERT_TRUE(test::eventually([&] { return running->observations().failures_total > 0; }));
    ASSERT_TRUE(running->request_stop().has_value());
    auto final = std::move(*running).join_and_finalize();

    const std::string error = fmt::format("I/O error: {}: File exists", stems.string());
    ASSERT_FALSE(final.result.has_value());
    expect_failure(final.result.error(), EndpointFailureStage::JoinFinalize, error);
    // One failure is counted for each of the two stems, although the outcome lists their common
    // error once.
    EXPECT_EQ(final.observations.failures_total, 2u);
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->session_dir, session());
    EXPECT_EQ(published()->state, RecordingState::Incomplete);
    EXPECT_EQ(published()->errors, std::vector<std::string>{error});
    EXPECT_EQ((std::pair{published()->completed_stems, published()->failed_stems}), (std::pair<std::uint64_t, std::uint64_t>{0, 2}));
    ASSERT_EQ(published()->stems.size(), 2u);
    EXPECT_EQ(published()->stems[0].label, "voice");
    // In a stem's entry the start's error is prefixed with the stem's name; the list of errors
    // keeps it bare.
    EXPECT_EQ(published()->stems[1].error, "stem 'music': " + error);
    // The whole directory goes, including the file the test put into it.
    EXPECT_FALSE(std::filesystem::exists(session()));
}

// The receipt holds one outcome: a second recording of the same coordinator cannot replace it.
TEST_F(RecordingEndpoint, TheReceiptIsFilledOnce) {
    std::vector<EndpointDriverObservations> observations;
    std::vector<endpoint::EndpointResult> results;
    // The id serves as session id and as frame count. Different sessions have different
    // directories, so the second start is not refused, while the coordinator and its receipt stay
    // the same.
    for (const std::uint64_t id : {1u, 2u}) {
        reset_stems();
        add_default_stems(id);
        EndpointStartGate gate;
        auto running = run(gate);
        gate.open();
        send(0, id);
        send(1, id);
        // Two stems with `id` frames each: 2 in the first round and 4 in the second.
        ASSERT_TRUE(written(*running, 2 * id));
        ASSERT_TRUE(running->request_stop().has_value());
        auto final = std::move(*running).join_and_finalize();
        observations.push_back(final.observations);
        results.push_back(std::move(final.result));
    }
    EXPECT_TRUE(results[0].has_value());
    ASSERT_FALSE(results[1].has_value());
    expect_failure(results[1].error(), EndpointFailureStage::JoinFinalize,
                   "multistem recording receipt was already finalized");
    // All 4 frames of the second recording were written; its single failure is the refused
    // receipt.
    EXPECT_EQ(observations[1], (EndpointDriverObservations{4, 4, 0, 0, 1}));
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->session_dir, session(1));
    // Only publishing failed, so the second session's files are finished and its manifest says
    // complete.
    EXPECT_EQ(test::read_json(manifest_path(session(2)))["state"], "complete");
}

TEST_F(RecordingEndpoint, ARunningEndpointDroppedUnfinalizedFinishesItsFilesOnly) {
    add_default_stems();
    {
        EndpointStartGate gate;
        // Declared after the gate, the driver is destroyed before it at the end of this block, and
        // its destructor has to finish the recording.
        auto running = run(gate);
        gate.open();
        send(0, 3);
        send(1, 6);
        ASSERT_TRUE(written(*running, 9));
    }
    // The destructor waits for the recorder and the stem workers to end, so the files can be read
    // right after the block.
    EXPECT_EQ(test::live_threads_named(recorder_thread), 0u);
    EXPECT_EQ(test::live_threads_named(stem_worker_thread_prefix), 0u);
    // Publishing belongs to join_and_finalize, so a dropped driver leaves the receipt empty even
    // though its files are complete.
    EXPECT_EQ(published(), nullptr);
    EXPECT_EQ(test::read_json(manifest_path(session()))["state"], "complete");
    test::expect_wav_samples(stem_wav_path(session(), "music"), 2, stems_[1]->samples_of(6));
}

// The whole road: two stems dispatched by the plan edge router, copied into the recorder's own
// branch pools, recorded by one recorder thread and read back by an independent WAV reader.
TEST(RecordingEndpointThroughPlanEdges, RecordsExactlyWhatWasSent) {
    using runtime::plan::testing::EdgeDef;
    ScratchDirectory dir;
    const std::filesystem::path root = dir.path() / "recordings";
    const std::filesystem::path session = session_directory(root, test::session_id);
    StemFrames voice("voice", 1, 1);
    StemFrames music("music", 2, 2);
    // Bytes per frame are samples times channels times 4, so the stereo stem needs twice as much.
    // The capacity of 60 holds all 50 frames a stem is sent, even if the recorder has not taken
    // any yet.
    auto parts = runtime::plan::testing::build_router({
        EdgeDef{.producer = 1, .consumer = 10, .policy = graph::CopyPolicy::CopyToBranchPool, .capacity = 60,
                .bytes_per_frame = test::frame_samples * 4, .media = voice.media()},
        EdgeDef{.producer = 2, .consumer = 11, .policy = graph::CopyPolicy::CopyToBranchPool, .capacity = 60,
                .bytes_per_frame = test::frame_samples * 2 * 4, .media = music.media()},
    });
    // Taken before the receivers are moved into the inputs. The shared pointers keep the counters
    // readable after the endpoint has let its receivers go.
    const std::vector<std::shared_ptr<runtime::plan::EdgeTelemetry>> telemetry = {parts.receivers[0].telemetry(),
                                                                                 parts.receivers[1].telemetry()};
    // Each frame must reach exactly one consumer. An assertion that fails in here leaves only the
    // lambda, not the test.
    auto dispatch = [&](std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t s = first; s < first + count; ++s) {
            const std::uint64_t now = timing::monotonic_timestamp_ns();
            ASSERT_EQ(parts.router.dispatch_from(graph::NodeId(1), "out", voice.make(s), now).frames_delivered, 1u);
            ASSERT_EQ(parts.router.dispatch_from(graph::NodeId(2), "out", music.make(s), now).frames_delivered, 1u);
        }
    };

    SessionMultistemEndpointCoordinator coordinator(root, std::string(default_recording_group_id));
    std::vector<EndpointPortInput> inputs;
    inputs.push_back(recording_input(EndpointAudioReceiver(std::move(parts.receivers[0])), voice, 1));
    inputs.push_back(recording_input(EndpointAudioReceiver(std::move(parts.receivers[1])), music, 2));
    // Both inputs must give the same key before they are handed to one prepare call.
    for (const EndpointPortInput& input : inputs) {
        EXPECT_EQ(coordinator.preparation_group(input.context.route_id, input.context),
                  endpoint::PreparationGroupKey::named(std::string(default_recording_group_id)));
    }
    auto prepared = coordinator.prepare(std::move(inputs));
    ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
    EndpointStartGate gate;
    auto started = std::move(**prepared).start(gate);
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    // The driver stays owned by `started`; the move at finalization below only casts this
    // reference.
    RunningEndpointDriver& running = **started;
    // One recorder thread serves both stems. The exact name is checked next, so the match on the
    // prefix cannot come from another session's thread.
    EXPECT_EQ(test::live_threads_named(recorder_thread), 1u);
    EXPECT_EQ(test::live_threads_named("tindervox-session-recorder-1"), 1u);

    // Frames sent behind the closed gate wait on their edges; the start took the session directory,
    // and nothing is written into it yet.
    dispatch(0, 20);
    EXPECT_TRUE(std::filesystem::is_directory(session));
    EXPECT_TRUE(std::filesystem::is_empty(session));
    // Frames count as received only when the recorder takes them, so the 20 waiting on each edge
    // do not show yet.
    EXPECT_EQ(running.observations(), EndpointDriverObservations{});
    gate.open();
    // Continues at frame 20, so each stem gets frames 0 to 49 without a gap across the opening of
    // the gate, 100 in total.
    dispatch(20, 30);
    ASSERT_TRUE(test::eventually([&] { return running.observations().frames_delivered_total == 100; }));
    // The stem workers, one for each stem, are counted while the recording runs, as they have
    // ended once it is finalized.
    EXPECT_EQ(test::live_threads_named(stem_worker_thread_prefix), 2u);
    ASSERT_TRUE(running.request_stop().has_value());
    auto final = std::move(running).join_and_finalize();
    ASSERT_TRUE(final.result.has_value()) << final.result.error().to_string();
    EXPECT_EQ(test::live_threads_named(recorder_thread), 0u);

    const RecordingOutcome* outcome = coordinator.receipt_state()->outcome();
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->session_dir, session);
    EXPECT_EQ(outcome->state, RecordingState::Complete);
    EXPECT_EQ(outcome->completed_stems, 2u);
    EXPECT_EQ(final.observations, recording_totals(*outcome));
    // The edges count deliveries independently of the endpoint, so equal sums show that no frame
    // was lost between router and recorder.
    EXPECT_EQ(final.observations.frames_received_total,
              telemetry[0]->snapshot().frames_delivered_total + telemetry[1]->snapshot().frames_delivered_total);
    EXPECT_EQ(final.observations.frames_delivered_total,
              outcome->stems[0].written_frames + outcome->stems[1].written_frames);
    EXPECT_EQ(final.observations, (EndpointDriverObservations{100, 100, 0, 0, 0}));

    // The complete listing also proves what is absent: no pending marker or temporary file remains
    // in the root.
    EXPECT_EQ(test::tree_of(root), (std::vector<std::string>{
                                       "session-1",
                                       "session-1/events",
                                       "session-1/events/discontinuities.jsonl",
                                       "session-1/events/permissions.jsonl",
                                       "session-1/manifest.json",
                                       "session-1/metrics",
                                       "session-1/metrics/destinations.jsonl",
                                       "session-1/metrics/summary.json",
                                       "session-1/stems",
                                       "session-1/stems/music.wav",
                                       "session-1/stems/voice.wav",
                                   }));
    test::expect_wav_samples(stem_wav_path(session, "voice"), 1, voice.samples_of(50));
    test::expect_wav_samples(stem_wav_path(session, "music"), 2, music.samples_of(50));
    const nlohmann::json manifest = test::read_json(manifest_path(session));
    EXPECT_EQ(manifest["state"], "complete");
    EXPECT_EQ(manifest["recording_group_id"], default_recording_group_id);
    EXPECT_EQ(manifest["stems"][1]["channels"], 2);
    EXPECT_EQ(manifest["stems"][1]["source_timeline_origin_ns"], test::origin_ns);
    test::expect_manifest_matches_files(session);
    const nlohmann::json summary = test::read_json(summary_path(session));
    EXPECT_EQ(summary["completed_stems"], 2);
    EXPECT_EQ(summary["failed_stems"], 0);
    // The file is created even when there is nothing to report. Frames sent before and after the
    // gate opened must not be logged as a discontinuity.
    EXPECT_EQ(test::read_file(discontinuities_path(session)), "");
}

}  // namespace
}  // namespace tindervox::recording
