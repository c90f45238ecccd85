// The operator worker: receiving in rotation, checking and publishing emissions, the process,
// flush, cancel and close life of an operator on the host, its timeouts and failures, and a host
// shutdown while a synchronous operator call is wedged.
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/runtime/operators/async_operator_worker.h"
#include "engine/runtime/plan/plan_edge.h"
#include "engine/util/named_thread.h"
#include "tests/cpp/runtime/operator_worker_fixtures.h"
#include "tests/cpp/runtime/plan_edge_fixtures.h"

namespace tindervox::runtime::operators {
namespace {

using namespace worker_fixtures;
using graph::PortDirection;
using Kind = AsyncOperatorWorkerError::Kind;
using plan::testing::FrameSource;

// ---------------------------------------------------------------------------------------------
// Receiving

// An operator with text inputs "a" and "b" and the text operator's outputs.
AsyncOperatorManifest two_input_manifest() {
    return manifest_of(fields_with_ports({port("a", PortDirection::Input, utf8()), port("b", PortDirection::Input, utf8())},
                                         {port("out", PortDirection::Output, utf8())}));
}

// An operator whose inputs are PCM audio ports "first" and "second", with text output "level".
AsyncOperatorManifest audio_manifest(std::string operator_id = "io.example.level.v1") {
    const graph::SignalSpec pcm{graph::SignalClass::pcm_audio()};
    auto fields = fields_with_ports(
        {port("first", PortDirection::Input, pcm, pcm_media()), port("second", PortDirection::Input, pcm, pcm_media())},
        {port("level", PortDirection::Output, utf8())}, pcm_media());
    fields.operator_id = std::move(operator_id);
    return manifest_of(std::move(fields));
}

struct CompiledEdge {
    plan::EdgeSender sender;
    AsyncOperatorWorkerSource source;
};

// A plan edge into an operator bound under `port_name`, whose frames must come from session 1 and
// stem 1 (and stream `stream_id` when given), as `FrameSource` stamps them.
CompiledEdge compiled_edge(std::string port_name = "second", std::optional<std::uint64_t> stream_id = 1) {
    auto [sender, receiver] = plan::make_plan_edge(plan::PlanEdgeTarget{graph::EdgeId(3), graph::NodeId(2), port_name}, 8);
    auto details = std::make_unique<CompiledOperatorInputDetails>(CompiledOperatorInputDetails{
        .edge = graph::EdgeId(3),
        .node = graph::NodeId(2),
        .port_name = std::move(port_name),
        .signal = {graph::SignalClass::pcm_audio()},
        .route = {.media = pcm_media(),
                  .copy_policy = graph::CopyPolicy::CopyToBranchPool,
                  .backpressure = graph::BackpressurePolicy::DropNewest},
        .media = pcm_media(),
        .queue_capacity = 8,
        .stem = {.session_id = 1, .stem_id = 1, .stream_id = stream_id},
    });
    return {std::move(sender), CompiledWorkerSource{std::move(receiver), std::move(details)}};
}

template <class... Sources>
std::vector<AsyncOperatorWorkerSource> sources_of(Sources... given) {
    std::vector<AsyncOperatorWorkerSource> sources;
    (sources.push_back(std::move(given)), ...);
    return sources;
}

TEST(OperatorWorkerInputs, EachReceiveStartsAfterTheInputThatDeliveredLast) {
    const auto manifest = two_input_manifest();
    auto [a, a_source] = typed_input("a");
    auto [b, b_source] = typed_input("b");
    AsyncOperatorWorkerInputs inputs(sources_of(std::move(a_source), std::move(b_source)));
    send(a, shared_text("a0"));
    send(a, shared_text("a1"));
    send(b, shared_text("b0"));

    const struct {
        const char* port;
        const char* text;
        std::size_t cursor_after;
    } expected[] = {{"a", "a0", 1}, {"b", "b0", 0}, {"a", "a1", 1}};
    for (const auto& step : expected) {
        auto received = inputs.recv(manifest);
        ASSERT_TRUE(received.has_value()) << received.error().to_string();
        ASSERT_TRUE(received->has_value()) << step.text;
        EXPECT_EQ((*received)->port_name, step.port);
        EXPECT_EQ(text_of((*received)->envelope), step.text);
        EXPECT_EQ(inputs.cursor(), step.cursor_after);
    }
    auto none = inputs.recv(manifest);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(inputs.cursor(), 1u) << "nothing found leaves the cursor where it was";
    EXPECT_TRUE(inputs.any_producer_alive());
}

TEST(OperatorWorkerInputs, AnEnvelopeSharedWithAnotherBranchIsCopiedNotTakenFromIt) {
    const auto manifest = text_manifest();
    auto parts = typed::TypedEdgeFanout::create(
                     std::vector<typed::TypedEdgeBranchSpec>{{fixtures::text_route(), 4}, {fixtures::text_route(), 4}})
                     .value();
    AsyncOperatorWorkerInputs inputs(sources_of(TypedWorkerSource{"in", std::move(parts.receivers[0])}));
    ASSERT_TRUE(parts.fanout.publish(text_envelope("shared words"), false).has_value());

    auto received = inputs.recv(manifest);
    ASSERT_TRUE(received.has_value() && received->has_value());
    EXPECT_EQ(text_of((*received)->envelope), "shared words");
    auto other = parts.receivers[1].try_recv();
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(text_of(**other), "shared words");

    // Now the worker's branch is the only holder.
    ASSERT_TRUE(parts.fanout.publish(text_envelope("sole words"), false).has_value());
    (void)parts.receivers[1].try_recv();
    auto sole = inputs.recv(manifest);
    ASSERT_TRUE(sole.has_value() && sole->has_value());
    EXPECT_EQ(text_of((*sole)->envelope), "sole words");
    EXPECT_EQ(*(*sole)->envelope.lineage, lineage_of(0));
}

TEST(OperatorWorkerInputs, TypedItemsMustFitTheirDeclaredPort) {
    const auto manifest = text_manifest();
    const struct {
        const char* name;
        std::string port;
        graph::SignalSpec signal;
        std::string message;
    } cases[] = {
        {"undeclared port", "zzz", utf8(), "async operator input port 'zzz' is not declared by its manifest"},
        {"other format", "in", graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Json)},
         "async operator output signal does not match its registered output port"},
        {"other schema", "in", utf8(std::nullopt, "tdv.other.v1"),
         "async operator output signal does not match its registered output port"},
    };
    for (const auto& c : cases) {
        auto [sender, source] = typed_input(c.port);
        AsyncOperatorWorkerInputs inputs(sources_of(std::move(source)));
        send(sender, shared_envelope(text_envelope("x", 0, c.signal)));
        auto received = inputs.recv(manifest);
        ASSERT_FALSE(received.has_value()) << c.name;
        EXPECT_EQ(received.error().to_string(), c.message) << c.name;
    }
}

