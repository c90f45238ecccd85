// Runtime preparation refusing compiled sessions: every variant a real compiled session reaches,
// once edited, with its exact text; and the release of every receiver when the mapping fails.
#include <gtest/gtest.h>

#include <functional>

#include "tests/cpp/engine/prepare_fixtures.h"
#include "engine/model/timing/monotonic_clock.h"
#include "tests/cpp/runtime/plan_edge_fixtures.h"

namespace tindervox::session::lifecycle::prepare {
namespace {

using compile::CompiledNodeBinding;
using compile::CompiledSession;
using testing::Engine;

// Golden declarations by position.
enum Declaration : std::size_t { Microphone, PushedRecording, PcmThroughOperator, Reentered, TwoRoutes, TypedText };

// Walks the graph's nodes in order and returns the first whose binding holds the wanted
// alternative and satisfies match. A node with no binding is skipped, so the search still works on
// a session that unbind has already edited. Finding nothing throws, which stops the test at the
// edit instead of letting it compare against a made-up id.
template <class Binding, class Match>
graph::NodeId node_bound(const CompiledSession& session, Match match) {
    for (const auto& node : session.graph.nodes) {
        const CompiledNodeBinding* binding = session.bindings.node(node.id());
        const Binding* typed = binding != nullptr ? binding->get_if<Binding>() : nullptr;
        if (typed != nullptr && match(*typed)) return node.id();
    }
    throw std::logic_error("no such node");
}
// Takes the first node of this kind in graph order. That is enough where the declaration yields
// one such node; with two capture stems a matcher has to pick between them.
template <class Binding>
graph::NodeId node_bound(const CompiledSession& session) {
    return node_bound<Binding>(session, [](const auto&) { return true; });
}
// Finds the endpoint node through its binding, not through the declared connections. An edit that
// unbinds the node or changes its route id must therefore look it up first, while one that only
// clears the connections can still call this afterwards.
graph::NodeId route_node(const CompiledSession& session, std::uint64_t route) {
    return node_bound<CompiledNodeBinding::EndpointNode>(
        session, [&](const auto& b) { return b.route_id == graph::RouteId(route); });
}
// Returns a reference into the session's own edge list, so writing through it edits the compiled
// graph. It stays usable only until that list grows, and just the first edge entering the node is
// considered.
graph::compile::ResolvedEdge& edge_into(CompiledSession& session, graph::NodeId node) {
    for (auto& edge : session.graph.edges) {
        if (edge.consumer.node == node) return edge;
    }
    throw std::logic_error("no such edge");
}
// Copies each binding but one into a new set and swaps that in. The node and its edges stay in the
// graph, which leaves preparation a node it can reach but can't identify.
void unbind(CompiledSession& session, graph::NodeId node) {
    compile::CompiledSessionBindings kept;
    for (const auto& [id, binding] : session.bindings) {
        if (id != node) kept.insert_node(id, binding);
    }
    session.bindings = std::move(kept);
}
// Removes the plan entry alone. The graph still has the edge, so preparation finds the edge and
// then misses its plan.
void drop_typed_plan(CompiledSession& session, graph::EdgeId edge) {
    std::erase_if(session.plan.typed_edge_plans, [&](const auto& typed) { return typed.edge == edge; });
}
// The same edge again under a fresh id, as if the compiler had wired it twice.
graph::EdgeId duplicate(CompiledSession& session, const graph::compile::ResolvedEdge& edge) {
    // The copy is taken before the list grows, because edge normally refers to an element of that
    // same list and push_back may move its elements.
    auto copy = edge;
    // The id has to differ from those the compiler gave out, or the two edges could not be told
    // apart.
    copy.id = graph::EdgeId(1000);
    session.graph.edges.push_back(std::move(copy));
    return graph::EdgeId(1000);
}
// An empty rate or frame leaves that part of the format open, just as ChannelLayout::Any does for
// the channels.
graph::MediaCaps audio(std::optional<std::uint32_t> rate, std::optional<std::uint64_t> frame, graph::ChannelLayout layout) {
    return graph::MediaCaps::audio({rate, frame, layout});
}

// A source node type whose "audio" output has the given media, put in place of pushed PCM.
std::string define_audio_source(Engine& engine, std::string_view type, graph::AudioCaps caps) {
    // The port keeps the name "audio" because the compiled session already refers to it by that
    // name. Callers run this after compiling, so the compiler has worked with the real source and
    // only preparation meets the odd media.
    auto descriptor = graph::NodeDescriptor::create(graph::NodeTypeId(type), "Odd source", {},
                                                    {compile::testing::pcm("audio", graph::PortDirection::Output, caps)},
                                                    graph::ExecutionPartition::BlockingWorker,
                                                    graph::ExecutionSafety::BlockingAllowed, true);
    // Registers in the registry that is later handed to preparation. A refused registration
    // throws, so a row can't go on with a type that was never added.
    Engine::check(engine.nodes.register_definition(
        std::make_shared<graph::testing::TestDefinition>(std::move(descriptor).value())));
    return std::string(type);
}

// One row of the table: the declaration to compile, the damage to do to the result, and the queue
// capacity to prepare it with.
struct Case {
    const char* name;
    // Used as an index into golden_declarations(), so the enumerators have to follow the order of
    // the declare calls there.
    Declaration declaration;
    // Edits the compiled session and returns the text preparation must fail with.
    std::function<std::string(CompiledSession&, Engine&)> edit;
    // The same default as Engine::format. A row that needs another capacity gives it as a fourth
    // value.
    std::uint64_t source_queue_capacity = 32;
};

// Each row starts from a session that compiles, breaks one thing in it and expects preparation to
// fail with exactly the text the edit returned. Most texts are spelled out; ids the compiler chose
// are read from the session and formatted in.
TEST(PrepareSessionErrors, EveryReachableVariantWithItsText) {
    using B = CompiledNodeBinding;
    const std::vector<Case> cases{
        {"executor refuses a realtime node it cannot build", Microphone,
         [](CompiledSession& s, Engine& engine) {
             // The id is read first, then only the node's type name is changed. Its binding stays,
             // so the session still looks complete until something has to build the node.
             const auto node = node_bound<B::CaptureStem>(s);
             for (auto& resolved : s.graph.nodes) {
                 if (resolved.id() == node) resolved.spec.type_id = graph::NodeTypeId("absent.realtime.node");
             }
             // Runs the executor on the edited plan with the same registry, to obtain its own
             // message. The row then checks the prefix that preparation adds without repeating the
             // executor's wording.
             auto built = runtime::plan::RealtimePlanExecutor::create(s.plan, s.graph, engine.nodes, {1},
                                                                      compile::testing::session_frame);
             // Without a failure here there is no message to expect, so the row stops instead of
             // reading an error that isn't there.
             if (built) throw std::logic_error("the executor took the edited plan");
             return "realtime plan execution failed: " + built.error().message;
         }},
        {"zero source queue", Microphone,
         [](CompiledSession& s, Engine&) {
             // Nothing is edited. The zero given as the row's last value is what fails, and the
             // session is only read for the node id in the text.
             return fmt::format("source node {} has zero input capacity", node_bound<B::CaptureStem>(s).value());
         },
         0},
        {"stem without its source node", Microphone,
         [](CompiledSession& s, Engine&) {
             // The specification still declares stem 1, but no node is bound to it any more.
             unbind(s, node_bound<B::CaptureStem>(s));
             return std::string("compiled stem StemId(1) has no matching source node");
         }},
        {"second node bound to a stem", Microphone,
         [](CompiledSession& s, Engine&) {
             // The endpoint node of route 1 is bound to stem 1 as well, so two nodes claim the
             // same stem. The route is looked up before its binding changes.
             s.bindings.insert_node(route_node(s, 1), B::CaptureStem{graph::StemId(1)});
             return std::string("compiled stem StemId(1) maps to more than one source node");
         }},
        {"external audio output without its ingress node", PushedRecording,
         [](CompiledSession& s, Engine&) {
             // The source instance and its output stay declared; only the link from the output to
             // its ingress node is gone.
             unbind(s, node_bound<B::ExternalAudioIngress>(s));
             return std::string(
                 "compiled external source instance SourceInstanceId(1) output 'audio' has no matching audio ingress "
                 "node");
         }},
        {"external source type unregistered", PushedRecording,
         [](CompiledSession& s, Engine&) {
             // Only the specification is changed. The graph was compiled with the registered type,
             // so the unknown name first matters when preparation looks it up.
             s.spec.source_instances[0].source_type_id = "io.test.source.absent.v1";
             return std::string("compiled external source type io.test.source.absent.v1 has no registered definition");
         }},
        {"external audio port at another sample rate", PushedRecording,
         [](CompiledSession& s, Engine& engine) {
             // 882 samples at 44100 Hz last 20 ms, as 960 do at 48000 Hz. The frame is therefore
             // complete and equally long, and the rate is what clashes with the 48 kHz session.
             s.spec.source_instances[0].source_type_id =
                 define_audio_source(engine, "io.test.source.pcm44k.v1", {44100, 882, graph::ChannelLayout::Mono});
             return std::string(
                 "external source instance SourceInstanceId(1) output 'audio' has incompatible or non-concrete PCM "
                 "media");
         }},
        {"external audio port without a frame size", PushedRecording,
         [](CompiledSession& s, Engine& engine) {
             // Rate and layout agree with the session here, so the missing frame size alone causes
             // the refusal. An open rate or layout is accepted, as the next test shows with a
             // 480-sample port.
             s.spec.source_instances[0].source_type_id = define_audio_source(
                 engine, "io.test.source.pcm-any-frame.v1", {48000, std::nullopt, graph::ChannelLayout::Mono});
             return std::string(
                 "external source instance SourceInstanceId(1) output 'audio' has incompatible or non-concrete PCM "
                 "media");
         }},
        {"generated audio without its ingress node", Reentered,
         [](CompiledSession& s, Engine&) {
             // Stem 1 is the microphone and stem 2 the audio re-entered from the operator, hence
             // StemId(2) in this and the next two rows.
             unbind(s, node_bound<B::GeneratedAudioIngress>(s));
             return std::string("generated audio stem StemId(2) has no matching ingress node");
         }},
        {"generated audio bridge edge in any layout", Reentered,
         [](CompiledSession& s, Engine&) {
             // The edge into the bridge node carries the format of the generated audio. Rate and
             // frame are given, so only the open layout, which yields no channel count, makes it
             // non-concrete.
             edge_into(s, node_bound<B::AudioBridge>(s)).negotiated_media = audio(48000, 960, graph::ChannelLayout::Any);
             return std::string("generated audio stem StemId(2) has incompatible or non-concrete PCM media");
         }},
        {"generated audio without its bridge node", Reentered,
         [](CompiledSession& s, Engine&) {
             // The bridge edge is recognised by the node it enters, so unbinding that node hides
             // the edge although it is still in the graph.
             unbind(s, node_bound<B::AudioBridge>(s));
             return std::string("generated audio stem StemId(2) has no matching operator bridge edge");
         }},
        {"typed source route without its edge", TypedText,
         [](CompiledSession& s, Engine&) {
             // Route 2 is the direct path from the text source to the captions endpoint; route 1
             // goes to the operator.
             unbind(s, route_node(s, 2));
             return std::string("compiled external source route RouteId(2) has no matching edge");
         }},
        {"typed source route without its typed edge plan", TypedText,
         [](CompiledSession& s, Engine&) {
             // The id is kept because the expected text needs it and the edge itself is not
             // touched.
             const auto edge = edge_into(s, route_node(s, 2)).id;
             drop_typed_plan(s, edge);
             return fmt::format("derived edge {} has no compiled typed-edge plan", edge);
         }},
        {"typed source connection to an operator that matches no edge", TypedText,
         [](CompiledSession& s, Engine&) {
             // Connection 0 feeds the tag operator, whose compiled edge enters port "text".
             // Declared for "context" instead, the connection matches no edge.
             s.spec.connections[0].input_port = "context";
             return std::string("compiled operator node NodeId(4294967295) does not match Session operator declaration");
         }},
        {"declared operator whose node is missing", PcmThroughOperator,
         [](CompiledSession& s, Engine&) {
             // Gives the same text as the previous row from the other side: there the declaration
             // pointed at a wrong port, here the node has lost its binding.
             unbind(s, node_bound<B::OperatorNode>(s));
             return std::string("compiled operator node NodeId(4294967295) does not match Session operator declaration");
         }},
        {"endpoint edge without negotiated settings", Microphone,
         [](CompiledSession& s, Engine&) {
             // Must be a reference: resetting the settings on a copy would leave the session
             // intact and preparation would succeed.
             auto& edge = edge_into(s, route_node(s, 1));
             edge.negotiated_settings.reset();
             return fmt::format("worker edge {} has no negotiated route settings", edge.id);
         }},
        {"endpoint edge in an unspecified layout", Microphone,
         [](CompiledSession& s, Engine&) {
             auto& edge = edge_into(s, route_node(s, 1));
             // The worker needs a definite channel count for its sample specification, and an open
             // layout has none even though rate and frame are known.
             edge.negotiated_media = audio(48000, 960, graph::ChannelLayout::Any);
             return fmt::format("audio endpoint worker edge {} has no concrete audio sample specification", edge.id);
         }},
        {"endpoint edge into a port the endpoint lacks", Microphone,
         [](CompiledSession& s, Engine&) {
             auto& edge = edge_into(s, route_node(s, 1));
             // Only the port name changes. The edge still ends at the endpoint node, so it is
             // found as usual and fails when its port is looked up.
             edge.consumer.port = "nope";
             return fmt::format(
                 "worker edge {} target port 'nope' is absent or disagrees with the compiled signal/media", edge.id);
         }},
        {"endpoint route without its declaration", Microphone,
         [](CompiledSession& s, Engine&) {
             // The node's binding still names route 1 while no connection declares it. The lookup
             // in the next line works because it reads bindings, not connections.
             s.spec.connections.clear();
             return fmt::format("worker edge {} maps to unknown route RouteId(1)", edge_into(s, route_node(s, 1)).id);
         }},
        {"two plan edges into one endpoint route", TwoRoutes,
         [](CompiledSession& s, Engine&) {
             // Saved before the rebinding, since afterwards no node answers to route 2.
             const auto second = route_node(s, 2);
             // A copy of the real binding with one field changed, so that everything but the route
             // id stays valid and the repeated route is the only conflict.
             auto binding = *s.bindings.node(second)->get_if<B::EndpointNode>();
             binding.route_id = graph::RouteId(1);
             s.bindings.insert_node(second, binding);
             return std::string("worker route RouteId(1) is mapped more than once");
         }},
        {"endpoint route declared from another stem", Microphone,
         [](CompiledSession& s, Engine&) {
             // The edge still carries stem 1. The endpoint is the same on both sides of the text,
             // which leaves the stem as the only difference.
             s.spec.connections[0].origin = declaration::spec::StemOrigin{graph::StemId(9)};
             return fmt::format(
                 "worker edge {} metadata does not match route RouteId(1): expected stem StemId(9) and endpoint "
                 "EndpointId(1), got stem StemId(1) and endpoint EndpointId(1)",
                 edge_into(s, route_node(s, 1)).id);
         }},
        {"endpoint node without a binding", Microphone,
         [](CompiledSession& s, Engine&) {
             // The lookup goes through the binding, so asking again after unbind would throw.
             const auto node = route_node(s, 1);
             unbind(s, node);
             return fmt::format("compiled node {} has no typed Session binding", node);
         }},
        {"endpoint node bound as an operator", Microphone,
         [](CompiledSession& s, Engine&) {
             const auto node = route_node(s, 1);
             // The node has a binding this time, but of the wrong kind, which is reported
             // differently from having none.
             s.bindings.insert_node(node, B::OperatorNode{graph::OperatorInstanceId(1)});
             return fmt::format("compiled node {} has an incompatible typed Session binding", node);
         }},
        {"stem reaching an operator as a typed edge", TypedText,
         [](CompiledSession& s, Engine&) {
             // The connection now claims to carry stem 1, while the compiled edge is still the
             // typed one from the text source. No declared input accounts for that edge.
             s.spec.connections[0].origin = declaration::spec::StemOrigin{graph::StemId(1)};
             return fmt::format("operator signal edge {} has no compiled input",
                                edge_into(s, node_bound<B::OperatorNode>(s)).id);
         }},
        {"operator output edge without its typed plan", PcmThroughOperator,
         [](CompiledSession& s, Engine&) {
             // Route 2 carries the transcribe operator's text to the captions endpoint. The typed
             // source row above loses its plan in the same way, but on an edge that leaves a
             // source.
             const auto edge = edge_into(s, route_node(s, 2)).id;
             drop_typed_plan(s, edge);
             return fmt::format("derived edge {} has no compiled typed-edge plan", edge);
         }},
        {"signal endpoint route fed twice", PcmThroughOperator,
         [](CompiledSession& s, Engine&) {
             // Both edges now end at the node bound to route 2. The copy has no typed plan of its
             // own, yet the text expected is the repeated route, not a missing plan.
             duplicate(s, edge_into(s, route_node(s, 2)));
             return std::string("signal endpoint route RouteId(2) is mapped more than once");
         }},
        {"signal endpoint route declared to another endpoint", PcmThroughOperator,
         [](CompiledSession& s, Engine&) {
             // The route id still matches, so the declaration is found and then disagrees about
             // the endpoint.
             s.spec.connections[1].target = graph::EndpointId(9);
             return fmt::format("signal edge {} does not match endpoint route RouteId(2) declaration",
                                edge_into(s, route_node(s, 2)).id);
         }},
        {"signal endpoint route declared from another stream", PcmThroughOperator,
         [](CompiledSession& s, Engine&) {
             // RouteId(2) is still declared, but from a stem instead of the operator's output, and
             // the expected text then calls it unknown.
             s.spec.connections[1].origin = declaration::spec::StemOrigin{graph::StemId(1)};
             return fmt::format("worker edge {} maps to unknown route RouteId(2)", edge_into(s, route_node(s, 2)).id);
         }},
        {"operator input connection without its edge", PcmThroughOperator,
         [](CompiledSession& s, Engine&) {
             // Adds a second declaration of the operator input under an unused route id. The
             // expected counts follow the declarations, which now ask for 2 operator inputs, while
             // the plan still yields 1.
             s.spec.connections.push_back(s.spec.connections[0]);
             s.spec.connections.back().route_id = graph::RouteId(9);
             return std::string(
                 "compiled plan produced 0 audio, 1 operator-input, and 1 signal-endpoint receivers; expected 0 audio, "
                 "2 operator-input, and 1 signal-endpoint receivers");
         }},
        {"declared stem route the plan lacks", Microphone,
         [](CompiledSession& s, Engine&) {
             // The same mismatch for plain audio: two stem routes are declared and the plan has a
             // receiver for one.
             s.spec.connections.push_back(s.spec.connections[0]);
             s.spec.connections.back().route_id = graph::RouteId(9);
             return std::string(
                 "compiled plan produced 1 audio, 0 operator-input, and 0 signal-endpoint receivers; expected 2 audio, "
                 "0 operator-input, and 0 signal-endpoint receivers");
         }},
    };

    // Built once for the whole table. compile takes its specification by value, so each row edits
    // a copy and the list stays as declared.
    auto declarations = testing::golden_declarations();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine per row, because some edits register extra node types that would
        // otherwise remain for the rows after them.
        Engine engine;
        auto compiled = engine.compile(declarations[c.declaration].second);
        // Has to run before the session is moved into preparation, as the edit both changes the
        // session and reads ids from it.
        const std::string expected = c.edit(compiled, engine);
        auto prepared = prepare_session_runtime(std::move(compiled), engine.nodes, Engine::format(c.source_queue_capacity));
        // A session that prepares after all ends the whole test here, since there is no error to
        // read. A wrong text in the next check only marks the row as failed and the loop goes on.
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().to_string(), expected);
    }
}

