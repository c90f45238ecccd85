// The polled-audio endpoint as a driver: what prepare refuses, consumer registration and removal,
// the worker behind the start gate, finalization, frame rejection and the receipt's counters.
#include "polled_audio_test_support.h"

#include "engine/model/graph/signal_edge_stats.h"
#include "engine/util/named_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tindervox::endpoint::polled_audio {
namespace {

using endpoint::testing::audio_input;
using endpoint::testing::binding_of;
using endpoint::testing::carries;
using endpoint::testing::context_of;
using endpoint::testing::input_of;
using endpoint::testing::make_edge;
using endpoint::testing::TestEdge;
using testing::Consumer;
using testing::delivered;
using testing::endpoint_of;
using testing::eventually;

// Supplies an input of the wrong kind for the refusal test. The producer half goes away on return,
// which does no harm because prepare must reject the input by its type before any data flows.
EndpointReceiver signal_receiver() {
    auto [producer, consumer] = util::make_spsc_ring<graph::SharedSignalEnvelope>(4);
    return EndpointSignalReceiver(std::move(consumer), std::make_shared<graph::SignalEdgeStats>(4, 1024));
}

// Looks for an exact name among the live threads. The worker's name ends in the number given to
// its consumer, so tests that use this choose different numbers, 7 and 11.
bool thread_running(const std::string& name) {
    const auto names = util::live_thread_names();
    return std::ranges::find(names, name) != names.end();
}

TEST(PolledAudioEndpoint, PrepareRefusals) {
    const struct {
        const char* name;
        // Takes the edges by reference because building an input moves the receiver out of its
        // edge. That is also why each case gets two new edges.
        std::function<std::vector<EndpointPortInput>(std::vector<TestEdge>&)> inputs;
        const char* message;
    } cases[] = {
        {"no input", [](std::vector<TestEdge>&) { return std::vector<EndpointPortInput>(); },
         "one polled-audio endpoint requires exactly one input"},
        {"two inputs",
         [](std::vector<TestEdge>& edges) {
             std::vector<EndpointPortInput> inputs;
             inputs.push_back(audio_input(edges[0], 1));
             inputs.push_back(audio_input(edges[1], 2));
             return inputs;
         },
         "one polled-audio endpoint requires exactly one input"},
        {"typed signal input",
         [](std::vector<TestEdge>&) {
             return endpoint::testing::inputs_of(input_of(signal_receiver(), context_of(1, binding_of(1))));
         },
         "polled-audio endpoint accepts only realtime audio inputs (an operator's audio output reaches it through "
         "reenter_audio())"},
        {"no connector binding",
         [](std::vector<TestEdge>& edges) {
             auto input = input_of(std::move(*edges[0].receiver), context_of(1, std::nullopt));
             // The receiver was moved into the input above; the reset leaves the edge visibly
             // empty instead of holding a moved-from receiver.
             edges[0].receiver.reset();
             return endpoint::testing::inputs_of(std::move(input));
         },
         "polled-audio endpoint is missing its typed connector binding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new endpoint per case means that the zero counters at the end speak for this one
        // refusal.
        const PolledAudioEndpoint endpoint = endpoint_of(32, 8, 4);
        std::vector<TestEdge> edges;
        edges.push_back(make_edge());
        edges.push_back(make_edge());
        const auto prepared = endpoint.factory()->prepare(c.inputs(edges));
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().stage(), EndpointFailureStage::Prepare);
        EXPECT_EQ(prepared.error().message(), c.message);
        EXPECT_FALSE(prepared.error().retry_disposition());
        EXPECT_FALSE(prepared.error().external_details());
        // A refused prepare must leave no registration behind; otherwise the receipt would report
        // queue capacity for a consumer that does not exist.
        EXPECT_EQ(endpoint.receipt().counters().audio_registered_endpoints, 0U);
        EXPECT_EQ(endpoint.receipt().counters().audio_queue_capacity_frames, 0U);
    }
}

TEST(PolledAudioEndpoint, ConsumersRegisterAndLeaveWithoutTrace) {
    const PolledAudioEndpoint endpoint = endpoint_of(32, 8, 4);
    // Reads a new snapshot on each call, since a stored one would not follow the registrations
    // below.
    const auto counters = [&] { return endpoint.receipt().counters(); };
    Consumer first;
    Consumer second;
    first.prepare(endpoint, 1);
    second.prepare(endpoint, 2);
    EXPECT_EQ(counters().audio_registered_endpoints, 2U);
    // Capacity is summed over the consumers: 2 × 32 = 64. It drops to 32 when the first one
    // leaves.
    EXPECT_EQ(counters().audio_queue_capacity_frames, 64U);

    // Cancelling the never-started first consumer leaves the receipt as the second one found it.
    EXPECT_TRUE(std::move(*first.prepared).cancel_preparation());
    first.prepared.reset();
    EXPECT_EQ(counters().audio_registered_endpoints, 1U);
    EXPECT_EQ(counters().audio_queue_capacity_frames, 32U);

    // A later registration reuses the emptied slot.
    Consumer third;
    third.prepare(endpoint, 3);
    // The slot number is available on the concrete type only. The pointer form of the cast yields
    // null on a mismatch, which the next line turns into a test failure.
    const auto* reused = dynamic_cast<const PreparedPolledAudioEndpoint*>(third.prepared.get());
    ASSERT_NE(reused, nullptr);
    // The first consumer held slot 0 and the second still holds its own, so getting 0 again shows
    // that the gap is filled before the table grows.
    EXPECT_EQ(reused->slot(), 0U);

    // Dropping prepared consumers unstarted removes them too.
    second.prepared.reset();
    third.prepared.reset();
    EXPECT_EQ(counters().audio_registered_endpoints, 0U);
    EXPECT_EQ(counters().audio_queue_capacity_frames, 0U);
}

TEST(PolledAudioEndpoint, NothingIsConsumedBeforeTheGateOpens) {
    const PolledAudioEndpoint endpoint = endpoint_of(32, 8, 4);
    EndpointStartGate gate;
    Consumer consumer;
    consumer.run(endpoint, 7, gate);
    // The worker must be seen running first. Otherwise the zero counts below could simply mean
    // that it had not started yet.
    EXPECT_TRUE(eventually([] { return thread_running("tdv-polled-audio-7"); }));

    consumer.send_all(0, 3);
    // Gives a worker that ignores the gate time to take frames. The check is one-sided: the wait
    // can reveal early consumption but cannot make a correct worker fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(endpoint.receipt().counters().audio_frames_received_total, 0U);
    EXPECT_EQ(consumer.edge.telemetry->frames_delivered_total.load(), 0U) << "the edge still holds every frame";
    EXPECT_EQ(consumer.running->observations().frames_received_total, 0U);

    gate.open();
    ASSERT_TRUE(delivered(endpoint.receipt(), 3));
    // Queued frames live in the consumer's own storage, so the sender's slots are free again even
    // though nobody has polled.
    EXPECT_TRUE(consumer.maker.all_free()) << "queued frames no longer hold the edge's slots";

    auto lease = endpoint.receipt().try_poll();
    ASSERT_TRUE(lease);
    ASSERT_EQ(lease->len(), 3U);
    for (std::size_t i = 0; i < lease->len(); ++i) {
        const PolledAudioFrame frame = lease->frame(i);
        EXPECT_EQ(frame.lineage().sequence_number, i);
        EXPECT_TRUE(carries(frame.samples(), i));
        EXPECT_EQ(frame.binding(), binding_of(7));
        EXPECT_EQ(frame.sample_rate_hz(), 48000U);
        EXPECT_EQ(frame.channels(), 1U);
        const DeliveredAudioFrame& d = frame.delivered();
        // The four timestamps follow a frame along its path: put on the edge, taken by the worker,
        // queued, polled. Neighbouring stamps may be equal, hence the non-strict comparison.
        EXPECT_LE(d.edge_enqueue_ns, d.edge_receive_ns);
        EXPECT_LE(d.edge_receive_ns, d.enqueue_ns);
        EXPECT_LE(d.enqueue_ns, d.polled_ns);
    }
    const EndpointDriverObservations seen = consumer.running->observations();
    EXPECT_EQ(seen.frames_received_total, 3U);
    EXPECT_EQ(seen.frames_delivered_total, 3U);
    EXPECT_EQ(seen.frames_dropped_total, 0U);

    EXPECT_TRUE(consumer.finalize().result);
    // Checked at once and without waiting, because finalize must have joined the worker by the
    // time it returns.
    EXPECT_FALSE(thread_running("tdv-polled-audio-7"));
}

TEST(PolledAudioEndpoint, AStopBeforeTheGateEndsTheWorkerWithoutConsuming) {
    const PolledAudioEndpoint endpoint = endpoint_of(32, 8, 4);
    Consumer consumer;
    // This gate is a temporary that is never opened, so the stop request is the only thing that
    // can get the worker past its wait. A worker deaf to it would leave finalize hanging.
    consumer.run(endpoint, 1, EndpointStartGate());
    consumer.send_all(0, 2);
    EXPECT_TRUE(consumer.running->request_stop());
    const EndpointFinalizationOutcome outcome = consumer.finalize();
    EXPECT_TRUE(outcome.result);
    // The two frames sent were still on the edge when the worker ended, so they count as not
    // received instead of as dropped.
    EXPECT_EQ(outcome.observations.frames_received_total, 0U);
    EXPECT_EQ(endpoint.receipt().counters().audio_registered_endpoints, 0U);
}

// Two consumers feed one receipt. When one is finalized, its queued frames must disappear with it
// while those of the other stay available.
TEST(PolledAudioEndpoint, FinalizeLeavesNoFrameOfTheConsumer) {
    const PolledAudioEndpoint endpoint = endpoint_of(32, 8, 4);
    const EndpointStartGate gate = testing::open_gate();
    Consumer leaving;
    Consumer staying(9, 64);
    leaving.run(endpoint, 1, gate);
    staying.run(endpoint, 2, gate);
    leaving.send_all(0, 3);
    // A gap in the sequence is a discontinuity on the edge, which the observations report.
    ASSERT_TRUE(leaving.send(5));
    staying.send_all(0, 2);
    // Four frames from the leaving consumer plus two from the other must be queued before
    // finalization, or there would be nothing to remove.
    ASSERT_TRUE(delivered(endpoint.receipt(), 6));

    const EndpointFinalizationOutcome outcome = leaving.finalize();
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.observations.frames_received_total, 4U);
    EXPECT_EQ(outcome.observations.frames_delivered_total, 4U);
    EXPECT_EQ(outcome.observations.frames_dropped_total, 0U);
    EXPECT_GT(outcome.observations.discontinuities_total, 0U);
    // The expected number is read from the edge's telemetry rather than fixed, because the outcome
    // has to report what the edge itself counted.
    EXPECT_EQ(outcome.observations.discontinuities_total, leaving.edge.telemetry->snapshot().discontinuities_total);
    EXPECT_EQ(outcome.observations.failures_total, 0U);
    const PolledAudioReceiptCounters counters = endpoint.receipt().counters();
    // Of the six queued frames, the four from the leaving consumer are gone and the two from the
    // staying one remain, along with its capacity of 32.
    EXPECT_EQ(counters.audio_queue_depth_frames, 2U);
    EXPECT_EQ(counters.audio_registered_endpoints, 1U);
    EXPECT_EQ(counters.audio_queue_capacity_frames, 32U);
    EXPECT_FALSE(leaving.send(6)) << "the edge's receiving end is gone";

