// The runtime worker driven end to end: scripted captures behind real capture owners feed a test
// plan, and the tests watch the plan edges, the session events, the observation handles and the
// outcome the worker thread returns.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "runtime_worker_fixtures.h"
#include "support/alloc_counter.h"

namespace tindervox::session::lifecycle::test {
namespace {

using observations::SessionSourceSignalPolicy;
using observations::SessionSourceSignalState;

// Keeps the order of the lineages, so comparing the result with a literal list catches a lost,
// repeated or reordered frame in a single check.
std::vector<std::uint64_t> sequences(const std::vector<frame::FrameLineage>& lineages) {
    std::vector<std::uint64_t> out;
    for (const auto& lineage : lineages) out.push_back(lineage.sequence_number);
    return out;
}

// Every sample is exactly 0.0f, which is what the exact-digital-zero states need; a merely quiet
// signal would not do.
const std::vector<float> kZeros(kSamples, 0.0f);

// Follows one system audio source through its whole life: sound, silence, device loss, then a
// draining stop. Each stage is awaited before the next begins, so the states and totals checked
// along the way do not depend on thread timing.
TEST(RuntimeWorker, SineThenZerosThenRuntimeEvent) {
    WorkerRig rig({SourceSpec{.stem = 4, .selector = declaration::selector::SystemAudio{}, .source_id = 7}});
    rig.start();
    // The last value is how long exact zeros must last to count as sustained: three frame
    // durations, so the third zero frame is the first to reach it.
    const SessionSourceSignalPolicy policy{-30.0, -40.0, 3 * kFrameNs};
    std::vector<frame::FrameLineage> seen;

    for (std::uint64_t s = 0; s < 2; ++s) rig.push(0, s, sine(0.5f));
    // The count is the total gathered in seen, not the number of new frames. The same vector is
    // passed to each later wait, and by the end it holds the full sequence 0 to 4.
    ASSERT_TRUE(rig.wait_for_edge(0, 2, seen));
    EXPECT_EQ(rig.signal[0].observations(0).evaluate(policy).state, SessionSourceSignalState::MeetsCallerThresholds);

    const SessionSourceSignalState expected[] = {SessionSourceSignalState::ExactDigitalZeroPending,
                                                 SessionSourceSignalState::ExactDigitalZeroPending,
                                                 SessionSourceSignalState::SustainedExactDigitalZero};
    // Waiting for each frame on the edge before evaluating means the signal state covers exactly
    // the frames pushed so far. Frame 2 gives a zero run of (2 - 1) = 1 frame and frame 3 gives 2,
    // both still pending; frame 4 gives 3, which meets the policy's limit and turns the state to
    // sustained.
    for (std::uint64_t s = 2; s < 5; ++s) {
        rig.push(0, s, kZeros);
        ASSERT_TRUE(rig.wait_for_edge(0, s + 1, seen));
        const auto evaluation = rig.signal[0].observations(0).evaluate(policy);
        EXPECT_EQ(evaluation.state, expected[s - 2]) << "frame " << s;
        EXPECT_EQ(evaluation.consecutive_exact_zero_duration_ns, (s - 1) * kFrameNs);
    }

    // The loss is pushed only after all five frames have reached the edge, so it cannot cut off
    // any of them and the frame totals below stay exact.
    rig.captures[0]->push_event(device_lost(1));
    auto event = rig.wait_for_event();
    ASSERT_TRUE(event.has_value());
    const events::SessionSourceFailure failure{graph::StemId(4), device_lost(1)};
    EXPECT_EQ(*event, (events::SessionEvent{kSessionId, failure}));

    auto outcome = rig.stop_and_join(RuntimeStopMode::Drain);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(sequences(seen), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    // Everything was already taken into seen, so a frame found here would be one the drain
    // delivered twice or made up.
    EXPECT_TRUE(rig.take_edge(0).empty());
    // The capture failed before the stop was asked for, yet it is listed once: the failure and the
    // final stop must not both report it.
    ASSERT_EQ(outcome->stopped_captures.size(), 1U);
    EXPECT_EQ(outcome->stopped_captures[0].stem_id, graph::StemId(4));
    ASSERT_TRUE(outcome->stopped_captures[0].result.has_value());
    EXPECT_EQ(outcome->stopped_captures[0].result->delivery.frame_stream_delivered_frames_total, 5U);
    EXPECT_TRUE(rig.captures[0]->script->stopped);
    EXPECT_EQ(outcome->source_failures, (std::vector<events::SessionSourceFailure>{failure}));
    // One device loss raises two counters, the runtime events and the failures, while the lineage
    // and send rejection counters stay at zero.
    EXPECT_EQ(outcome->runtime_events_total, 1U);
    EXPECT_EQ(outcome->failures_total, 1U);
    EXPECT_EQ(outcome->lineage_failures_total, 0U);
    EXPECT_EQ(outcome->source_send_rejections_total, 0U);
    EXPECT_FALSE(outcome->plan_failure.has_value());
    ASSERT_TRUE(outcome->runner_summary.has_value());
    EXPECT_FALSE(outcome->runner_summary->drain_incomplete);

    const auto activity = rig.activity[0].observations(99);
    EXPECT_EQ(activity.frames_received_total, 5U);
    EXPECT_EQ(activity.stem_id, graph::StemId(4));
    EXPECT_GT(activity.first_frame_received_at_ns, 0U);
    // Equality is allowed, because two frames may be received at the same clock reading.
    EXPECT_LE(activity.first_frame_received_at_ns, activity.latest_frame_received_at_ns);
    EXPECT_FALSE(rig.event_receiver->try_recv().has_value()) << "exactly one event";
}

// A stop that is already raised when the worker starts must still give the ready reply, stop each
// capture and finish the runner, but without pulling a single frame.
TEST(RuntimeWorker, StopRequestedBeforeStartRunsNoTurn) {
    WorkerRig rig({SourceSpec{.stem = 1, .source_id = 7}, SourceSpec{.stem = 2, .source_id = 8}});
    rig.push(0, 0, kZeros);
    rig.push(1, 0, kZeros);
    // Raised before the start, so the worker finds the flag set from its first look; raising it
    // afterwards would let a turn run first and take the two waiting frames.
    rig.stop->request(RuntimeStopMode::Discard);
    rig.start();  // the ready reply still comes
    auto outcome = rig.stop_and_join(RuntimeStopMode::Discard);
    ASSERT_TRUE(outcome.has_value());
    // Both captures are stopped although neither was ever pulled, and they are listed in the order
    // in which the sources were given.
    ASSERT_EQ(outcome->stopped_captures.size(), 2U);
    EXPECT_EQ(outcome->stopped_captures[0].stem_id, graph::StemId(1));
    EXPECT_EQ(outcome->stopped_captures[1].stem_id, graph::StemId(2));
    ASSERT_TRUE(outcome->runner_summary.has_value());
    // A default report means that the runner neither processed nor discarded anything: the pushed
    // frames never left the captures, so they do not count as discarded.
    EXPECT_EQ(*outcome->runner_summary, runtime::plan::RunnerFinishReport{});
    // The counters are unsigned, so one comparison of their sum with zero stands for four separate
    // checks.
    EXPECT_EQ(outcome->runtime_events_total + outcome->failures_total + outcome->lineage_failures_total +
                  outcome->source_send_rejections_total,
              0U);
    EXPECT_TRUE(rig.take_edge(0).empty());
    EXPECT_EQ(rig.activity[0].observations(0).frames_received_total, 0U);
    EXPECT_TRUE(rig.closed->load()) << "the runner was finished";
}

TEST(RuntimeWorker, StartChannelClosedEndsWithoutOutcomeOrReady) {
    auto [start_tx, start_rx] = util::make_bounded_channel<RuntimeWorkerStart>(1);
    auto [ready_tx, ready_rx] = util::make_oneshot<RuntimeWorkerReady>();
    auto [control_tx, control_rx] = util::make_bounded_channel<SourceControlCommand>(1);
    // The worker waits on the start channel first. The block below moves the sender into a local
    // that dies at its closing brace, which closes the channel; with the sender still alive, join
    // would have nothing to wake the thread and would not return.
    auto thread = RuntimeWorkerThread::spawn(std::move(start_rx), std::move(ready_tx), std::move(control_rx),
                                             std::make_shared<RuntimeStopFlag>());
    ASSERT_TRUE(thread.has_value());
    { auto dropped = std::move(start_tx); }
    EXPECT_FALSE(thread->join().has_value());
    // The ready sender went down with the thread, so the waiting side sees a disconnect instead of
    // blocking for a reply that cannot come.
    EXPECT_EQ(ready_rx.recv().error(), util::RecvError::Disconnected);
}

// All three frames are queued before the start, so a single pull meets two good frames and then
// the foreign one. The good ones must still reach the plan, while the capture is dropped.
TEST(RuntimeWorker, LineageFailureAfterTwoFramesInOnePull) {
    WorkerRig rig({SourceSpec{.stem = 3, .source_id = 7}});
    rig.push(0, 0, kZeros);
    rig.push(0, 1, kZeros);
    rig.captures[0]->push(*rig.pool, 99, 2, kZeros);  // a frame of another source
    rig.start();
    // The opened format is cleared when the capture is detached, which makes it the sign that the
    // bad frame has been handled. Stopping earlier would race with that, and a discarding stop
    // could also throw away the two good frames.
    ASSERT_TRUE(wait_until([&] { return !rig.capture_observation[0].opened_native_format().has_value(); }));
    std::vector<frame::FrameLineage> seen;
    ASSERT_TRUE(rig.wait_for_edge(0, 2, seen));
    auto outcome = rig.stop_and_join(RuntimeStopMode::Discard);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(sequences(seen), (std::vector<std::uint64_t>{0, 1}));
    // A lineage failure has a counter of its own. It is not a source failure, so the failure total
    // stays at zero, the failure list stays empty and no session event is sent.
    EXPECT_EQ(outcome->lineage_failures_total, 1U);
    EXPECT_EQ(outcome->failures_total, 0U);
    ASSERT_EQ(outcome->stopped_captures.size(), 1U);
    EXPECT_EQ(outcome->stopped_captures[0].stem_id, graph::StemId(3));
    EXPECT_TRUE(outcome->source_failures.empty());
    EXPECT_FALSE(rig.event_receiver->try_recv().has_value());
    const auto replacement = rig.capture_observation[0].replacement_observations(0);
    EXPECT_FALSE(replacement.attached_source_id.has_value());
    // Dropping the capture moves the generation from 1 to 2 and the epoch from 0 to 1, so frames
    // of a later replacement cannot be mistaken for a continuation of the old ones.
    EXPECT_EQ(replacement.source_generation, 2U);
    EXPECT_EQ(replacement.discontinuity_epoch, 1U);
    // With no capture attached the observations fall back to their default value; they do not keep
    // the last figures of the dropped capture.
    EXPECT_EQ(rig.capture_observation[0].observations(), telemetry::SourceCaptureObservations{});
}

TEST(RuntimeWorker, ReplaceCarriesTheStemsContinuityOntoTheNewFrames) {
    WorkerRig rig({SourceSpec{.stem = 2, .source_id = 7}});
    rig.start();
    ScriptedCapture next;
    // No continuity is passed to open here, so the epoch and generation in the reply come from
    // what the worker keeps for the stem, each moved one on.
    auto reply = rig.replace(2, next.open(2, 8));
    ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
    EXPECT_EQ(*reply, (SessionSourceReplacement{.stem_id = graph::StemId(2),
                                                .previous_source_id = 7,
                                                .source_id = 8,
                                                .discontinuity_epoch = 1,
                                                .source_generation = 2,
                                                .opened_native_format = next.script->native_format}));
    // The new source starts again at sequence 0. Source id, epoch and generation together are what
    // tell this frame from the old capture's first one.
    next.push(*rig.pool, 8, 0, kZeros);
    std::vector<frame::FrameLineage> seen;
    ASSERT_TRUE(rig.wait_for_edge(0, 1, seen));
    EXPECT_EQ(seen[0].source_id, 8U);
    // Compared with the reply rather than with literals: what the caller was told and what the
    // frames carry must be the same values.
    EXPECT_EQ(seen[0].discontinuity_epoch, reply->discontinuity_epoch);
    EXPECT_EQ(seen[0].source_generation, reply->source_generation);
    const auto replacement = rig.capture_observation[0].replacement_observations(0);
    EXPECT_EQ(replacement.attached_source_id, 8U);
    EXPECT_EQ(replacement.completed_total, 1U);
    EXPECT_TRUE(replacement.latest_completed_at_ns.has_value());

    auto outcome = rig.stop_and_join(RuntimeStopMode::Discard);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->stopped_captures.size(), 2U) << "the replaced capture, then the new one at stop";
    EXPECT_TRUE(rig.captures[0]->script->stopped);
    EXPECT_TRUE(next.script->stopped);
}

TEST(RuntimeWorker, DetachThenReplaceUsesTheSavedContinuity) {
    // A generation and an epoch that differ from each other and from the defaults show up any
    // mix-up of the two fields, or a fall back to the starting values.
    WorkerRig rig({SourceSpec{.stem = 2, .source_id = 7, .generation = 3, .epoch = 5}});
    rig.start();
    auto detached = rig.detach(2);
    ASSERT_TRUE(detached.has_value()) << detached.error().to_string();
    // The epoch comes first and the generation second: 5 becomes 6 and 3 becomes 4.
    EXPECT_EQ(*detached, (DetachedCaptureContinuity{6, 4}));
    EXPECT_FALSE(rig.capture_observation[0].opened_native_format().has_value());

    // The second detach finds nothing attached and is refused. It must leave the saved continuity
    // alone, which the replacement below confirms by still getting 6 and 4.
    auto again = rig.detach(2);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), "loopback backend error: microphone stem has no attached capture to reopen");

