// The capture owner: preparation checks, opening, the start gate, the never-blocking frame ring,
// frame lineage and stopping, driven through a scripted backend.
#include "engine/capture/owner/capture_owner.h"

#include <gtest/gtest.h>

#include <limits>

#include "capture_test_support.h"
#include "support/alloc_counter.h"

namespace tindervox::capture::capture_owner {
namespace {

using frame_stream::CaptureDeliveryStartGate;
using frame_stream::CapturedFrameSendResult;
using test::FakeCaptureBackend;
using test::FakeCaptureScript;
using test::make_mono_frame;

// The pool's free_mask has one bit per slot, set while that slot is free. The fixture's pool has
// eight slots, so 0xff means that no frame is held by a test, the ring or a taken result.
constexpr std::uint64_t kAllFree8 = 0xff;

// Session 11 and stem 3 are fixed here and checked again in the identity and lineage tests, so a
// change here must be made there too. The default event capacity of 2 likewise comes back in the
// stop outcome.
CaptureRequest request(std::uint64_t frame_capacity = 4, std::uint64_t event_capacity = 2) {
    return CaptureRequest{selection::CaptureMode::SystemMix{}, 11, 3, frame_capacity, event_capacity,
                          timeline::CaptureTimeline::initialize_monotonic_timestamp_domain()};
}

class CaptureOwnerTest : public ::testing::Test {
protected:
    // A prepared and opened capture whose gate handle the test keeps as `opener`, or the error of
    // whichever step failed; callers assert on it before using the owner.
    [[nodiscard]] util::Result<CaptureOwner, CaptureError> open_owner(std::uint64_t frame_capacity = 4,
                                                                     std::uint32_t generation = 1,
                                                                     std::uint64_t epoch = 0) {
        // The gate goes in as an lvalue, so it is copied and the fixture keeps its own handle.
        // While such a capture is open there are three handles: `opener`, `gate` and the one held
        // by the ring's sender.
        auto prepared = prepare_capture_with_start_gate(backend, request(frame_capacity), gate);
        if (!prepared) return util::fail(std::move(prepared.error()));
        // Opening consumes the prepared capture, hence the move before the call. The arguments are
        // generation first, then epoch.
        return std::move(*prepared).open_with_continuity(generation, epoch);
    }

    // Reads the delivery that the backend received at open, without checking that there is one.
    // Call it after open_owner succeeded and before the owner is stopped.
    frame_stream::CapturedFrameSender& sender() { return script->delivery->frames; }

    // Shared by the test and the backend: the test sets errors and values on it before a step and
    // reads afterwards what the backend recorded. It has to be declared before `backend`, because
    // members are initialised in declaration order and `backend` copies the pointer.
    std::shared_ptr<FakeCaptureScript> script = std::make_shared<FakeCaptureScript>();
    FakeCaptureBackend backend{script};
    std::pair<CaptureDeliveryStartGate, CaptureDeliveryStartGate> gates = frame_stream::capture_delivery_start_gate();
    // Both names are references into `gates`, which must therefore be declared before them. The
    // test opens the gate through this one, which is never handed to the capture.
    CaptureDeliveryStartGate& opener = gates.first;
    // Handed to preparation, by copy or by move.
    CaptureDeliveryStartGate& gate = gates.second;
    std::shared_ptr<frame::AudioBufferPool> pool = frame::AudioBufferPool::create(8, 960);
};

// Each refused request must fail with the message of the first broken rule, and the rules run in a
// fixed order: frame capacity zero, frame capacity too large, then event capacity zero.
TEST_F(CaptureOwnerTest, PreparationChecksCapacitiesBeforeTheBackendFramesFirst) {
    struct Case {
        std::uint64_t frames;
        std::uint64_t events;
        const char* message;
    };
    // The first and fourth rows break two rules at once and so pin the order: {0, 0} reports the
    // frame stream, and a huge frame count with zero events still reports the frame limit.
    const Case cases[] = {
        {0, 0, "captured-frame stream capacity must be greater than zero"},
        {0, 5, "captured-frame stream capacity must be greater than zero"},
        {5, 0, "source-runtime event channel capacity must be greater than zero"},
        // A ring too large to make is refused, not thrown out of preparation.
        {std::numeric_limits<std::uint64_t>::max(), 0, "captured-frame stream capacity must be at most 4096 frames"},
        {max_capture_frame_capacity + 1, 5, "captured-frame stream capacity must be at most 4096 frames"},
    };
    for (const Case& c : cases) {
        auto prepared = prepare_capture_with_start_gate(backend, request(c.frames, c.events), gate);
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().to_string(), c.message);
        // The call had its own copy of the gate, making three handles for a while. Back at two,
        // `opener` and `gate` remain, so a refused preparation keeps nothing.
        EXPECT_EQ(opener.handle_count(), 2u) << "the passed handle is consumed";
    }
    // The fake records the mode of each prepare call it gets, so an empty list proves that the
    // refusals came before the backend was asked.
    EXPECT_TRUE(script->prepared_modes.empty());

