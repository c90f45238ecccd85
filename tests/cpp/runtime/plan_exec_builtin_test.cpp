// The built-in node types: registration with the session's sample format, the ingress and mono mix
// nodes at work, and the multi-stem recording declaration.
#include <gtest/gtest.h>

#include <vector>

#include "engine/model/graph/compile/passes.h"
#include "engine/runtime/plan/builtin_nodes.h"
#include "engine/runtime/plan/recording_declaration.h"
#include "engine/model/session/compile/builtin_lowerers.h"
#include "plan_exec_fixtures.h"

namespace tindervox::runtime::plan {
namespace {

using testing::FrameSource;
using testing::PlanBuilder;

// Registers the built-in node types under several session formats and checks what their
// descriptors declare, then runs the ingress and mono mix nodes on pooled frames and the mix once
// more inside a built plan. The last test covers how a session comes to declare a recording and
// what the recording endpoint's descriptor holds. output_caps supports the registration tests: it
// returns the audio caps of a type's first output port by value, so the type must be registered
// and that port must carry audio. stereo_frame feeds the mix tests with samples whose average is
// easy to predict. Tests that run frames through the mix also check that pool slots come back.
graph::AudioCaps output_caps(const graph::NodeRegistry& registry, std::string_view type) {
    const auto factory = registry.get(graph::NodeTypeId(type));
    const auto descriptor = factory->descriptor();
    return std::get<graph::AudioCaps>(descriptor.outputs().front().media().value());
}

// Samples per channel are the rate times the frame duration, which is 20 ms with the flag set and
// 10 ms without: 48000 gives 960 or 480, and 44100 gives 441 at 10 ms.
TEST(PlanExecBuiltins, FrameSamplesFollowRateAndFrameDuration) {
    struct Case {
        std::uint32_t rate;
        bool twenty_ms;
        std::uint64_t samples;
    };
    for (const Case c : {Case{48000, true, 960}, Case{48000, false, 480}, Case{44100, false, 441}}) {
        // Each case needs an empty registry, because registering the same types again fails.
        graph::NodeRegistry registry;
        ASSERT_TRUE(register_session_graph_nodes_with_sample_spec(registry, c.rate, 1, c.twenty_ms));
        const auto caps = output_caps(registry, "source.microphone");
        EXPECT_EQ(caps.frame_samples, c.samples);
        EXPECT_EQ(caps.sample_rate_hz, c.rate);
    }
}

// Application and system audio stay stereo and the microphone stays mono whatever the session's
// channel count. Only the external and generated ingress take the session's layout, where a count
// other than one or two, such as 6, becomes Any.
TEST(PlanExecBuiltins, IngressLayoutsFollowTheSessionOnlyWhereTheyShould) {
    using graph::ChannelLayout;
    struct Case {
        std::uint8_t channels;
        ChannelLayout session_layout;
    };
    for (const Case c : {Case{1, ChannelLayout::Mono}, Case{2, ChannelLayout::Stereo}, Case{6, ChannelLayout::Any}}) {
        graph::NodeRegistry registry;
        ASSERT_TRUE(register_session_graph_nodes_with_sample_spec(registry, 48000, c.channels, true));
        EXPECT_EQ(output_caps(registry, "source.application").channel_layout, ChannelLayout::Stereo);
        EXPECT_EQ(output_caps(registry, "source.system_audio").channel_layout, ChannelLayout::Stereo);
        EXPECT_EQ(output_caps(registry, "source.microphone").channel_layout, ChannelLayout::Mono);
        EXPECT_EQ(output_caps(registry, "source.external_audio_ingress").channel_layout, c.session_layout);
        EXPECT_EQ(output_caps(registry, "source.generated_audio_ingress").channel_layout, c.session_layout);
    }
}

TEST(PlanExecBuiltins, DescriptorsOfTheNonRealtimeTypes) {
    graph::NodeRegistry registry;
    auto lowerers = register_session_graph_nodes_with_sample_spec(registry, 48000, 2, true);
    ASSERT_TRUE(lowerers);
    // The lowerers come back in a fixed order, source first and operator audio second, which the
    // casts below check by position.
    ASSERT_EQ(lowerers->size(), 2U);
    EXPECT_TRUE(dynamic_cast<const session::extensions::builtins::BuiltinSourceLowerer*>((*lowerers)[0].get()));
    EXPECT_TRUE(dynamic_cast<const session::extensions::builtins::OperatorAudioLowerer*>((*lowerers)[1].get()));

    const auto bridge = registry.definition(graph::NodeTypeId("bridge.generated_audio"))->descriptor();
    EXPECT_EQ(bridge.display_name(), "Generated Audio Bridge");
    EXPECT_EQ(bridge.partition(), graph::ExecutionPartition::BlockingWorker);
    EXPECT_EQ(bridge.safety(), graph::ExecutionSafety::BlockingAllowed);
    ASSERT_EQ(bridge.inputs().size(), 1U);
    EXPECT_EQ(bridge.inputs().front().name(), "audio");

    // This definition is built on the spot and never registered, so its descriptor comes from the
    // constructor arguments alone. It has no outputs: audio ends at an endpoint.
    const auto boundary = EndpointBoundaryDefinition(graph::NodeTypeId("endpoint.test"), 48000, std::nullopt).descriptor();
    EXPECT_EQ(boundary.display_name(), "Audio Endpoint");
    EXPECT_EQ(boundary.partition(), graph::ExecutionPartition::AsyncWorker);
    EXPECT_EQ(boundary.safety(), graph::ExecutionSafety::ExternalService);
    EXPECT_TRUE(boundary.configurable());
    EXPECT_TRUE(boundary.outputs().empty());

    const auto ingress = registry.get(graph::NodeTypeId("source.application"))->descriptor();
    EXPECT_EQ(ingress.display_name(), "Application Capture Ingress");
    EXPECT_EQ(ingress.partition(), graph::ExecutionPartition::RealtimeCpu);
    EXPECT_FALSE(ingress.configurable());

    const auto mono_mix = registry.get(graph::NodeTypeId(graph::compile::mono_mix_node_type))->descriptor();
    EXPECT_EQ(mono_mix.partition(), graph::ExecutionPartition::RealtimeCpu);
    // The session here is stereo, so a mono output shows that the mix does not take its output
    // layout from the session.
    EXPECT_EQ(std::get<graph::AudioCaps>(mono_mix.outputs().front().media().value()).channel_layout,
              graph::ChannelLayout::Mono);
}

TEST(PlanExecBuiltins, RegisteringTwiceFailsOnTheFirstTypeAndChangesNothing) {
    graph::NodeRegistry registry;
    ASSERT_TRUE(register_session_graph_nodes_with_sample_spec(registry, 48000, 1, true));
    const auto before = registry.get(graph::NodeTypeId("source.application"));
    // The second call asks for a different rate, channel count and frame duration, so that any
    // overwritten type would show. The same factory pointer and the microphone's 48000 Hz prove
    // the first registration survived.
    auto again = register_session_graph_nodes_with_sample_spec(registry, 44100, 2, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().type_id, graph::NodeTypeId("source.application"));
    EXPECT_EQ(registry.get(graph::NodeTypeId("source.application")), before);
    EXPECT_EQ(output_caps(registry, "source.microphone").sample_rate_hz, 48000U);

    // Here only the mix's type id is taken beforehand. The clash must keep the other types out as
    // well, so that a failed call does not leave a half-filled registry.
    graph::NodeRegistry taken;
    ASSERT_TRUE(taken.register_definition(std::make_shared<EndpointBoundaryDefinition>(
        graph::NodeTypeId(graph::compile::mono_mix_node_type), 48000, std::nullopt)));
    auto clash = register_session_graph_nodes_with_sample_spec(taken, 48000, 1, true);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().to_string(), "built-in node type is already registered: transform.mono_mix");
    EXPECT_FALSE(taken.contains(graph::NodeTypeId("source.application")));
}

TEST(PlanExecBuiltins, IngressNodeReturnsItsFrameUnchanged) {
    FrameSource frames;
    auto lineaged = frames.make(3);
    // Nodes process bare audio, so the lineage is split off first.
    auto parts = std::move(lineaged).into_parts();
    const frame::AudioFrameInfo info = parts.frame.info();
    // process() consumes the frame, so its info and samples are copied out beforehand for the
    // comparison.
    const std::vector<float> samples(parts.frame.samples().begin(), parts.frame.samples().end());
    SourceIngressNode node;
    ASSERT_TRUE(node.prepare(graph::RealtimePrepareContext{}));
    auto out = node.process(std::move(parts.frame));
    // The outer check is for an error, the inner one for a call that succeeded without giving a
    // frame; both must pass before the frame is read.
    ASSERT_TRUE(out && *out);
    EXPECT_EQ((*out)->info(), info);
    EXPECT_TRUE(std::ranges::equal((*out)->samples(), samples));
}

// A stereo frame whose left sample i is i and right sample is 3i.
frame::LineagedAudioFrame stereo_frame(const std::shared_ptr<frame::AudioBufferPool>& pool, std::uint64_t sequence,
                                       std::uint32_t frames_per_channel = 960) {
    // Samples are interleaved, so 960 per channel fill 1920 values. The pool passed in needs a
    // free slot of at least that size.
    std::vector<float> samples(std::size_t{frames_per_channel} * 2);
    for (std::size_t i = 0; i < frames_per_channel; ++i) {
        samples[2 * i] = static_cast<float>(i);
        samples[2 * i + 1] = static_cast<float>(3 * i);
    }
    auto slot = pool->acquire();
    EXPECT_TRUE(slot->try_copy_from_slice(samples));
    // Source, sequence number and timestamp appear in both the lineage and the audio info below
    // and must be kept in step. Sequence 5 is stamped 1000 + 5 * 20,000,000 = 100,001,000 ns. The
    // 20 ms duration is fixed and matches the default 960 samples at 48000 Hz.
    const frame::FrameLineage lineage{.session_id = 1, .source_id = 9, .stem_id = 2, .sequence_number = sequence,
                                      .timestamp_ns = 1000 + sequence * 20'000'000, .duration_ns = 20'000'000,
                                      .clock_id = 1, .source_generation = 1};
    auto audio = frame::AudioFrame::try_new({.stream_id = 1, .source_id = 9, .sequence_number = sequence,
                                             .timestamp_ns = lineage.timestamp_ns, .sample_rate_hz = 48000, .channels = 2},
                                            std::move(*slot));
    return std::move(*frame::LineagedAudioFrame::try_new(std::move(*audio), lineage));
}

TEST(PlanExecBuiltins, MonoMixAveragesChannelsAndKeepsIdentity) {
    auto pool = frame::AudioBufferPool::create(4, 1920);
    // The argument is the longest frame the node accepts, in samples per channel, not in total:
    // this stereo frame of 1920 samples just fits.
    MonoMixNode node(960);
    auto parts = stereo_frame(pool, 5).into_parts();
    const frame::AudioFrameInfo info = parts.frame.info();
    auto out = node.process(std::move(parts.frame));
    ASSERT_TRUE(out && *out) << (out ? "" : out.error().to_string());
    const frame::AudioFrame& mixed = **out;
    EXPECT_EQ(mixed.channels(), 1U);
    EXPECT_EQ(mixed.sequence_number(), info.sequence_number);
    EXPECT_EQ(mixed.timestamp_ns(), info.timestamp_ns);
    EXPECT_EQ(mixed.source_id(), info.source_id);
    EXPECT_EQ(mixed.sample_rate_hz(), 48000U);
    ASSERT_EQ(mixed.sample_count(), 960U);
    // The average of i and 3i is 2i, so sample 100 mixes 100 and 300 into 200. A plain sum would
    // give 4i and a dropped channel i or 3i. All values are small whole numbers, which floats hold
    // exactly, so no tolerance is needed.
    for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(mixed.samples()[i], static_cast<float>(2 * i));
}

// The pool has a single slot, held by the frame handed to process(). The refusal must still let go
// of it, or every overlong frame would cost the pool a slot for good.
TEST(PlanExecBuiltins, MonoMixRefusesAFrameLongerThanItsBufferAndReleasesIt) {
    auto pool = frame::AudioBufferPool::create(1, 1920);
    MonoMixNode node(480);
    auto out = node.process(stereo_frame(pool, 0).into_parts().frame);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), "node process failed: mono mix frame of 960 samples per channel exceeds 480");
    EXPECT_TRUE(testing::all_free(*pool));
}