    ScriptedCapture reopened;
    // The detach has already advanced both values, so the replacement takes them over unchanged.
    // Advancing again would give epoch 7 and generation 5 for a single interruption.
    auto reply = rig.replace(2, reopened.open(2, 9, detached->source_generation, detached->discontinuity_epoch));
    ASSERT_TRUE(reply.has_value());
    // The stem remembers its last source id even while no capture is attached.
    EXPECT_EQ(reply->previous_source_id, 7U);
    EXPECT_EQ(reply->source_id, 9U);
    EXPECT_EQ(reply->discontinuity_epoch, 6U);
    EXPECT_EQ(reply->source_generation, 4U);
    EXPECT_TRUE(rig.capture_observation[0].opened_native_format().has_value());

    auto outcome = rig.stop_and_join(RuntimeStopMode::Discard);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(outcome->stopped_captures.size(), 2U);
}

TEST(RuntimeWorker, RuntimeEventWithLowerGenerationThenReplaceAfterTheFailure) {
    // The stem is at generation 5 while the event below reports generation 2, so a worker that
    // simply copied the event's value would move the stem backwards.
    WorkerRig rig({SourceSpec{.stem = 2, .source_id = 7, .generation = 5, .epoch = 0}});
    rig.start();
    rig.captures[0]->push_event(device_lost(2));
    // Seeing the event means that the failure has been handled, so the replacement meets a stem
    // without a capture instead of racing with the loss.
    ASSERT_TRUE(rig.wait_for_event().has_value());

    ScriptedCapture next;
    auto reply = rig.replace(2, next.open(2, 8));
    ASSERT_TRUE(reply.has_value());
    // The event's lower generation left 5; the failure advanced the epoch once.
    EXPECT_EQ(reply->source_generation, 6U);
    EXPECT_EQ(reply->discontinuity_epoch, 1U);
    EXPECT_EQ(reply->previous_source_id, 7U);

    auto outcome = rig.stop_and_join(RuntimeStopMode::Discard);
    ASSERT_TRUE(outcome.has_value());
    // The failed capture, then the new one at stop: the replacement stopped no old capture.
    ASSERT_EQ(outcome->stopped_captures.size(), 2U);
    ASSERT_EQ(outcome->source_failures.size(), 1U);
    // The recorded failure keeps the generation that the event itself reported, even though the
    // stem did not take it over.
    EXPECT_EQ(outcome->source_failures[0].event.source_generation, 2U);
}

