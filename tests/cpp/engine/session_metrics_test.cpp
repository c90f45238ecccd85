// Metrics of a running session: the host's snapshot with and without polled-audio endpoints, a
// stem's ingress values from its source ring, operators' input records (summed, a sole live input,
// and inputs refused by a full edge), and the public session's records live and after its stop.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/runtime/endpoint/polled_audio/polled_audio_endpoint.h"
#include "engine/session_engine/session.h"
#include "tests/cpp/engine/sidecar_fixtures.h"
#include "tests/cpp/engine/operator_start_fixtures.h"
#include "tests/cpp/runtime/plan_edge_fixtures.h"

namespace tindervox::session::lifecycle::running::testing {
namespace {

using observations::EndpointObservationStage;
using namespace std::chrono_literals;

// Counters are checked at three depths: hosts queried without a session, a source ring read
// through its sender, and started sessions fed a known number of frames. The session tests build a
// graph, start it, feed it, compare the metrics with what was sent, then stop it and read the
// metrics again. Frames are counted on other threads, so these tests wait with eventually before
// they compare exact totals. The last test checks one conversion of a stored sidecar state.
TEST(SessionMetricsSnapshot, PolledAudioIndexZeroOfAHostWithoutEndpointsIsZerosAndAnyOtherIndexIsNone) {
    const events::SessionEventQueueCounters events(32);
    auto polled = endpoint::polled_audio::PolledAudioEndpoint::create({64, 16, 4});
    ASSERT_TRUE(polled);
    const SessionRuntimeOptions options = SessionRuntimeOptions::facade_defaults(48000, 1);
    const SessionEngineHost without(nullptr, {}, options, {}, {});
    const SessionEngineHost with(nullptr, {}, options, {polled->receipt()}, {});

    // The null session leaves the source and route lists empty, but the event queue is still
    // reported, because its counters are passed in separately; the capacity of 32 comes from them.
    auto zeros = without.metrics_snapshot(events, 0, nullptr);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(zeros->polled_audio, endpoint::polled_audio::PolledAudioReceiptCounters{});
    EXPECT_EQ(zeros->event_queue, events.snapshot());
    EXPECT_EQ(zeros->event_queue.event_capacity_count, 32u);
    EXPECT_TRUE(zeros->sources.empty());
    EXPECT_TRUE(zeros->routes.empty());
    EXPECT_FALSE(without.metrics_snapshot(events, 1, nullptr));

    // With one receipt, index 0 reads that endpoint's own counters and index 1 is already past the
    // end.
    auto first = with.metrics_snapshot(events, 0, nullptr);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->polled_audio, polled->receipt().counters());
    EXPECT_FALSE(with.metrics_snapshot(events, 1, nullptr));
}

TEST(SessionIngressQueueMetrics, ARingHeldFullShowsItsRefusalsAndADepthAtCapacity) {
    constexpr std::uint32_t kCapacity = 4;
    auto channel = runtime::plan::plan_source_channel(graph::NodeId(1), kCapacity, runtime::plan::make_inputs_closed_flag());
    ASSERT_TRUE(channel);
    auto& [sender, input] = *channel;
    runtime::plan::testing::FrameSource frames;
    // Seven sends meet a ring of four that nobody empties: sequences 0 to 3 are kept and 4 to 6
    // refused, which gives the 4 enqueued and 3 rejected below. The send results are ignored
    // because the refusals are intended.
    for (std::uint64_t s = 0; s < kCapacity + 3; ++s) (void)sender.try_send(frames.make(s));

    const runtime::plan::PlanSourceSnapshot ring = sender.observations().snapshot();
    const SessionIngressQueueMetrics full = SessionIngressQueueMetrics::from(ring);
    EXPECT_EQ(full.ingress_queue_capacity_frames, ring.capacity);
    EXPECT_EQ(full.ingress_queue_depth_frames, kCapacity);
    EXPECT_EQ(full.ingress_queue_peak_frames, kCapacity);
    EXPECT_EQ(full.ingress_frames_enqueued_total, kCapacity);
    EXPECT_EQ(full.ingress_frames_delivered_total, 0u);
    EXPECT_EQ(full.ingress_frames_rejected_full_total, 3u);
    EXPECT_EQ(full.ingress_frames_rejected_cancelled_total, 0u);
    EXPECT_EQ(full.ingress_frames_discarded_total, 0u);

    // Delivered and discarded frames leave the depth, never below zero.
    input.counters().delivered_total.store(3);
    // The counters are set by hand, without taking frames from the ring, so the depth must come
    // from them. With 4 enqueued, 3 delivered and 3 discarded, plain subtraction would give -2,
    // which an unsigned value would show as a huge depth; 0 is expected instead.
    input.counters().discarded_total.store(3);
    const SessionIngressQueueMetrics drained = SessionIngressQueueMetrics::from(sender.observations().snapshot());
    EXPECT_EQ(drained.ingress_queue_depth_frames, 0u);
    EXPECT_EQ(drained.ingress_frames_delivered_total, 3u);
    EXPECT_EQ(drained.ingress_frames_discarded_total, 3u);
}

// Feeds frames straight into a fake capture's delivery, so that each test decides how many frames
// the microphone yields.
class OperatorMetricsTest : public ::testing::Test {
protected:
    // Pushes one mono frame on the capture of `script`.
    void push(const std::shared_ptr<capture::test::FakeCaptureScript>& script, std::uint64_t sequence) {
        auto frame = capture::test::make_mono_frame(*pool_, script->source_id, sequence);
        // A failed ASSERT returns from this helper only; the calling test carries on with the
        // failure recorded.
        ASSERT_TRUE(frame);
        // Any send result but a closed gate passes, so a successful push does not prove that the
        // frame reached the operator. The tests confirm that from the edge counters.
        ASSERT_NE(script->delivery->frames.try_send(std::move(*frame)),
                  capture::frame_stream::CapturedFrameSendResult::GateClosed);
    }

private:
    std::shared_ptr<frame::AudioBufferPool> pool_ = frame::AudioBufferPool::create(64, 960);
};

TEST_F(OperatorMetricsTest, TwoInputsAreSummedWithoutPercentilesAndASoleInputIsItsEdge) {
    OperatorRig rig;
    const auto mono = fx::session_mono();
    rig.add("io.test.op.run.mix.v1", "operator.test.run.mix",
            {fx::pcm("a", graph::PortDirection::Input, mono), fx::pcm("b", graph::PortDirection::Input, mono)},
            {fx::text("text", graph::PortDirection::Output)});
    auto session = must(draft::Session::create());
    auto mix = operator_of(session, "io.test.op.run.mix.v1");
    auto mic = microphone(session);
    must(mic.connect(must(mix.input("a"))));
    must(mic.connect(must(mix.input("b"))));
    must(must(mix.output("text")).send(prepare::testing::captions(session)));
    auto started = rig.start(must(session.freeze()), false);
    ASSERT_TRUE(started) << started.error().error.to_string();

    // Each of the microphone's frames reaches both inputs.
    const auto& scripts = rig.captures.scripts->opened;
    // One stem opens one capture even though two ports listen to it, so a push to this single
    // script feeds both.
    ASSERT_EQ(scripts.size(), 1u);
    for (std::uint64_t s = 0; s < 3; ++s) {
        push(scripts[0], s);
        // The pause gives the operator time to empty its edges between frames. A frame lost to a
        // full edge would keep processed_total from reaching 6.
        std::this_thread::sleep_for(2ms);
    }
    // Three frames on two inputs make 6 processed. Waiting for that total first makes the exact
    // per-port counts below stable.
    ASSERT_TRUE(eventually([&] {
        const auto ops = started->operator_metrics();
        return !ops.empty() && ops.front().worker.processed_total == 6;
    }));
    const SessionOperatorMetrics op = started->operator_metrics().front();
    ASSERT_EQ(op.input_ports.size(), 2u);
    EXPECT_EQ(op.input_ports[0].input_port_name, "a");
    EXPECT_EQ(op.input_ports[1].input_port_name, "b");
    EXPECT_EQ(op.input_ports[0].delivery.frames_delivered_total, 3u);
    EXPECT_EQ(op.input_ports[1].delivery.frames_delivered_total, 3u);
    EXPECT_EQ(op.input_delivery.frames_delivered_total, 6u);
    EXPECT_EQ(op.input_delivery.frames_enqueued_total, 6u);
    EXPECT_GT(op.input_ports[0].delivery.enqueue_to_receive_samples_total, 0u);
    // Percentiles of separate inputs cannot be added up like totals, so the summed record leaves
    // them at zero even though each port has samples of its own.
    EXPECT_EQ(op.input_delivery.enqueue_to_receive_p50_ns, 0u);
    EXPECT_EQ(op.input_delivery.enqueue_to_receive_p99_ns, 0u);
    EXPECT_EQ(op.input_delivery.source_timestamp_to_receive_p50_ns, 0u);
    EXPECT_EQ(op.worker.input_attempted_total, 6u);
    EXPECT_EQ(op.worker.input_dropped_total, 0u);

    started->set_stop_outcome(started->stop_once(false));
    // The operator's record must outlive the stop, with its worker joined and the totals
    // unchanged.
    const auto after = started->operator_metrics();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after.front().worker.joined);
    EXPECT_EQ(after.front().input_delivery.frames_delivered_total, 6u);
    EXPECT_EQ(after.front().worker.input_attempted_total, 6u);
}