    // The limit itself is accepted: 4096 frames pass here, while 4097 were refused in the table
    // above.
    auto largest = prepare_capture_with_start_gate(backend, request(max_capture_frame_capacity), gate);
    // GoogleTest evaluates the streamed text just on failure, so error() is not called on a result
    // that holds a value. The same pattern guards the opened owners below.
    EXPECT_TRUE(largest.has_value()) << largest.error().to_string();
}

TEST_F(CaptureOwnerTest, BackendPrepareErrorPassesThroughAndReleasesEverything) {
    script->prepare_error = CaptureError{CaptureError::SourceUnavailable{"no such app"}};
    // The gate is moved in this time, so the fixture gives up its handle. Once preparation fails,
    // `opener` alone should remain; with a copy the count would stay at 2.
    auto prepared = prepare_capture_with_start_gate(
        backend, CaptureRequest{selection::CaptureMode::Process{42}, 1, 2, 4, 2, timeline::CaptureTimeline::initialize_monotonic_timestamp_domain()}, std::move(gate));
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(), *script->prepare_error);
    EXPECT_EQ(opener.handle_count(), 1u) << "the ring's sender released the gate";
    // The mode is recorded although preparation failed, which shows that the error came from the
    // backend and not from the capacity checks, and that the process id arrived unchanged.
    ASSERT_EQ(script->prepared_modes.size(), 1u);
    EXPECT_EQ(script->prepared_modes[0], selection::CaptureMode(selection::CaptureMode::Process{42}));
}

TEST_F(CaptureOwnerTest, OpenErrorReleasesTheSendersAndTheStream) {
    script->open_error = CaptureError{CaptureError::PermissionDenied{"opening the tap"}};
    auto prepared = prepare_capture_with_start_gate(backend, request(), std::move(gate));
    ASSERT_TRUE(prepared.has_value());
    // Two handles: `opener`, and the moved one that now lives in the prepared capture.
    EXPECT_EQ(opener.handle_count(), 2u);
    auto owner = std::move(*prepared).open_with_continuity(1, 0);
    ASSERT_FALSE(owner.has_value());
    EXPECT_EQ(owner.error().to_string(), "capture permission denied while opening the tap");
    // `prepared` is still in scope here, so the drop from two handles to one is the work of the
    // failed open itself and not of a destructor at the end of the test.
    EXPECT_EQ(opener.handle_count(), 1u);
    EXPECT_FALSE(script->delivery.has_value());
}

TEST_F(CaptureOwnerTest, OpenAsksTheBackendForItsIdentityAndFormat) {
    // Set before opening, since the owner takes its source id from the backend rather than from
    // the request. The other tests leave the fake's default, which matches frames sent with source
    // id 7.
    script->source_id = 0x604bdcc46e36b575;
    script->native_format = CaptureNativeFormat{48000, 2, ::tindervox::platform::SampleFormat::f32};
    auto opened = open_owner(4, 3, 9);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    CaptureOwner owner = std::move(*opened);
    EXPECT_EQ(owner.source_id(), 0x604bdcc46e36b575u);
    EXPECT_EQ(owner.session_id(), 11u);
    EXPECT_EQ(owner.stem_id(), 3u);
    // CaptureContinuity lists the epoch first, the reverse of open_owner's argument order:
    // generation 3 and epoch 9 become {9, 3}. The outer parentheses keep the macro from splitting
    // its arguments at the comma inside the braces.
    EXPECT_EQ((owner.opened_continuity()), (CaptureContinuity{9, 3}));
    EXPECT_EQ(owner.observation_receipt().native_format(), script->native_format);
    // Changed after opening on purpose: both ways of reading the observations must show the live
    // counter, not a copy taken at open.
    script->observations->callback_buffers_total = 5;
    EXPECT_EQ(owner.observation_receipt().backend_observations().callback_buffers_total, 5u);
    EXPECT_EQ(owner.observations().callback_buffers_total, 5u);
}