TEST(OperatorWorkerInputs, CompiledFrameBecomesAudioOnItsBoundPortWithItsLineageAndTiming) {
    const auto manifest = audio_manifest();
    FrameSource frames;
    auto [sender, source] = compiled_edge("second");
    AsyncOperatorWorkerInputs inputs(sources_of(std::move(source)));
    ASSERT_TRUE(sender.send(frames.make(4), 1));

    auto received = inputs.recv(manifest);
    ASSERT_TRUE(received.has_value()) << received.error().to_string();
    ASSERT_TRUE(received->has_value());
    EXPECT_EQ((*received)->port_name, "second");
    const graph::SignalEnvelope& envelope = (*received)->envelope;
    EXPECT_EQ(envelope.signal, graph::SignalSpec{graph::SignalClass::pcm_audio()});
    EXPECT_FALSE(envelope.derivation.has_value());
    EXPECT_TRUE(envelope.validate().has_value());
    ASSERT_NE(envelope.payload.as_audio(), nullptr);
    EXPECT_EQ(envelope.payload.as_audio()->frame().samples()[0], plan::testing::sample_value(4, 0));
    ASSERT_TRUE(envelope.lineage.has_value());
    EXPECT_EQ(envelope.lineage->fields(), (graph::SignalLineage::Fields{.session_id = 1,
                                                                        .stream_id = 1,
                                                                        .source_id = 7,
                                                                        .clock_id = 1,
                                                                        .sequence_number = 4,
                                                                        .source_generation = 1,
                                                                        .discontinuity_epoch = 0,
                                                                        .policy_epoch = 0}));
    EXPECT_EQ(envelope.timing.source_timestamp_ns(), FrameSource::origin_ns + 4 * frames.duration_ns());
    EXPECT_EQ(envelope.timing.duration_ns(), frames.duration_ns());
    EXPECT_GT(envelope.timing.session_timestamp_ns(), 0u);

    received->reset();
    EXPECT_TRUE(plan::testing::all_free(*frames.pool()));
}

// Two audio inputs bound in the other order than declared: each frame keeps its own port, and a
// binding to a port the manifest lacks is refused with that port's name.
TEST(OperatorWorkerInputs, EachCompiledInputDeliversUnderThePortItsRouteBinds) {
    const auto manifest = audio_manifest();
    FrameSource frames;
    auto [second, second_source] = compiled_edge("second");
    auto [first, first_source] = compiled_edge("first");
    AsyncOperatorWorkerInputs inputs(sources_of(std::move(second_source), std::move(first_source)));
    for (std::uint64_t sequence = 0; sequence < 2; ++sequence) {
        ASSERT_TRUE(second.send(frames.make(sequence * 2), 1));
        ASSERT_TRUE(first.send(frames.make(sequence * 2 + 1), 1));
    }
    const struct {
        const char* port;
        std::uint64_t sequence;
    } expected[] = {{"second", 0}, {"first", 1}, {"second", 2}, {"first", 3}};
    for (const auto& step : expected) {
        auto received = inputs.recv(manifest);
        ASSERT_TRUE(received.has_value()) << received.error().to_string();
        ASSERT_TRUE(received->has_value()) << step.port;
        EXPECT_EQ((*received)->port_name, step.port);
        EXPECT_EQ((*received)->envelope.lineage->sequence_number(), step.sequence);
    }

    auto [third, third_source] = compiled_edge("third");
    AsyncOperatorWorkerInputs undeclared(sources_of(std::move(third_source)));
    ASSERT_TRUE(third.send(frames.make(9), 1));
    auto refused = undeclared.recv(manifest);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "async operator input port 'third' is not declared by its manifest");
    EXPECT_TRUE(plan::testing::all_free(*frames.pool()));
}

TEST(OperatorWorkerInputs, CompiledFrameOnATextPortIsASignalMismatch) {
    FrameSource frames;
    auto [sender, source] = compiled_edge("in");
    AsyncOperatorWorkerInputs inputs(sources_of(std::move(source)));
    ASSERT_TRUE(sender.send(frames.make(0), 1));
    auto received = inputs.recv(text_manifest());
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error().kind, Kind::SignalMismatch);
    EXPECT_TRUE(plan::testing::all_free(*frames.pool()));
}

TEST(OperatorWorkerInputs, ASharedPlanFrameIsRefusedAndItsShareReleased) {
    FrameSource frames;
    auto [sender, source] = compiled_edge();
    AsyncOperatorWorkerInputs inputs(sources_of(std::move(source)));
    std::optional<frame::SharedLineagedAudioFrame> shared = frames.make(0).freeze();
    ASSERT_TRUE(shared.has_value());
    ASSERT_TRUE(sender.send(std::move(*shared), 1));

    auto received = inputs.recv(audio_manifest());
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error(), (AsyncOperatorWorkerError{Kind::SharedPlanFrame, "shared"}));
    EXPECT_EQ(received.error().to_string(),
              "compiled async input requires a lineaged exclusive plan-edge frame, received shared");
    EXPECT_TRUE(plan::testing::all_free(*frames.pool()));
}