    auto lease = endpoint.receipt().try_poll();
    ASSERT_TRUE(lease);
    ASSERT_EQ(lease->len(), 2U);
    for (std::size_t i = 0; i < lease->len(); ++i) EXPECT_EQ(lease->frame(i).binding(), binding_of(2));
    lease->release();
    // An early release empties the lease, so its length is zero even though the object still
    // exists.
    EXPECT_EQ(lease->len(), 0U);

    EXPECT_TRUE(staying.finalize().result);
    // Polling with nothing queued is reported as an error value, not as a lease of length zero.
    EXPECT_EQ(endpoint.receipt().try_poll().error(), PolledAudioPollError::QueueEmpty);
    EXPECT_EQ(endpoint.receipt().counters().audio_queue_depth_frames, 0U);
}

TEST(PolledAudioEndpoint, SharedFramesAreRejectedAndReportedAtFinalization) {
    const PolledAudioEndpoint endpoint = endpoint_of(32, 8, 4);
    Consumer consumer;
    consumer.run(endpoint, 1, testing::open_gate());
    // Freezing turns the exclusively owned frame into a shared, read-only one, which this endpoint
    // does not accept.
    auto shared = consumer.maker.make(0).freeze();
    ASSERT_TRUE(shared);
    ASSERT_TRUE(consumer.edge.sender.send(runtime::plan::PlanEdgeFrame(std::move(*shared)), 1));
    // An ordinary frame follows the rejected one to show that the worker carries on after a
    // rejection.
    ASSERT_TRUE(consumer.send(1));
    ASSERT_TRUE(delivered(endpoint.receipt(), 1));
    // The rejected frame is missing from the delivered total, so the received total is awaited
    // separately before the counters are read.
    ASSERT_TRUE(eventually([&] { return endpoint.receipt().counters().audio_frames_received_total == 2; }));

    const PolledAudioReceiptCounters counters = endpoint.receipt().counters();
    EXPECT_EQ(counters.audio_invalid_ownership_drops_total, 1U);
    EXPECT_EQ(consumer.edge.telemetry->snapshot().worker_failures_total, 1U);

    const EndpointFinalizationOutcome outcome = consumer.finalize();
    // The rejection did not end the worker, but it was remembered: finalization returns it as the
    // result while still handing over complete observations.
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().to_string(),
              "endpoint JoinFinalize failed: polled-audio endpoint received a non-lineaged or non-branch-copy frame");
    EXPECT_FALSE(outcome.result.error().retry_disposition());
    // Two frames received, one delivered and one dropped, with the rejection also counted as one
    // failure.
    EXPECT_EQ(outcome.observations, (EndpointDriverObservations{2, 1, 1, 0, 1}));
}