// Both counters stop at their largest value. Wrapping round would give 0, which would make new
// frames look older than the ones before them.
TEST(RuntimeWorker, ContinuityAtTheLargestValuesStaysThere) {
    constexpr auto kMaxGeneration = std::numeric_limits<std::uint32_t>::max();
    constexpr auto kMaxEpoch = std::numeric_limits<std::uint64_t>::max();
    WorkerRig rig({SourceSpec{.stem = 2, .source_id = 7, .generation = kMaxGeneration, .epoch = kMaxEpoch}});
    rig.start();
    auto detached = rig.detach(2);
    ASSERT_TRUE(detached.has_value());
    EXPECT_EQ(*detached, (DetachedCaptureContinuity{kMaxEpoch, kMaxGeneration}));
    ScriptedCapture next;
    auto reply = rig.replace(2, next.open(2, 8));
    ASSERT_TRUE(reply.has_value());
    // The detach and the replacement both pass through the limit, and the frame pushed below shows
    // that the same values reach the lineage.
    EXPECT_EQ(reply->source_generation, kMaxGeneration);
    EXPECT_EQ(reply->discontinuity_epoch, kMaxEpoch);
    next.push(*rig.pool, 8, 0, kZeros);
    std::vector<frame::FrameLineage> seen;
    ASSERT_TRUE(rig.wait_for_edge(0, 1, seen));
    EXPECT_EQ(seen[0].source_generation, kMaxGeneration);
    EXPECT_EQ(seen[0].discontinuity_epoch, kMaxEpoch);
}