// The stem decides, not the source: a replaced microphone opens with a new source id and a later
// generation, and its frames still belong to the stem.
TEST(OperatorWorkerInputs, CompiledFrameMustComeFromTheDeclaredStem) {
    const struct {
        const char* name;
        std::optional<std::uint64_t> declared_stream;
        void (*tweak)(frame::FrameLineage&);
        bool accepted;
    } cases[] = {
        {"declared stem", 1, [](frame::FrameLineage&) {}, true},
        {"no stream declared", std::nullopt, [](frame::FrameLineage&) {}, true},
        {"a replaced source of the stem", 1,
         [](frame::FrameLineage& l) {
             l.source_id = 8;
             l.source_generation = 2;
         },
         true},
        {"other session", 1, [](frame::FrameLineage& l) { l.session_id = 2; }, false},
        {"other stem", 1, [](frame::FrameLineage& l) { l.stem_id = 2; }, false},
        {"other stream", 9, [](frame::FrameLineage&) {}, false},
        {"no source generation", 1, [](frame::FrameLineage& l) { l.source_generation = 0; }, false},
    };
    for (const auto& c : cases) {
        FrameSource frames;
        auto [sender, source] = compiled_edge("second", c.declared_stream);
        AsyncOperatorWorkerInputs inputs(sources_of(std::move(source)));
        ASSERT_TRUE(sender.send(frames.make_with(0, c.tweak), 1)) << c.name;
        {
            auto received = inputs.recv(audio_manifest());
            if (c.accepted) {
                ASSERT_TRUE(received.has_value()) << c.name << ": " << received.error().to_string();
                EXPECT_TRUE(received->has_value()) << c.name;
            } else {
                ASSERT_FALSE(received.has_value()) << c.name;
                EXPECT_EQ(received.error().to_string(),
                          "compiled async input lineage does not match its declared Session stem")
                    << c.name;
            }
        }
        EXPECT_TRUE(plan::testing::all_free(*frames.pool())) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Publishing

// "out" (no role), "alt" (schema tdv.alt.v1), and two same-typed Json ports "left" (role "l") and
// "right" (role "r"); roles "partial" and "final" allowed when `with_roles`, "final" terminal.
AsyncOperatorManifest publishing_manifest(bool with_roles) {
    const graph::SignalSpec json{graph::SignalClass::text(graph::TextFormat::Json)};
    graph::SignalSpec left = json;
    left.role = graph::SemanticRole("l");
    graph::SignalSpec right = json;
    right.role = graph::SemanticRole("r");
    auto fields = fields_with_ports({port("in", PortDirection::Input, utf8())},
                                    {port("out", PortDirection::Output, utf8()),
                                     port("alt", PortDirection::Output, utf8(std::nullopt, "tdv.alt.v1")),
                                     port("left", PortDirection::Output, left), port("right", PortDirection::Output, right)});
    if (with_roles) {
        fields.role_policy = {.allowed_roles = {graph::SemanticRole("partial"), graph::SemanticRole("final"),
                                                graph::SemanticRole("l"), graph::SemanticRole("r")},
                              .terminal_roles = {graph::SemanticRole("final")}};
    }
    return manifest_of(std::move(fields));
}

graph::RouteSettings required_route(std::uint64_t max_payload_bytes = 4096) {
    graph::RouteSettings route = fixtures::text_route(max_payload_bytes);
    route.loss = graph::LossPolicy::MustDeliverOrFail;
    return route;
}

TEST(OperatorWorkerPublishing, BadEmissionsEndTheCallWithTheirError) {
    const auto input = text_envelope("in", 3);
    const auto plain = publishing_manifest(false);
    const auto roles = publishing_manifest(true);
    const graph::SignalSpec json{graph::SignalClass::text(graph::TextFormat::Json)};
    const auto other_revision = [&](const AsyncOperatorManifest& manifest) {
        graph::SignalEnvelope envelope = derive(manifest, input, "x");
        return std::move(envelope).with_derivation(
            graph::SignalDerivation::try_new(*input.lineage, input.timing, manifest.operator_id(),
                                             manifest.revision() + 1, manifest.implementation_generation(), std::nullopt)
                .value());
    };
    const auto bytes_on_text = [&](const AsyncOperatorManifest& manifest) {
        graph::SignalEnvelope envelope = derive(manifest, input, "x");
        envelope.payload = graph::SignalPayload::bytes({1, 2, 3});
        return envelope;
    };
    const auto underived = [&] {
        graph::SignalEnvelope envelope = derive(plain, input, "x");
        envelope.derivation.reset();
        return envelope;
    };

    struct Case {
        const char* name;
        const AsyncOperatorManifest* manifest;
        std::vector<NamedOutputBranchSpec> branches;
        std::vector<graph::SignalEnvelope> emitted;
        std::string message;
        std::uint64_t emitted_total;
        std::uint64_t dropped_total;
    };
    std::vector<Case> cases;
    const auto add_case = [&](const char* name, const AsyncOperatorManifest& manifest,
                              std::vector<NamedOutputBranchSpec> branches, std::vector<graph::SignalEnvelope> emitted,
                              std::string message, std::uint64_t emitted_total = 0, std::uint64_t dropped_total = 0) {
        cases.push_back({name, &manifest, std::move(branches), std::move(emitted), std::move(message), emitted_total,
                         dropped_total});
    };
    std::vector<graph::SignalEnvelope> one;

    one.clear();
    one.push_back(underived());
    add_case("no derivation", plain, {branch("out")}, std::move(one), "async operator output has no derived lineage");
    one.clear();
    one.push_back(other_revision(plain));
    add_case("other revision", plain, {branch("out")}, std::move(one),
             "async operator output lineage does not match its registered manifest");
    one.clear();
    one.push_back(derive(plain, input, "x", graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Markdown)}));
    add_case("no matching port", plain, {branch("out")}, std::move(one),
             "async operator output signal does not match its registered output port");
    one.clear();
    one.push_back(bytes_on_text(plain));
    add_case("invalid envelope", plain, {branch("out")}, std::move(one),
             "async operator output signal does not match its registered output port");
    one.clear();
    one.push_back(derive(roles, input, "x"));
    add_case("role missing though allowed roles exist", roles, {branch("out")}, std::move(one),
             "async operator output role is not declared by its registered manifest");
    one.clear();
    one.push_back(derive(plain, input, "x", utf8("partial")));
    add_case("role the port does not carry", plain, {branch("out")}, std::move(one),
             "async operator output role is not declared by its registered manifest");
    one.clear();
    one.push_back(derive(plain, input, "x", json));
    add_case("two same-typed ports and no role", plain, {branch("left"), branch("right")}, std::move(one),
             "async operator output matches multiple declared output ports");
    one.clear();
    one.push_back(derive(plain, input, "x", utf8(std::nullopt, "tdv.alt.v1")));
    add_case("port without branches", plain, {branch("out")}, std::move(one),
             "async operator manifest has no output port at runtime");
    one.clear();
    one.push_back(derive(roles, input, "first", utf8("partial")));
    one.push_back(derive(roles, input, "second", utf8("final")));
    one.push_back(derive(roles, input, "third", utf8("partial")));
    add_case("terminal into a full required branch", roles, {branch("out", 1, required_route())}, std::move(one),
             "terminal output was rejected by full output branch 0", 1, 1);
    one.clear();
    one.push_back(derive(plain, input, "12345"));
    add_case("payload too large", plain, {branch("out", 4, fixtures::text_route(8)), branch("out", 4, fixtures::text_route(4))},
             std::move(one), "operator output branch 1 rejected 5 payload bytes; maximum is 4", 0, 1);

    for (Case& c : cases) {
        NamedOutputBranches outputs = outputs_for(*c.manifest, c.branches);
        AsyncOperatorObservationState state;
        auto published = fan_out_outputs(*c.manifest, std::move(c.emitted), outputs.fanouts, state);
        ASSERT_FALSE(published.has_value()) << c.name;
        EXPECT_EQ(published.error().to_string(), c.message) << c.name;
        EXPECT_EQ(state.output_emitted_total.load(), c.emitted_total) << c.name;
        EXPECT_EQ(state.output_dropped_total.load(), c.dropped_total) << c.name;
        // Whatever the error, nothing after it went out.
        std::uint64_t received = 0;
        for (auto& output : outputs.outputs) received += drain_texts(output.receiver).size();
        EXPECT_EQ(received, c.emitted_total) << c.name;
    }
}

TEST(OperatorWorkerPublishing, EachEmissionGoesToItsOnePortAndAFullOptionalBranchOnlyCountsADrop) {
    const auto manifest = publishing_manifest(true);
    const auto input = text_envelope("in", 3);
    NamedOutputBranches outputs = outputs_for(
        manifest, {branch("out", 1, required_route()), branch("left"), branch("right"), branch("alt")});
    AsyncOperatorObservationState state;

    std::vector<graph::SignalEnvelope> emitted;
    emitted.push_back(derive(manifest, input, "partial one", utf8("partial")));
    // The required branch is full now, but a non-terminal emission only loses its copy.
    emitted.push_back(derive(manifest, input, "partial two", utf8("partial")));
    graph::SignalSpec right{graph::SignalClass::text(graph::TextFormat::Json)};
    right.role = graph::SemanticRole("r");
    emitted.push_back(derive(manifest, input, "to the right", right));
    emitted.push_back(derive(manifest, input, "alternative", utf8("final", "tdv.alt.v1")));
    ASSERT_TRUE(fan_out_outputs(manifest, std::move(emitted), outputs.fanouts, state).has_value());
    EXPECT_TRUE(fan_out_outputs(manifest, {}, outputs.fanouts, state).has_value());

    const AsyncOperatorObservations seen = state.snapshot();
    EXPECT_EQ(seen.output_emitted_total, 3u);
    EXPECT_EQ(seen.output_dropped_total, 1u);
    EXPECT_EQ(seen.output_nonterminal_total, 3u);
    EXPECT_EQ(seen.output_terminal_total, 1u);
    // Receivers come in the manifest's port order: out, alt, left, right.
    ASSERT_EQ(outputs.outputs.size(), 4u);
    EXPECT_EQ(drain_texts(outputs.outputs[0].receiver), std::vector<std::string>{"partial one"});
    EXPECT_EQ(drain_texts(outputs.outputs[1].receiver), std::vector<std::string>{"alternative"});
    EXPECT_TRUE(drain_texts(outputs.outputs[2].receiver).empty());
    EXPECT_EQ(drain_texts(outputs.outputs[3].receiver), std::vector<std::string>{"to the right"});
}

// ---------------------------------------------------------------------------------------------
// The worker on the host

class OperatorWorker : public ::testing::Test {
protected:
    std::shared_ptr<NodeLog> log_ = std::make_shared<NodeLog>();
    AsyncRuntimeHost host_ = make_host("op-worker-test");

    std::shared_ptr<ScriptedNode> node(const AsyncOperatorManifest& manifest) {
        return std::make_shared<ScriptedNode>(manifest, log_);
    }
};

AsyncOperatorWorkerResult value_of(util::Result<AsyncOperatorWorkerResult, AsyncRuntimeHostError> joined) {
    if (!joined) throw std::runtime_error(joined.error().to_string());
    return std::move(*joined);
}