// A frame larger than the input's media allows cannot move into the consumer's storage: it stays
// in its edge slot, still reaches the poller whole, and the receipt counts it.
TEST(PolledAudioEndpoint, AFrameTooLargeForTheStorageKeepsItsEdgeSlotAndIsCounted) {
    constexpr std::uint32_t kLarge = 4800;
    const PolledAudioEndpoint endpoint = endpoint_of(32, 8, 4);
    Consumer consumer;
    consumer.run(endpoint, 1, testing::open_gate());
    // The large frame gets a pool with a single slot of its own, so the free mask tells directly
    // whether that one frame still holds its slot.
    const auto pool = frame::AudioBufferPool::create(1, kLarge);
    auto slot = pool->acquire();
    ASSERT_TRUE(slot);
    const std::vector<float> samples(kLarge, 0.25F);
    ASSERT_TRUE(slot->try_copy_from_slice(samples));
    auto audio = frame::AudioFrame::try_new({.stream_id = 1, .source_id = 7, .sequence_number = 0,
                                             .timestamp_ns = 1, .sample_rate_hz = 48000, .channels = 1},
                                            std::move(*slot));
    ASSERT_TRUE(audio);
    // The lineage repeats the source id and timestamp given to the audio frame above, so both
    // describe the same frame.
    auto large = frame::LineagedAudioFrame::try_new(std::move(*audio), frame::FrameLineage{.source_id = 7, .timestamp_ns = 1});
    ASSERT_TRUE(large);
    ASSERT_TRUE(consumer.edge.send(std::move(*large)));
    ASSERT_TRUE(consumer.send(1));
    ASSERT_TRUE(delivered(endpoint.receipt(), 2));
    // Only the large frame is counted; the ordinary frame after it fits and moves into storage as
    // usual.
    EXPECT_EQ(endpoint.receipt().frames_kept_in_edge_slots_total(), 1U);
    {
        // The lease lives in an inner block so that its end releases the large frame's slot before
        // the mask is read again.
        auto lease = endpoint.receipt().try_poll();
        ASSERT_TRUE(lease);
        ASSERT_EQ(lease->len(), 2U);
        // All 4800 samples must come through; a frame that does not fit may not be cut to the slot
        // size.
        EXPECT_TRUE(std::ranges::equal(lease->frame(0).samples(), samples));
        EXPECT_TRUE(carries(lease->frame(1).samples(), 1));
        EXPECT_EQ(pool->free_mask(), 0U) << "the large frame is leased in its own slot";
        EXPECT_TRUE(consumer.maker.all_free()) << "the frame that fits left its edge slot";
    }
    // Bit 0 stands for the pool's single slot: the mask was 0 while the frame was leased and is 1
    // once it is free.
    EXPECT_EQ(pool->free_mask(), 1U);
    EXPECT_TRUE(consumer.finalize().result);
}