TEST_F(CaptureOwnerTest, FramesBeforeTheGateOpensAreDiscardedNotHeld) {
    auto opened = open_owner();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    CaptureOwner owner = std::move(*opened);
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
        // A closed gate is reported as its own result, apart from Full, and counted apart from it
        // in the delivery snapshot.
        EXPECT_EQ(sender().try_send(*make_mono_frame(*pool, 7, seq)), CapturedFrameSendResult::GateClosed);
    }
    EXPECT_EQ(pool->free_mask(), kAllFree8) << "discarded frames return their slots";
    // The result has two layers: the outer one fails on a lineage error, the inner optional is
    // empty when the ring has no frame. An empty ring is therefore a success without a frame.
    auto nothing = owner.try_next_lineaged_frame();
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());

    opener.open();
    EXPECT_EQ(sender().try_send(*make_mono_frame(*pool, 7, 3)), CapturedFrameSendResult::Sent);
    auto first = owner.try_next_lineaged_frame();
    ASSERT_TRUE(first.has_value() && first->has_value());
    // Sequence 3 shows that the three earlier frames were not queued behind the gate; otherwise 0
    // would come out first.
    EXPECT_EQ((*first)->lineage().sequence_number, 3u);
    // One taken by the owner.
    EXPECT_EQ(owner.observation_receipt().delivery(), (frame_stream::CaptureDeliverySnapshot{1, 0, 3, 1, 0}));
}

TEST_F(CaptureOwnerTest, RingOfCapacityNTakesNThenDropsAndStopGivesEverySlotBack) {
    constexpr std::uint64_t kCapacity = 4;
    auto opened = open_owner(kCapacity);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    CaptureOwner owner = std::move(*opened);
    opener.open();
    for (std::uint64_t seq = 0; seq < kCapacity; ++seq) {
        EXPECT_EQ(sender().try_send(*make_mono_frame(*pool, 7, seq)), CapturedFrameSendResult::Sent);
    }
    // The fifth send meets a ring that nobody has drained. It returns at once with Full and the
    // new frame is the one lost; the four queued frames stay.
    EXPECT_EQ(sender().try_send(*make_mono_frame(*pool, 7, kCapacity)), CapturedFrameSendResult::Full);
    // Sequences 0 to 3 sit in slots 0 to 3, which clears the low four bits: 0xff becomes 0xf0. The
    // fifth frame used slot 4 briefly, and its bit is set again.
    EXPECT_EQ(pool->free_mask(), 0xf0u) << "the ring holds four slots, the dropped frame's came back";
    // The snapshot reads sent 4, dropped as full 1, refused by the gate 0. The last two fields,
    // taken and left in the ring, are omitted and so zero.
    EXPECT_EQ(owner.observation_receipt().delivery(), (frame_stream::CaptureDeliverySnapshot{4, 1, 0}));

    // The script adds these buffers while it is being stopped. An outcome built from counters read
    // before the join would show 0 instead of 2.
    script->buffers_counted_at_stop = 2;
    auto outcome = std::move(owner).stop_and_join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(script->stopped);
    EXPECT_EQ(outcome->backend.callback_buffers_total, 2u) << "read after the backend's join";
    // The four the ring still held are counted as left there.
    EXPECT_EQ(outcome->delivery, (frame_stream::CaptureDeliverySnapshot{4, 1, 0, 0, 4}));
    EXPECT_EQ(outcome->runtime_events.runtime_event_capacity_count, 2u);
    // Nobody took the four queued frames, so stopping has to release them; the pool is full again
    // while `outcome` is still alive.
    EXPECT_EQ(pool->free_mask(), kAllFree8);
}