std::string outcome_text(const AsyncOperatorWorkerResult& result) {
    return result ? std::string("ok") : result.error().to_string();
}

TEST_F(OperatorWorker, FinishFlushesAndClosesOnceThenReleasesEverythingBeforeItCountsAsJoined) {
    const auto manifest = text_manifest();
    auto scripted = node(manifest);
    scripted->on_flush = [manifest] {
        std::vector<graph::SignalEnvelope> held;
        held.push_back(derive(manifest, text_envelope("held back"), "held back"));
        return AsyncCall<OperatorEmissions>::ready(std::move(held));
    };
    auto [sender, source] = typed_input("in");
    NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
    send(sender, shared_text("one", 0));
    send(sender, shared_text("two", 1));
    AsyncOperatorWorker worker = spawn(host_, manifest, std::move(scripted), sources_of(std::move(source)),
                                       std::move(outputs.fanouts));
    const std::shared_ptr<AsyncOperatorObservationState> state = worker.observation_state();
    EXPECT_TRUE(state->ready.load());

    // Both items processed and the worker idling on the live producer before the producer leaves;
    // leaving earlier could end the input before the worker ever found it empty.
    ASSERT_TRUE(eventually([&] { return log_->process_calls.load() == 2 && state->idle_poll_total.load() > 0; }));
    EXPECT_EQ(log_->flush_calls.load(), 0) << "a live producer keeps the operator running";
    EXPECT_FALSE(state->joined.load());
    { auto gone = std::move(sender); }

    EXPECT_EQ(outcome_text(value_of(finish(host_, std::move(worker)))), "ok");
    EXPECT_EQ(log_->flush_calls.load(), 1);
    EXPECT_EQ(log_->close_calls.load(), 1);
    EXPECT_EQ(log_->cancel_calls.load(), 0);
    EXPECT_TRUE(log_->released.load());
    EXPECT_FALSE(log_->joined_at_release.load()) << "the node goes before the task counts as joined";
    EXPECT_EQ(drain_texts(outputs.outputs[0].receiver), (std::vector<std::string>{"one", "two", "held back"}));
    EXPECT_TRUE(outputs.outputs[0].receiver.is_abandoned()) << "the fan-outs went with the task";

    const AsyncOperatorObservations seen = state->snapshot();
    EXPECT_EQ(seen.processed_total, 2u);
    EXPECT_EQ(seen.output_emitted_total, 3u);
    EXPECT_EQ(seen.output_nonterminal_total, 3u);
    EXPECT_EQ(seen.graceful_finish_total, 1u);
    EXPECT_EQ(seen.cancellation_total, 0u);
    EXPECT_GT(seen.idle_poll_total, 0u);
    EXPECT_EQ(seen.input_attempted_total, 0u);
    EXPECT_EQ(seen.input_dropped_total, 0u);
    EXPECT_TRUE(seen.ready);
    EXPECT_TRUE(seen.joined);
}

TEST_F(OperatorWorker, CancelWakesAnIdleOperatorClosesItAndNeverFlushes) {
    const auto manifest = text_manifest();
    auto [sender, source] = typed_input("in");
    NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
    AsyncOperatorWorker worker =
        spawn(host_, manifest, node(manifest), sources_of(std::move(source)), std::move(outputs.fanouts));
    const auto state = worker.observation_state();
    ASSERT_TRUE(eventually([&] { return state->idle_poll_total.load() > 2; }));

    const auto start = Clock::now();
    EXPECT_EQ(outcome_text(value_of(cancel(host_, std::move(worker)))), "ok");
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(log_->cancel_calls.load(), 1);
    EXPECT_EQ(log_->flush_calls.load(), 0);
    EXPECT_EQ(log_->close_calls.load(), 1);
    EXPECT_EQ(state->cancellation_total.load(), 1u);
    EXPECT_EQ(state->graceful_finish_total.load(), 0u);
    EXPECT_TRUE(state->joined.load());
}

// Spawns the worker and cancels it in the same turn of the executor, so that the request is
// already there when the task first looks.
asio::awaitable<std::pair<AsyncOperatorWorkerResult, std::shared_ptr<AsyncOperatorObservationState>>>
spawn_and_cancel(AsyncOperatorManifest manifest, std::shared_ptr<ScriptedNode> node,
                 std::vector<AsyncOperatorWorkerSource> inputs, std::vector<NamedOutputFanout> outputs) {
    AsyncOperatorWorker worker =
        co_await spawn_here(std::move(manifest), std::move(node), std::move(inputs), std::move(outputs));
    auto state = worker.observation_state();
    AsyncOperatorWorkerResult result = co_await std::move(worker).cancel_and_join();
    co_return std::pair{std::move(result), std::move(state)};
}

TEST_F(OperatorWorker, ACancelSeenBetweenItemsDrainsTheQueuedItemsOnlyWhenTheManifestAsks) {
    for (const bool drain : {true, false}) {
        auto log = std::make_shared<NodeLog>();
        const auto manifest = text_manifest(100, false, drain);
        auto [sender, source] = typed_input("in");
        NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
        for (int i = 0; i < 3; ++i) send(sender, shared_text(fmt::format("queued {}", i), i));

        auto joined = host_.execute(5s, spawn_and_cancel(manifest, std::make_shared<ScriptedNode>(manifest, log),
                                                         sources_of(std::move(source)), std::move(outputs.fanouts)));
        ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
        EXPECT_EQ(outcome_text(joined->first), "ok") << drain;
        const AsyncOperatorObservations seen = joined->second->snapshot();
        EXPECT_EQ(seen.processed_total, drain ? 3u : 0u) << drain;
        // What the cancel left in the input is counted, not just released with it.
        EXPECT_EQ(seen.input_dropped_total, drain ? 0u : 3u) << drain;
        EXPECT_EQ(seen.cancellation_total, 1u) << drain;
        EXPECT_EQ(log->cancel_calls.load(), 1) << drain;
        EXPECT_EQ(log->flush_calls.load(), 0) << drain;
        EXPECT_EQ(log->close_calls.load(), 1) << drain;
        EXPECT_EQ(drain_texts(outputs.outputs[0].receiver).size(), drain ? 3u : 0u) << drain;
    }
}

