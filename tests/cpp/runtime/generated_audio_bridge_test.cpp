// The generated-audio bridge: configuration checks and their texts, what each envelope becomes
// (frame, lineage, timestamps, counted drops), envelopes still shared with other consumers, the
// worker's cancel / finish / drop, allocation-free forwarding, and a run through the realtime plan.
#include "engine/runtime/generated_audio/generated_audio_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/model/frame/output_generation.h"
#include "engine/runtime/plan/runner.h"
#include "engine/runtime/typed/typed_edge_fanout.h"
#include "engine/util/named_thread.h"
#include "runtime/plan_exec_fixtures.h"
#include "support/alloc_counter.h"

namespace tindervox::runtime::generated_audio {
namespace {

using namespace std::chrono_literals;
using plan::testing::all_free;
using plan::testing::sample_value;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrameSamples = 960;
constexpr graph::NodeId kIngressNode{1};

const GeneratedAudioFrameIdentity kIdentity{.session_id = 11, .stem_id = 12, .stream_id = 13, .source_id = 14};

GeneratedAudioBridgeConfig config(std::size_t pool_slots = 4, std::uint8_t channels = 1) {
    return GeneratedAudioBridgeConfig{.identity = kIdentity,
                                      .sample_rate_hz = kRate,
                                      .channels = channels,
                                      .samples_per_frame = kFrameSamples,
                                      .pool_slots = pool_slots};
}

// What one test envelope looks like; the defaults make a valid mono frame of the bridge's format.
struct EnvelopeShape {
    std::uint32_t samples = kFrameSamples;
    std::uint32_t sample_rate_hz = kRate;
    std::uint8_t channels = 1;
    bool lineage = true;
    std::optional<std::uint64_t> source_ns = std::nullopt;
    std::optional<std::uint64_t> observed_ns = std::nullopt;
    std::uint64_t session_ns = 5'000;
    std::uint32_t source_generation = 1;
    std::uint64_t discontinuity_epoch = 0;
    std::optional<frame::OutputGeneration> generation = std::nullopt;
};

// The operator side: its own pool and one output port fanned out to `branches` consumers.
class OperatorOutput {
public:
    explicit OperatorOutput(std::size_t branches = 1, std::size_t capacity = 8)
        : pool(frame::AudioBufferPool::create(64, 2 * kFrameSamples)), scratch_(2 * kFrameSamples) {
        std::vector<typed::TypedEdgeBranchSpec> specs;
        for (std::size_t i = 0; i < branches; ++i) {
            graph::RouteSettings route;
            route.max_payload_bytes = 16 * kFrameSamples;
            specs.push_back({route, capacity});
        }
        auto built = typed::TypedEdgeFanout::create(specs);
        if (!built) throw std::logic_error(built.error().to_string());
        fanout.emplace(std::move(built->fanout));
        receivers = std::move(built->receivers);
    }

    graph::SignalEnvelope envelope(std::uint64_t sequence, const EnvelopeShape& shape = {}) {
        constexpr std::uint64_t kStream = 3;
        constexpr std::uint64_t kSource = 4;
        const std::uint64_t frame_ns = shape.observed_ns.value_or(shape.source_ns.value_or(shape.session_ns));
        auto slot = pool->acquire();
        if (!slot) throw std::logic_error("operator pool exhausted");
        for (std::size_t i = 0; i < shape.samples; ++i) scratch_[i] = sample_value(sequence, i);
        if (!slot->try_copy_from_slice(std::span<const float>(scratch_).first(shape.samples))) {
            throw std::logic_error("operator slot too small");
        }
        auto audio = frame::AudioFrame::try_new({.stream_id = kStream, .source_id = kSource, .sequence_number = sequence,
                                                 .timestamp_ns = frame_ns, .sample_rate_hz = shape.sample_rate_hz,
                                                 .channels = shape.channels},
                                                std::move(*slot));
        auto lineaged = frame::LineagedAudioFrame::try_new(
            std::move(*audio),
            frame::FrameLineage{.session_id = 11, .source_id = kSource, .sequence_number = sequence,
                                .timestamp_ns = frame_ns, .clock_id = 1, .source_generation = 1},
            shape.generation);
        auto shared = std::move(*lineaged).freeze();
        std::optional<graph::SignalLineage> lineage;
        if (shape.lineage) {
            lineage = *graph::SignalLineage::try_new({.session_id = 11,
                                                      .stream_id = kStream,
                                                      .source_id = kSource,
                                                      .clock_id = 1,
                                                      .sequence_number = sequence,
                                                      .source_generation = shape.source_generation,
                                                      .discontinuity_epoch = shape.discontinuity_epoch});
        }
        return graph::SignalEnvelope{
            .signal = graph::SignalSpec{graph::SignalClass::pcm_audio(), std::nullopt, std::nullopt},
            .payload = graph::SignalPayload::audio(std::move(*shared)),
            .lineage = lineage,
            .timing = *graph::SignalTiming::try_new({.source_timestamp_ns = shape.source_ns,
                                                     .session_timestamp_ns = shape.session_ns,
                                                     .observed_timestamp_ns = shape.observed_ns}),
            .derivation = std::nullopt,
        };
    }