TEST_F(CaptureOwnerTest, StopErrorIsReturnedAndThePartsAreStillReleased) {
    script->stop_error = CaptureError{CaptureError::WorkerPanicked{"macOS tap reader"}};
    auto opened = open_owner();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    CaptureOwner owner = std::move(*opened);
    opener.open();
    // One frame is left in the ring so that the failing stop has a slot to give back.
    ASSERT_EQ(sender().try_send(*make_mono_frame(*pool, 7, 0)), CapturedFrameSendResult::Sent);
    auto outcome = std::move(owner).stop_and_join();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().to_string(), "capture worker panicked while joining: macOS tap reader");
    EXPECT_EQ(pool->free_mask(), kAllFree8);
    // The fixture's `gate` was copied at preparation, so three handles were alive before the stop.
    // `opener` and `gate` are the two that remain.
    EXPECT_EQ(opener.handle_count(), 2u) << "the sender's handle went with the backend";
}

TEST_F(CaptureOwnerTest, LineageCarriesTheOwnersIdentityAndCurrentContinuity) {
    auto opened = open_owner(4, 1, 0);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    CaptureOwner owner = std::move(*opened);
    opener.open();
    ASSERT_EQ(sender().try_send(*make_mono_frame(*pool, 7, 5)), CapturedFrameSendResult::Sent);
    auto taken = owner.try_next_lineaged_frame();
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    // Session and stem come from the request, generation and epoch from opening, source id and
    // sequence from the frame. For sequence 5 the timestamp is 1000 + 5 * 20,000,000 = 100,001,000
    // ns.
    const frame::FrameLineage expected{
        .session_id = 11,
        .source_id = 7,
        .stem_id = 3,
        .sequence_number = 5,
        .timestamp_ns = 1000 + 5 * 20'000'000,
        .duration_ns = 20'000'000,
        .discontinuity_epoch = 0,
        .permission_epoch = 1,
        .clock_id = 1,
        .source_generation = 1,
    };
    EXPECT_EQ((*taken)->lineage(), expected);
    EXPECT_FALSE((*taken)->output_generation().has_value());

    // The runtime worker raises the continuity after an event; later frames carry it.
    owner.raise_source_generation(4);
    // Raising keeps the larger value, so 2 after 4 changes nothing and the generation stays 4.
    owner.raise_source_generation(2);
    owner.advance_discontinuity_epoch();
    EXPECT_EQ(owner.source_generation(), 4u);
    EXPECT_EQ(owner.discontinuity_epoch(), 1u);
    // The continuity recorded at open is a separate value: it keeps epoch 0 and generation 1 while
    // the current one has moved on to 1 and 4.
    EXPECT_EQ((owner.opened_continuity()), (CaptureContinuity{0, 1}));
    // Sequence 6 follows 5 without a gap, so the epoch of 1 on this frame comes from the explicit
    // advance alone.
    ASSERT_EQ(sender().try_send(*make_mono_frame(*pool, 7, 6)), CapturedFrameSendResult::Sent);
    auto next = owner.try_next_lineaged_frame();
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ((*next)->lineage().source_generation, 4u);
    EXPECT_EQ((*next)->lineage().discontinuity_epoch, 1u);

    // A replacement carries the stem's epoch on; raising never lowers it.
    owner.raise_discontinuity_epoch(9);
    owner.raise_discontinuity_epoch(3);
    EXPECT_EQ(owner.discontinuity_epoch(), 9u);
}

