// A session's recording without the endpoint: the checks that refuse a start before anything
// exists, the stem threads' clean-up when one cannot start, stems that fail or panic, and what a
// finished or abandoned recording leaves on disk.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/recording/multistem_recording.h"
#include "engine/recording/manifest.h"
#include "engine/recording/recording_paths.h"
#include "engine/util/named_thread.h"
#include "recording_session_fixtures.h"

namespace tindervox::recording {
namespace {

using runtime::plan::EndpointAudioReceiver;
using test::ScratchDirectory;
using test::StemFrames;
using test::TestEdge;

// Stems with their edges; each input takes its edge's receiver.
class RecordingMultistem : public ::testing::Test {
protected:
    // Stems and edges are appended together, so one index serves both vectors. The returned
    // reference survives later additions because the vector holds pointers and growing it does not
    // move the StemFrames; clearing stems_ ends it. An edge of 60 has room for the frames these
    // tests send before anything reads them.
    StemFrames& add_stem(std::string label, std::uint64_t stem_id, std::uint8_t channels) {
        stems_.push_back(std::make_unique<StemFrames>(std::move(label), stem_id, channels));
        edges_.push_back(test::make_edge(60));
        return *stems_.back();
    }
    // Indexes start at 0 and stem ids at 1: voice is index 0 with id 1, drums is index 2 with id
    // 3.
    void add_default_stems() {
        add_stem("voice", 1, 1);
        add_stem("music", 2, 2);
        add_stem("drums", 3, 1);
    }

    // Call this once per stem: it moves the receiver out of the edge, and a second call would
    // dereference an empty holder. The reset is needed because moving the content out does not by
    // itself empty the holder. The sender stays in the edge for the test to use.
    SessionRecorderStemInput input(std::size_t i) {
        SessionRecorderStemInput made = stems_[i]->input(std::move(*edges_[i].receiver));
        edges_[i].receiver.reset();
        return made;
    }
    // Keeps declaration order, on which the tests rely when they change in[1] to alter music or
    // read outcome.stems[2] for drums.
    std::vector<SessionRecorderStemInput> inputs() {
        std::vector<SessionRecorderStemInput> all;
        for (std::size_t i = 0; i < stems_.size(); ++i) all.push_back(input(i));
        return all;
    }

    // Fills in what the tests have in common; a test passes a seam just when it wants to replace
    // the body that the stem threads run.
    RecorderResult<SessionMultistemRecording> start(std::vector<SessionRecorderStemInput> in,
                                                    const StemWorkerSeam& seam = {}) {
        return SessionMultistemRecording::start(root(), test::session_id, std::string(default_recording_group_id),
                                                std::move(in), seam);
    }

    // Numbering starts at sequence 0 on each call, so a second call for the same stem would repeat
    // sequences. Tests that continue or skip call test::send_frames with a first sequence and a
    // count of their own.
    void send(std::size_t i, std::uint64_t count) { test::send_frames(edges_[i], *stems_[i], 0, count); }

    // A subdirectory of the scratch directory that the fixture does not create, so a test can tell
    // from its existence whether a start touched the disk.
    [[nodiscard]] std::filesystem::path root() const { return dir_.path() / "recordings"; }
    [[nodiscard]] std::filesystem::path session() const { return session_directory(root(), test::session_id); }