    void publish(std::uint64_t sequence, const EnvelopeShape& shape = {}) {
        auto published = fanout->publish(envelope(sequence, shape), false);
        ASSERT_TRUE(published) << published.error().to_string();
        ASSERT_EQ(published->delivered, receivers.size());
    }

    // The operator side hangs up: its edge senders are gone.
    void close() { fanout.reset(); }

    std::shared_ptr<frame::AudioBufferPool> pool;
    std::optional<typed::TypedEdgeFanout> fanout;
    std::vector<typed::SignalEdgeReceiver<graph::SharedSignalEnvelope>> receivers;

private:
    std::vector<float> scratch_;
};

// One plan source channel for the generated-audio ingress node, read directly by the test.
struct Ingress {
    explicit Ingress(std::uint32_t capacity = 8) {
        auto channel = plan::plan_source_channel(kIngressNode, capacity, closed);
        if (!channel) throw std::logic_error(channel.error().to_string());
        sender.emplace(std::move(channel->first));
        input.emplace(std::move(channel->second));
    }

    plan::PlanSourceSender take_sender() {
        plan::PlanSourceSender taken = std::move(*sender);
        sender.reset();
        return taken;
    }

    plan::InputsClosedFlag closed = plan::make_inputs_closed_flag();
    std::optional<plan::PlanSourceSender> sender;
    std::optional<plan::PlanSourceInput> input;
};

GeneratedAudioForwarder forwarder_into(Ingress& ingress, const GeneratedAudioBridgeConfig& cfg = config()) {
    auto made = GeneratedAudioForwarder::create(ingress.take_sender(), cfg);
    if (!made) throw std::logic_error(std::string(to_string(made.error())));
    return std::move(*made);
}

graph::SharedSignalEnvelope shared(graph::SignalEnvelope envelope) {
    return std::make_shared<const graph::SignalEnvelope>(std::move(envelope));
}

bool carries(const frame::LineagedAudioFrame& lineaged, std::uint64_t sequence) {
    const auto samples = lineaged.frame().samples();
    if (samples.size() != kFrameSamples) return false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != sample_value(sequence, i)) return false;
    }
    return true;
}

// Waits for a condition another thread brings about; false when it never came.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

GeneratedAudioBridge spawn_or_throw(OperatorOutput& output, plan::PlanSourceSender sender,
                                    const GeneratedAudioBridgeConfig& cfg = config(), std::size_t branch = 0) {
    auto bridge = GeneratedAudioBridge::spawn(std::move(output.receivers[branch]), std::move(sender), cfg);
    if (!bridge) throw std::logic_error(std::string(to_string(bridge.error())));
    return std::move(*bridge);
}