TEST(RuntimeWorker, CommandsForOtherStemsAreRefused) {
    WorkerRig rig({SourceSpec{.stem = 1, .selector = declaration::selector::SystemAudio{}, .source_id = 7}});
    rig.start();
    struct Case {
        std::uint64_t stem;
    };
    // Stem 1 exists but captures system audio, and stem 9 does not exist at all. Both get the same
    // refusal, since the check is for a microphone stem of that id.
    for (const Case c : {Case{1}, Case{9}}) {
        SCOPED_TRACE(c.stem);
        auto detached = rig.detach(c.stem);
        ASSERT_FALSE(detached.has_value());
        EXPECT_EQ(detached.error().to_string(), "loopback backend error: reopen target is not a microphone stem");

        ScriptedCapture offered;
        auto reply = rig.replace(c.stem, offered.open(c.stem, 8));
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error().to_string(), "loopback backend error: replacement target is not a microphone stem");
        // An offered capture is already open when the command arrives, so a refusal has to stop it
        // as well; otherwise it would go on running with nobody to end it.
        EXPECT_TRUE(offered.script->stopped) << "the offered capture is stopped";
    }
    EXPECT_TRUE(rig.capture_observation[0].opened_native_format().has_value()) << "sources unchanged";
    auto outcome = rig.stop_and_join(RuntimeStopMode::Discard);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->stopped_captures.size(), 1U) << "offered captures are not listed";
}