    // Members are destroyed in reverse order of declaration: the edges go first, then the stems,
    // and the directory last.
    ScratchDirectory dir_;
    std::vector<std::unique_ptr<StemFrames>> stems_;
    std::vector<TestEdge> edges_;
};

// Each row breaks one input of a valid batch; the start is refused and the root never created.
TEST_F(RecordingMultistem, StartRefusesBadInputsBeforeCreatingAnything) {
    struct Case {
        const char* name;
        // Receives the whole batch, so a row can break one stem alone or make it clash with
        // another.
        std::function<void(std::vector<SessionRecorderStemInput>&)> change;
        // Borrowed, not owned: two rows point into path_label and upper_case_label, which are
        // declared before the table and so outlive it.
        const char* error;
    };
    const std::string path_label = test::invalid_label_text("../x");
    const std::string upper_case_label = test::invalid_label_text("Voice");
    // A repeated id is reported in the same words as a repeated label and names the later stem:
    // drums takes id 2 from music, and the expected text says 'drums'. The sample spec rows show
    // that both numbers are printed even when one of them is valid.
    const std::vector<Case> cases = {
        {"duplicate label", [](auto& in) { in[2].label = "voice"; }, "duplicate stem label 'voice'"},
        {"duplicate stem id", [](auto& in) { in[2].stem_id = 2; }, "duplicate stem label 'drums'"},
        {"a path for a label", [](auto& in) { in[1].label = "../x"; }, path_label.c_str()},
        {"an upper-case label", [](auto& in) { in[0].label = "Voice"; }, upper_case_label.c_str()},
        {"another session", [](auto& in) { in[1].session_id = 9; }, "stem 'music' belongs to session 9, expected 1"},
        {"no sample rate", [](auto& in) { in[1].sample_rate_hz = 0; },
         "stem 'music' has invalid sample spec 0 Hz/2 ch"},
        {"no channels", [](auto& in) { in[0].channels = 0; }, "stem 'voice' has invalid sample spec 48000 Hz/0 ch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Making the inputs took the receivers out of the previous row's edges, and
        // add_default_stems appends, so both vectors must be emptied before the valid batch is
        // built again.
        stems_.clear();
        edges_.clear();
        add_default_stems();
        std::vector<SessionRecorderStemInput> in = inputs();
        c.change(in);
        auto recording = start(std::move(in));
        ASSERT_FALSE(recording.has_value());
        EXPECT_EQ(recording.error().to_string(), c.error);
        // The root's absence also gives the next row the same starting point, since all the rows
        // share one scratch directory.
        EXPECT_FALSE(std::filesystem::exists(root()));
        EXPECT_EQ(test::live_threads_named(stem_worker_thread_prefix), 0u);
    }
}

TEST_F(RecordingMultistem, AnExistingSessionDirectoryIsLeftAlone) {
    add_default_stems();
    // The nested directory makes the session directory exist and gives the check below some
    // content that must survive.
    std::filesystem::create_directories(session() / "mine");
    auto recording = start(inputs());
    ASSERT_FALSE(recording.has_value());
    EXPECT_EQ(recording.error().to_string(), "recording output already exists: " + session().string());
    // Exactly the two earlier entries remain: the refused start neither added files nor removed
    // the directory. This is the opposite of a start that fails after making the directory itself,
    // which takes it away again.
    EXPECT_EQ(test::tree_of(root()), (std::vector<std::string>{"session-1", "session-1/mine"}));
}

TEST_F(RecordingMultistem, StartWritesThePendingManifestAndRunsOneThreadPerStem) {
    add_default_stems();
    auto recording = start(inputs());
    ASSERT_TRUE(recording.has_value()) << recording.error().to_string();
    // Read while the recording is still alive, so this is the file that start itself wrote and not
    // the one left by finish.
    const nlohmann::json manifest = test::read_json(manifest_path(session()));
    EXPECT_EQ(manifest["state"], "recording");
    EXPECT_EQ(manifest["stems"].size(), 3u);
    EXPECT_EQ(manifest["stems"][1]["label"], "music");
    EXPECT_EQ(manifest["stems"][1]["finalization_state"], "recording");
    // The listing descends into subdirectories, so the absence of nested names means that events,
    // metrics and stems are still empty: no WAV file exists before a stem has a frame.
    EXPECT_EQ(test::tree_of(session()), (std::vector<std::string>{"events", "manifest.json", "metrics", "stems"}));
    // The full thread name is asked for here, label included, so three threads that all served one
    // stem would not pass.
    for (const char* label : {"voice", "music", "drums"}) {
        EXPECT_EQ(test::live_threads_named(std::string(stem_worker_thread_prefix) + label), 1u) << label;
    }
}

// Frames of every stem written; the stem stopped before its first frame is the only failure.
TEST_F(RecordingMultistem, AStemWithoutFramesFailsAloneWithMissingLineage) {
    add_default_stems();
    auto recording = start(inputs());
    ASSERT_TRUE(recording.has_value());
    // Thirty and twenty frames fit in edges of 60 even if the stems have read nothing yet, so no
    // drops can disturb the counts below.
    send(0, 30);
    send(1, 20);
    // Finishing consumes the recording, hence the move; the results are read from the outcome and
    // from the files afterwards.
    const RecordingOutcome outcome = std::move(*recording).finish();

    const char* missing = "stem 'drums' ended before delivering authoritative lineage: it received no frame";
    // One failed stem makes the whole recording incomplete, although the two others are counted
    // and written as complete.
    EXPECT_EQ(outcome.state, RecordingState::Incomplete);
    EXPECT_EQ(outcome.completed_stems, 2u);
    EXPECT_EQ(outcome.failed_stems, 1u);
    ASSERT_EQ(outcome.stems.size(), 3u);
    EXPECT_EQ(outcome.stems[0].written_frames, 30u);
    EXPECT_EQ(outcome.stems[1].written_frames, 20u);
    EXPECT_EQ(outcome.stems[2].error, missing);
    EXPECT_EQ(outcome.stems[2].written_frames, 0u);
    EXPECT_EQ(outcome.stems[0].telemetry.frames_delivered_total, 30u);
    EXPECT_EQ(outcome.manifest_path(), session() / "manifest.json");
    EXPECT_EQ(outcome.errors, std::vector<std::string>{missing});

    const nlohmann::json manifest = test::read_json(manifest_path(session()));
    EXPECT_EQ(manifest["state"], "incomplete");
    EXPECT_EQ(manifest["errors"], nlohmann::json::array({missing}));
    const auto& drums = manifest["stems"][2];
    EXPECT_EQ(drums["finalization_state"], "incomplete");
    EXPECT_EQ(drums["error"], missing);
    // Lineage arrives with frames, so it stays null for a stem that got none, while the session
    // origin comes from the declaration and is known regardless.
    EXPECT_TRUE(drums["source_id"].is_null());
    EXPECT_EQ(drums["session_timeline_origin_ns"], test::origin_ns);
    EXPECT_EQ(manifest["stems"][0]["finalization_state"], "complete");
    test::expect_manifest_matches_files(session());

    const nlohmann::json summary = test::read_json(summary_path(session()));
    EXPECT_EQ(summary["state"], "incomplete");
    EXPECT_EQ(summary["completed_stems"], 2);
    EXPECT_EQ(summary["failed_stems"], 1);

    const auto permissions = test::read_lines(permissions_path(session()));
    // Permissions have one line for each stem that received frames, here 1 and 2. Destinations
    // have one line for each declared stem, so drums appears there without having a WAV file.
    ASSERT_EQ(permissions.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(permissions[0])["stem_id"], 1);
    EXPECT_EQ(nlohmann::json::parse(permissions[1])["stem_id"], 2);
    const auto destinations = test::read_lines(destinations_path(session()));
    ASSERT_EQ(destinations.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(destinations[2])["label"], "drums");
    EXPECT_FALSE(std::filesystem::exists(stem_wav_path(session(), "drums")));
    // Samples are compared with what the generator made for the 20 frames sent, as two channels,
    // so a stem that recorded its neighbour's audio would fail here.
    test::expect_wav_samples(stem_wav_path(session(), "music"), 2, stems_[1]->samples_of(20));
}

// The summary never states what the manifest does not hold: a manifest that cannot be finished
// takes the summary written before it away, and leaves no half-written replacement of its own.
TEST_F(RecordingMultistem, AManifestThatCannotBeFinishedLeavesNoSummary) {
    add_stem("voice", 1, 1);
    auto recording = start(inputs());
    ASSERT_TRUE(recording.has_value());
    send(0, 3);
    const std::filesystem::path blocked = session() / "manifest.json.next";
    // Blocked after the start, so the pending manifest is already in place and just its
    // replacement fails. A directory cannot be opened for writing, and the child inside keeps it
    // from being removed as an empty one.
    std::filesystem::create_directories(blocked / "taken");
    const RecordingOutcome outcome = std::move(*recording).finish();

    // The outcome reports the state that the manifest on disk still holds, not the one the stems
    // would have earned.
    EXPECT_EQ(outcome.state, RecordingState::Recording);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{fmt::format("I/O error: {}: Is a directory", blocked.string())});
    EXPECT_EQ(test::read_json(manifest_path(session()))["state"], "recording");
    EXPECT_FALSE(std::filesystem::exists(summary_path(session())));
    EXPECT_FALSE(std::filesystem::exists(session() / "metrics" / "summary.json.next"));
    // The failed write must not clear away what occupied its temporary name.
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "taken"));
}