TEST(PlanExecBuiltins, MonoMixRunsInThePlanWithLineageIntact) {
    PlanBuilder builder;
    ASSERT_TRUE(register_session_graph_nodes_with_sample_spec(builder.registry, 48000, 1, true));
    const auto mix_type = std::string(graph::compile::mono_mix_node_type);
    // The mix's descriptor is taken from the registry, so the plan is built against the ports the
    // node really declares.
    builder.node(1, 0, 1)
        .add(2, mix_type, builder.registry.get(graph::NodeTypeId(mix_type))->descriptor())
        .endpoint(3);
    builder.edge(1, 2);
    // The mix's ports are named "audio".
    builder.ir.edges[0].consumer.port = "audio";
    builder.edge(2, 3);
    // Edges are indexed in the order they were added, so this is the one from the mix to the
    // endpoint.
    builder.ir.edges[1].producer.port = "audio";
    auto built = builder.build_or_throw();

    // One slot has to serve all three frames, so each round works only if the stereo input of the
    // round before has been released.
    auto pool = frame::AudioBufferPool::create(1, 1920);
    for (std::uint64_t s = 0; s < 3; ++s) {
        ASSERT_TRUE(built.executor.execute_from(graph::NodeId(1), stereo_frame(pool, s), s));
        auto receipt = built.external_receivers[0].try_recv_receipt();
        ASSERT_TRUE(receipt);
        EXPECT_EQ(receipt->frame.info().channels, 1U);
        EXPECT_EQ(receipt->frame.lineage().sequence_number, s);
        EXPECT_EQ(receipt->frame.lineage().stem_id, 2U);
        // Sample 10 averages 10 and 30.
        EXPECT_EQ(receipt->frame.samples()[10], 20.0F);
    }
    // Dropping the receivers releases whatever they might still hold before the slots are counted.
    built.external_receivers.clear();
    EXPECT_TRUE(testing::all_free(*pool));
}