// The plan accepts the first frame and fails on the next. The failure must reach the event channel
// while the worker is ending, without a stop having been asked for.
TEST(RuntimeWorker, PlanFailureEndsTheLoopAndIsPublishedAtOnce) {
    WorkerRig rig({SourceSpec{.stem = 1, .source_id = 7}},
                  {.behaviour = runtime::plan::testing::Behaviour::FailOn, .trigger = 1});
    // Three frames are waiting, so one is left behind the failing one; it must not be processed as
    // part of the ending.
    for (std::uint64_t s = 0; s < 3; ++s) rig.push(0, s, kZeros);
    rig.start();
    auto event = rig.wait_for_event();
    ASSERT_TRUE(event.has_value());
    ASSERT_EQ(event->kind(), events::SessionEventKind::FinalizationFailure);
    const auto& failure = std::get<events::SessionFinalizationFailure>(event->payload);
    EXPECT_EQ(failure.stage, events::SessionFinalizationStage::DrainRuntime);
    EXPECT_EQ(failure.failure.component, events::SessionComponentId{events::session_component::Runtime{}});
    EXPECT_EQ(failure.failure.operation, "process_realtime_plan");
    EXPECT_NE(failure.failure.message.find("boom"), std::string::npos) << failure.failure.message;

    // The stop flag is still clear: the worker ends on its own.
    auto outcome = rig.thread->join();
    // The thread was joined directly, because stop_and_join would raise the stop flag and spoil
    // the check that it is still clear.
    rig.thread.reset();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(rig.stop->requested().has_value());
    // The outcome and the event must carry the same failure, so that a caller who reads only one
    // of them learns the same thing.
    EXPECT_EQ(outcome->plan_failure, failure);
    EXPECT_EQ(outcome->failures_total, 1U);
    EXPECT_EQ(outcome->stopped_captures.size(), 1U);
    ASSERT_TRUE(outcome->runner_summary.has_value());
    EXPECT_EQ(outcome->runner_summary->frames_processed, 0U) << "cancelled, nothing drained";
    // Only the frame ahead of the failing one reached the edge, and it stays readable after the
    // cancellation.
    EXPECT_EQ(rig.take_edge(0).size(), 1U);
}