// The summary follows the manifest: one that cannot be written leaves the manifest in its final
// state, with no summary beside it, and the failure in the outcome.
TEST_F(RecordingMultistem, ASummaryThatCannotBeWrittenFollowsAFinalManifest) {
    add_stem("voice", 1, 1);
    auto recording = start(inputs());
    ASSERT_TRUE(recording.has_value());
    send(0, 3);
    // The metrics directory exists since the start. The final manifest has its temporary file
    // elsewhere, so its replacement goes through.
    const std::filesystem::path blocked = session() / "metrics" / "summary.json.next";
    std::filesystem::create_directories(blocked / "taken");
    const RecordingOutcome outcome = std::move(*recording).finish();

    // State alone does not reveal this failure: it reads complete, and a caller learns of the
    // missing summary from errors or failed_beyond_cancel.
    EXPECT_EQ(outcome.state, RecordingState::Complete);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{fmt::format("I/O error: {}: Is a directory", blocked.string())});
    EXPECT_TRUE(outcome.failed_beyond_cancel());
    EXPECT_EQ(test::read_json(manifest_path(session()))["state"], "complete");
    EXPECT_FALSE(std::filesystem::exists(summary_path(session())));
}

TEST_F(RecordingMultistem, StemRecordsAreMergedInDeclarationOrder) {
    add_stem("voice", 1, 1);
    add_stem("music", 2, 2);
    auto recording = start(inputs());
    ASSERT_TRUE(recording.has_value());
    // music jumps from sequence 1 to 4 sixty milliseconds late; voice is contiguous.
    test::send_frames(edges_[1], *stems_[1], 0, 2);
    // First sequence 4, count 1: music has sent 0 and 1, so 2 and 3 are missing.
    test::send_frames(edges_[1], *stems_[1], 4, 1);
    send(0, 3);
    const RecordingOutcome outcome = std::move(*recording).finish();
    // Gaps alone do not make a recording incomplete; they are recorded as discontinuities and the
    // stems still finish as complete.
    EXPECT_EQ(outcome.state, RecordingState::Complete);
    EXPECT_TRUE(outcome.stems[0].discontinuities.empty());
    // One jump gives two records, the sequence gap first and the timestamp gap after it, and the
    // merged file keeps that order.
    ASSERT_EQ(outcome.stems[1].discontinuities.size(), 2u);
    EXPECT_EQ(outcome.stems[1].discontinuities[0].kind, DiscontinuityKind::SequenceGap);

    const auto lines = test::read_lines(discontinuities_path(session()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["kind"], "sequence_gap");
    EXPECT_EQ(nlohmann::json::parse(lines[1])["kind"], "timestamp_gap");
    // No stem's own event file may remain beside the merged one, whether it had records, like
    // music, or none, like voice.
    EXPECT_FALSE(std::filesystem::exists(stem_event_path(session(), "voice")));
    EXPECT_FALSE(std::filesystem::exists(stem_event_path(session(), "music")));
}

// A frame rejected as stale was lost, whatever audio the stem records: captured or not, the stem
// says so in the same words and reads incomplete.
TEST_F(RecordingMultistem, AStaleFrameLeavesAnyStemIncomplete) {
    add_stem("captured", 1, 1);
    add_stem("pushed", 2, 1);
    std::vector<SessionRecorderStemInput> in = inputs();
    // The one difference between the two stems besides label and id; the expected texts are
    // otherwise the same.
    in[1].captured = false;
    auto recording = start(std::move(in));
    ASSERT_TRUE(recording.has_value());
    for (std::size_t i = 0; i < 2; ++i) {
        test::send_frames(edges_[i], *stems_[i], 0, 3);
        // Sequence 1 again, after 0 to 2 have been sent: it lies behind the stem's position and is
        // rejected. Of four frames sent, three are written and one is counted as stale.
        test::send_frames(edges_[i], *stems_[i], 1, 1);
    }
    const RecordingOutcome outcome = std::move(*recording).finish();
    const std::vector<std::string> lost{"stem 'captured' rejected 1 frames as stale",
                                        "stem 'pushed' rejected 1 frames as stale"};
    EXPECT_EQ(outcome.state, RecordingState::Incomplete);
    // Errors follow declaration order, whichever of the two threads finishes first.
    EXPECT_EQ(outcome.errors, lost);
    ASSERT_EQ(outcome.stems.size(), 2u);
    const nlohmann::json manifest = test::read_json(manifest_path(session()));
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(outcome.stems[i].written_frames, 3u);
        EXPECT_EQ(outcome.stems[i].stale_frames, 1u);
        EXPECT_EQ(outcome.stems[i].error, lost[i]);
        EXPECT_EQ(manifest["stems"][i]["finalization_state"], "incomplete");
        EXPECT_EQ(manifest["stems"][i]["error"], lost[i]);
    }
}

