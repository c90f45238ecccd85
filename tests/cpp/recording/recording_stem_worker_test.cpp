// A stem's writer thread fed through a real plan edge: frames written in order until the stop, the
// end of the producer, stems that never establish their lineage, failures after it, and the thread.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/recording/recording_files.h"
#include "engine/recording/recording_paths.h"
#include "engine/recording/stem_worker.h"
#include "engine/runtime/plan/plan_edge.h"
#include "engine/model/timing/monotonic_clock.h"
#include "engine/util/named_thread.h"
#include "recording_test_support.h"
#include "tests/cpp/runtime/plan_edge_fixtures.h"

namespace tindervox::recording {
namespace {

using runtime::plan::EdgeSender;
using runtime::plan::EndpointAudioReceiver;
using runtime::plan::PlanEdgeReceiver;
using runtime::plan::testing::FrameSource;
using runtime::plan::testing::sample_value;
using test::read_file;
using test::read_wav_with_sndfile;
using test::ScratchDirectory;

// Audio frames travel through a bounded plan edge into a stem worker, and the tests compare its
// outcome, counters and edge telemetry with the WAV file it leaves. Some tests queue the frames
// first, request the stop and run the worker body on their own thread, so no timing is involved.
// The others spawn the worker thread, send while it drains, and poll before they stop, join or
// drop it. The fixture owns the sending end, and the receiving end can be handed out only once per
// edge. As long as a sender lives and nothing fails, only a stop ends a worker.
constexpr auto generous = std::chrono::seconds(20);
constexpr std::uint32_t frame_samples = 960;  // 20 ms at 48 kHz
// 960 samples at 48000 Hz last 20,000,000 ns; the expected end time of a recording is a multiple
// of this.
constexpr std::uint64_t frame_ns = 20'000'000;

// Polls `condition` until it holds or the generous deadline passes.
bool eventually(const std::function<bool()>& condition) {
    // A steady clock keeps the deadline unaffected by changes to the wall time. The deadline is
    // looked at only after the condition has failed, so a condition that holds late still counts
    // as met.
    const auto deadline = std::chrono::steady_clock::now() + generous;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A session directory, one stem's plan edge and frames that match the stem's declaration.
class RecordingStemWorker : public ::testing::Test {
protected:
    RecordingStemWorker() {
        // The worker does not create the stems directory itself: with it removed, the stem fails
        // with a WAV error, so the layout must exist before a worker starts.
        for (const char* sub : {"stems", "events", "metrics"}) std::filesystem::create_directories(session() / sub);
        auto [sender, receiver] = runtime::plan::make_plan_edge({graph::EdgeId(0), graph::NodeId(2), "in"}, 16);
        sender_.emplace(std::move(sender));
        receiver_.emplace(std::move(receiver));
    }

    [[nodiscard]] std::filesystem::path session() const { return dir_.path(); }
    [[nodiscard]] std::filesystem::path wav() const { return stem_wav_path(session(), declaration_.label); }

    // Moves the receiver out and empties the optional, leaving the worker as the edge's only
    // receiving end. It dereferences without a check, so a second call needs a new receiver_
    // first.
    EndpointAudioReceiver take_receiver() {
        EndpointAudioReceiver receiver(std::move(*receiver_));
        receiver_.reset();
        return receiver;
    }

    // Places frame `sequence` (lineage adjusted by `tweak`), waiting for room rather than dropping.
    template <class Tweak>
    void send(std::uint64_t sequence, Tweak tweak) {
        // This thread is the only sender, so room seen here is still there for the send below.
        // When no worker is running yet, nothing drains the edge: a 17th frame would wait out the
        // full 20 seconds and fail.
        ASSERT_TRUE(eventually([&] { return !sender_->is_full(); })) << "the worker stopped draining";
        ASSERT_TRUE(sender_->send(frames_.make_with(sequence, tweak), timing::monotonic_timestamp_ns()));
    }
    void send(std::uint64_t sequence) {
        send(sequence, [](frame::FrameLineage&) {});
    }
    void send_range(std::uint64_t count) {
        for (std::uint64_t n = 0; n < count; ++n) send(n);
    }

    // Runs the worker body on this thread over whatever is queued, with the stop already requested.
    SessionStemWorkerOutcome run_stopped() {
        // sender_ is still alive, so without this request the worker body would wait for more
        // frames and the call would not return.
        stop_.request();
        return run_session_stem_worker(declaration_, session(), take_receiver(), stop_, counters_);
    }

    // The WAV holds frames 0..count-1 in order, and libsndfile agrees on its format.
    void expect_wav_holds(std::uint64_t count) {
        const test::WavReadback back = read_wav_with_sndfile(wav());
        ASSERT_EQ(back.info.channels, 1);
        ASSERT_EQ(back.info.samplerate, 48000);
        // The size is asserted first because the loop below indexes by it. Sample 5 of frame 2,
        // for example, is read at 2 * 960 + 5 = 1925.
        ASSERT_EQ(back.samples.size(), count * frame_samples);
        for (std::uint64_t n = 0; n < count; ++n) {
            for (std::size_t i = 0; i < frame_samples; ++i) {
                // Samples are compared exactly, so any conversion or rounding on the way to the
                // file would show. The assert stops at the first difference instead of reporting
                // every later one.
                ASSERT_EQ(back.samples[n * frame_samples + i], sample_value(n, i)) << "frame " << n << " sample " << i;
            }
        }
    }

    ScratchDirectory dir_;
    // These values must agree with what FrameSource puts in its frames, because a first frame with
    // another session, stem or format fails the stem.
    SessionStemDeclaration declaration_{.label = "voice",
                                        .session_id = 1,
                                        .stem_id = 1,
                                        .session_timeline_origin_ns = FrameSource::origin_ns,
                                        .sample_rate_hz = 48000,
                                        .channels = 1};
    FrameSource frames_{frame_samples};
    std::optional<EdgeSender> sender_;
    std::optional<PlanEdgeReceiver> receiver_;
    // The stop signal and the counters serve run_stopped only; a spawned worker is stopped and
    // observed through its own object.
    StemStopSignal stop_;
    StemCounters counters_;
};

// Expects a gap-free run of frames numbered from 0, read once the worker has ended. Completion is
// asserted first because report() can be null for a failed stem and is dereferenced below.
void expect_complete(const SessionStemWorkerOutcome& outcome, const std::filesystem::path& wav, std::uint64_t frames) {
    ASSERT_TRUE(outcome.completed()) << outcome.error.value_or("");
    EXPECT_EQ(outcome.label, "voice");
    EXPECT_FALSE(outcome.error.has_value());
    ASSERT_TRUE(outcome.config.has_value());
    // The declaration holds no source id, so this value can only have come from the frames.
    EXPECT_EQ(outcome.config->source_id, 7u);
    const StemWorkerReport& report = *outcome.report();
    EXPECT_EQ(report.written_frames, frames);
    // Reported times are relative to the session origin, so the first frame is at 0 although its
    // own timestamp starts at the origin. The final time is the end of the last frame: 150 frames
    // give 3,000,000,000 ns.
    EXPECT_EQ(report.first_timestamp_ns, std::optional<std::uint64_t>(0));
    EXPECT_EQ(report.final_timestamp_ns, std::optional<std::uint64_t>(frames * frame_ns));
    EXPECT_TRUE(report.discontinuities.empty());
    EXPECT_EQ(report.silence_filled_samples, 0u);
    EXPECT_EQ(report.wav_bytes, std::filesystem::file_size(wav));
    EXPECT_EQ(report.checksum, fmt::format("{:016x}", test::reference_fnv1a64(read_file(wav))));
    EXPECT_EQ(outcome.telemetry.frames_delivered_total, frames);
    EXPECT_EQ(outcome.telemetry.worker_failures_total, 0u);
}

TEST_F(RecordingStemWorker, WritesFramesInOrderOnItsNamedThreadUntilStopped) {
    auto worker = SessionStemWorker::spawn(declaration_, session(), take_receiver());
    ASSERT_TRUE(worker.has_value()) << worker.error().to_string();
    // The thread cannot have ended yet, since no stop was requested and the sender is alive, so
    // its name must be listed.
    const auto names = util::live_thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "tdv-recorder-voice"), names.end());