TEST(RuntimeWorker, IdleWorkerNoticesTheStopWithinAFewIntervals) {
    WorkerRig rig({SourceSpec{.stem = 1, .source_id = 7}}, {.idle_ms = 20});
    rig.start();
    // With no frames to pull, 50 ms covers more than two idle intervals of 20 ms, so the stop most
    // likely finds the worker in its idle wait rather than still starting up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Taken before the request, so the measured time covers noticing the flag, draining and
    // joining.
    const auto asked = std::chrono::steady_clock::now();
    auto outcome = rig.stop_and_join(RuntimeStopMode::Drain);
    ASSERT_TRUE(outcome.has_value());
    // A few 20 ms intervals, with a wide margin for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
}

// Frames waiting in the capture ring and in the source ring when the stop comes.
TEST(RuntimeWorker, DrainDeliversWhatDiscardThrowsAway) {
    for (const RuntimeStopMode mode : {RuntimeStopMode::Drain, RuntimeStopMode::Discard}) {
        SCOPED_TRACE(static_cast<int>(mode));
        WorkerRig rig({SourceSpec{.stem = 1, .source_id = 7}});
        // Frames 0 and 1 go straight into the source ring, past the capture, so their lineage has
        // to be built by hand; source id 7 and the sequence numbers line up with the frames pushed
        // through the capture below.
        for (std::uint64_t s = 0; s < 2; ++s) {
            auto made = capture::test::make_frame(*rig.pool, frame_info(7, s), kZeros);
            const frame::FrameLineage lineage{.source_id = 7, .sequence_number = s,
                                              .timestamp_ns = 1000 + s * kFrameNs, .clock_id = 1};
            auto lineaged = frame::LineagedAudioFrame::try_new(std::move(*made), lineage);
            ASSERT_TRUE(rig.senders[0].try_send(std::move(*lineaged)).has_value());
        }
        for (std::uint64_t s = 2; s < 5; ++s) rig.push(0, s, kZeros);
        // The flag is raised before the worker starts, so no ordinary turn can move frames between
        // the two rings. Two in the source ring and three in the capture ring is then certain, and
        // the counts below rely on it.
        rig.stop->request(mode);
        rig.start();
        auto outcome = rig.stop_and_join(mode);
        ASSERT_TRUE(outcome.has_value());
        ASSERT_TRUE(outcome->runner_summary.has_value());
        const auto ring = rig.ring_observations[0].snapshot();
        if (mode == RuntimeStopMode::Drain) {
            // The source ring holds the older frames, so draining it ahead of the capture's frames
            // is what keeps the sequence unbroken.
            EXPECT_EQ(sequences(rig.take_edge(0)), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
            EXPECT_FALSE(outcome->runner_summary->drain_incomplete);
            EXPECT_EQ(ring.discarded_total, 0U);
        } else {
            EXPECT_TRUE(rig.take_edge(0).empty());
            // Only the two frames that had entered the source ring count as discarded; the three
            // still in the capture ring were never handed over.
            EXPECT_EQ(outcome->runner_summary->frames_discarded, 2U);
            EXPECT_EQ(ring.discarded_total, 2U);
        }
        EXPECT_EQ(ring.depth, 0U);
        // The edges go first, so that nothing they might still hold keeps a pool slot in use when
        // the pool is checked.
        rig.edges.clear();
        EXPECT_TRUE(runtime::plan::testing::all_free(*rig.pool)) << "every frame returned its slot";
    }
}

// Runs the pull and the plan on the test's own thread, with no worker started, so the counted
// section holds nothing but the frame path.
TEST(RuntimeWorker, FramePathDoesNotAllocateAfterWarmUp) {
    WorkerRig rig({SourceSpec{.stem = 1, .source_id = 7}});
    RuntimeSourceState source(RuntimeSource{std::move(*rig.owners[0]), declaration::selector::Microphone{},
                                            std::move(rig.senders[0]), rig.activity[0], rig.signal[0],
                                            rig.capture_observation[0], graph::StemId(1)});
    const std::vector<float> tone = sine(0.5f);
    // Takes one frame the whole way from capture to edge. Receiving it each time empties the edge
    // and frees the frame, so no queue fills up and the pool does not run dry over 256 rounds.
    auto one_frame = [&](std::uint64_t sequence) {
        rig.push(0, sequence, tone);
        const FramePull pull = pull_ready_frames(source);
        EXPECT_EQ(pull.frames_taken, 1U);
        EXPECT_TRUE(rig.runner->process_ready_with_clock(64).has_value());
        EXPECT_TRUE(rig.edges[0].try_recv_receipt().has_value());
    };
    // The first 16 frames let buffers that grow on first use reach their working size; the 240
    // frames after them must then manage without a single allocation.
    for (std::uint64_t s = 0; s < 16; ++s) one_frame(s);
    tindervox::test::AllocationScope scope;
    for (std::uint64_t s = 16; s < 256; ++s) one_frame(s);
    EXPECT_EQ(scope.allocations(), 0U);
}

// Drain may be raised to Discard, but a later Drain does not lower it again, so a caller who has
// given up waiting cannot be overruled by a milder request.
TEST(RuntimeWorker, StopFlagOnlyRises) {
    RuntimeStopFlag flag;
    EXPECT_FALSE(flag.requested().has_value());
    flag.request(RuntimeStopMode::Drain);
    EXPECT_EQ(flag.requested(), RuntimeStopMode::Drain);
    flag.request(RuntimeStopMode::Discard);
    EXPECT_EQ(flag.requested(), RuntimeStopMode::Discard);
    flag.request(RuntimeStopMode::Drain);
    EXPECT_EQ(flag.requested(), RuntimeStopMode::Discard);
}

}  // namespace
}  // namespace tindervox::session::lifecycle::test