TEST(GeneratedAudioBridgeConfig, ChecksRateAndChannelsThenFrameSizeThenPoolSlots) {
    struct Case {
        std::string name;
        std::uint32_t rate;
        std::uint8_t channels;
        std::uint32_t samples;
        std::size_t slots;
        std::string error;  // empty: starts
    };
    const std::string rate_error = "generated-audio bridge sample rate and channel count must be non-zero";
    const std::string samples_error = "generated-audio bridge samples per frame must be non-zero";
    const std::string slots_error = "generated-audio bridge pool slots must be between 1 and 64";
    const std::vector<Case> cases = {
        {"no slots", kRate, 1, kFrameSamples, 0, slots_error},
        {"one slot", kRate, 1, kFrameSamples, 1, ""},
        {"64 slots", kRate, 1, kFrameSamples, 64, ""},
        {"65 slots", kRate, 1, kFrameSamples, 65, slots_error},
        {"zero rate before zero samples", 0, 1, 0, 4, rate_error},
        {"zero channels", kRate, 0, kFrameSamples, 4, rate_error},
        {"zero samples before bad slots", kRate, 1, 0, 0, samples_error},
        {"stereo", kRate, 2, 2 * kFrameSamples, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperatorOutput output;
        Ingress ingress;
        GeneratedAudioBridgeConfig cfg = config(c.slots, c.channels);
        cfg.sample_rate_hz = c.rate;
        cfg.samples_per_frame = c.samples;
        auto bridge = GeneratedAudioBridge::spawn(std::move(output.receivers[0]), ingress.take_sender(), cfg);
        if (c.error.empty()) {
            ASSERT_TRUE(bridge) << to_string(bridge.error());
            const auto names = util::live_thread_names();
            EXPECT_NE(std::ranges::find(names, "tdv-generated-audio"), names.end());
            EXPECT_EQ(bridge->observe().pool_slots, c.slots);
            const auto final_view = std::move(*bridge).cancel_and_join();
            EXPECT_TRUE(final_view.joined);
        } else {
            ASSERT_FALSE(bridge);
            EXPECT_EQ(to_string(bridge.error()), c.error);
            EXPECT_EQ(fmt::format("{}", bridge.error()), c.error);
        }
    }
    EXPECT_EQ(to_string(GeneratedAudioBridgeStartError::ThreadNotStarted),
              "generated-audio bridge worker thread could not start");
}

TEST(GeneratedAudioForwarder, FrameTakesTheBridgeIdentityAndTheEnvelopeSequenceAndEpochs) {
    OperatorOutput output;
    Ingress ingress;
    GeneratedAudioForwarder forwarder = forwarder_into(ingress, config(4, 2));
    auto counter = frame::OutputGeneration::make_counter();
    const auto generation = *frame::OutputGeneration::begin(counter);

    forwarder.forward(shared(output.envelope(
        42, {.samples = kFrameSamples, .channels = 2, .source_ns = 7'000, .source_generation = 3,
             .discontinuity_epoch = 2, .generation = generation})));

    auto taken = ingress.input->try_take();
    ASSERT_TRUE(taken);
    EXPECT_TRUE(carries(*taken, 42));
    const frame::AudioFrameInfo& info = taken->frame().info();
    EXPECT_EQ(info, (frame::AudioFrameInfo{.stream_id = 13, .source_id = 14, .sequence_number = 42,
                                           .timestamp_ns = 7'000, .sample_rate_hz = kRate, .channels = 2}));
    // 960 interleaved stereo samples are 480 sample frames: 10 ms at 48 kHz.
    EXPECT_EQ(taken->lineage(), (frame::FrameLineage{.session_id = 11, .source_id = 14, .stem_id = 12,
                                                     .sequence_number = 42, .timestamp_ns = 7'000,
                                                     .duration_ns = 10'000'000, .discontinuity_epoch = 2,
                                                     .permission_epoch = 1, .clock_id = 1, .source_generation = 3}));
    ASSERT_TRUE(taken->output_generation());
    EXPECT_EQ(taken->output_generation()->generation(), generation.generation());
    EXPECT_TRUE(taken->output_generation()->is_active());
    EXPECT_EQ(taken->frame().buffer().pool(), forwarder.pool());
    EXPECT_EQ(forwarder.counters()->snapshot(),
              (GeneratedAudioBridgeCounts{.envelopes_received_total = 1, .frames_offered_total = 1, .enqueued_total = 1}));
    // The operator's slot went back as soon as the envelope was forwarded.
    EXPECT_TRUE(all_free(*output.pool));
}

TEST(GeneratedAudioForwarder, TimestampIsObservedElseSourceElseSessionOnFrameAndLineageAlike) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> source_ns;
        std::optional<std::uint64_t> observed_ns;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"all three", 2'000, 3'000, 3'000},
        {"observed only", std::nullopt, 3'000, 3'000},
        {"source and session", 2'000, std::nullopt, 2'000},
        {"session only", std::nullopt, std::nullopt, 5'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperatorOutput output;
        Ingress ingress;
        GeneratedAudioForwarder forwarder = forwarder_into(ingress);
        forwarder.forward(shared(output.envelope(1, {.source_ns = c.source_ns, .observed_ns = c.observed_ns})));
        auto taken = ingress.input->try_take();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->frame().timestamp_ns(), c.expected);
        EXPECT_EQ(taken->lineage().timestamp_ns, c.expected);
        EXPECT_EQ(taken->lineage().duration_ns, 20'000'000U);
        EXPECT_TRUE(frame::check_lineage(taken->frame().info(), taken->lineage()));
    }
}

// A forwarder with its own timeline places frame k of a run k frames' samples after the run's
// first stamp, whatever the envelopes say, to the nearest nanosecond: at 11 025 Hz a frame of 110
// samples lasts 9 977 324.26 ns, and adding up rounded frame durations would drift. A late frame
// across an upstream discontinuity begins a new run at its own stamp.
TEST(GeneratedAudioForwarder, AnOwnTimelineCountsEachRunFromItsFirstStampWithoutDrift) {
    constexpr std::uint32_t rate = 11'025;
    constexpr std::uint32_t samples = 110;
    const auto exact_ns = [](std::uint64_t frames) {
        const unsigned __int128 scaled = static_cast<unsigned __int128>(frames) * samples * 1'000'000'000;
        return static_cast<std::uint64_t>((scaled + rate / 2) / rate);
    };
    GeneratedAudioBridgeConfig cfg = config(8);
    cfg.sample_rate_hz = rate;
    cfg.samples_per_frame = samples;
    cfg.own_timeline = true;
    OperatorOutput output;
    Ingress ingress;
    GeneratedAudioForwarder forwarder = forwarder_into(ingress, cfg);
    EXPECT_EQ(forwarder.frame_duration_ns(), 9'977'324U);

    constexpr std::uint64_t first_ns = 1'000'000'003;
    constexpr std::uint64_t run = 40;
    // The second run's first frame comes three frames and a bit late, in a new upstream epoch.
    const std::uint64_t second_first_ns = first_ns + exact_ns(run + 3) + 5'000;
    for (std::uint64_t k = 0; k < 2 * run; ++k) {
        const bool second = k >= run;
        // Upstream stamps jitter by up to 40 µs; only the first of each run counts.
        const std::uint64_t jitter = (k * 7'919) % 40'000;
        EnvelopeShape shape{.samples = samples, .sample_rate_hz = rate,
                            .session_ns = first_ns + k * 10'000'000 + jitter};
        if (k == run) shape.session_ns = second_first_ns;
        shape.discontinuity_epoch = second ? 1 : 0;
        forwarder.forward(shared(output.envelope(k, shape)));
        auto taken = ingress.input->try_take();
        ASSERT_TRUE(taken) << k;
        const std::uint64_t expected = second ? second_first_ns + exact_ns(k - run) : first_ns + exact_ns(k);
        ASSERT_EQ(taken->lineage().timestamp_ns, expected) << k;
        ASSERT_EQ(taken->frame().timestamp_ns(), taken->lineage().timestamp_ns) << k;
        ASSERT_EQ(taken->lineage().sequence_number, second ? k + 3 : k) << k;
    }
}

// A frame whose upstream epoch moved (audio was lost before the operator) goes to its own stamp
// when that lies a sample or more after where it would follow on, however short the gap: the
// sequence numbers skip one, or as many as whole frames fit in the gap, so that the recording
// fills the gap with silence. Less than what rounds to one sample, or a stamp as late without a
// discontinuity (inputs the operator answered with nothing), follows on.
TEST(GeneratedAudioForwarder, AnUpstreamDiscontinuityKeepsEveryGapOfASampleOrMore) {
    constexpr std::uint64_t frame_ns = 20'000'000;
    constexpr std::uint64_t sample_ns = 1'000'000'000 / kRate;  // 20 833 ns and a third
    struct Case {
        const char* what;
        std::uint64_t late_ns;
        bool discontinuity;
        std::uint64_t skipped;  // sequence numbers left out; 0: the frame follows on
    };
    const Case cases[] = {
        {"no gap", 0, true, 0},
        {"less than half a sample", sample_ns / 2 - 1, true, 0},
        {"one sample", sample_ns + 1, true, 1},
        {"half a frame", frame_ns / 2, true, 1},
        {"one frame", frame_ns, true, 1},
        {"three frames and a sample", 3 * frame_ns + sample_ns, true, 3},
        {"three frames without a discontinuity", 3 * frame_ns, false, 0},
    };
    constexpr std::uint64_t first_ns = 1'000'000'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GeneratedAudioBridgeConfig cfg = config(8);
        cfg.own_timeline = true;
        OperatorOutput output;
        Ingress ingress;
        GeneratedAudioForwarder forwarder = forwarder_into(ingress, cfg);
        for (std::uint64_t k = 0; k < 3; ++k) {
            forwarder.forward(shared(output.envelope(k, {.session_ns = first_ns + k * frame_ns})));
            ASSERT_TRUE(ingress.input->try_take());
        }
        const std::uint64_t stamp = first_ns + 3 * frame_ns + c.late_ns;
        const std::uint64_t epoch = c.discontinuity ? 1 : 0;
        forwarder.forward(shared(output.envelope(3, {.session_ns = stamp, .discontinuity_epoch = epoch})));
        auto taken = ingress.input->try_take();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->lineage().sequence_number, 3 + c.skipped);
        EXPECT_EQ(taken->lineage().timestamp_ns, c.skipped > 0 ? stamp : first_ns + 3 * frame_ns);
        // The frame after it follows it on.
        forwarder.forward(shared(output.envelope(4, {.session_ns = stamp + frame_ns, .discontinuity_epoch = epoch})));
        auto next = ingress.input->try_take();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->lineage().sequence_number, 4 + c.skipped);
        EXPECT_EQ(next->lineage().timestamp_ns, taken->lineage().timestamp_ns + frame_ns);
    }
}