// Audio the capture lost shows as a gap in its frames' sequence numbers: the frame after the gap
// starts a new epoch, whatever came first.
TEST_F(CaptureOwnerTest, AGapInTheSequenceNumbersAdvancesTheEpochOfTheFrameAfterIt) {
    // Opens at epoch 4 instead of 0, so the expected values also show that gaps count on from the
    // epoch given at open.
    auto opened = open_owner(8, 1, 4);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    CaptureOwner owner = std::move(*opened);
    opener.open();
    // Pairs of sequence number and expected epoch. The first frame, 5, has no predecessor and
    // keeps 4. Going from 6 to 8 loses one frame and gives 5; going from 9 to 12 loses two, yet
    // the epoch rises by one, to 6.
    const std::pair<std::uint64_t, std::uint64_t> frames[] = {{5, 4}, {6, 4}, {8, 5}, {9, 5}, {12, 6}, {13, 6}};
    for (const auto& [sequence, epoch] : frames) {
        ASSERT_EQ(sender().try_send(*make_mono_frame(*pool, 7, sequence)), CapturedFrameSendResult::Sent);
        auto taken = owner.try_next_lineaged_frame();
        ASSERT_TRUE(taken.has_value() && taken->has_value()) << sequence;
        EXPECT_EQ((*taken)->lineage().sequence_number, sequence);
        EXPECT_EQ((*taken)->lineage().discontinuity_epoch, epoch) << sequence;
    }
    EXPECT_EQ(owner.discontinuity_epoch(), 6u);
}

TEST_F(CaptureOwnerTest, DurationFollowsSamplesChannelsAndRate) {
    struct Case {
        std::uint32_t samples;
        std::uint8_t channels;
        std::uint32_t rate;
        std::uint64_t duration_ns;
    };
    // The duration is samples / channels / rate: 960 interleaved stereo samples are 480 per
    // channel, which at 48000 Hz last 10 ms. One sample at 3 Hz is a third of a second, rounded
    // down to whole nanoseconds.
    const Case cases[] = {
        {960, 1, 48000, 20'000'000},
        {960, 2, 48000, 10'000'000},
        {441, 1, 44100, 10'000'000},
        {1, 1, 3, 333'333'333},
    };
    auto opened = open_owner();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    CaptureOwner owner = std::move(*opened);
    opener.open();
    for (const Case& c : cases) {
        const std::vector<float> samples(c.samples, 0.0f);
        auto frame = test::make_frame(*pool, {0, 7, 0, 1, c.rate, c.channels}, samples);
        ASSERT_EQ(sender().try_send(std::move(*frame)), CapturedFrameSendResult::Sent);
        auto taken = owner.try_next_lineaged_frame();
        ASSERT_TRUE(taken.has_value() && taken->has_value());
        // A uint8_t streams as a character, so the channel count is widened to int to be readable
        // in a failure message.
        EXPECT_EQ((*taken)->lineage().duration_ns, c.duration_ns) << c.samples << "/" << int{c.channels};
    }
}

TEST_F(CaptureOwnerTest, ForeignFrameIsReleasedWithTheLineageErrorAndTheCaptureGoesOn) {
    auto opened = open_owner();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    CaptureOwner owner = std::move(*opened);
    opener.open();
    // Source id 99 differs from the owner's 7. The sender still accepts the frame, because the
    // source is compared when the owner takes it.
    ASSERT_EQ(sender().try_send(*make_mono_frame(*pool, 99, 0)), CapturedFrameSendResult::Sent);
    ASSERT_EQ(sender().try_send(*make_mono_frame(*pool, 7, 1)), CapturedFrameSendResult::Sent);
    auto foreign = owner.try_next_lineaged_frame();
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(), frame::FrameLineageError::SourceIdMismatch);
    EXPECT_EQ(to_string(foreign.error()), "frame source id does not match its lineage");
    // Slot 0 held the foreign frame and is free again, slot 1 holds the queued one: 0xff without
    // bit 1 is 0xfd.
    EXPECT_EQ(pool->free_mask(), 0xfdu) << "only the queued good frame (slot 1) holds a slot";
    auto next = owner.try_next_lineaged_frame();
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ((*next)->lineage().sequence_number, 1u);
}