TEST(PlanExecBuiltins, RecordingDeclaration) {
    namespace draft = session::declaration::draft;
    auto session = draft::Session::create();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->polled_audio());
    auto stem = session->capture(session::declaration::selector::Microphone{});
    ASSERT_TRUE(stem);
    // Capturing a stem is not enough: the session declares a recording only once record() was
    // called on the stem.
    EXPECT_EQ(declares_multistem_recording(*session), false);
    ASSERT_TRUE(record(*stem, "voice"));
    EXPECT_EQ(declares_multistem_recording(*session), true);

    // Nothing but the stem name goes in; the identifiers and route settings checked below do not
    // depend on the session built above.
    const auto descriptor = multistem_recording_descriptor("voice");
    EXPECT_EQ(descriptor.node_type_id, graph::NodeTypeId("endpoint.recording.multistem"));
    EXPECT_EQ(descriptor.operator_id, "io.tindervox.recording.wav-stems.v1");
    EXPECT_EQ(descriptor.configuration.get("stem_name"), "voice");
    EXPECT_EQ(descriptor.configuration.get("recording_group_id"), "session.multistem.default.v1");
    EXPECT_FALSE(descriptor.configuration.is_sensitive("stem_name"));
    ASSERT_TRUE(descriptor.route_settings);
    // The recording works on its own copies and may lose frames, but those that reach it stay in
    // order.
    EXPECT_EQ(descriptor.route_settings->copy_policy, graph::CopyPolicy::CopyToBranchPool);
    EXPECT_EQ(descriptor.route_settings->loss, graph::LossPolicy::DropAllowed);
    EXPECT_EQ(descriptor.route_settings->delivery, graph::DeliveryGuarantee::Ordered);
    EXPECT_EQ(descriptor.route_settings->observability, graph::ObservabilityLevel::Full);
    EXPECT_EQ(descriptor.route_settings->jitter_budget_ms, 400U);
    EXPECT_EQ(descriptor.route_settings->media, graph::MediaCaps::audio(graph::AudioCaps{}));
}

}  // namespace
}  // namespace tindervox::runtime::plan