// A stem whose queue overflowed did not get everything that reached it: it reads incomplete in its
// own entry, with the count and the cause, and so does the recording; its neighbour is complete.
TEST_F(RecordingMultistem, AStemWhoseQueueDroppedFramesReadsIncomplete) {
    add_stem("full", 1, 1);
    // Replaces the edge just added, so it must come before the next add_stem, when back() would be
    // another stem's, and before inputs() takes the receiver.
    edges_.back() = test::make_edge(2);
    add_stem("roomy", 2, 1);
    // Five frames into a queue of two before the stem reads any: three are dropped.
    for (std::uint64_t s = 0; s < 5; ++s) (void)edges_[0].send(stems_[0]->make(s));
    // The same five frames fit in the neighbour's queue of 60, which makes it the control for the
    // stem that overflowed.
    send(1, 5);
    auto recording = start(inputs());
    ASSERT_TRUE(recording.has_value());
    const RecordingOutcome outcome = std::move(*recording).finish();

    const char* lost = "stem 'full' dropped 3 frames (3 with its queue full)";
    EXPECT_EQ(outcome.state, RecordingState::Incomplete);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{lost});
    EXPECT_TRUE(outcome.failed_beyond_cancel());
    EXPECT_EQ((std::pair{outcome.completed_stems, outcome.failed_stems}), (std::pair{std::uint64_t{1}, std::uint64_t{1}}));
    ASSERT_EQ(outcome.stems.size(), 2u);
    EXPECT_EQ(outcome.stems[0].error, lost);
    // Written and dropped frames add up to what was sent, 2 + 3 = 5, so no frame disappears
    // without being counted.
    EXPECT_EQ(outcome.stems[0].written_frames + outcome.stems[0].frames_dropped(), 5u);
    EXPECT_EQ(outcome.stems[1].written_frames, 5u);
    EXPECT_FALSE(outcome.stems[1].error.has_value());
    const nlohmann::json manifest = test::read_json(manifest_path(session()));
    EXPECT_EQ(manifest["state"], "incomplete");
    EXPECT_EQ(manifest["stems"][0]["finalization_state"], "incomplete");
    EXPECT_EQ(manifest["stems"][0]["error"], lost);
    EXPECT_EQ(manifest["stems"][1]["finalization_state"], "complete");
    const nlohmann::json summary = test::read_json(summary_path(session()));
    EXPECT_EQ(summary["state"], "incomplete");
}

