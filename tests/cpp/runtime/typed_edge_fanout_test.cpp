// Typed edge fan-out: the build checks and their texts, payload limits measured per payload kind,
// full branches with and without strict publishing, and one allocation per publish.
#include "engine/runtime/typed/typed_edge_fanout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/plan_edge_fixtures.h"
#include "support/alloc_counter.h"

namespace tindervox::runtime::typed {
namespace {

using graph::LossPolicy;

// The defaults describe an ordinary branch, so each test names just what it varies. Nothing is
// checked here, which lets tests pass specs that create must refuse. A missing limit and a limit
// of 0 are different cases with different errors.
TypedEdgeBranchSpec branch(std::size_t capacity, std::optional<std::uint64_t> limit = 1024,
                           LossPolicy loss = LossPolicy::DropAllowed) {
    graph::RouteSettings route;
    route.max_payload_bytes = limit;
    route.loss = loss;
    return {route, capacity};
}

// The sequence number is the one part that varies, and tests read it back to tell which envelope
// arrived. The result of try_new is dereferenced unchecked, so the fixed ids must stay acceptable
// to it.
graph::SignalLineage lineage(std::uint64_t sequence) {
    return *graph::SignalLineage::try_new(
        {.session_id = 1, .stream_id = 1, .source_id = 7, .sequence_number = sequence, .source_generation = 1});
}

// Signal class and payload are passed separately, so a test can pair them wrongly on purpose. The
// timestamp is the sequence plus one, which gives sequence 0 the timestamp 1.
graph::SignalEnvelope envelope(graph::SignalClass signal_class, graph::SignalPayload payload,
                               std::uint64_t sequence = 0) {
    return graph::SignalEnvelope{
        .signal = graph::SignalSpec{std::move(signal_class), std::nullopt, std::nullopt},
        .payload = std::move(payload),
        .lineage = lineage(sequence),
        .timing = *graph::SignalTiming::try_new({.session_timestamp_ns = sequence + 1}),
        .derivation = std::nullopt,
    };
}

// Each 'x' is one byte in UTF-8, so the argument is exactly the measured payload size.
graph::SignalEnvelope text(std::size_t bytes, std::uint64_t sequence = 0) {
    return envelope(graph::SignalClass::text(graph::TextFormat::Utf8),
                    graph::SignalPayload::text(std::string(bytes, 'x')), sequence);
}

// Throws on a refused spec, so tests that need a working fan-out can unpack the result directly;
// the test framework reports the exception as a failure.
TypedEdgeFanoutParts build(const std::vector<TypedEdgeBranchSpec>& specs) {
    auto built = TypedEdgeFanout::create(specs);
    if (!built) throw std::logic_error(built.error().to_string());
    return std::move(*built);
}

TEST(TypedEdgeFanoutBuild, ChecksEverySpecInOrder) {
    struct Case {
        std::string name;
        std::vector<TypedEdgeBranchSpec> specs;
        std::string error;  // empty: builds
    };
    // Capacity may run from 1 to 64 and the payload limit from 1 to 16777216 bytes. The last case
    // holds three faults: its second spec has both capacity 0 and limit 0, its third has capacity
    // 65. The expected text shows that specs are checked one after another, and capacity before
    // payload limit within a spec.
    const std::vector<Case> cases = {
        {"no branches", {}, "typed edge fanout requires at least one branch"},
        {"capacity 0", {branch(0)}, "typed edge branch capacity must be greater than zero"},
        {"capacity 65", {branch(65)}, "typed edge branch capacity 65 exceeds maximum 64"},
        {"no payload limit", {branch(1, std::nullopt)},
         "typed edge branch requires an explicit maximum payload size"},
        {"payload limit 0", {branch(1, 0)}, "typed edge branch maximum payload size must be greater than zero"},
        {"payload limit 16 MiB + 1", {branch(1, 16'777'217)},
         "typed edge branch payload limit 16777217 exceeds maximum 16777216"},
        {"largest allowed", {branch(64, 16'777'216)}, ""},
        {"first failing spec decides", {branch(4), branch(0, 0), branch(65)},
         "typed edge branch capacity must be greater than zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = TypedEdgeFanout::create(c.specs);
        if (c.error.empty()) {
            ASSERT_TRUE(built) << built.error().to_string();
            ASSERT_EQ(built->receivers.size(), c.specs.size());
            EXPECT_EQ(built->receivers[0].capacity(), c.specs[0].capacity);
            // The maximum is capacity times payload limit, here 64 * 16777216 = 1073741824 bytes.
            // The numbers are fixed to the one case that builds, so another passing case with
            // other values would need its own expectation.
            EXPECT_EQ(built->receivers[0].stats()->maximum_buffered_payload_bytes,
                      std::uint64_t{64} * 16'777'216);
        } else {
            ASSERT_FALSE(built);
            EXPECT_EQ(built.error().to_string(), c.error);
        }
    }
}

TEST(TypedEdgeFanoutBuild, BranchesFollowTheSpecs) {
    auto [fanout, receivers] = build({branch(2, 100, LossPolicy::MustDeliverOrFail), branch(8, 50)});
    ASSERT_EQ(fanout.branches().size(), 2U);
    // MustDeliverOrFail is what makes a branch required; the second branch has the default
    // DropAllowed.
    EXPECT_TRUE(fanout.branches()[0].is_required());
    EXPECT_FALSE(fanout.branches()[1].is_required());
    EXPECT_EQ(fanout.branches()[1].max_payload_bytes, 50U);
    EXPECT_EQ(receivers[1].capacity(), 8U);
    // 8 envelopes of at most 50 bytes each.
    EXPECT_EQ(receivers[1].stats()->maximum_buffered_payload_bytes, 400U);
}

TEST(TypedEdgeFanoutPublish, DeliversOneSharedEnvelopeToEveryBranch) {
    auto [fanout, receivers] = build({branch(4), branch(4), branch(4)});
    // Sequence 5 differs from the helper's default of 0, so a receiver returning it must hold this
    // very envelope.
    auto outcome = fanout.publish(text(10, 5), false);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (TypedEdgePublishOutcome{.delivered = 3, .dropped = 0}));
    std::vector<graph::SharedSignalEnvelope> got;
    for (auto& receiver : receivers) {
        auto item = receiver.try_recv();
        ASSERT_TRUE(item);
        EXPECT_EQ((*item)->lineage->sequence_number(), 5U);
        got.push_back(*item);
    }
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[0], got[2]);
}

TEST(TypedEdgeFanoutPublish, PayloadEqualToTheLimitPassesAndOneAboveFailsWhole) {
    {
        auto [fanout, receivers] = build({branch(4, 200), branch(4, 100)});
        EXPECT_EQ(*fanout.publish(text(100), false), (TypedEdgePublishOutcome{.delivered = 2}));
    }
    // The branch that refuses comes last. If sizes were checked while delivering, the first two
    // branches would already hold the envelope when branch 2 fails.
    auto [fanout, receivers] = build({branch(4, 200), branch(4, 150), branch(4, 99)});
    auto refused = fanout.publish(text(100), false);
    ASSERT_FALSE(refused);
    // The three values are the branch index, the measured size and that branch's limit.
    EXPECT_EQ(refused.error(),
              (TypedEdgePublishError{TypedEdgePublishError::PayloadTooLarge{2, 100, 99}}));
    EXPECT_EQ(refused.error().to_string(), "typed edge branch 2 rejected 100 payload bytes; maximum is 99");
    // A refused envelope leaves no trace in the counters: it is neither enqueued nor counted as a
    // drop, not even on the branch that caused the refusal.
    for (auto& receiver : receivers) {
        EXPECT_FALSE(receiver.try_recv());
        EXPECT_EQ(receiver.stats()->enqueued_total, 0U);
        EXPECT_EQ(receiver.stats()->dropped_total, 0U);
    }
}

TEST(TypedEdgeFanoutPublish, MeasuresEachPayloadKind) {
    plan::testing::FrameSource source;
    auto shared = *source.make(4).freeze();
    const auto audio = envelope(graph::SignalClass::pcm_audio(), graph::SignalPayload::audio(shared), 4);
    // Makes sure the envelope is valid, so the publish further down can be refused for its size
    // alone.
    ASSERT_TRUE(audio.validate());
    // 3840 bytes over 960 samples is four bytes per sample: audio is measured by its sample data,
    // not by its sample count.
    EXPECT_EQ(payload_size_bytes(audio), 3840U);  // 960 samples
    EXPECT_EQ(payload_size_bytes(text(0)), 0U);
    EXPECT_EQ(payload_size_bytes(envelope(graph::SignalClass::binary(graph::BinaryFormat::Raw),
                                          graph::SignalPayload::bytes(std::vector<std::uint8_t>(17)))),
              17U);
    // UTF-8 bytes, not characters.
    EXPECT_EQ(payload_size_bytes(envelope(graph::SignalClass::text(graph::TextFormat::Utf8),
                                          graph::SignalPayload::text("\xc3\xa9t\xc3\xa9"))),
              5U);

    // The limits sit exactly at the audio size and one byte below it, so branch 0 accepts and the
    // error must name branch 1.
    auto [fanout, receivers] = build({branch(4, 3840), branch(4, 3839)});
    auto refused = fanout.publish(
        envelope(graph::SignalClass::pcm_audio(), graph::SignalPayload::audio(shared), 4), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "typed edge branch 1 rejected 3840 payload bytes; maximum is 3839");
}

TEST(TypedEdgeFanoutPublish, InvalidEnvelopeIsRefusedBeforeItsPayloadIsMeasured) {
    auto [fanout, receivers] = build({branch(4, 10)});
    // A text signal carrying 1000 bytes: both wrong and too large; the first check wins.
    auto refused = fanout.publish(envelope(graph::SignalClass::text(graph::TextFormat::Utf8),
                                           graph::SignalPayload::bytes(std::vector<std::uint8_t>(1000))),
                                  true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "typed edge rejected an invalid signal envelope: signal payload does not match its declared "
              "SignalSpec");
    // An invalid envelope is refused as a whole, so the branch counts neither a drop nor a
    // delivery. Strict publishing, used here, does not change that.
    EXPECT_EQ(receivers[0].stats()->dropped_total, 0U);
    EXPECT_EQ(receivers[0].stats()->enqueued_total, 0U);
}

TEST(TypedEdgeFanoutPublish, FullBranchesOnlyCountTheirDrop) {
    // With room for a single envelope, the first publish fills both branches and the second finds
    // them full.
    auto [fanout, receivers] = build({branch(1), branch(1)});
    EXPECT_EQ(*fanout.publish(text(1, 0), false), (TypedEdgePublishOutcome{.delivered = 2}));
    // Without strict publishing, a call that reaches no branch at all still succeeds; the
    // outcome's dropped count is how the caller learns of it.
    EXPECT_EQ(*fanout.publish(text(1, 1), false), (TypedEdgePublishOutcome{.delivered = 0, .dropped = 2}));
    for (auto& receiver : receivers) {
        EXPECT_EQ(receiver.stats()->dropped_total, 1U);
        EXPECT_EQ(receiver.stats()->enqueued_total, 1U);
        // Sequence 0 is still there: a full branch drops the new envelope and keeps the one
        // already queued.
        EXPECT_EQ((*receiver.try_recv())->lineage->sequence_number(), 0U);
    }
}

TEST(TypedEdgeFanoutPublish, StrictFailsOnlyOnAFullRequiredBranch) {
    struct Case {
        std::string name;
        LossPolicy full_branch_loss;
        bool strict;
        bool fails;
    };
    // Failure takes both a required branch and strict publishing. ConcealForAudio behaves like
    // DropAllowed here, so strict alone does not make its full branch an error.
    const std::vector<Case> cases = {
        {"required, strict", LossPolicy::MustDeliverOrFail, true, true},
        {"required, not strict", LossPolicy::MustDeliverOrFail, false, false},
        {"conceal, strict", LossPolicy::ConcealForAudio, true, false},
        {"drop allowed, strict", LossPolicy::DropAllowed, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Branch 0 has room; branch 1 fills after one envelope.
        auto [fanout, receivers] = build({branch(4), branch(1, 1024, c.full_branch_loss)});
        // Fills branch 1, whose capacity is 1, and leaves three places in branch 0. Each case
        // builds a new fan-out, so the counters below start at zero.
        ASSERT_TRUE(fanout.publish(text(1, 0), c.strict));
        auto second = fanout.publish(text(1, 1), c.strict);
        if (c.fails) {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error().to_string(), "required typed edge branch 1 is full");
            // Branch 0 comes first and has room, yet it holds just the first envelope. Required
            // branches must therefore be checked for space before anything is enqueued, or the
            // failure would leave a partial delivery.
            EXPECT_EQ(receivers[0].stats()->enqueued_total, 1U);  // branch 0 did not get it either
        } else {
            ASSERT_TRUE(second);
            EXPECT_EQ(*second, (TypedEdgePublishOutcome{.delivered = 1, .dropped = 1}));
            EXPECT_EQ(receivers[0].stats()->enqueued_total, 2U);
        }
        // The full branch counts its drop even when the whole publish fails. Branch 0 does not,
        // although it missed the same envelope: its counter covers just its own lack of room.
        EXPECT_EQ(receivers[1].stats()->dropped_total, 1U);
        EXPECT_EQ(receivers[0].stats()->dropped_total, 0U);
    }
}

TEST(TypedEdgeFanoutPublish, PeakDepthIsKeptAfterTheDrain) {
    auto [fanout, receivers] = build({branch(4)});
    // Nothing is received in between, so the depth climbs to 3 of the 4 places.
    for (std::uint64_t n = 0; n < 3; ++n) ASSERT_TRUE(fanout.publish(text(1, n), false));
    while (receivers[0].try_recv()) {
    }
    const auto& stats = *receivers[0].stats();
    // The peak stays at 3 while the current depth returns to 0, so it records the highest depth
    // reached and does not follow the queue down.
    EXPECT_EQ(stats.peak_depth_signals, 3U);
    EXPECT_EQ(stats.depth_signals, 0U);
    EXPECT_EQ(stats.received_total, 3U);
}

TEST(TypedEdgeFanoutPublish, BranchFeedsAnEndpointSignalReceiver) {
    auto [fanout, receivers] = build({branch(4)});
    // The conversion consumes the branch receiver, so receivers[0] must not be used after this
    // line. It happens before the publish, which shows that the fan-out still reaches the queue
    // through the new receiver.
    endpoint::EndpointSignalReceiver endpoint = std::move(receivers[0]).into_endpoint_receiver();
    ASSERT_TRUE(fanout.publish(text(3, 9), false));
    // The envelope is already queued, so recv has something to return at once.
    auto got = endpoint.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->lineage->sequence_number(), 9U);
    // Receiving through the endpoint updates the same kind of counters: one received, none left in
    // the queue.
    EXPECT_EQ(endpoint.stats()->received_total, 1U);
    EXPECT_EQ(endpoint.stats()->depth_signals, 0U);
}

// The envelope's shared ownership is the one allocation; the branches only take references.
TEST(TypedEdgeFanoutPublish, OneAllocationPerPublishWhateverTheBranchCount) {
    auto [fanout, receivers] = build({branch(4), branch(4), branch(4), branch(4)});
    for (std::uint64_t n = 0; n < 50; ++n) {
        // Built before counting starts, so the allocations for the payload and the envelope's
        // other parts do not enter the result.
        auto next = text(8, n);
        std::size_t allocations = 0;
        {
            test::AllocationScope scope;
            // Even rounds publish strictly and odd ones do not, so both modes are held to the same
            // count.
            ASSERT_TRUE(fanout.publish(std::move(next), n % 2 == 0));
            // Draining keeps the four-place branches from filling up over the 50 rounds. It
            // happens while counting is on, so receiving must not allocate either.
            for (auto& receiver : receivers) (void)receiver.try_recv();
            // Taken while the scope is still open, and checked after it closes, so that the
            // expectation's own work is not counted.
            allocations = scope.allocations();
        }
        // Exactly one, with four branches: a copy for each branch would give at least four.
        EXPECT_EQ(allocations, 1U);
    }
}

}  // namespace
}  // namespace tindervox::runtime::typed