// With room for two, the third frame is dropped on arrival while the two queued ones stay. The
// value list is compared by position, so reordering the counters breaks this test even if their
// names stay right.
TEST(PolledAudioEndpoint, AFullQueueDropsAndTheCountersReadInMetricsOrder) {
    const PolledAudioEndpoint endpoint = endpoint_of(2, 8, 3);
    Consumer consumer;
    consumer.run(endpoint, 1, testing::open_gate());
    consumer.send_all(0, 3);
    // Waiting on the received total is necessary here, because the delivered total stops at 2 and
    // would not show that the third frame had been handled.
    ASSERT_TRUE(eventually([&] { return endpoint.receipt().counters().audio_frames_received_total == 3; }));
    EXPECT_EQ(consumer.running->observations(), (EndpointDriverObservations{3, 2, 1, 0, 0}));

    using Values = std::array<std::uint64_t, PolledAudioReceiptCounters::count>;
    // Endpoints, capacity, depth, peak, depth failures, received, delivered, full drops, ownership
    // drops, lease capacity, outstanding leases, exhaustions, batches, frames polled, discarded at stop.
    EXPECT_EQ(endpoint.receipt().counters().values(), (Values{1, 2, 2, 2, 0, 3, 2, 1, 0, 3, 0, 0, 0, 0, 0}));
    {
        auto lease = endpoint.receipt().try_poll();
        ASSERT_TRUE(lease);
        // Polling moves both frames out at once: depth falls from 2 to 0, outstanding leases,
        // batches and polled frames become 1, 1 and 2, and the peak depth keeps its 2.
        EXPECT_EQ(endpoint.receipt().counters().values(), (Values{1, 2, 0, 2, 0, 3, 2, 1, 0, 3, 1, 0, 1, 2, 0}));
    }
    // The lease ended with the block above, so its place is free again without an explicit
    // release.
    EXPECT_EQ(endpoint.receipt().counters().audio_outstanding_leases, 0U);
    EXPECT_TRUE(consumer.finalize().result) << "dropped frames are counted, not failures";
}