// A stem that missed frames for more than one cause names every one in its own error, in the order
// the manifest's errors list them: its own queue's drops first, then what was lost on the way to it.
TEST_F(RecordingMultistem, AStemThatMissedFramesForSeveralCausesNamesEachInItsError) {
    add_stem("full", 1, 1);
    edges_.back() = test::make_edge(2);
    add_stem("roomy", 2, 1);
    // The same overflow as in the test before: five frames into a queue of two, three of them
    // dropped before the start.
    for (std::uint64_t s = 0; s < 5; ++s) (void)edges_[0].send(stems_[0]->make(s));
    send(1, 5);
    auto recording = start(inputs());
    ASSERT_TRUE(recording.has_value());
    // Losses that happened before the stem's queue, matched to the stem by id and not by index.
    // The first brings its own wording; the second brings none and gets the text about the stop.
    const endpoint::EndpointSourceLoss losses[] = {
        {.stem_id = 1, .reason = {}, .frames_missed = 4,
         .missed_text = "missed 4 frames that the capture lost before its reader had them"},
        {.stem_id = 1, .reason = {}, .frames_missed = 2},
    };
    const RecordingOutcome outcome = std::move(*recording).finish(losses);

    const std::vector<std::string> causes = {
        "stem 'full' dropped 3 frames (3 with its queue full)",
        "stem 'full' missed 4 frames that the capture lost before its reader had them",
        "stem 'full' missed 2 frames that the stop dropped on their way to it",
    };
    const std::string all = causes[0] + "; " + causes[1] + "; " + causes[2];
    // The recording's list keeps the three causes as separate entries, while the stem has a single
    // error and joins the same texts with "; " in the same order.
    EXPECT_EQ(outcome.errors, causes);
    ASSERT_EQ(outcome.stems.size(), 2u);
    EXPECT_EQ(outcome.stems[0].error, all);
    EXPECT_FALSE(outcome.stems[1].error.has_value());
    const nlohmann::json manifest = test::read_json(manifest_path(session()));
    EXPECT_EQ(manifest["errors"], nlohmann::json(causes));
    EXPECT_EQ(manifest["stems"][0]["finalization_state"], "incomplete");
    EXPECT_EQ(manifest["stems"][0]["error"], all);
    EXPECT_EQ(manifest["stems"][1]["finalization_state"], "complete");
}