TEST(GeneratedAudioForwarder, EnvelopesNotOfTheBridgeFormatAreCountedInvalidAndPushNothing) {
    struct Case {
        std::string name;
        EnvelopeShape shape;
    };
    const std::vector<Case> cases = {
        {"959 samples", {.samples = 959}},
        {"961 samples", {.samples = 961}},
        {"other rate", {.sample_rate_hz = 44100}},
        {"other channel count", {.samples = kFrameSamples, .channels = 2}},
        {"no lineage", {.lineage = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperatorOutput output;
        Ingress ingress;
        GeneratedAudioForwarder forwarder = forwarder_into(ingress);
        forwarder.forward(shared(output.envelope(0, c.shape)));
        EXPECT_FALSE(ingress.input->try_take());
        EXPECT_EQ(forwarder.counters()->snapshot(),
                  (GeneratedAudioBridgeCounts{.envelopes_received_total = 1, .invalid_total = 1}));
        EXPECT_TRUE(all_free(*forwarder.pool()));
        EXPECT_TRUE(all_free(*output.pool));
    }

    Ingress ingress;
    GeneratedAudioForwarder forwarder = forwarder_into(ingress);
    forwarder.forward(shared(graph::SignalEnvelope{
        .signal = graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Utf8), std::nullopt, std::nullopt},
        .payload = graph::SignalPayload::text("not audio"),
        .lineage = *graph::SignalLineage::try_new({.source_generation = 1}),
        .timing = *graph::SignalTiming::try_new({.session_timestamp_ns = 1}),
        .derivation = std::nullopt,
    }));
    EXPECT_FALSE(ingress.input->try_take());
    EXPECT_EQ(forwarder.counters()->snapshot().invalid_total, 1U);
}