// The counterpart of the format rows above: media that differ from the session or are partly open,
// and are accepted all the same.
TEST(PrepareSessionErrors, FormatsTheBridgeAndTheSessionDecideTheRest) {
    Engine engine;
    auto declarations = testing::golden_declarations();

    // A generated-audio stem keeps what the bridge edge negotiated.
    auto reentered = engine.compile(declarations[Reentered].second);
    // 441 samples at 44100 Hz are 10 ms, and neither number occurs in the session's 48 kHz format.
    // Finding them in the result proves they came from this edge.
    edge_into(reentered, node_bound<CompiledNodeBinding::AudioBridge>(reentered)).negotiated_media =
        audio(44100, 441, graph::ChannelLayout::Mono);
    auto prepared = prepare_session_runtime(std::move(reentered), engine.nodes, Engine::format());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    // The declaration has a single operator with a single output, the one re-entered as audio.
    const auto& output = prepared->operator_mappings.at(0).outputs.at(0);
    const auto* generated = std::get_if<mappings::PreparedGeneratedAudioIngress>(&output.target);
    ASSERT_NE(generated, nullptr);
    EXPECT_EQ(generated->sample_rate_hz, 44100U);
    EXPECT_EQ(generated->channels, 1U);
    EXPECT_EQ(generated->samples_per_frame, 441U);

    // An external audio port in any layout takes the session's channel count.
    auto pushed = engine.compile(declarations[PushedRecording].second);
    // Rate and layout are left open and only the frame size is fixed, so preparation has to fill
    // in the rest from the session.
    pushed.spec.source_instances[0].source_type_id =
        define_audio_source(engine, "io.test.source.pcm-any-layout.v1", {std::nullopt, 480, graph::ChannelLayout::Any});
    auto external = prepare_session_runtime(std::move(pushed), engine.nodes, Engine::format());
    ASSERT_TRUE(external) << external.error().to_string();
    const auto& branch = external->external_source_mappings.at(0).branches.at(0);
    const auto* ingress = std::get_if<mappings::PreparedExternalAudioIngress>(&branch.target);
    ASSERT_NE(ingress, nullptr);
    // The port named no layout, so this 1 comes from the mono session, whereas the 480 below comes
    // from the port.
    EXPECT_EQ(ingress->channels, 1U);
    EXPECT_EQ(ingress->samples_per_frame, 480U);
    // 1920 bytes for a frame of 480 mono samples makes 4 bytes per sample.
    EXPECT_EQ(branch.branch.route.max_payload_bytes, std::optional<std::uint64_t>(1920));
}