// A stop does not cut a stem off while its producer still sends: what comes after the stop is
// written, up to the producer's end.
TEST_F(RecordingMultistem, AStoppedStemWritesWhatArrivesUntilItsProducerEnds) {
    add_stem("voice", 1, 1);
    auto recording = start(inputs());
    ASSERT_TRUE(recording.has_value());
    send(0, 2);
    // Finishing runs on a second thread so that this one can go on sending meanwhile. The async
    // policy is required: a deferred call would not begin until get(), after the producer has
    // gone.
    auto finishing = std::async(std::launch::async, [&] { return std::move(*recording).finish(); });
    // Gives finish() time to signal its stop before more frames arrive. The expected count is 5
    // whether or not it has got that far.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Continues at sequence 2, after 0 and 1, so the stem sees one contiguous run of five frames
    // with nothing stale or missing.
    test::send_frames(edges_[0], *stems_[0], 2, 3);
    { const runtime::plan::EdgeSender gone = std::move(edges_[0].sender); }
    const RecordingOutcome outcome = finishing.get();
    EXPECT_EQ(outcome.state, RecordingState::Complete) << ::testing::PrintToString(outcome.errors);
    ASSERT_EQ(outcome.stems.size(), 1u);
    // Two frames from before the stop and three from after it.
    EXPECT_EQ(outcome.stems[0].written_frames, 5u);
}