TEST(GeneratedAudioForwarder, FullPoolCountsPoolExhaustedAndFullChannelCountsIngressRejected) {
    OperatorOutput output;
    {
        // The runner holds both bridge slots in its ring: the third envelope finds no slot.
        Ingress ingress(8);
        GeneratedAudioForwarder forwarder = forwarder_into(ingress, config(2));
        for (std::uint64_t s = 0; s < 3; ++s) forwarder.forward(shared(output.envelope(s)));
        EXPECT_EQ(forwarder.counters()->snapshot(),
                  (GeneratedAudioBridgeCounts{.envelopes_received_total = 3, .frames_offered_total = 2,
                                              .pool_exhausted_total = 1, .enqueued_total = 2}));
        EXPECT_EQ(forwarder.pool()->failed_acquires(), 1U);
        EXPECT_EQ(ingress.input->observations().snapshot().rejected_full_total, 0U);
        // Once the runner lets one go, the bridge goes on.
        static_cast<void>(ingress.input->try_take());
        forwarder.forward(shared(output.envelope(3)));
        EXPECT_EQ(forwarder.counters()->snapshot().enqueued_total, 3U);
    }
    {
        // A ring of one frame with room in the pool: the second frame is refused by the channel
        // and its slot comes back.
        Ingress ingress(1);
        GeneratedAudioForwarder forwarder = forwarder_into(ingress, config(4));
        for (std::uint64_t s = 0; s < 2; ++s) forwarder.forward(shared(output.envelope(s)));
        EXPECT_EQ(forwarder.counters()->snapshot(),
                  (GeneratedAudioBridgeCounts{.envelopes_received_total = 2, .frames_offered_total = 2,
                                              .ingress_rejected_total = 1, .enqueued_total = 1}));
        EXPECT_EQ(ingress.input->observations().snapshot().rejected_full_total, 1U);
        EXPECT_EQ(forwarder.pool()->free_mask(), 0b1110U);
    }
    {
        // Inputs closed by the runner's finish: every built frame is refused.
        Ingress ingress(8);
        GeneratedAudioForwarder forwarder = forwarder_into(ingress, config(4));
        ingress.closed->store(true);
        for (std::uint64_t s = 0; s < 3; ++s) forwarder.forward(shared(output.envelope(s)));
        EXPECT_EQ(forwarder.counters()->snapshot(),
                  (GeneratedAudioBridgeCounts{.envelopes_received_total = 3, .frames_offered_total = 3,
                                              .ingress_rejected_total = 3}));
        EXPECT_EQ(ingress.input->observations().snapshot().rejected_closed_total, 3U);
        EXPECT_TRUE(all_free(*forwarder.pool()));
    }
    EXPECT_TRUE(all_free(*output.pool));
}