TEST_F(OperatorMetricsTest, FramesRefusedByAFullInputEdgeAreTheOperatorsDroppedInputs) {
    OperatorRig rig;
    auto session = must(draft::Session::create());
    auto level = operator_of(session, run_level_operator);
    must(microphone(session).connect(must(level.input("audio"))));
    must(must(level.output("text")).send(prepare::testing::captions(session)));
    auto started = rig.start(must(session.freeze()), false);
    ASSERT_TRUE(started) << started.error().error.to_string();
    auto mic = rig.captures.scripts->opened.front();

    // The operator's first frame holds its thread; the rest back up on its input edge until it drops.
    rig.level->script->hold_process = true;
    std::uint64_t pushed = 0;
    // Pushing until a drop shows up spares the test from knowing the edge's capacity. pushed
    // counts every attempt, refused ones included, and is the total that later checks compare
    // with.
    ASSERT_TRUE(eventually([&] {
        push(mic, pushed++);
        std::this_thread::sleep_for(2ms);
        const auto ops = started->operator_metrics();
        return ops.front().input_ports.front().delivery.frames_dropped_total > 0;
    }));
    // The held worker has to be released here, or processed_total could not catch up with the
    // enqueued count and the wait below would time out.
    rig.level->script->hold_process = false;
    // Settled means that every push is accounted for as enqueued or dropped, and every enqueued
    // frame is processed. For example, 10 pushes with 8 enqueued and 2 dropped settle once
    // processed_total reaches 8.
    const auto settled = [&] {
        const auto op = started->operator_metrics().front();
        const auto& edge = op.input_ports.front().delivery;
        return util::saturating_add(edge.frames_enqueued_total, edge.frames_dropped_total) == pushed &&
               op.worker.processed_total == edge.frames_enqueued_total;
    };
    ASSERT_TRUE(eventually(settled));

    const SessionOperatorMetrics op = started->operator_metrics().front();
    const runtime::plan::EdgeTelemetrySnapshot& edge = op.input_ports.front().delivery;
    EXPECT_GT(edge.queue_full_drops_total, 0u);
    // Refused frames never reach the worker, yet they count among its attempted inputs: attempted
    // is enqueued plus dropped, and so equals pushed.
    EXPECT_EQ(op.worker.input_dropped_total, edge.frames_dropped_total);
    EXPECT_EQ(op.worker.input_attempted_total, pushed);
    // A sole plan-edge input is reported as its edge, percentiles included.
    EXPECT_EQ(op.input_delivery, edge);
    EXPECT_GT(op.input_delivery.enqueue_to_receive_samples_total, 0u);
    EXPECT_GT(op.input_delivery.enqueue_to_receive_max_ns, 0u);

    started->set_stop_outcome(started->stop_once(false));
    // Stopping must not change the input totals, since the edge had already drained.
    const SessionOperatorMetrics final = started->operator_metrics().front();
    EXPECT_EQ(final.worker.input_dropped_total, op.worker.input_dropped_total);
    EXPECT_EQ(final.worker.input_attempted_total, pushed);
}