TEST_F(RecordingMultistem, AStemThatCannotStartRemovesTheSessionDirectory) {
    add_default_stems();
    // Leaves frames waiting in voice's queue, so the clean-up is tried with a stem that has work
    // and not just with idle ones.
    send(0, 5);
    // Refuses the thread of the last declared stem for as long as this object lives, so it has to
    // exist before start is called. Voice and music are not refused.
    const util::ScopedThreadSpawnFailure refuse_drums(std::string(stem_worker_thread_prefix) + "drums",
                                                      "Resource temporarily unavailable");
    auto recording = start(inputs());
    ASSERT_FALSE(recording.has_value());
    EXPECT_EQ(recording.error().to_string(), "I/O error: Resource temporarily unavailable");
    // The directory was created by this start, so a failure takes it away whole, together with the
    // manifest and anything a stem had written.
    EXPECT_FALSE(std::filesystem::exists(session()));
    EXPECT_EQ(test::live_threads_named(stem_worker_thread_prefix), 0u);
    // Checked for all three stems, including drums, whose thread never ran: its receiver had
    // already been moved into the start.
    for (std::size_t i = 0; i < edges_.size(); ++i) test::expect_released(edges_[i], *stems_[i]);
}

// Has the same parameters as run_session_stem_worker, so it can take its place through the seam;
// stems other than music are passed straight on to the real worker.
SessionStemWorkerOutcome body_throwing_for_music(const SessionStemDeclaration& declaration,
                                                 const std::filesystem::path& session_dir,
                                                 EndpointAudioReceiver receiver, StemStopSignal& stop,
                                                 StemCounters& counters) {
    // Thrown before the receiver is used. As it is held by value, unwinding destroys it and so
    // releases the edge.
    if (declaration.label == "music") throw std::runtime_error("music body failed");
    return run_session_stem_worker(declaration, session_dir, std::move(receiver), stop, counters);
}

TEST_F(RecordingMultistem, APanickingStemFailsOnlyItself) {
    add_default_stems();
    // Queued first: the panicking stem lets go of its edge at once.
    send(0, 4);
    send(1, 4);
    send(2, 4);
    // The seam is handed over at the start, so the three threads run the replaced body from their
    // first instruction on.
    auto recording = start(inputs(), StemWorkerSeam{.body = &body_throwing_for_music});
    ASSERT_TRUE(recording.has_value());
    const RecordingOutcome outcome = std::move(*recording).finish();
    EXPECT_EQ(outcome.failed_stems, 1u);
    EXPECT_EQ(outcome.stems[0].error, std::nullopt);
    // The error names the stem by its label; the text of the exception is not part of it.
    EXPECT_EQ(outcome.stems[1].error, "recorder worker 'music' panicked");
    EXPECT_EQ(outcome.stems[1].telemetry.worker_failures_total, 1u);
    EXPECT_EQ(outcome.stems[2].error, std::nullopt);
    // Drums is declared after the failing stem and still writes its four frames, so the failure
    // does not stop the stems that follow.
    EXPECT_EQ(outcome.stems[2].written_frames, 4u);
    const nlohmann::json manifest = test::read_json(manifest_path(session()));
    EXPECT_EQ(manifest["errors"], nlohmann::json::array({"recorder worker 'music' panicked"}));
}

TEST_F(RecordingMultistem, ARecordingDroppedUnfinishedKeepsItsFilesRecording) {
    add_default_stems();
    {
        auto recording = start(inputs());
        ASSERT_TRUE(recording.has_value());
        send(0, 6);
        // Waits until the counter reaches six, so the recording is not dropped while frames are
        // still queued and the samples checked below are certain to have been written.
        ASSERT_TRUE(test::eventually([&] { return recording->workers()[0].counters().frames_written_total == 6; }));
    }
    // The recording went out of scope without finish(), and its stem threads must be gone by the
    // time its destructor returns.
    EXPECT_EQ(test::live_threads_named(stem_worker_thread_prefix), 0u);
    // Nothing finalizes the files on this path: the manifest keeps its pending state, which tells
    // a later reader that the recording was never finished.
    EXPECT_EQ(test::read_json(manifest_path(session()))["state"], "recording");
    EXPECT_FALSE(std::filesystem::exists(summary_path(session())));
    // The WAV file can still be read and holds all six frames, even though no finish completed the
    // session.
    test::expect_wav_samples(stem_wav_path(session(), "voice"), 1, stems_[0]->samples_of(6));
}

}  // namespace
}  // namespace tindervox::recording