TEST(GeneratedAudioForwarder, SteadyStateForwardingDoesNotAllocate) {
    OperatorOutput output;
    Ingress ingress(4);
    GeneratedAudioForwarder forwarder = forwarder_into(ingress, config(4));
    auto counter = frame::OutputGeneration::make_counter();
    const auto generation = *frame::OutputGeneration::begin(counter);
    forwarder.forward(shared(output.envelope(0, {.generation = generation})));
    static_cast<void>(ingress.input->try_take());

    // Building the envelopes allocates their shared ownership; forwarding them must not.
    std::vector<graph::SharedSignalEnvelope> envelopes;
    for (std::uint64_t s = 1; s <= 32; ++s) envelopes.push_back(shared(output.envelope(s, {.generation = generation})));
    std::size_t allocations = 0;
    {
        test::AllocationScope scope;
        for (auto& envelope : envelopes) {
            forwarder.forward(std::move(envelope));
            auto taken = ingress.input->try_take();
            if (!taken) break;
        }
        allocations = scope.allocations();
    }
    EXPECT_EQ(allocations, 0U);
    EXPECT_EQ(forwarder.counters()->snapshot().enqueued_total, 33U);
    EXPECT_TRUE(all_free(*output.pool));
}

TEST(GeneratedAudioBridge, EnvelopeStillHeldByAnotherBranchIsCopiedAndDelivered) {
    // Branch 0 feeds the bridge; branch 1 is a subscription that has not read anything yet, so
    // every envelope the bridge takes is still shared.
    OperatorOutput output(2);
    Ingress ingress;
    GeneratedAudioBridge bridge = spawn_or_throw(output, ingress.take_sender());
    for (std::uint64_t s = 0; s < 3; ++s) output.publish(s);

    ASSERT_TRUE(eventually([&] { return bridge.observe().counts.enqueued_total == 3; }));
    for (std::uint64_t s = 0; s < 3; ++s) {
        auto taken = ingress.input->try_take();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->lineage().sequence_number, s);
        EXPECT_TRUE(carries(*taken, s));
    }
    // The subscription still reads its own copies, untouched.
    for (std::uint64_t s = 0; s < 3; ++s) {
        auto envelope = output.receivers[1].try_recv();
        ASSERT_TRUE(envelope);
        EXPECT_EQ((*envelope)->payload.as_audio()->frame().samples()[5], sample_value(s, 5));
    }
    const auto final_view = std::move(bridge).cancel_and_join();
    EXPECT_EQ(final_view.counts.invalid_total, 0U);
    EXPECT_EQ(final_view.counts.envelopes_received_total, 3U);
}

