// A declared session end to end: compiled by the session compiler, run by the executor and the
// runner from a plan source channel, and read through a polled-audio endpoint and a recording
// route's receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "polled_audio_test_support.h"
#include "engine/model/contract/endpoint/endpoint_operator_catalog.h"
#include "engine/model/graph/compile/passes.h"
#include "engine/runtime/endpoint/polled_audio/polled_audio_endpoint.h"
#include "engine/runtime/plan/builtin_nodes.h"
#include "engine/runtime/plan/recording_declaration.h"
#include "engine/runtime/plan/runner.h"
#include "engine/model/session/compile/session_compiler.h"
#include "engine/model/session/declaration/session.h"
#include "plan_edge_fixtures.h"

namespace tindervox::runtime::plan {
namespace {

namespace draft = session::declaration::draft;
namespace selector = session::declaration::selector;
using session::compile::CompiledNodeBinding;

// Stands in for the operator catalog that the session compiler consults: Engine fills it, and the
// compiler asks it which graph node type serves an endpoint's operator id.
class Catalog final : public endpoint::EndpointOperatorCatalog {
public:
    void add(std::string_view operator_id, std::string_view type_id) {
        // Adding an operator id a second time replaces its node type instead of failing.
        types_.insert_or_assign(std::string(operator_id), graph::NodeTypeId(type_id));
    }
    std::optional<graph::NodeTypeId> node_type_for_operator(std::string_view operator_id) const override {
        // The map compares plain std::string keys, so the view has to be turned into a string
        // before the lookup.
        const auto found = types_.find(std::string(operator_id));
        // An unknown operator comes back as an empty optional, not an exception, which leaves the
        // caller to decide how to report it.
        if (found == types_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::map<std::string, graph::NodeTypeId> types_;
};

// An endpoint whose one input takes mono audio only, so that a stereo stem needs the mono mix.
class MonoEndpointDefinition final : public graph::NodeDefinition {
public:
    graph::NodeDescriptor descriptor() const override {
        std::vector<graph::PortSpec> inputs;
        // The caps pin rate, frame size and layout: 960 samples at 48 kHz last 20 ms. A stereo
        // stem cannot meet the Mono layout, which is what makes the compiler put a mix in between.
        inputs.push_back(*graph::PortSpec::create(
            "audio", graph::PortDirection::Input, graph::SignalSpec{graph::SignalClass::pcm_audio()},
            graph::MediaCaps::audio(graph::AudioCaps{48000, 960, graph::ChannelLayout::Mono}),
            graph::PortMultiplicity::One, true));
        // With an empty output list the node is a sink. AsyncWorker keeps it out of the realtime
        // partition, so the executor hands out a receiver for its input edge instead of running
        // it.
        return *graph::NodeDescriptor::create(graph::NodeTypeId(type), "Mono Endpoint", std::move(inputs), {},
                                              graph::ExecutionPartition::AsyncWorker,
                                              graph::ExecutionSafety::ExternalService, true);
    }
    util::Result<void, graph::ConfigError> validate_config(const graph::NodeConfig&) const override { return {}; }

    // The registry entry, the catalog entry and the endpoint declared in the mono test all take
    // their ids from these two constants; if one of them differed, the declared endpoint would no
    // longer lead to this definition.
    static constexpr std::string_view type = "endpoint.test.mono";
    static constexpr std::string_view operator_id = "io.test.endpoint.mono.v1";
};

// The engine's registries for a 48 kHz mono session with 20 ms frames.
struct Engine {
    Engine() {
        // Registration also yields the lowerers that compile() passes to the compiler, so it has
        // to succeed before the engine is of any use.
        auto registered = register_session_graph_nodes_with_sample_spec(registry, 48000, 1, true);
        // Throws because gtest's ASSERT macros return from the enclosing function and cannot be
        // used in a constructor.
        if (!registered) throw std::logic_error(registered.error().to_string());
        lowerers = std::move(*registered);
        // Each endpoint needs two entries under the same type id: the definition in the registry,
        // and the operator id in the catalog that leads to that type.
        for (const auto& [op, type] : {std::pair{draft::polled_audio_operator_id, draft::polled_audio_node_type_id},
                                      std::pair{multistem_recording_operator_id, multistem_recording_node_type_id}}) {
            (void)registry.register_definition(
                std::make_shared<EndpointBoundaryDefinition>(graph::NodeTypeId(type), 48000, std::nullopt));
            catalog.add(op, type);
        }
        (void)registry.register_definition(std::make_shared<MonoEndpointDefinition>());
        catalog.add(MonoEndpointDefinition::operator_id, MonoEndpointDefinition::type);
    }

    // Consumes the spec and throws on failure, as a function returning a value cannot use ASSERT.
    // The default FrameSpec given here is the same one both tests give to
    // RealtimePlanExecutor::create, so plan and executor agree on frame size.
    session::compile::CompiledSession compile(session::declaration::spec::SessionSpec spec) const {
        session::compile::SessionCompiler compiler(lowerers, registry, catalog, nullptr, graph::plan::FrameSpec{});
        auto compiled = compiler.compile(std::move(spec));
        if (!compiled) throw std::logic_error(compiled.error().to_string());
        return std::move(*compiled);
    }

    // Both tests build the executor from this same registry, so the node types named by a compiled
    // plan resolve to the definitions it was compiled against.
    graph::NodeRegistry registry;
    session::compile::Lowerers lowerers;
    Catalog catalog;
};

// Null when the node has no binding and also when its binding is of another kind. The pointer
// refers into the compiled session's bindings, so the session must outlive it.
const CompiledNodeBinding::EndpointNode* endpoint_binding(const session::compile::CompiledSession& compiled,
                                                          graph::NodeId node) {
    const CompiledNodeBinding* binding = compiled.bindings.node(node);
    return binding ? std::get_if<CompiledNodeBinding::EndpointNode>(&binding->value()) : nullptr;
}

// Finds the node where captured frames enter the graph. It returns the first capture binding in
// node order, which is unambiguous here because each test declares a single capture; with several
// stems it would ignore the later ones.
graph::NodeId capture_node(const session::compile::CompiledSession& compiled) {
    for (const auto& node : compiled.graph.nodes) {
        const CompiledNodeBinding* binding = compiled.bindings.node(node.id());
        if (binding && std::holds_alternative<CompiledNodeBinding::CaptureStem>(binding->value())) return node.id();
    }
    throw std::logic_error("no capture node");
}

// Sends 200 frames one at a time through a stem with two branches, then checks that both branches
// saw the same lineages in the same order, that the counters of each stage agree, and that no
// buffer is still held at the end.
TEST(PlanExecSession, CapturedStemReachesPolledAudioAndRecordingInOrder) {
    auto declared = draft::Session::create();
    ASSERT_TRUE(declared);
    auto stem = declared->capture(selector::Microphone{});
    ASSERT_TRUE(stem);
    auto polled = declared->polled_audio();
    ASSERT_TRUE(polled);
    ASSERT_TRUE(stem->send(*polled));
    ASSERT_TRUE(record(*stem, "voice"));
    auto spec = declared->freeze();
    ASSERT_TRUE(spec) << spec.error().to_string();

    Engine engine;
    const auto compiled = engine.compile(std::move(*spec));
    auto built = RealtimePlanExecutor::create(compiled.plan, compiled.graph, engine.registry,
                                              graph::RealtimePrepareContext{declared->session_id().value()},
                                              graph::plan::FrameSpec{});
    ASSERT_TRUE(built) << built.error().to_string();
    ASSERT_EQ(built->external_receivers.size(), 2U);

    // Hand each external receiver to the consumer of its endpoint.
    auto polled_endpoint = endpoint::polled_audio::PolledAudioEndpoint::create({64, 16, 4});
    ASSERT_TRUE(polled_endpoint);
    // Starts empty because the receiver is moved out of the build result once the loop below has
    // recognised it.
    std::optional<PlanEdgeReceiver> recording;
    std::unique_ptr<endpoint::PreparedEndpointDriver> prepared;
    for (PlanEdgeReceiver& receiver : built->external_receivers) {
        const auto* binding = endpoint_binding(compiled, receiver.target_node());
        ASSERT_NE(binding, nullptr);
        // The order of the receivers is not relied on. Of the two routes, the recording one has no
        // connector id, so its receiver is kept for the test to read directly, while the other
        // goes to the polled-audio driver.
        if (!binding->connector_id) {
            recording.emplace(std::move(receiver));
            continue;
        }
        const endpoint::TypedConnectorBinding connector{
            .connector_id = *binding->connector_id, .route_id = binding->route_id, .endpoint_id = binding->endpoint_id};
        auto input = endpoint::testing::input_of(EndpointAudioReceiver(std::move(receiver)),
                                                 endpoint::testing::context_of(binding->route_id.value(), connector));
        auto result = polled_endpoint->factory()->prepare(endpoint::testing::inputs_of(std::move(input)));
        ASSERT_TRUE(result) << result.error().to_string();
        prepared = std::move(*result);
    }
    // Proves that the loop met one receiver of each kind, since both are dereferenced from here
    // on.
    ASSERT_TRUE(recording && prepared);
    endpoint::EndpointStartGate gate;
    auto started = std::move(*prepared).start(gate);
    ASSERT_TRUE(started);
    std::unique_ptr<endpoint::RunningEndpointDriver> running = std::move(*started);
    // Opened after the driver has started and before the first frame is sent.
    gate.open();

    const graph::NodeId source = capture_node(compiled);
    // The same flag goes to the source channel and to the runner, tying the sending side and the
    // running side to one closed state.
    InputsClosedFlag closed = make_inputs_closed_flag();
    auto channel = plan_source_channel(source, 16, closed);
    ASSERT_TRUE(channel);
    std::vector<PlanSourceInput> inputs;
    // The second half of the channel feeds the runner; the first half stays with the test as the
    // sender.
    inputs.push_back(std::move(channel->second));
    auto created = RealtimePlanRunner::create(std::move(built->executor), std::move(inputs), closed);
    ASSERT_TRUE(created);
    // Held in an optional so that the runner can be destroyed explicitly before the buffer pool is
    // checked.
    std::optional<RealtimePlanRunner> runner(std::move(*created));

    testing::FrameSource frames;
    const auto& receipt = polled_endpoint->receipt();
    std::vector<frame::FrameLineage> polled_lineages;
    std::vector<frame::FrameLineage> recorded_lineages;
    std::vector<frame::FrameLineage> sent_lineages;
    std::uint64_t delivered = 0;
    // Each round sends one frame, steps the runner, and empties both branches before the next.
    // After frame s the worker must have delivered s + 1 frames, for example 1 after frame 0.
    for (std::uint64_t s = 0; s < 200; ++s) {
        auto made = frames.make(s);
        // The lineage is copied first because the frame is moved into the channel on the next
        // line.
        sent_lineages.push_back(made.lineage());
        ASSERT_TRUE(channel->first.try_send(std::move(made)));
        auto step = runner->process_ready_with_clock(64);
        ASSERT_TRUE(step) << step.error().to_string();
        delivered += step->frames_delivered;
        while (auto receipt_frame = recording->try_recv_receipt()) {
            ASSERT_TRUE(testing::carries(receipt_frame->frame, receipt_frame->frame.lineage().sequence_number));
            recorded_lineages.push_back(receipt_frame->frame.lineage());
        }
        // Paced by the polled-audio worker so that no edge overflows.
        ASSERT_TRUE(endpoint::polled_audio::testing::delivered(receipt, s + 1));
        // A lease may hold several frames, hence the inner loop; polling goes on until nothing is
        // ready.
        while (auto lease = receipt.try_poll()) {
            for (std::size_t i = 0; i < lease->len(); ++i) {
                const auto polled_frame = lease->frame(i);
                ASSERT_TRUE(endpoint::testing::carries(polled_frame.samples(), polled_frame.lineage().sequence_number));
                polled_lineages.push_back(polled_frame.lineage());
            }
        }
    }
    // Comparing whole lineage vectors catches lost, repeated and reordered frames as well as
    // altered timestamps or source ids.
    EXPECT_EQ(polled_lineages, sent_lineages);
    EXPECT_EQ(recorded_lineages, sent_lineages);
    // Each of the 200 frames is delivered on two edges, 200 * 2 = 400.
    EXPECT_EQ(delivered, 400U);

    auto finished = runner->finish(false, 64);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(finished->drain_incomplete);
    const auto source_counters = channel->first.observations().snapshot();
    EXPECT_EQ(source_counters.enqueued_total, 200U);
    EXPECT_EQ(source_counters.delivered_total, 200U);
    EXPECT_EQ(source_counters.depth, 0U);

    const auto recording_edge = recording->telemetry()->snapshot();
    EXPECT_EQ(recording_edge.frames_enqueued_total, 200U);
    EXPECT_EQ(recording_edge.frames_delivered_total, 200U);
    EXPECT_EQ(recording_edge.frames_dropped_total, 0U);
    EXPECT_EQ(recording_edge.discontinuities_total, 0U);

    const auto outcome = std::move(*running).join_and_finalize();
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.observations.frames_received_total, 200U);
    EXPECT_EQ(outcome.observations.frames_delivered_total, 200U);
    EXPECT_EQ(outcome.observations.frames_dropped_total, 0U);
    EXPECT_EQ(outcome.observations.discontinuities_total, 0U);
    // The runner and the recording receiver go first, because a frame still held by either would
    // keep its slot taken and fail the pool check.
    runner.reset();
    recording.reset();
    EXPECT_TRUE(testing::all_free(*frames.pool()));
}

// Calls the executor directly, without runner or channel, so each result can be read right after
// the call that produced it.
TEST(PlanExecSession, StereoApplicationStemFeedsAMonoEndpointThroughTheMonoMix) {
    auto declared = draft::Session::create();
    ASSERT_TRUE(declared);
    auto stem = declared->capture(selector::ApplicationBundleId{"com.example.player"});
    ASSERT_TRUE(stem);
    auto mono = declared->endpoint(session::declaration::endpoint::EndpointDescriptor{
        .node_type_id = graph::NodeTypeId(MonoEndpointDefinition::type),
        .operator_id = std::string(MonoEndpointDefinition::operator_id),
        .configuration = {},
        .route_settings = std::nullopt,
    });
    ASSERT_TRUE(mono);
    ASSERT_TRUE(stem->send(*mono));
    auto spec = declared->freeze();
    ASSERT_TRUE(spec) << spec.error().to_string();

    Engine engine;
    const auto compiled = engine.compile(std::move(*spec));
    // Confirms that the compiler inserted the mix by itself; the session above declares only a
    // stem and an endpoint.
    const bool has_mix = std::ranges::any_of(compiled.graph.nodes, [](const auto& node) {
        return node.spec.type_id == graph::NodeTypeId(graph::compile::mono_mix_node_type);
    });
    ASSERT_TRUE(has_mix);
    auto built = RealtimePlanExecutor::create(compiled.plan, compiled.graph, engine.registry,
                                              graph::RealtimePrepareContext{declared->session_id().value()},
                                              graph::plan::FrameSpec{});
    ASSERT_TRUE(built) << built.error().to_string();
    ASSERT_EQ(built->external_receivers.size(), 1U);
    PlanEdgeReceiver& endpoint_input = built->external_receivers[0];

    const graph::NodeId source = capture_node(compiled);
    // 1920 samples are 960 per channel for two channels. There are 8 slots for 20 frames, so slots
    // must return to the pool while the loop runs.
    auto pool = frame::AudioBufferPool::create(8, 1920);
    std::vector<float> samples(1920);
    // Interleaved left and right hold i and 3i, whose mean is 2i: for i = 100, 100 and 300 give
    // 200. Left alone, right alone or a plain sum would give 100, 300 or 400. The values are whole
    // numbers small enough for float to hold exactly, so the check below can use equality.
    for (std::size_t i = 0; i < 960; ++i) {
        samples[2 * i] = static_cast<float>(i);
        samples[2 * i + 1] = static_cast<float>(3 * i);
    }
    for (std::uint64_t s = 0; s < 20; ++s) {
        auto slot = pool->acquire();
        ASSERT_TRUE(slot && slot->try_copy_from_slice(samples));
        // Timestamps advance by exactly one duration, 20 ms, so frame 2 starts at 40,005,000 ns.
        // The frame info below repeats the source id, sequence number and timestamp, so both
        // descriptions of the frame agree.
        const frame::FrameLineage lineage{.session_id = 1, .source_id = 21, .stem_id = 1, .sequence_number = s,
                                          .timestamp_ns = 5'000 + s * 20'000'000, .duration_ns = 20'000'000,
                                          .clock_id = 1, .source_generation = 1};
        auto audio = frame::AudioFrame::try_new({.stream_id = 1, .source_id = 21, .sequence_number = s,
                                                 .timestamp_ns = lineage.timestamp_ns, .sample_rate_hz = 48000,
                                                 .channels = 2},
                                                std::move(*slot));
        ASSERT_TRUE(audio);
        auto stats = built->executor.execute_from(source, *frame::LineagedAudioFrame::try_new(std::move(*audio), lineage),
                                                  timing::monotonic_timestamp_ns());
        ASSERT_TRUE(stats) << stats.error().to_string();
        // The endpoint is not one of the two, as it is fed through its receiver and not run by the
        // executor.
        EXPECT_EQ(stats->nodes_processed, 2U);
        auto receipt = endpoint_input.try_recv_receipt();
        ASSERT_TRUE(receipt);
        // The mix changes the samples and the channel count but must pass the lineage through
        // untouched.
        EXPECT_EQ(receipt->frame.lineage(), lineage);
        EXPECT_EQ(receipt->frame.info().channels, 1U);
        ASSERT_EQ(receipt->frame.sample_count(), 960U);
        for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(receipt->frame.samples()[i], static_cast<float>(2 * i));
    }
    EXPECT_EQ(endpoint_input.telemetry()->snapshot().discontinuities_total, 0U);
}

}  // namespace
}  // namespace tindervox::runtime::plan