TEST_F(OperatorWorker, ACancelWhileACallIsInFlightAbandonsItAndDoesNotDrain) {
    const auto manifest = text_manifest(10'000, false, true);
    auto scripted = node(manifest);
    auto entered = std::make_shared<std::atomic<bool>>(false);
    scripted->on_process = [entered](const std::string&, graph::SignalEnvelope) {
        entered->store(true);
        return AsyncCall<OperatorEmissions>::pending(never<OperatorEmissions>());
    };
    auto [sender, source] = typed_input("in");
    NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
    for (int i = 0; i < 3; ++i) send(sender, shared_text(fmt::format("queued {}", i), i));
    AsyncOperatorWorker worker =
        spawn(host_, manifest, std::move(scripted), sources_of(std::move(source)), std::move(outputs.fanouts));
    const auto state = worker.observation_state();
    ASSERT_TRUE(eventually([&] { return entered->load(); }));

    EXPECT_EQ(outcome_text(value_of(cancel(host_, std::move(worker)))), "ok");
    EXPECT_EQ(log_->process_calls.load(), 1) << "the queued items are not drained";
    EXPECT_EQ(log_->cancel_calls.load(), 1);
    EXPECT_EQ(log_->close_calls.load(), 1);
    EXPECT_EQ(log_->flush_calls.load(), 0);
    EXPECT_EQ(state->processed_total.load(), 0u);
    // The abandoned call's input and the two still queued: every item taken in is counted.
    EXPECT_EQ(state->input_dropped_total.load(), 3u);
    EXPECT_EQ(state->cancellation_total.load(), 1u);
    EXPECT_EQ(state->timeout_total.load(), 0u);
}

// The engine gives up on an operator while one of its calls is in flight and two items wait: the
// give-up counts all three as dropped at once, and only once. Whatever then ends the call (its
// result arriving, or a cancel), nothing it made is published, no further call begins, nothing is
// counted again, and the operator is closed.
TEST_F(OperatorWorker, AGiveUpCountsWhatTheOperatorHeldOnceWhateverEndsItsCallThen) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "the call is cancelled after the give-up" : "the call returns after the give-up");
        auto log = std::make_shared<NodeLog>();
        const auto manifest = text_manifest(10'000);
        auto scripted = std::make_shared<ScriptedNode>(manifest, log);
        auto entered = std::make_shared<std::atomic<bool>>(false);
        auto returns = std::make_shared<std::atomic<bool>>(false);
        scripted->on_process = [manifest, entered, returns](const std::string&, graph::SignalEnvelope input) {
            entered->store(true);
            std::vector<graph::SignalEnvelope> out;
            out.push_back(derive(manifest, input, text_of(input)));
            return AsyncCall<OperatorEmissions>::pending(
                [](OperatorEmissions result, std::shared_ptr<std::atomic<bool>> go) -> asio::awaitable<OperatorEmissions> {
                    while (!go->load()) (void)co_await value_after(1ms, 0);
                    co_return result;
                }(emits(std::move(out)), returns));
        };
        auto [sender, source] = typed_input("in");
        for (int i = 0; i < 3; ++i) send(sender, shared_text(fmt::format("item {}", i), i));
        NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
        AsyncOperatorWorker worker =
            spawn(host_, manifest, std::move(scripted), sources_of(std::move(source)), std::move(outputs.fanouts));
        const auto state = worker.observation_state();
        ASSERT_TRUE(eventually([&] { return entered->load(); }));

        EXPECT_EQ(state->give_up(), 3u);
        EXPECT_EQ(state->give_up(), 0u);
        if (cancelled) {
            EXPECT_EQ(outcome_text(value_of(cancel(host_, std::move(worker)))), "ok");
        } else {
            returns->store(true);
            EXPECT_EQ(outcome_text(value_of(finish(host_, std::move(worker)))), "ok");
        }
        EXPECT_TRUE(drain_texts(outputs.outputs[0].receiver).empty());
        const AsyncOperatorObservations seen = state->snapshot();
        EXPECT_EQ(seen.processed_total, 0u);
        EXPECT_EQ(seen.input_dropped_total, 3u);
        EXPECT_EQ(log->process_calls.load(), 1);
        EXPECT_EQ(log->close_calls.load(), 1);
        EXPECT_EQ(log->flush_calls.load(), 0);
        EXPECT_EQ(log->cancel_calls.load(), cancelled ? 1 : 0);
    }
}

// Two operators whose calls run inline and take long, both with work queued: a cancel requested
// from another thread reaches each before its next call and has its node cancelled, without a join
// on the host and without waiting for either to let the other run; what they held is counted.
TEST_F(OperatorWorker, ARequestedCancelReachesEveryOperatorBeforeItsNextCall) {
    const auto manifest = text_manifest();
    struct Running {
        std::shared_ptr<NodeLog> log = std::make_shared<NodeLog>();
        std::optional<AsyncOperatorWorker> worker;
    };
    std::vector<Running> operators(2);
    std::vector<TypedSender> senders;
    for (Running& op : operators) {
        auto scripted = std::make_shared<ScriptedNode>(manifest, op.log);
        scripted->on_process = [](const std::string&, graph::SignalEnvelope) {
            std::this_thread::sleep_for(20ms);
            return AsyncCall<OperatorEmissions>::ready(std::vector<graph::SignalEnvelope>{});
        };
        auto [sender, source] = typed_input("in", 8);
        for (int i = 0; i < 8; ++i) send(sender, shared_text("x", i));
        senders.push_back(std::move(sender));
        NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
        op.worker.emplace(
            spawn(host_, manifest, std::move(scripted), sources_of(std::move(source)), std::move(outputs.fanouts)));
    }
    ASSERT_TRUE(eventually([&] { return operators[0].log->process_calls.load() > 0; }));

    for (const Running& op : operators) op.worker->request_cancel();
    // The host thread is inside at most one call now; each operator may have been on its way into
    // one more when the request came.
    std::vector<int> calls_at_request;
    for (const Running& op : operators) calls_at_request.push_back(op.log->process_calls.load());
    ASSERT_TRUE(eventually([&] {
        return operators[0].log->close_calls.load() == 1 && operators[1].log->close_calls.load() == 1;
    }));
    for (std::size_t i = 0; i < operators.size(); ++i) {
        const NodeLog& log = *operators[i].log;
        EXPECT_LE(log.process_calls.load(), calls_at_request[i] + 1) << i;
        EXPECT_EQ(log.cancel_calls.load(), 1) << i;
        EXPECT_EQ(log.flush_calls.load(), 0) << i;
        const AsyncOperatorObservations seen = operators[i].worker->observation_state()->snapshot();
        EXPECT_EQ(seen.processed_total + seen.input_dropped_total, 8u) << i;
        EXPECT_EQ(outcome_text(value_of(cancel(host_, std::move(*operators[i].worker)))), "ok") << i;
    }
}

TEST_F(OperatorWorker, AnOperatorWithoutInputsFlushesAndClosesAtOnce) {
    const auto manifest = text_manifest();
    NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
    AsyncOperatorWorker worker = spawn(host_, manifest, node(manifest), {}, std::move(outputs.fanouts));
    const auto state = worker.observation_state();
    EXPECT_EQ(outcome_text(value_of(finish(host_, std::move(worker)))), "ok");
    EXPECT_EQ(log_->flush_calls.load(), 1);
    EXPECT_EQ(log_->close_calls.load(), 1);
    EXPECT_EQ(state->idle_poll_total.load(), 0u);
    EXPECT_EQ(state->graceful_finish_total.load(), 1u);
}