// Takes the public session from building to stop with a PCM source, a route to polled audio and
// one sidecar. The metrics are read before any audio is sent and again after the stop, so each
// record can be compared in both states.
TEST(PublicSessionMetrics, LiveRecordsGiveWayToTheCopiesTheStopKept) {
    ::tindervox::Session s = ::tindervox::SessionBuilder{}.build();
    auto pushed = s.pcm_source(extensions::audio_input::AudioInputConfig::create(48000, 1, 8, 960).value());
    ASSERT_TRUE(pushed);
    must(pushed->output.send(must(s.polled_audio())));
    const runtime::sidecar::SidecarProcessSpec spec = sidecar_spec(5);
    ASSERT_TRUE(s.register_sidecar(spec));
    // The start consumes the built session, so everything from here on goes through the running
    // one.
    auto running = std::move(s).start_cancellable({});
    ASSERT_TRUE(running) << running.error().message();

    auto live = running->metrics_snapshot();
    ASSERT_TRUE(live);
    ASSERT_EQ(live->routes.size(), 1u);
    EXPECT_EQ(live->routes.front().endpoint.endpoint_observation_stage, EndpointObservationStage::Live);
    ASSERT_EQ(live->external_sources.size(), 1u);
    EXPECT_FALSE(live->external_sources.front().joined);
    ASSERT_EQ(live->sidecars.size(), 1u);
    EXPECT_EQ(live->sidecars.front().sidecar_id, 5u);
    ASSERT_EQ(live->audio_reentry.size(), 1u);
    // This graph has no operator. Its one re-entry record belongs to the PCM source, so the
    // operator id is empty.
    EXPECT_FALSE(live->audio_reentry.front().operator_instance_id);
    EXPECT_EQ(live->audio_reentry.front().frame_capacity_samples, 960u);
    // The limit counts every queue slot and every pool slot as a full frame of 960 four-byte
    // samples. Ten slots in all, for instance, would give 10 * 960 * 4 = 38400 bytes.
    EXPECT_EQ(live->audio_reentry.front().maximum_buffered_audio_bytes,
              (live->audio_reentry.front().queue.capacity_signals + live->audio_reentry.front().pool_slots) * 960 * 4);
    EXPECT_EQ(live->polled_audio.audio_registered_endpoints, 1u);
    EXPECT_EQ(live->event_queue.event_capacity_count, 32u);
    // The PCM source is listed under external_sources; with no captured device in the session,
    // sources stays empty.
    EXPECT_TRUE(live->sources.empty());

    constexpr std::uint64_t kFrames = 3;
    std::uint64_t polled = 0;
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        auto buffer = pushed->input.try_acquire();
        ASSERT_TRUE(buffer);
        ASSERT_TRUE(buffer->try_copy_from_slice(std::vector<float>(960, 0.25f)));
        ASSERT_TRUE(pushed->input.try_send(std::move(*buffer)));
        // Each frame is polled before the next one is sent, so nothing backs up and the total must
        // be exactly i + 1. The count is kept outside the lambda because eventually may call it
        // several times for one frame.
        ASSERT_TRUE(eventually([&] {
            auto lease = running->wait_audio(10ms);
            if (lease && *lease) polled += (*lease)->len();
            return polled == i + 1;
        }));
    }

    runtime::sidecar::SidecarMessage message;
    message.signal_id = "ping";
    // An id that was never registered is refused with an error naming it, and leaves sidecar 5
    // untouched: after both sends its enqueued total is 1.
    auto unknown = running->try_send_sidecar_signal(99, message);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "sidecar process ID 99 is not owned by this Session");
    ASSERT_TRUE(running->try_send_sidecar_signal(5, message));
    EXPECT_EQ(running->sidecar_metrics().front().data_enqueued_total, 1u);

    EXPECT_EQ(running->stop().outcome, SessionStopOutcome{});
    // The stopped session must still answer with the same kinds of records. The route is now
    // finalized, the workers are joined, and the frame totals equal the 3 frames sent.
    auto kept = running->metrics_snapshot();
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->routes.size(), 1u);
    const SessionRouteMetrics& route = kept->routes.front();
    EXPECT_EQ(route.endpoint.endpoint_observation_stage, EndpointObservationStage::Finalized);
    ASSERT_TRUE(route.endpoint.endpoint);
    EXPECT_EQ(route.endpoint.endpoint->frames_received_total, kFrames);
    EXPECT_EQ(route.endpoint.endpoint_finalization_failures_total, 0u);
    EXPECT_EQ(route.edge.frames_delivered_total, kFrames);
    ASSERT_EQ(kept->external_sources.size(), 1u);
    EXPECT_TRUE(kept->external_sources.front().joined);
    EXPECT_EQ(kept->external_sources.front().emitted_total, kFrames);
    ASSERT_EQ(kept->audio_reentry.size(), 1u);
    EXPECT_TRUE(kept->audio_reentry.front().joined);
    EXPECT_EQ(kept->audio_reentry.front().audio_frames_enqueued_total, kFrames);
    EXPECT_EQ(kept->audio_reentry.front().normalized_total, kFrames);
    ASSERT_EQ(kept->sidecars.size(), 1u);
    const SessionSidecarMetrics& sidecar = kept->sidecars.front();
    EXPECT_EQ(sidecar.sidecar_id, 5u);
    EXPECT_EQ(sidecar.data_enqueued_total, 1u);
    EXPECT_EQ(sidecar.reaps_total, 1u);
    EXPECT_LE(sidecar.state, kLargestSidecarStateValue);
    // visited_states is a mask with one bit per state number, and the final state must be among
    // those visited. A final state of 3, for example, needs bit 3, the value 8, to be set.
    EXPECT_NE(sidecar.visited_states & (std::uint64_t{1} << sidecar.state), 0u);
    EXPECT_EQ(running->external_source_metrics().size(), 1u);
    EXPECT_EQ(running->audio_discarded_output_frames_total(), 0u);
    // A known route that discarded nothing yields 0, while an unknown id yields no value, so a
    // caller can tell the two apart.
    EXPECT_EQ(running->route_discarded_output_frames_total(route.route_id), std::optional<std::uint64_t>(0));
    EXPECT_FALSE(running->route_discarded_output_frames_total(graph::RouteId(999)));
}

TEST(SessionSidecarMetrics, AStoredStateAboveTheLastReadsAsTheLast) {
    runtime::sidecar::SidecarStateSnapshot snapshot;
    // The cast forces in a number above the last state, which must be lowered to the last; 3 is in
    // range and comes back unchanged.
    snapshot.state = static_cast<runtime::sidecar::SidecarHostState>(14);
    EXPECT_EQ(SessionSidecarMetrics::from(snapshot).state, kLargestSidecarStateValue);
    snapshot.state = static_cast<runtime::sidecar::SidecarHostState>(3);
    EXPECT_EQ(SessionSidecarMetrics::from(snapshot).state, 3u);
}

}  // namespace
}  // namespace tindervox::session::lifecycle::running::testing