TEST(GeneratedAudioBridge, CancelAndJoinReturnsPromptlyWhileTheOperatorKeepsTheEdgeOpen) {
    OperatorOutput output;
    Ingress ingress;
    GeneratedAudioBridge bridge = spawn_or_throw(output, ingress.take_sender());
    output.publish(0);
    // Once its only envelope is through, the worker is idle and parks.
    ASSERT_TRUE(eventually([&] { return bridge.observe().counts.enqueued_total == 1; }));

    const auto started = std::chrono::steady_clock::now();
    const auto final_view = std::move(bridge).cancel_and_join();
    // A cancel that waited for the operator to close the edge would never return; one that slept
    // out the idle park returns within it. The limit tells a return from that hang, with room for a
    // busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20 * generated_audio_idle_park);
    EXPECT_TRUE(final_view.joined);
    EXPECT_EQ(final_view.counts.cancellations_total, 1U);
    EXPECT_TRUE(output.fanout.has_value());
    EXPECT_EQ(final_view.identity, kIdentity);
    EXPECT_EQ(final_view.samples_per_frame, kFrameSamples);
}

TEST(GeneratedAudioBridge, FinishAndJoinWaitsForTheOperatorToHangUpAndForwardsEverything) {
    OperatorOutput output(1, 16);
    Ingress ingress(16);
    GeneratedAudioBridge bridge = spawn_or_throw(output, ingress.take_sender(), config(8));
    for (std::uint64_t s = 0; s < 5; ++s) output.publish(s);

    std::atomic<bool> returned{false};
    GeneratedAudioBridgeObservation final_view;
    std::thread finisher([&] {
        final_view = std::move(bridge).finish_and_join();
        returned.store(true);
    });
    // Still open: the worker keeps waiting for more.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    output.close();
    finisher.join();

    EXPECT_TRUE(final_view.joined);
    EXPECT_EQ(final_view.counts, (GeneratedAudioBridgeCounts{.envelopes_received_total = 5, .frames_offered_total = 5,
                                                             .enqueued_total = 5}));
    EXPECT_EQ(final_view.queue.received_total, 5U);
    EXPECT_EQ(final_view.queue.enqueued_total, 5U);
    EXPECT_EQ(final_view.queue.depth_signals, 0U);
    EXPECT_EQ(final_view.queue.capacity_signals, 16U);
    for (std::uint64_t s = 0; s < 5; ++s) {
        auto taken = ingress.input->try_take();
        ASSERT_TRUE(taken);
        EXPECT_TRUE(carries(*taken, s));
    }
}

// While finishing, a full plan source ring is waited out: every envelope reaches the plan as the
// reader makes room, none is counted as rejected.
TEST(GeneratedAudioBridge, AFinishingBridgeWaitsForRoomInsteadOfDropping) {
    OperatorOutput output(1, 16);
    Ingress ingress(2);
    GeneratedAudioBridge bridge = spawn_or_throw(output, ingress.take_sender(), config(8));

    // The envelopes come only once the finish has been asked for: the finish waits for the
    // operator side to hang up, and the waiting bridge still hands everything on.
    GeneratedAudioBridgeObservation final_view;
    std::thread finisher([&] { final_view = std::move(bridge).finish_and_join(); });
    std::this_thread::sleep_for(200ms);
    for (std::uint64_t s = 0; s < 6; ++s) output.publish(s);
    output.close();
    std::vector<std::uint64_t> taken;
    ASSERT_TRUE(eventually([&] {
        while (auto frame = ingress.input->try_take()) {
            for (std::uint64_t s = 0; s < 6; ++s) {
                if (carries(*frame, s)) taken.push_back(s);
            }
        }
        return taken.size() == 6;
    }));
    finisher.join();
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(final_view.counts.enqueued_total, 6U);
    EXPECT_EQ(final_view.counts.ingress_rejected_total, 0U);
}

TEST(GeneratedAudioBridge, DroppingARunningBridgeCancelsAndJoinsIt) {
    OperatorOutput output;
    Ingress ingress;
    std::shared_ptr<const GeneratedAudioBridgeCounters> counters;
    {
        GeneratedAudioBridge bridge = spawn_or_throw(output, ingress.take_sender());
        counters = bridge.counters();
        GeneratedAudioBridge moved = std::move(bridge);
        output.publish(0);
        ASSERT_TRUE(eventually([&] { return counters->enqueued_total.load() == 1; }));
    }
    EXPECT_EQ(counters->cancellations_total.load(), 1U);
    const auto names = util::live_thread_names();
    EXPECT_EQ(std::ranges::find(names, "tdv-generated-audio"), names.end());
}