TEST_F(CaptureOwnerTest, SendingAndTakingFramesDoesNotAllocate) {
    auto opened = open_owner();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    CaptureOwner owner = std::move(*opened);
    opener.open();
    std::vector<frame::AudioFrame> frames;
    // Frames and vector storage are made before counting starts, so their allocations stay out of
    // the measurement. Six frames fit in the pool's eight slots at the same time.
    for (std::uint64_t seq = 0; seq < 6; ++seq) frames.push_back(*make_mono_frame(*pool, 7, seq));
    std::size_t taken = 0;
    {
        tindervox::test::AllocationScope scope;
        for (auto& frame : frames) {
            static_cast<void>(sender().try_send(std::move(frame)));
            // Draining after each send keeps the ring of four from filling, so all six frames get
            // through. The inner loop ends on an error as well as on an empty ring.
            while (true) {
                auto next = owner.try_next_lineaged_frame();
                if (!next || !next->has_value()) break;
                ++taken;
            }
        }
        // Read before any later assertion or cleanup can allocate.
        EXPECT_EQ(scope.allocations(), 0u);
    }
    // Guards the zero above: a loop that moved no frames would not allocate either. It also stands
    // in for the send results ignored in the loop.
    EXPECT_EQ(taken, 6u);
}

TEST_F(CaptureOwnerTest, RuntimeEventsReachTheOwnersReceiver) {
    auto opened = open_owner();
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    CaptureOwner owner = std::move(*opened);
    events::SourceRuntimeEvent event{.kind = events::source_runtime_event_capture_failed,
                                     .source_generation = 1,
                                     .code = "native-host-timeline-unavailable",
                                     .operation = events::process_tap_reader_operation,
                                     .source = {"system:mix", identity::SourceKind::SystemMix,
                                                identity::Platform::Macos}};
    // Sent through the backend's end of the channel, as a real backend would do, and read back
    // below through the owner. The event is passed as an lvalue because it is compared with the
    // received one afterwards.
    EXPECT_EQ(script->delivery->events.try_send(event), events::SourceRuntimeEventSendResult::Sent);
    auto received = owner.runtime_events().try_recv();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(*received, event);
    EXPECT_EQ(owner.observation_receipt().runtime_events().runtime_events_enqueued_total, 1u);
}

TEST(CaptureDeliveryStartGate, OpensOnceForEveryHandle) {
    auto [opener, handle] = frame_stream::capture_delivery_start_gate();
    // Copied while the gate is still closed. It must see the later open() as well, which shows
    // that handles share one state instead of each holding a flag.
    const frame_stream::CaptureDeliveryStartGate copy = handle;
    EXPECT_FALSE(copy.is_open());
    EXPECT_EQ(opener.handle_count(), 3u);
    opener.open();
    EXPECT_TRUE(handle.is_open());
    EXPECT_TRUE(copy.is_open());
    EXPECT_TRUE(frame_stream::CaptureDeliveryStartGate::already_open().is_open());
}

TEST(CaptureFrameSender, CallbackFormSendsThroughTheSameRing) {
    auto [opener, gate] = frame_stream::capture_delivery_start_gate();
    // Capacity 1, so a single undelivered frame is enough to make the next send report Full.
    auto [sender, stream] = frame_stream::make_captured_frame_stream(1, gate);
    // Two slots suffice for three frames because a refused frame gives its slot back: frame 0 is
    // released by the closed gate, frame 1 waits in the ring, and frame 2 takes the other slot.
    auto pool = frame::AudioBufferPool::create(2, 960);
    auto deliver = std::move(sender).into_callback();
    EXPECT_EQ(deliver(*make_mono_frame(*pool, 7, 0)), CapturedFrameSendResult::GateClosed);
    opener.open();
    EXPECT_EQ(deliver(*make_mono_frame(*pool, 7, 1)), CapturedFrameSendResult::Sent);
    EXPECT_EQ(deliver(*make_mono_frame(*pool, 7, 2)), CapturedFrameSendResult::Full);
    auto frame = stream.try_recv();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->sequence_number(), 1u);
    // In field order: one sent, one dropped as full, one refused by the gate, one taken, none left
    // behind. The callback form thus updates the same counters as try_send.
    EXPECT_EQ(stream.counters()->snapshot(), (frame_stream::CaptureDeliverySnapshot{1, 1, 1, 1, 0}));
}

}  // namespace
}  // namespace tindervox::capture::capture_owner