TEST(PolledAudioEndpoint, FramesStillQueuedWhenTheConsumerEndsAreCountedAsDiscardedAtStop) {
    const PolledAudioEndpoint endpoint = endpoint_of(8, 8, 3);
    Consumer consumer;
    consumer.run(endpoint, 1, testing::open_gate());
    consumer.send_all(0, 3);
    // All three frames must be queued before polling, so that the single poll takes the whole
    // first batch.
    ASSERT_TRUE(eventually([&] { return endpoint.receipt().counters().audio_frames_delivered_total == 3; }));
    {
        auto lease = endpoint.receipt().try_poll();
        // The lease is dropped at the end of this block. Its three frames have been polled and
        // therefore do not count as discarded later.
        ASSERT_TRUE(lease);
    }
    consumer.send_all(3, 3);
    ASSERT_TRUE(eventually([&] { return endpoint.receipt().counters().audio_frames_delivered_total == 6; }));
    EXPECT_TRUE(consumer.finalize().result);
    const PolledAudioReceiptCounters counters = endpoint.receipt().counters();
    EXPECT_EQ(counters.audio_frames_polled_total, 3U);
    // Six frames were delivered in two batches: the first three were polled, and the other three
    // were still queued at finalization. Polled plus discarded accounts for all six.
    EXPECT_EQ(counters.audio_frames_discarded_at_stop_total, 3U);
    EXPECT_EQ(counters.audio_queue_depth_frames, 0U);
}

// Finalize is not called here, so destroying the consumer has to stop and join the worker by
// itself and also remove the registration.
TEST(PolledAudioEndpoint, DroppingARunningConsumerStopsItsWorker) {
    const PolledAudioEndpoint endpoint = endpoint_of(32, 8, 4);
    {
        Consumer consumer;
        consumer.run(endpoint, 11, testing::open_gate());
        // The thread must be seen alive first, or its absence after the block would prove nothing.
        ASSERT_TRUE(eventually([] { return thread_running("tdv-polled-audio-11"); }));
    }
    // There is no waiting here: once the destructor has returned, the worker must already be gone.
    EXPECT_FALSE(thread_running("tdv-polled-audio-11"));
    EXPECT_EQ(endpoint.receipt().counters().audio_registered_endpoints, 0U);
}

}  // namespace
}  // namespace tindervox::endpoint::polled_audio