// The bridge feeding the generated-audio ingress node of a real plan: the executor's identity
// checks accept every re-entered frame; while the plan holds every slot of the bridge's pool the
// bridge waits for one instead of dropping, and after the runner's finish a frame is refused.
TEST(GeneratedAudioBridge, FramesRunThroughTheRealtimePlanFromTheGeneratedAudioIngress) {
    plan::testing::PlanBuilder builder;
    ASSERT_TRUE(plan::register_session_graph_nodes_with_sample_spec(builder.registry, kRate, 1, true));
    const std::string ingress_type = "source.generated_audio_ingress";
    builder.add(1, ingress_type, builder.registry.get(graph::NodeTypeId(ingress_type))->descriptor()).endpoint(2);
    builder.edge(1, 2, graph::CopyPolicy::MoveExclusive, 16);
    builder.ir.edges[0].producer.port = "audio";
    auto built = builder.build_or_throw();

    plan::InputsClosedFlag closed = plan::make_inputs_closed_flag();
    auto channel = plan::plan_source_channel(kIngressNode, 2, closed);
    ASSERT_TRUE(channel);
    std::vector<plan::PlanSourceInput> inputs;
    inputs.push_back(std::move(channel->second));
    auto runner = plan::RealtimePlanRunner::create(std::move(built.executor), std::move(inputs), closed);
    ASSERT_TRUE(runner);

    OperatorOutput output(1, 16);
    GeneratedAudioBridge bridge = spawn_or_throw(output, std::move(channel->first), config(2));

    // Each frame is timed differently: observed, source, session.
    const std::vector<EnvelopeShape> shapes = {
        {.observed_ns = 40'000'000}, {.source_ns = 60'000'000}, {.session_ns = 80'000'000}};
    const std::vector<std::uint64_t> stamps = {40'000'000, 60'000'000, 80'000'000};
    for (std::uint64_t s = 0; s < 2; ++s) output.publish(s, shapes[s]);
    ASSERT_TRUE(eventually([&] { return bridge.observe().counts.enqueued_total == 2; }));
    auto step = runner->process_ready_with_clock(64);
    ASSERT_TRUE(step) << step.error().to_string();
    EXPECT_EQ(step->frames_processed, 2U);
    EXPECT_EQ(step->frames_dropped, 0U);

    // The endpoint has not read them: both bridge slots are still held downstream, so the next
    // frame waits for one.
    output.publish(2, shapes[2]);
    ASSERT_TRUE(eventually([&] { return bridge.observe().counts.envelopes_received_total == 3; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(bridge.observe().counts, (GeneratedAudioBridgeCounts{.envelopes_received_total = 3,
                                                                   .frames_offered_total = 2, .enqueued_total = 2}));

    plan::PlanEdgeReceiver& endpoint = built.external_receivers[0];
    for (std::uint64_t s = 0; s < 2; ++s) {
        auto receipt = endpoint.try_recv_receipt();
        ASSERT_TRUE(receipt);
        const frame::FrameLineage& lineage = receipt->frame.lineage();
        EXPECT_EQ(lineage.sequence_number, s);
        EXPECT_EQ(lineage.stem_id, 12U);
        EXPECT_EQ(lineage.session_id, 11U);
        EXPECT_EQ(lineage.timestamp_ns, stamps[s]);
        EXPECT_EQ(receipt->frame.info().timestamp_ns, stamps[s]);
        EXPECT_EQ(receipt->frame.info().stream_id, 13U);
        EXPECT_EQ(receipt->frame.samples()[100], sample_value(s, 100));
    }
    // Read, they gave their slots back: the waiting frame goes on.
    ASSERT_TRUE(eventually([&] { return bridge.observe().counts.enqueued_total == 3; }));

    // After the runner's finish every built frame is refused.
    auto finished = runner->finish(true, 0);
    ASSERT_TRUE(finished);
    output.publish(3, shapes[2]);
    ASSERT_TRUE(eventually([&] { return bridge.observe().counts.ingress_rejected_total == 1; }));

    output.close();
    const auto final_view = std::move(bridge).finish_and_join();
    EXPECT_EQ(final_view.counts, (GeneratedAudioBridgeCounts{.envelopes_received_total = 4, .frames_offered_total = 4,
                                                             .ingress_rejected_total = 1, .enqueued_total = 3}));
    EXPECT_EQ(final_view.counts.cancellations_total, 0U);
}

}  // namespace
}  // namespace tindervox::runtime::generated_audio