// When mapping stops halfway, neither the receivers already mapped nor those still waiting may
// stay alive. The test sees this from the sending side: a frame for a released receiver is counted
// as a drop on its edge.
TEST(PrepareSessionErrors, AFailedMappingReleasesEveryReceiver) {
    Engine engine;
    auto compiled = engine.compile(testing::golden_declarations()[TwoRoutes].second);
    // Built from the unedited session, because the executor has to work; the damage is done
    // afterwards and concerns the mapping only.
    auto built = runtime::plan::RealtimePlanExecutor::create(compiled.plan, compiled.graph, engine.nodes, {1},
                                                             compile::testing::session_frame);
    ASSERT_TRUE(built) << built.error().to_string();
    std::vector<std::shared_ptr<runtime::plan::EdgeTelemetry>> telemetry;
    // Taken before the receivers are moved away. The shared pointers keep the counters readable
    // after the receivers are gone.
    for (const auto& receiver : built->external_receivers) telemetry.push_back(receiver.telemetry());
    ASSERT_EQ(telemetry.size(), 2U);

    // The second route fails after the first was mapped.
    compiled.spec.connections[1].origin = declaration::spec::StemOrigin{graph::StemId(1)};
    // Stays empty, since this declaration re-enters no audio.
    std::vector<mappings::PreparedGeneratedAudioIngress> generated;
    // The receivers are handed over for good, so on failure it is up to the mapping to destroy
    // them. The session is not moved, as its bindings are needed again below.
    auto mapped = map_worker_receivers({compiled.spec, compiled.graph, compiled.plan, compiled.bindings, engine.nodes},
                                       std::move(built->external_receivers), generated);
    ASSERT_FALSE(mapped);
    // Route 2 now expects stem 1 while its edge carries stem 2. Checking the kind of error makes
    // sure the mapping stopped there and not at something earlier.
    EXPECT_NE(mapped.error().get_if<error::session_prepare_error::EdgeRouteMetadataMismatch>(), nullptr);

    runtime::plan::testing::FrameSource frames;
    // Covers both receivers: stem 1 belongs to the route that mapped, stem 2 to the one that
    // failed.
    for (const auto stem : {graph::StemId(1), graph::StemId(2)}) {
        const auto node =
            node_bound<CompiledNodeBinding::CaptureStem>(compiled, [&](const auto& b) { return b.stem == stem; });
        auto frame = frames.make(stem.value());
        (void)built->executor.execute_from(node, std::move(frame), tindervox::timing::monotonic_timestamp_ns());
    }
    // One frame was sent per stem, so each edge must show exactly one drop. A count of 0 would
    // mean that the edge did not find its receiver gone.
    for (const auto& edge : telemetry) EXPECT_EQ(edge->snapshot().receiver_unavailable_drops_total, 1U);
}

}  // namespace
}  // namespace tindervox::session::lifecycle::prepare