TEST_F(OperatorWorker, RotatesBetweenTwoInputsThatBothHaveData) {
    const auto manifest = two_input_manifest();
    auto [a, a_source] = typed_input("a");
    auto [b, b_source] = typed_input("b");
    for (int i = 0; i < 3; ++i) {
        send(a, shared_text(fmt::format("a{}", i), i));
        send(b, shared_text(fmt::format("b{}", i), i));
    }
    std::vector<AsyncOperatorWorkerSource> sources;
    sources.push_back(std::move(a_source));
    sources.push_back(std::move(b_source));
    NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
    AsyncOperatorWorker worker = spawn(host_, manifest, node(manifest), std::move(sources), std::move(outputs.fanouts));
    { auto gone_a = std::move(a); auto gone_b = std::move(b); }
    EXPECT_EQ(outcome_text(value_of(finish(host_, std::move(worker)))), "ok");
    EXPECT_EQ(log_->port_list(), (std::vector<std::string>{"a", "b", "a", "b", "a", "b"}));
    EXPECT_EQ(log_->text_list(), (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2"}));
}

TEST_F(OperatorWorker, ProcessErrorsEndTheOperatorUnlessItContinuesOnFailure) {
    const struct {
        const char* name;
        bool continue_on_failure;
        std::vector<std::string> items;
        std::string outcome;
        std::uint64_t processed;
        std::uint64_t failures;
        std::uint64_t timeouts;
        int cancels;
        int flushes;
    } cases[] = {
        {"failure ends", false, {"good", "bad", "good"}, "operator process failed: node process failed: bad", 1, 1, 0, 0, 0},
        {"failures counted", true, {"bad", "good", "bad"}, "ok", 1, 2, 0, 0, 1},
        {"deadline ends", false, {"late", "good"}, "operator process exceeded 7 ms", 0, 0, 1, 1, 0},
        {"deadline counted", true, {"late", "good"}, "ok", 1, 0, 1, 1, 1},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<NodeLog>();
        const auto manifest = text_manifest(100, c.continue_on_failure);
        auto scripted = std::make_shared<ScriptedNode>(manifest, log);
        scripted->on_process = [manifest](const std::string&, graph::SignalEnvelope input) {
            const std::string text = text_of(input);
            if (text == "bad") return AsyncCall<OperatorEmissions>::ready(fails("bad"));
            if (text == "late") {
                return AsyncCall<OperatorEmissions>::ready(util::fail(graph::NodeError::deadline_exceeded(7)));
            }
            std::vector<graph::SignalEnvelope> out;
            out.push_back(derive(manifest, input, text));
            return AsyncCall<OperatorEmissions>::ready(std::move(out));
        };
        auto [sender, source] = typed_input("in");
        for (std::size_t i = 0; i < c.items.size(); ++i) send(sender, shared_text(c.items[i], i));
        { auto gone = std::move(sender); }
        NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
        AsyncOperatorWorker worker =
            spawn(host_, manifest, std::move(scripted), sources_of(std::move(source)), std::move(outputs.fanouts));
        const auto state = worker.observation_state();

        EXPECT_EQ(outcome_text(value_of(finish(host_, std::move(worker)))), c.outcome) << c.name;
        const AsyncOperatorObservations seen = state->snapshot();
        EXPECT_EQ(seen.processed_total, c.processed) << c.name;
        EXPECT_EQ(seen.process_failure_total, c.failures) << c.name;
        EXPECT_EQ(seen.timeout_total, c.timeouts) << c.name;
        EXPECT_EQ(log->cancel_calls.load(), c.cancels) << c.name;
        EXPECT_EQ(log->flush_calls.load(), c.flushes) << c.name;
        EXPECT_EQ(log->close_calls.load(), 1) << c.name;
        EXPECT_EQ(drain_texts(outputs.outputs[0].receiver).size(), c.processed) << c.name;
    }
}

TEST_F(OperatorWorker, ANeverCompletingCallIsAbandonedAfterItsTimeoutAndTheNodeCancelled) {
    const struct {
        const char* name;
        bool cancel_hangs;
        std::string outcome;
    } cases[] = {
        {"cancel succeeds", false, "operator process exceeded 50 ms"},
        {"cancel hangs too", true, "operator cancellation cleanup exceeded 50 ms"},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<NodeLog>();
        const auto manifest = text_manifest(50);
        auto scripted = std::make_shared<ScriptedNode>(manifest, log);
        scripted->on_process = [](const std::string&, graph::SignalEnvelope) {
            return AsyncCall<OperatorEmissions>::pending(never<OperatorEmissions>());
        };
        if (c.cancel_hangs) {
            scripted->on_cancel = [] { return AsyncCall<OperatorStatus>::pending(never<OperatorStatus>()); };
        }
        std::weak_ptr<ScriptedNode> watch = scripted;
        auto [sender, source] = typed_input("in");
        send(sender, shared_text("stuck"));
        NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
        const auto start = Clock::now();
        AsyncOperatorWorker worker =
            spawn(host_, manifest, std::move(scripted), sources_of(std::move(source)), std::move(outputs.fanouts));
        const auto state = worker.observation_state();

        EXPECT_EQ(outcome_text(value_of(finish(host_, std::move(worker)))), c.outcome) << c.name;
        EXPECT_GE(Clock::now() - start, c.cancel_hangs ? 100ms : 50ms) << c.name;
        EXPECT_EQ(state->timeout_total.load(), 1u) << c.name;
        EXPECT_EQ(state->processed_total.load(), 0u) << c.name;
        EXPECT_EQ(log->cancel_calls.load(), 1) << c.name;
        EXPECT_EQ(log->close_calls.load(), 1) << c.name;
        // The abandoned calls still hold the node; they end with the executor.
        EXPECT_FALSE(watch.expired()) << c.name;
    }
}

TEST_F(OperatorWorker, ALateResultOfAnAbandonedCallIsDiscarded) {
    const auto manifest = text_manifest(20, true);
    auto scripted = node(manifest);
    auto late_done = std::make_shared<std::atomic<bool>>(false);
    scripted->on_process = [manifest, late_done](const std::string&, graph::SignalEnvelope input) {
        std::vector<graph::SignalEnvelope> out;
        out.push_back(derive(manifest, input, text_of(input)));
        if (text_of(input) != "slow") return AsyncCall<OperatorEmissions>::ready(std::move(out));
        return AsyncCall<OperatorEmissions>::pending([](OperatorEmissions result, std::shared_ptr<std::atomic<bool>> done)
                                                         -> asio::awaitable<OperatorEmissions> {
            OperatorEmissions late = co_await value_after(300ms, std::move(result));
            done->store(true);
            co_return late;
        }(std::move(out), late_done));
    };
    auto [sender, source] = typed_input("in");
    send(sender, shared_text("slow", 0));
    send(sender, shared_text("quick", 1));
    NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
    AsyncOperatorWorker worker =
        spawn(host_, manifest, std::move(scripted), sources_of(std::move(source)), std::move(outputs.fanouts));
    const auto state = worker.observation_state();
    ASSERT_TRUE(eventually([&] { return late_done->load(); }));
    { auto gone = std::move(sender); }

    EXPECT_EQ(outcome_text(value_of(finish(host_, std::move(worker)))), "ok");
    EXPECT_EQ(drain_texts(outputs.outputs[0].receiver), std::vector<std::string>{"quick"});
    EXPECT_EQ(state->timeout_total.load(), 1u);
    EXPECT_EQ(state->processed_total.load(), 1u);
    EXPECT_EQ(log_->cancel_calls.load(), 1);
}

TEST_F(OperatorWorker, APendingCallThatCompletesInTimeIsPublished) {
    const auto manifest = text_manifest(5'000);
    auto scripted = node(manifest);
    scripted->on_process = [manifest](const std::string&, graph::SignalEnvelope input) {
        std::vector<graph::SignalEnvelope> out;
        out.push_back(derive(manifest, input, text_of(input)));
        return AsyncCall<OperatorEmissions>::pending(value_after(5ms, emits(std::move(out))));
    };
    auto [sender, source] = typed_input("in");
    send(sender, shared_text("one", 0));
    send(sender, shared_text("two", 1));
    { auto gone = std::move(sender); }
    NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
    AsyncOperatorWorker worker =
        spawn(host_, manifest, std::move(scripted), sources_of(std::move(source)), std::move(outputs.fanouts));
    const auto state = worker.observation_state();

    EXPECT_EQ(outcome_text(value_of(finish(host_, std::move(worker)))), "ok");
    EXPECT_EQ(drain_texts(outputs.outputs[0].receiver), (std::vector<std::string>{"one", "two"}));
    const AsyncOperatorObservations seen = state->snapshot();
    EXPECT_EQ(seen.processed_total, 2u);
    EXPECT_EQ(seen.output_emitted_total, 2u);
    EXPECT_EQ(seen.timeout_total, 0u);
    EXPECT_EQ(seen.graceful_finish_total, 1u);
    EXPECT_EQ(log_->cancel_calls.load(), 0);
    EXPECT_TRUE(log_->released.load()) << "no call is left holding the node";
}

TEST_F(OperatorWorker, AFlushThatFailsOrOverrunsEndsTheOperatorWithoutAGracefulFinish) {
    const struct {
        const char* name;
        bool flush_hangs;
        bool cancel_fails;
        std::string outcome;
        std::uint64_t failures;
        std::uint64_t timeouts;
        int cancels;
    } cases[] = {
        {"flush fails", false, false, "operator process failed: node process failed: flush broke", 1, 0, 0},
        {"flush overruns", true, false, "operator process exceeded 40 ms", 0, 1, 1},
        {"flush overruns, cancel fails", true, true,
         "operator cancellation cleanup failed: node process failed: cancel broke", 0, 1, 1},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<NodeLog>();
        // `continue_on_failure` plays no part in a flush.
        const auto manifest = text_manifest(40, true);
        auto scripted = std::make_shared<ScriptedNode>(manifest, log);
        scripted->on_flush = [hangs = c.flush_hangs] {
            if (hangs) return AsyncCall<OperatorEmissions>::pending(never<OperatorEmissions>());
            return AsyncCall<OperatorEmissions>::ready(fails("flush broke"));
        };
        if (c.cancel_fails) {
            scripted->on_cancel = [] {
                return AsyncCall<OperatorStatus>::ready(util::fail(graph::NodeError::process_failed("cancel broke")));
            };
        }
        NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
        AsyncOperatorWorker worker = spawn(host_, manifest, std::move(scripted), {}, std::move(outputs.fanouts));
        const auto state = worker.observation_state();

        EXPECT_EQ(outcome_text(value_of(finish(host_, std::move(worker)))), c.outcome) << c.name;
        const AsyncOperatorObservations seen = state->snapshot();
        EXPECT_EQ(seen.process_failure_total, c.failures) << c.name;
        EXPECT_EQ(seen.timeout_total, c.timeouts) << c.name;
        EXPECT_EQ(seen.graceful_finish_total, 0u) << c.name;
        EXPECT_EQ(log->flush_calls.load(), 1) << c.name;
        EXPECT_EQ(log->cancel_calls.load(), c.cancels) << c.name;
        EXPECT_EQ(log->close_calls.load(), 1) << c.name;
    }
}

// Waits on one of the state's notifications until the task counts as joined; only a wake-up can
// end the wait.
asio::awaitable<void> wait_for_joined(std::shared_ptr<AsyncOperatorObservationState> state, bool on_ready,
                                      std::shared_ptr<std::atomic<bool>> woke) {
    Notification& notification = on_ready ? state->ready_notification : state->joined_notification;
    while (!state->joined.load()) (void)co_await wait_notified_until(Clock::time_point::max(), notification);
    woke->store(true);
}

asio::awaitable<bool> start_waiters(std::shared_ptr<AsyncOperatorObservationState> state,
                                    std::shared_ptr<std::atomic<bool>> ready_woke,
                                    std::shared_ptr<std::atomic<bool>> joined_woke) {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, wait_for_joined(state, true, std::move(ready_woke)), asio::detached);
    asio::co_spawn(executor, wait_for_joined(state, false, std::move(joined_woke)), asio::detached);
    co_return true;
}

TEST_F(OperatorWorker, TheEndOfTheTaskWakesEveryWaiterOfBothNotifications) {
    const auto manifest = text_manifest();
    auto [sender, source] = typed_input("in");
    NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
    AsyncOperatorWorker worker =
        spawn(host_, manifest, node(manifest), sources_of(std::move(source)), std::move(outputs.fanouts));
    const auto state = worker.observation_state();
    auto ready_woke = std::make_shared<std::atomic<bool>>(false);
    auto joined_woke = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(host_.execute(5s, start_waiters(state, ready_woke, joined_woke)), true);
    ASSERT_TRUE(eventually([&] { return state->idle_poll_total.load() > 2; }));
    EXPECT_FALSE(ready_woke->load());
    EXPECT_FALSE(joined_woke->load());

    EXPECT_EQ(outcome_text(value_of(cancel(host_, std::move(worker)))), "ok");
    EXPECT_TRUE(eventually([&] { return ready_woke->load() && joined_woke->load(); }));
}

TEST_F(OperatorWorker, TheLoopsErrorWinsOverACloseError) {
    const struct {
        const char* name;
        bool process_fails;
        int close_behaviour;  // 0 succeeds, 1 fails, 2 never completes
        std::string outcome;
    } cases[] = {
        {"both fail", true, 1, "operator process failed: node process failed: bad"},
        {"close fails", false, 1, "operator close failed: node process failed: close broke"},
        {"close hangs", false, 2, "operator close exceeded 40 ms"},
        {"loop fails, close hangs", true, 2, "operator process failed: node process failed: bad"},
    };
    for (const auto& c : cases) {
        auto log = std::make_shared<NodeLog>();
        const auto manifest = text_manifest(40);
        auto scripted = std::make_shared<ScriptedNode>(manifest, log);
        if (c.process_fails) {
            scripted->on_process = [](const std::string&, graph::SignalEnvelope) {
                return AsyncCall<OperatorEmissions>::ready(fails("bad"));
            };
        }
        if (c.close_behaviour == 1) {
            scripted->on_close = [] {
                return AsyncCall<OperatorStatus>::ready(util::fail(graph::NodeError::process_failed("close broke")));
            };
        } else if (c.close_behaviour == 2) {
            scripted->on_close = [] { return AsyncCall<OperatorStatus>::pending(never<OperatorStatus>()); };
        }
        auto [sender, source] = typed_input("in");
        send(sender, shared_text("item"));
        { auto gone = std::move(sender); }
        NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
        AsyncOperatorWorker worker =
            spawn(host_, manifest, std::move(scripted), sources_of(std::move(source)), std::move(outputs.fanouts));
        EXPECT_EQ(outcome_text(value_of(finish(host_, std::move(worker)))), c.outcome) << c.name;
        EXPECT_EQ(log->close_calls.load(), 1) << c.name;
    }
}

TEST_F(OperatorWorker, ABadEmissionEndsTheOperatorAndItIsStillClosed) {
    const auto manifest = text_manifest();
    auto scripted = node(manifest);
    scripted->on_process = [](const std::string&, graph::SignalEnvelope input) {
        std::vector<graph::SignalEnvelope> out;
        out.push_back(std::move(input));  // not derived
        return AsyncCall<OperatorEmissions>::ready(std::move(out));
    };
    auto [sender, source] = typed_input("in");
    send(sender, shared_text("first", 0));
    send(sender, shared_text("second", 1));
    NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
    AsyncOperatorWorker worker =
        spawn(host_, manifest, std::move(scripted), sources_of(std::move(source)), std::move(outputs.fanouts));
    EXPECT_EQ(outcome_text(value_of(finish(host_, std::move(worker)))), "async operator output has no derived lineage");
    EXPECT_EQ(log_->process_calls.load(), 1);
    EXPECT_EQ(log_->close_calls.load(), 1);
    EXPECT_EQ(log_->flush_calls.load(), 0);
}

TEST_F(OperatorWorker, AnExceptionEscapingTheNodeFailsTheTask) {
    const auto manifest = text_manifest();
    auto scripted = node(manifest);
    scripted->on_process = [](const std::string&, graph::SignalEnvelope) -> AsyncCall<OperatorEmissions> {
        throw std::runtime_error("boom");
    };
    auto [sender, source] = typed_input("in");
    send(sender, shared_text("item"));
    NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
    AsyncOperatorWorker worker =
        spawn(host_, manifest, std::move(scripted), sources_of(std::move(source)), std::move(outputs.fanouts));
    const auto state = worker.observation_state();
    const AsyncOperatorWorkerResult result = value_of(finish(host_, std::move(worker)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (AsyncOperatorWorkerError{Kind::WorkerTaskFailed, "task panicked: boom"}));
    EXPECT_EQ(result.error().to_string(), "operator worker task failed: task panicked: boom");
    EXPECT_TRUE(log_->released.load());
    EXPECT_TRUE(state->joined.load());
    EXPECT_TRUE(outputs.outputs[0].receiver.is_abandoned());
}

TEST_F(OperatorWorker, AnOperatorWhoseInputIsNeverEmptyStillLetsACancelIn) {
    const auto manifest = text_manifest();
    auto scripted = node(manifest);
    auto [sender, source] = typed_input("in", 4);
    for (int i = 0; i < 4; ++i) send(sender, shared_text("x", i));
    // Every call puts an item back into the operator's own input, so the input never runs dry and
    // no call ever has to wait.
    auto feed = std::make_shared<TypedSender>(std::move(sender));
    scripted->on_process = [feed](const std::string&, graph::SignalEnvelope input) {
        send(*feed, shared_envelope(std::move(input)));
        return AsyncCall<OperatorEmissions>::ready(std::vector<graph::SignalEnvelope>{});
    };
    NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
    AsyncOperatorWorker worker =
        spawn(host_, manifest, std::move(scripted), sources_of(std::move(source)), std::move(outputs.fanouts));
    ASSERT_TRUE(eventually([&] { return log_->process_calls.load() > 1000; }));

    auto cancelled = cancel(host_, std::move(worker), 3s);
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error().to_string();
    EXPECT_EQ(outcome_text(*cancelled), "ok");
    EXPECT_EQ(log_->close_calls.load(), 1);
}

// Chain: plan edge → operator A (audio to text) → typed edge → operator B (upper case) → receiver.
TEST_F(OperatorWorker, ChainFromAPlanEdgeThroughTwoOperatorsToASignalReceiver) {
    const auto level = audio_manifest("io.example.level.v1");
    const auto upper = text_manifest();
    auto a_log = std::make_shared<NodeLog>();
    auto a = std::make_shared<ScriptedNode>(level, a_log);
    a->on_process = [level](const std::string&, graph::SignalEnvelope input) {
        std::vector<graph::SignalEnvelope> out;
        out.push_back(derive(level, input, fmt::format("frame {}", input.lineage->sequence_number())));
        return AsyncCall<OperatorEmissions>::ready(std::move(out));
    };
    auto b = node(upper);
    b->on_process = [upper](const std::string&, graph::SignalEnvelope input) {
        std::string text = text_of(input);
        for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        std::vector<graph::SignalEnvelope> out;
        out.push_back(derive(upper, input, std::move(text)));
        return AsyncCall<OperatorEmissions>::ready(std::move(out));
    };

    FrameSource frames;
    std::optional<CompiledEdge> edge = compiled_edge("first");
    NamedOutputBranches a_outputs = outputs_for(level, {branch("level")});
    NamedOutputBranches b_outputs = outputs_for(upper, {branch("out")});
    AsyncOperatorWorker b_worker = spawn(host_, upper, std::move(b),
                                         sources_of(TypedWorkerSource{"in", std::move(a_outputs.outputs[0].receiver)}),
                                         std::move(b_outputs.fanouts));
    AsyncOperatorWorker a_worker =
        spawn(host_, level, std::move(a), sources_of(std::move(edge->source)), std::move(a_outputs.fanouts));
    constexpr std::uint64_t kFrames = 6;
    for (std::uint64_t i = 0; i < kFrames; ++i) ASSERT_TRUE(edge->sender.send(frames.make(i), 1));
    edge.reset();

    const auto a_state = a_worker.observation_state();
    const auto b_state = b_worker.observation_state();
    EXPECT_EQ(outcome_text(value_of(finish(host_, std::move(a_worker)))), "ok");
    EXPECT_EQ(outcome_text(value_of(finish(host_, std::move(b_worker)))), "ok");

    std::vector<graph::SharedSignalEnvelope> delivered;
    while (auto envelope = b_outputs.outputs[0].receiver.try_recv()) delivered.push_back(std::move(*envelope));
    ASSERT_EQ(delivered.size(), kFrames);
    for (std::uint64_t i = 0; i < kFrames; ++i) {
        const graph::SignalEnvelope& out = *delivered[i];
        EXPECT_EQ(text_of(out), fmt::format("FRAME {}", i));
        ASSERT_TRUE(out.derivation.has_value());
        EXPECT_EQ(out.derivation->operator_id(), upper.operator_id());
        // B derived from A's emission, which carried the frame's own lineage and timing onward.
        const graph::SignalLineage& upstream = out.derivation->upstream_lineage();
        EXPECT_EQ(upstream.session_id(), 1u);
        EXPECT_EQ(upstream.source_id(), 7u);
        EXPECT_EQ(upstream.stream_id(), 1u);
        EXPECT_EQ(upstream.sequence_number(), i);
        EXPECT_EQ(out.derivation->upstream_timing().source_timestamp_ns(),
                  FrameSource::origin_ns + i * frames.duration_ns());
    }
    EXPECT_EQ(a_log->port_list(), std::vector<std::string>(kFrames, "first"));
    for (const auto& state : {a_state, b_state}) {
        const AsyncOperatorObservations seen = state->snapshot();
        EXPECT_EQ(seen.processed_total, kFrames);
        EXPECT_EQ(seen.output_emitted_total, kFrames);
        EXPECT_EQ(seen.output_dropped_total, 0u);
        EXPECT_EQ(seen.graceful_finish_total, 1u);
        EXPECT_TRUE(seen.joined);
    }
    EXPECT_TRUE(plan::testing::all_free(*frames.pool()));
}

// ---------------------------------------------------------------------------------------------
// A wedged synchronous call

bool worker_thread_alive(const std::string& name) {
    for (const auto& live : util::live_thread_names()) {
        if (live == name) return true;
    }
    return false;
}

TEST(OperatorWorkerShutdown, AWedgedSynchronousCallLetsTheSessionGoWithinItsDeadline) {
    const std::string name = "op-worker-wedged";
    auto log = std::make_shared<NodeLog>();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    {
        AsyncRuntimeHost host = make_host(name);
        const auto manifest = text_manifest(50);
        auto scripted = std::make_shared<ScriptedNode>(manifest, log);
        // A synchronous operator that hangs: the call blocks the host thread until released.
        scripted->on_process = [manifest, entered, release](const std::string&, graph::SignalEnvelope input) {
            entered->store(true);
            while (!release->load()) std::this_thread::sleep_for(1ms);
            std::vector<graph::SignalEnvelope> out;
            out.push_back(derive(manifest, input, "after release"));
            return AsyncCall<OperatorEmissions>::ready(std::move(out));
        };
        auto [sender, source] = typed_input("in");
        NamedOutputBranches outputs = outputs_for(manifest, {branch("out")});
        AsyncOperatorWorker worker =
            spawn(host, manifest, std::move(scripted), sources_of(std::move(source)), std::move(outputs.fanouts));
        send(sender, shared_text("hang"));
        ASSERT_TRUE(eventually([&] { return entered->load(); }));

        auto finished = finish(host, std::move(worker), 100ms);
        ASSERT_FALSE(finished.has_value());
        EXPECT_EQ(finished.error().to_string(), "owned async runtime did not return within 100 ms");

        const auto start = Clock::now();
        auto shutdown = std::move(host).shutdown(200ms);
        ASSERT_FALSE(shutdown.has_value());
        EXPECT_EQ(shutdown.error(), AsyncRuntimeHostError(AsyncRuntimeHostError::TimedOut{200}));
        EXPECT_LT(Clock::now() - start, 2s);
        // The host, the worker handle, the input's producer and the output's consumer all go here,
        // while the thread is still inside the call.
    }
    EXPECT_TRUE(worker_thread_alive(name));
    EXPECT_FALSE(log->released.load());
    release->store(true);
    ASSERT_TRUE(eventually([&] { return !worker_thread_alive(name); }));
    EXPECT_TRUE(log->released.load());
    EXPECT_EQ(log->close_calls.load(), 1) << "the operator still finished by itself";
}

}  // namespace
}  // namespace tindervox::runtime::operators