    constexpr std::uint64_t count = 150;  // many times the edge's capacity
    send_range(count);
    // Waiting until every frame is written gives the next check its meaning: the worker has
    // nothing left to do and still must not finish.
    ASSERT_TRUE(eventually([&] { return worker->counters().frames_written_total.load() == count; }));
    EXPECT_FALSE(worker->is_finished()) << "the worker must wait for the stop while its producer lives";
    EXPECT_EQ(worker->counters().frames_received_total.load(), count);

    worker->request_stop();
    // Joining consumes the worker as an rvalue, yet its counters are read again below, so they
    // must stay readable after the join.
    const SessionStemWorkerOutcome outcome = std::move(*worker).join();
    expect_complete(outcome, wav(), count);
    expect_wav_holds(count);
    EXPECT_EQ(worker->counters().failures_total.load(), 0u);
    EXPECT_TRUE(std::filesystem::exists(stem_event_path(session(), "voice")));
}

TEST_F(RecordingStemWorker, EverythingQueuedBeforeTheStopIsWritten) {
    constexpr std::uint64_t count = 16;  // the edge full
    send_range(count);
    // The stop is already set when the worker reads its first frame, so a worker that obeyed it
    // before draining the edge would lose some or all of these 16.
    const SessionStemWorkerOutcome outcome = run_stopped();
    expect_complete(outcome, wav(), count);
    expect_wav_holds(count);
    EXPECT_EQ(counters_.frames_written_total.load(), count);
}

TEST_F(RecordingStemWorker, EndsOnItsOwnWhenTheProducerIsGoneWithoutLosingAFrame) {
    auto worker = SessionStemWorker::spawn(declaration_, session(), take_receiver());
    ASSERT_TRUE(worker.has_value());
    constexpr std::uint64_t count = 64;
    send_range(count);
    // Destroys the only sender while up to 16 frames may still be queued; no stop is requested.
    sender_.reset();

    const bool ended = eventually([&] { return worker->is_finished(); });
    // On a timeout the thread is told to stop before the assert leaves the test.
    if (!ended) worker->request_stop();
    ASSERT_TRUE(ended) << "a worker whose producer is gone must not wait for a stop";
    const SessionStemWorkerOutcome outcome = std::move(*worker).join();
    expect_complete(outcome, wav(), count);
    expect_wav_holds(count);
    // Zero here shows that the frames left in the queue were delivered, not thrown away at
    // shutdown.
    EXPECT_EQ(outcome.telemetry.shutdown_discarded_total, 0u);
}

TEST_F(RecordingStemWorker, DroppingAnUnjoinedWorkerStopsItAndKeepsItsFile) {
    {
        auto worker = SessionStemWorker::spawn(declaration_, session(), take_receiver());
        ASSERT_TRUE(worker.has_value());
        // Nothing waits for these frames to be written and the sender stays alive, so the
        // destructor at the closing brace has to request the stop, let the queue drain and wait
        // for the thread. Otherwise the read below would race with the writer.
        send_range(10);
    }
    expect_wav_holds(10);
}

// Stems that end before any frame arrives: no lineage, no files, one failure on the stem only.
TEST_F(RecordingStemWorker, EndingBeforeTheFirstFrameIsMissingLineage) {
    for (const bool producer_gone : {false, true}) {
        SCOPED_TRACE(producer_gone ? "producer gone" : "stop requested");
        sender_.reset();
        receiver_.reset();
        auto [sender, receiver] = runtime::plan::make_plan_edge({graph::EdgeId(0), graph::NodeId(2), "in"}, 4);
        receiver_.emplace(std::move(receiver));
        // Fresh counters and a fresh stop for each round keep the expected failure count at 1 and
        // stop the first round from ending the second.
        StemCounters counters;
        StemStopSignal stop;
        // The binding would keep the sender alive until the end of the round, so it is moved into
        // a local that dies at once. The other branch parks it in sender_, which leaves the stop
        // as the only reason to end.
        if (producer_gone) {
            { EdgeSender gone = std::move(sender); }
        } else {
            sender_.emplace(std::move(sender));
            stop.request();
        }
        const SessionStemWorkerOutcome outcome =
            run_session_stem_worker(declaration_, session(), take_receiver(), stop, counters);
        ASSERT_FALSE(outcome.completed());
        EXPECT_EQ(outcome.error, "stem 'voice' ended before delivering authoritative lineage: it received no frame");
        EXPECT_FALSE(outcome.config.has_value());
        EXPECT_EQ(outcome.report(), nullptr);
        // The stem counts this failure but the edge's telemetry does not, unlike a rejected frame,
        // which raises both.
        EXPECT_EQ(counters.failures_total.load(), 1u);
        EXPECT_EQ(outcome.telemetry.worker_failures_total, 0u);
        EXPECT_FALSE(std::filesystem::exists(wav()));
    }
}

// A first frame that does not belong to the declared stem: nothing is created.
TEST_F(RecordingStemWorker, FirstFrameAgainstTheDeclarationFailsWithoutLineage) {
    // Each case brings its own declaration because the disagreement can come from either side: a
    // changed frame or a changed declaration.
    struct Case {
        const char* name;
        std::function<void(frame::FrameLineage&)> tweak;
        SessionStemDeclaration declaration;
        const char* error;
    };
    SessionStemDeclaration other_rate = declaration_;
    other_rate.sample_rate_hz = 44100;
    const std::vector<Case> cases = {
        {"session", [](frame::FrameLineage& l) { l.session_id = 9; }, declaration_,
         "stem 'voice' frame lineage Session is 9, expected 1"},
        {"stem", [](frame::FrameLineage& l) { l.stem_id = 3; }, declaration_,
         "stem 'voice' frame lineage Stem is 3, expected 1"},
        {"format", [](frame::FrameLineage&) {}, other_rate,
         "stem 'voice' frame spec is 48000 Hz/1 ch, expected 44100 Hz/1 ch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = runtime::plan::make_plan_edge({graph::EdgeId(0), graph::NodeId(2), "in"}, 4);
        // The sender outlives the run, so the stop requested below is what lets a worker that
        // wrongly accepted the frame return.
        ASSERT_TRUE(sender.send(frames_.make_with(0, c.tweak), timing::monotonic_timestamp_ns()));
        StemCounters counters;
        StemStopSignal stop;
        stop.request();
        const SessionStemWorkerOutcome outcome =
            run_session_stem_worker(c.declaration, session(), EndpointAudioReceiver(std::move(receiver)), stop, counters);
        ASSERT_FALSE(outcome.completed());
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_FALSE(outcome.config.has_value());
        EXPECT_EQ(counters.failures_total.load(), 1u);
        EXPECT_EQ(outcome.telemetry.worker_failures_total, 1u);
        // As no file is created, the cases can share one session directory without cleaning up
        // between them.
        EXPECT_FALSE(std::filesystem::exists(wav()));
    }
}

// A frame that breaks the fixed lineage after three good ones: the stem fails, keeps its lineage
// and leaves a valid WAV file with exactly the frames written before.
TEST_F(RecordingStemWorker, MismatchAfterTheFirstFrameFailsAndKeepsAValidFile) {
    // The fields changed here are absent from the declaration, so their expected values are those
    // of the first frame: epoch 0, generation 1 and clock 1.
    struct Case {
        const char* name;
        std::function<void(frame::FrameLineage&)> tweak;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"permission epoch", [](frame::FrameLineage& l) { l.permission_epoch = 5; },
         "stem 'voice' frame lineage PermissionEpoch is 5, expected 0"},
        {"source generation", [](frame::FrameLineage& l) { l.source_generation = 2; },
         "stem 'voice' frame lineage SourceGeneration is 2, expected 1"},
        {"clock", [](frame::FrameLineage& l) { l.clock_id = 4; }, "stem 'voice' frame lineage Clock is 4, expected 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = runtime::plan::make_plan_edge({graph::EdgeId(0), graph::NodeId(2), "in"}, 8);
        for (std::uint64_t n = 0; n < 3; ++n) {
            ASSERT_TRUE(sender.send(frames_.make(n), timing::monotonic_timestamp_ns()));
        }
        ASSERT_TRUE(sender.send(frames_.make_with(3, c.tweak), timing::monotonic_timestamp_ns()));
        // A matching frame follows the bad one. The written count must still be 3, which shows
        // that the worker gives up at the first mismatch and does not skip it and carry on.
        ASSERT_TRUE(sender.send(frames_.make(4), timing::monotonic_timestamp_ns()));
        StemCounters counters;
        StemStopSignal stop;
        stop.request();
        const SessionStemWorkerOutcome outcome =
            run_session_stem_worker(declaration_, session(), EndpointAudioReceiver(std::move(receiver)), stop, counters);
        ASSERT_FALSE(outcome.completed());
        EXPECT_EQ(outcome.error, c.error);
        ASSERT_TRUE(outcome.config.has_value());
        // The kept lineage is that of the first frame; in the first case the offending epoch 5
        // must not replace it.
        EXPECT_EQ(outcome.config->permission_epoch, 0u);
        EXPECT_EQ(counters.failures_total.load(), 1u);
        EXPECT_EQ(counters.frames_written_total.load(), 3u);
        EXPECT_EQ(outcome.telemetry.worker_failures_total, 1u);
        // What was written before the failure is reported with the file it left.
        const StemWorkerReport* written = outcome.report();
        ASSERT_NE(written, nullptr);
        EXPECT_EQ(written->written_frames, 3u);
        EXPECT_EQ(written->wav_bytes, std::filesystem::file_size(wav()));
        EXPECT_EQ(written->checksum, fmt::format("{:016x}", test::reference_fnv1a64(read_file(wav()))));
        expect_wav_holds(3);
        // Every case uses the same label and so the same paths; removing the files keeps one case
        // from being judged by another's output.
        std::filesystem::remove(wav());
        std::filesystem::remove(stem_event_path(session(), "voice"));
    }
}

TEST_F(RecordingStemWorker, FilesThatCannotBeCreatedFailTheStemWithItsLineageKept) {
    std::filesystem::remove_all(session() / "stems");
    send(0);
    const SessionStemWorkerOutcome outcome = run_stopped();
    ASSERT_FALSE(outcome.completed());
    // Only the start of the message is fixed, so the rest may vary with the cause. A missing error
    // becomes an empty string and fails the check.
    EXPECT_TRUE(outcome.error.value_or("").starts_with("stem 'voice': WAV error: ")) << outcome.error.value_or("");
    // The lineage is present because the first frame is accepted before the files are created.
    ASSERT_TRUE(outcome.config.has_value());
    EXPECT_EQ(outcome.config->source_id, 7u);
    EXPECT_EQ(outcome.telemetry.worker_failures_total, 1u);
    EXPECT_EQ(counters_.failures_total.load(), 1u);
}

TEST_F(RecordingStemWorker, AFailedThreadReportsTheFailureToTheEdgeAndTheEndpoint) {
    auto worker = SessionStemWorker::spawn(declaration_, session(), take_receiver());
    ASSERT_TRUE(worker.has_value());
    send(0);
    send(1, [](frame::FrameLineage& l) { l.permission_epoch = 1; });
    // The sender is alive and no stop was requested, so only the failure itself can end the
    // thread.
    ASSERT_TRUE(eventually([&] { return worker->is_finished(); }));
    EXPECT_EQ(worker->counters().failures_total.load(), 1u);
    const SessionStemWorkerOutcome outcome = std::move(*worker).join();
    ASSERT_FALSE(outcome.completed());
    EXPECT_EQ(outcome.telemetry.worker_failures_total, 1u);
    // The rejected frame counts as delivered too: two frames left the edge, but only the first
    // reached the file.
    EXPECT_EQ(outcome.telemetry.frames_delivered_total, 2u);
    expect_wav_holds(1);
}

TEST_F(RecordingStemWorker, AFailedStemLetsGoOfItsEdgeBeforeItReadsItsFileBack) {
    auto worker = SessionStemWorker::spawn(declaration_, session(), take_receiver());
    ASSERT_TRUE(worker.has_value());
    send_range(3);
    // The file must exist and hold all three frames before it is renamed, or the worker could
    // still be creating it at that path.
    ASSERT_TRUE(eventually([&] { return worker->counters().frames_written_total.load() == 3; }));
    // The writer keeps its open file; the read-back after the failure opens the path, where a FIFO
    // now holds it until this test opens the other end.
    std::filesystem::rename(wav(), session() / "kept.wav");
    ASSERT_EQ(::mkfifo(wav().c_str(), 0600), 0);
    send(3, [](frame::FrameLineage& l) { l.permission_epoch = 5; });
    // The result is stored, not asserted, because leaving now would strand the worker in its
    // blocked open of the FIFO. The other end has to be opened first.
    const bool let_go = eventually([&] { return sender_->is_receiver_gone(); });
    int fifo = -1;
    // A non-blocking open for writing fails on a FIFO that has no reader, so it succeeds only once
    // the worker has begun its read-back. Closing the descriptor without writing then gives the
    // worker an end of file.
    ASSERT_TRUE(eventually([&] {
        fifo = ::open(wav().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fifo >= 0;
    }));
    ::close(fifo);
    EXPECT_TRUE(let_go) << "the failed stem held its edge while it read its file back";
    const SessionStemWorkerOutcome outcome = std::move(*worker).join();
    ASSERT_FALSE(outcome.completed());
    EXPECT_EQ(outcome.error, "stem 'voice' frame lineage PermissionEpoch is 5, expected 0");
    // Three written frames and the rejected one make four deliveries.
    EXPECT_EQ(outcome.telemetry.frames_delivered_total, 4u);
}

}  // namespace
}  // namespace tindervox::recording
