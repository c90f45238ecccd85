// The session compiler end to end against registries of stand-ins: one rich declaration compared as
// a golden listing, faulty declarations that report their earliest failing step, the settings each
// kind of route gets, and the origins endpoints fed by operators are attributed to.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "tests/cpp/model/session_compile_fixtures.h"

namespace tindervox::session::compile::testing {
namespace {

using namespace error;
namespace se = session::error;
using CE = SessionCompileError;

// Drives the session compiler with declarations made by SpecBuilder and inspects what each
// becomes: nodes, edges, bindings and a plan, or one error. The builder hands out ids in call
// order, and the expected node, edge and route numbers rest on that, so moving a builder call can
// change them. Tests that follow one route go from its RouteId to the endpoint's node and then to
// the edge into it. Registries holds the types the compiler may look up; a test that needs the
// mono mixer has to define it first.
struct NamedSettings {
    std::string name;
    RouteSettings settings;
};

// The lowering as one text: each node with its type, configuration and binding, and each edge
// with the settings it was declared with, named where they are one of `known`.
std::string lowering_listing(const CompiledSession& session, const std::vector<NamedSettings>& known) {
    std::string out;
    for (const auto& node : session.graph.nodes) {
        // A node without a binding is printed as "unbound" instead of failing here, so the gap
        // shows up in the comparison of the whole listing.
        const auto* binding = session.bindings.node(node.id());
        fmt::format_to(std::back_inserter(out), "node {} {} {} {}\n", node.id().value(), node.spec.type_id,
                       graph::compile::config_listing(node.spec.config), binding ? debug_form(*binding) : "unbound");
    }
    for (const auto& edge : session.graph.edges) {
        std::string settings = "none";
        if (edge.declared_settings) {
            settings = debug_form(*edge.declared_settings);
            // The loop runs on after a match, so if two entries of known held equal settings the
            // later name would be printed. Settings that match no entry stay in their full debug
            // form.
            for (const auto& k : known) {
                if (k.settings == *edge.declared_settings) settings = k.name;
            }
        }
        fmt::format_to(std::back_inserter(out), "edge {} {} -> {} {}\n", edge.id.value(),
                       graph::compile::port_listing(edge.producer), graph::compile::port_listing(edge.consumer),
                       settings);
    }
    return out;
}

// A microphone stem to two endpoints (one by its second input, with declared settings), a typed
// source with a PCM and a text output each to an endpoint, a chain of two operators from the stem
// whose text goes to an endpoint and whose audio re-enters as a stem routed to a polled endpoint
// with a secret in its configuration.
SessionSpec rich_spec() {
    // Ids start at 1 and count per kind in call order: the microphone is stem 1 and the re-entered
    // audio stem 2, e1 to e6 are endpoints 1 to 6, and gain and transcribe are operators 1 and 2.
    SpecBuilder b;
    const auto mic = b.capture(selector::Microphone{});
    const auto e1 = b.polled();
    const auto e2 = b.endpoint(ep::multi, ep::multi_type, {}, endpoint_route());
    const auto src = b.source(test_source_type, {{"rate", "48000"}, {"device", "x"}});
    // The two outputs are lowered differently: PCM passes through an ingress node of its own (node
    // 2 in the listing), while text leaves the source node directly (edge 4 starts at node 1).
    const auto pcm_out = b.output(src, "pcm");
    const auto text_out = b.output(src, "text");
    const auto e3 = b.polled();
    const auto e4 = b.endpoint(ep::text, ep::text_type);
    const auto gain = b.add_operator(op::gain, NodeConfig().with("gain", "0.5"));
    const auto transcribe = b.add_operator(op::transcribe);
    const auto e5 = b.endpoint(ep::text, ep::text_type);
    const auto reentered = b.reenter(transcribe, "audio");
    // The token is added before the name, but the listing prints them by key, name first and the
    // token's value redacted. The source's rate and device change places in the same way.
    const auto e6 = b.polled(
        endpoint_decl::EndpointConfiguration().with_sensitive("token", util::SecretString("s3cret")).with("name", "b"));

    // The eight calls become routes 1 to 8. Routes 5 and 6 feed operators and so appear in no
    // endpoint binding of the golden listing.
    b.route(e1, stem(mic));
    b.route(e2, stem(mic), "aux");
    b.route(e3, pcm_out);
    b.route(e4, text_out);
    b.route(gain, stem(mic), "in");
    b.route(transcribe, out(gain), "audio");
    b.route(e5, out(transcribe, "text"));
    b.route(e6, stem(reentered));
    return b.spec();
}

TEST(SessionCompileCompiler, RichDeclarationLowersToTheGoldenGraph) {
    const Registries registries;
    const auto spec = rich_spec();
    const auto compiled = registries.compile(spec);
    ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();

    // The typed hop between the two operators needs a payload bound, which the test operators'
    // input settings leave open: the producer's output bound holds.
    RouteSettings bounded_input = operator_input_route();
    bounded_input.max_payload_bytes = operator_output_route().max_payload_bytes;
    // Names for the settings the listing may meet. The endpoint's own settings appear as
    // "endpoint-as-aux", with their media replaced by that of the input "aux", which is mono.
    const std::vector<NamedSettings> known = {
        {"operator-input", operator_input_route()},
        {"operator-input-bounded-by-output", bounded_input},
        {"operator-output", operator_output_route()},
        {"endpoint-as-aux", with_media(endpoint_route(), MediaCaps::audio(session_mono()))},
    };
    // Nodes are numbered by group, not by route: sources with their ingress nodes (0 to 3),
    // endpoints fed by stems (4 to 6), endpoints fed by source outputs (7 and 8), operators (9 and
    // 10), the bridge (11), then endpoints fed by operators (12). That is why route 8 has node 6
    // and route 3 has node 7. Connector ids follow the polled endpoints in order of declaration,
    // so node 6 carries 3 and node 7 carries 2. No edge joins bridge 11 to ingress 3; stem 2,
    // named in both bindings, pairs them.
    EXPECT_EQ(lowering_listing(*compiled, known),
              "node 0 source.microphone [] CaptureStem { stem: StemId(1) }\n"
              "node 1 io.tindervox.source.test.v1 [\"device\"=\"x\", \"rate\"=\"48000\"] "
              "ExternalSource { source: SourceInstanceId(1) }\n"
              "node 2 source.external_audio_ingress [] "
              "ExternalAudioIngress { port: \"pcm\", source: SourceInstanceId(1) }\n"
              "node 3 source.generated_audio_ingress [] GeneratedAudioIngress { stem: StemId(2) }\n"
              "node 4 endpoint.connector.external [] EndpointNode { connector_id: Some(1), origin: "
              "Stem(StemId(1)), route_id: RouteId(1), endpoint_id: EndpointId(1) }\n"
              "node 5 endpoint.test.multi [] EndpointNode { connector_id: None, origin: Stem(StemId(1)), "
              "route_id: RouteId(2), endpoint_id: EndpointId(2) }\n"
              "node 6 endpoint.connector.external [\"name\"=\"b\", \"token\"=<redacted>] EndpointNode { "
              "connector_id: Some(3), origin: Stem(StemId(2)), route_id: RouteId(8), endpoint_id: EndpointId(6) }\n"
              "node 7 endpoint.connector.external [] EndpointNode { connector_id: Some(2), origin: SourceOutput { "
              "port_name: \"pcm\", source_instance_id: SourceInstanceId(1), stream_id: 1, source_id: 1 }, "
              "route_id: RouteId(3), endpoint_id: EndpointId(3) }\n"
              "node 8 endpoint.test.text [] EndpointNode { connector_id: None, origin: SourceOutput { "
              "port_name: \"text\", source_instance_id: SourceInstanceId(1), stream_id: 2, source_id: 1 }, "
              "route_id: RouteId(4), endpoint_id: EndpointId(4) }\n"
              "node 9 operator.test.gain [\"gain\"=\"0.5\"] OperatorNode { operator: OperatorInstanceId(1) }\n"
              "node 10 operator.test.transcribe [] OperatorNode { operator: OperatorInstanceId(2) }\n"
              "node 11 bridge.generated_audio [] AudioBridge { stem: StemId(2), operator: OperatorInstanceId(2) }\n"
              "node 12 endpoint.test.text [] EndpointNode { connector_id: None, origin: Stem(StemId(1)), "
              "route_id: RouteId(7), endpoint_id: EndpointId(5) }\n"
              "edge 0 0:\"audio\" -> 4:\"audio\" none\n"
              "edge 1 0:\"audio\" -> 5:\"aux\" endpoint-as-aux\n"
              "edge 2 3:\"audio\" -> 6:\"audio\" none\n"
              "edge 3 2:\"audio\" -> 7:\"audio\" none\n"
              "edge 4 1:\"text\" -> 8:\"text\" none\n"
              "edge 5 0:\"audio\" -> 9:\"in\" operator-input\n"
              "edge 6 9:\"out\" -> 10:\"audio\" operator-input-bounded-by-output\n"
              "edge 7 10:\"audio\" -> 11:\"audio\" operator-output\n"
              "edge 8 10:\"text\" -> 12:\"text\" operator-output\n");

    // The graph and plan are those of this lowering, and the session spec is kept as it was.
    EXPECT_EQ(compiled->bindings.size(), compiled->graph.nodes.size());
    EXPECT_EQ(compiled->graph.topological_order.size(), 13u);
    EXPECT_EQ(compiled->plan.edge_count, 9u);
    EXPECT_EQ(compiled->spec, spec);
}

TEST(SessionCompileCompiler, CompilingTheSameSpecAgainGivesTheSameListing) {
    const Registries registries;
    // The spec is built anew for each compile, so neither the builder's ids nor anything left in
    // the shared registries may affect the result.
    const auto first = registries.compile(rich_spec());
    const auto second = registries.compile(rich_spec());
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(listing(*first), listing(*second));
    EXPECT_EQ(first->graph, second->graph);
    EXPECT_EQ(first->plan, second->plan);
    EXPECT_EQ(first->bindings, second->bindings);
}

// One row of the table: build fills a fresh builder, expected is the full error with its
// arguments, and code is the identifier its diagnostic must carry.
struct Refusal {
    std::string name;
    std::function<void(SpecBuilder&)> build;
    CE expected;
    std::string code;
};

// Each declaration below passes `SessionSpec::validate` unless said otherwise, and most carry a
// second, later fault that must not be the one reported.
std::vector<Refusal> refusals() {
    // The lambdas below capture by copy because they run after this function has returned; a
    // reference to these strings would then dangle.
    const std::string nope_source = "io.tindervox.source.nope.v1";
    const std::string nope_endpoint = "io.test.endpoint.nope.v1";
    const std::string nope_operator = "io.test.op.nope.v1";
    const std::string source_type(test_source_type);
    const OperatorInstanceId op1(1);

    // Sends stem 1 through a new gain operator to a polled endpoint.
    const auto gain_to_polled = [](SpecBuilder& b, OperatorInstanceId& gain) {
        // The id goes back through the reference so the caller can add another route or a re-entry
        // from the same operator, on top of the valid route made here.
        gain = b.add_operator(op::gain);
        b.route(gain, stem(b.capture()), "in");
        b.route(b.polled(), out(gain));
    };

    // The rows roughly follow the order of the compiler's steps: the spec itself, source types
    // with their configuration and outputs, endpoint operators, operator ids, operator ports,
    // endpoint nodes and inputs, then the graph and the plan. A row that also holds a fault of a
    // later step is what fixes that order, so repairing the second fault would weaken the row.
    return {
        {"validation before any registry",
         [=](SpecBuilder& b) {
             // Three faults in one spec: the version, the source type and the endpoint operator.
             // Without the version line this is the next row, which reports the source type.
             b.spec().version = {1, 6};
             b.route(b.endpoint(nope_endpoint, ep::polled_type), b.output(b.source(nope_source), "pcm"));
         },
         se::SessionError(se::UnsupportedVersion{1, 6}), "session.unsupported_version"},
        {"unknown source type before endpoint operators",
         [=](SpecBuilder& b) {
             b.route(b.endpoint(nope_endpoint, ep::polled_type), b.output(b.source(nope_source), "pcm"));
         },
         UnknownExternalSource{nope_source}, "compile.unknown_external_source"},
        {"source configuration before outputs",
         [=](SpecBuilder& b) {
             // Both the key "bad" and the output "video" would be refused; the configuration is
             // looked at first.
             b.route(b.polled(), b.output(b.source(test_source_type, {{"bad", "1"}}), "video"));
         },
         InvalidExternalSourceConfiguration{source_type,
                                            "invalid source configuration: invalid config 'bad': not accepted"},
         "compile.invalid_external_source_configuration"},
        {"undeclared source output",
         [=](SpecBuilder& b) { b.route(b.endpoint(nope_endpoint, ep::polled_type), b.output(b.source(), "video")); },
         UnknownExternalSourceOutput{source_type, "video"}, "compile.unknown_external_source_output"},
        {"source type that is no node type, after its outputs",
         [=](SpecBuilder& b) {
             // The type is known as a source with a "pcm" output, but not as a node type. That is
             // reported ahead of the unknown endpoint operator.
             b.route(b.endpoint(nope_endpoint, ep::polled_type), b.output(b.source(orphan_source_type), "pcm"));
         },
         UnknownSourceNodeType{NodeTypeId(orphan_source_type)}, "compile.unknown_source_node_type"},
        {"orphan source type with a bad configuration",
         [=](SpecBuilder& b) {
             b.route(b.polled(), b.output(b.source(orphan_source_type, {{"bad", "1"}}), "pcm"));
         },
         InvalidExternalSourceConfiguration{std::string(orphan_source_type),
                                            "invalid source configuration: invalid config 'bad': not accepted"},
         "compile.invalid_external_source_configuration"},
        {"unknown endpoint operator before operators",
         [=](SpecBuilder& b) {
             // The operator's id is unknown as well; endpoint operators are resolved before it.
             const auto o = b.add_operator(nope_operator);
             b.route(o, stem(b.capture()), "in");
             b.route(b.endpoint(nope_endpoint, ep::polled_type), out(o));
         },
         UnknownOperator{nope_endpoint}, "compile.unknown_operator"},
        {"endpoint operator of another node type",
         [=](SpecBuilder& b) {
             // The endpoint operator exists but belongs to another node type than the one declared
             // with it. The error carries the registered type first and the declared one second.
             const auto o = b.add_operator(nope_operator);
             b.route(o, stem(b.capture()), "in");
             b.route(b.endpoint(ep::polled, ep::multi_type), out(o));
         },
         OperatorNodeTypeMismatch{std::string(ep::polled), NodeTypeId(ep::polled_type), NodeTypeId(ep::multi_type)},
         "compile.operator_node_type_mismatch"},
        {"every operator id before any operator port",
         [=](SpecBuilder& b) {
             // The operator with the bad port comes first. A compiler that finished one operator
             // before starting the next would report "side"; expecting the second operator's
             // unknown id shows that the ids are resolved in a pass of their own.
             const auto s = b.capture();
             const auto bad_port = b.add_operator(op::gain);
             const auto unknown = b.add_operator(nope_operator);
             b.route(bad_port, stem(s), "side");
             b.route(unknown, stem(s), "in");
             b.route(b.polled(), out(bad_port));
             b.route(b.polled(), out(unknown));
         },
         UnknownAsyncOperator{nope_operator}, "compile.unknown_async_operator"},
        {"unnamed input of an operator with two",
         [=](SpecBuilder& b) {
             // The route leaves the input name out. An omitted name is filled in where there is
             // one candidate, as for the output of gain, but this operator has "audio" and
             // "context", so the route is refused.
             const auto o = b.add_operator(op::transcribe);
             b.route(o, stem(b.capture()));
             b.route(b.endpoint(ep::text, ep::text_type), out(o, "text"));
         },
         AmbiguousOperatorPort{std::string(op::transcribe), PortDirection::Input}, "compile.ambiguous_operator_port"},
        {"unknown operator input",
         [=](SpecBuilder& b) {
             const auto o = b.add_operator(op::gain);
             b.route(o, stem(b.capture()), "side");
             b.route(b.polled(), out(o));
         },
         UnknownOperatorPort{std::string(op::gain), "side", PortDirection::Input}, "compile.unknown_operator_port"},
        {"second route into a single input",
         [=](SpecBuilder& b) {
             // Each capture() makes a new stem, so these are two different producers for one
             // input. The mixer's input takes that, this one does not.
             const auto o = b.add_operator(op::gain);
             b.route(o, stem(b.capture()), "in");
             b.route(o, stem(b.capture()), "in");
             b.route(b.polled(), out(o));
         },
         DuplicateOperatorInputConnection{op1, "in"}, "compile.duplicate_operator_input_connection"},
        {"required input left unconnected",
         [=](SpecBuilder& b) {
             // "context" is connected and "audio" is not. Having some input connected is not
             // enough, since "audio" is required; the reverse, with "context" left open, is
             // accepted in a later test.
             const auto o = b.add_operator(op::transcribe);
             b.route(o, b.output(b.source(), "text"), "context");
             b.route(b.endpoint(ep::text, ep::text_type), out(o, "text"));
         },
         MissingRequiredOperatorInput{op1, "audio"}, "compile.missing_required_operator_input"},
        {"endpoint node type not registered, before later routes",
         [=](SpecBuilder& b) {
             // The ghost endpoint is fed by a stem, and endpoints on stems are lowered ahead of
             // those on operators. The unknown output "side" in the last route is therefore not
             // reached.
             OperatorInstanceId gain;
             b.route(b.endpoint(ep::ghost, ep::ghost_type), stem(b.capture()));
             gain_to_polled(b, gain);
             b.route(b.polled(), out(gain, "side"));
         },
         UnknownEndpointNodeType{NodeTypeId(ep::ghost_type)}, "compile.unknown_endpoint_node_type"},
        {"unknown endpoint input",
         [=](SpecBuilder& b) { b.route(b.endpoint(ep::multi, ep::multi_type), stem(b.capture()), "side"); },
         UnknownEndpointInputPort{NodeTypeId(ep::multi_type), "side"}, "compile.unknown_endpoint_input_port"},
        {"unnamed input of an endpoint with none",
         [=](SpecBuilder& b) { b.route(b.endpoint(ep::deaf, ep::deaf_type), stem(b.capture())); },
         AmbiguousEndpointInput{NodeTypeId(ep::deaf_type), 0}, "compile.ambiguous_endpoint_input"},
        {"unnamed input of an endpoint with two, from a source output",
         [=](SpecBuilder& b) { b.route(b.endpoint(ep::multi, ep::multi_type), b.output(b.source(), "pcm")); },
         AmbiguousEndpointInput{NodeTypeId(ep::multi_type), 2}, "compile.ambiguous_endpoint_input"},
        {"unknown operator output to an endpoint",
         [=](SpecBuilder& b) {
             OperatorInstanceId gain;
             gain_to_polled(b, gain);
             b.route(b.polled(), out(gain, "side"));
         },
         UnknownOperatorPort{std::string(op::gain), "side", PortDirection::Output}, "compile.unknown_operator_port"},
        {"unnamed output of an operator with two, to an endpoint",
         [=](SpecBuilder& b) {
             const auto o = b.add_operator(op::transcribe);
             b.route(o, stem(b.capture()), "audio");
             b.route(b.polled(), out(o));
         },
         AmbiguousOperatorPort{std::string(op::transcribe), PortDirection::Output}, "compile.ambiguous_operator_port"},
        {"unnamed re-entry of an operator with two outputs",
         [=](SpecBuilder& b) {
             // A re-entry picks an operator output under the same rule as a route, so leaving the
             // name out fails here as well.
             const auto o = b.add_operator(op::transcribe);
             b.route(o, stem(b.capture()), "audio");
             b.route(b.polled(), stem(b.reenter(o)));
         },
         AmbiguousOperatorPort{std::string(op::transcribe), PortDirection::Output}, "compile.ambiguous_operator_port"},
        {"re-entry also routed to an endpoint",
         [=](SpecBuilder& b) {
             // The helper has already sent this output to an endpoint. An output that re-enters
             // the session must have no other consumer.
             OperatorInstanceId gain;
             gain_to_polled(b, gain);
             b.route(b.polled(), stem(b.reenter(gain, "out")));
         },
         AudioBridgeOutputNotExclusive{op1, "out"}, "compile.audio_bridge_output_not_exclusive"},
        {"output re-entered twice",
         [=](SpecBuilder& b) {
             // One re-entry names "out" and the other leaves the name open. Both resolve to the
             // same port, so exclusivity has to be checked on resolved names, not on the
             // selections as written.
             const auto o = b.add_operator(op::gain);
             b.route(o, stem(b.capture()), "in");
             b.route(b.polled(), stem(b.reenter(o)));
             b.route(b.polled(), stem(b.reenter(o, "out")));
         },
         AudioBridgeOutputNotExclusive{op1, "out"}, "compile.audio_bridge_output_not_exclusive"},
        {"cycle through operators",
         [=](SpecBuilder& b) {
             // The mixer's input accepts several connections, so its two routes pass the port
             // checks, and the loop from mixer to gain and back is left for the graph compiler to
             // find.
             const auto mix = b.add_operator(op::mix);
             const auto gain = b.add_operator(op::gain);
             b.route(mix, stem(b.capture()), "in");
             b.route(gain, out(mix), "in");
             b.route(mix, out(gain), "in");
         },
         graph::compile::CompileError(graph::compile::compile_error::GraphCycle{}), "compile.graph.cycle_detected"},
        {"operator configuration refused by its type",
         [=](SpecBuilder& b) {
             // Operator configuration is refused by the graph compiler, hence the compile.graph
             // code, whereas a source's configuration has an error of its own.
             const auto o = b.add_operator(op::gain, NodeConfig().with("bad", "1"));
             b.route(o, stem(b.capture()), "in");
             b.route(b.polled(), out(o));
         },
         graph::compile::CompileError(graph::compile::compile_error::InvalidNodeConfig{
             NodeTypeId("operator.test.gain"), "invalid config 'bad': not accepted"}),
         "compile.graph.invalid_config"},
        {"stereo application into a mono input without a mixer",
         [=](SpecBuilder& b) {
             // An application stem is stereo while "aux" takes mono. These registries do not
             // define the mono mixer, so edge 0 has no adapter to use.
             b.route(b.endpoint(ep::multi, ep::multi_type), stem(b.capture(selector::ApplicationProcessId{7})), "aux");
         },
         graph::compile::CompileError(
             graph::compile::compile_error::AdapterUnavailable{graph::EdgeId(0), NodeTypeId("transform.mono_mix")}),
         "compile.graph.adapter_unavailable"},
        {"exclusive moves on a fanned-out stem",
         [=](SpecBuilder& b) {
             // Two endpoints take the same stem with settings that move the payload, and one
             // payload cannot be moved to both. The plan refuses this, not the graph compiler, and
             // names the producing port and node.
             auto exclusive = endpoint_route();
             exclusive.copy_policy = graph::CopyPolicy::MoveExclusive;
             const auto s = b.capture();
             b.route(b.endpoint(ep::multi, ep::multi_type, {}, exclusive), stem(s), "audio");
             b.route(b.endpoint(ep::multi, ep::multi_type, {}, exclusive), stem(s), "audio");
         },
         graph::plan::PlanError(graph::plan::plan_error::MoveExclusiveFanOut{"audio", NodeId(0)}),
         "compile.plan.move_exclusive_fan_out"},
    };
}

TEST(SessionCompileCompiler, FaultyDeclarationsReportTheEarliestFailingStep) {
    const Registries registries;
    for (const auto& c : refusals()) {
        SCOPED_TRACE(c.name);
        // A fresh builder for each row makes the ids start at 1 again, which the errors naming op1
        // depend on.
        SpecBuilder b;
        c.build(b);
        const auto compiled = registries.compile(b.spec());
        ASSERT_FALSE(compiled.has_value());
        // Compares the error with its arguments, so the right kind with the wrong port or type
        // still fails. The code is checked apart because it comes from the diagnostic.
        EXPECT_EQ(compiled.error(), c.expected) << compiled.error().to_string();
        EXPECT_EQ(compiled.error().diagnostic().code, c.code);
    }
}

TEST(SessionCompileCompiler, BridgeOutputsMustBeConcretePcm) {
    const Registries registries;
    for (const std::string port : {"any_rate", "any_layout", "no_frame", "text"}) {
        SCOPED_TRACE(port);
        SpecBuilder b;
        // The port names exist on this operator, so the error is about what each output carries
        // and not about an unknown port.
        const auto o = b.add_operator(op::loose);
        b.route(o, stem(b.capture()), "in");
        b.route(b.polled(), stem(b.reenter(o, port)));
        const auto compiled = registries.compile(b.spec());
        ASSERT_FALSE(compiled.has_value());
        EXPECT_EQ(compiled.error(), CE(InvalidAudioBridgeOutput{OperatorInstanceId(1), port}));
    }
}

// Edge ids follow the lowering, so an edge fault also names the operator input the edge feeds; an
// edge into an endpoint names none.
TEST(SessionCompileCompiler, AnEdgeFaultNamesTheOperatorInputItFeeds) {
    const Registries registries;
    {
        SpecBuilder b;
        const auto o = b.add_operator(op::transcribe);
        b.route(o, stem(b.capture()), "audio");
        b.route(o, stem(b.capture()), "context");  // PCM into a text input.
        // The text output is routed correctly, which leaves edge 1 as the one fault.
        b.route(b.endpoint(ep::text, ep::text_type), out(o, "text"));
        const auto compiled = registries.compile(b.spec());
        ASSERT_FALSE(compiled.has_value());
        const auto* failure = compiled.error().get_if<Graph>();
        ASSERT_NE(failure, nullptr) << compiled.error().to_string();
        ASSERT_TRUE(failure->error.is<graph::compile::compile_error::SignalMismatch>());
        // The graph compiler's error is about an edge. The session compiler adds the operator and
        // input that the edge feeds, and the diagnostic's operator, port and direction fields
        // carry the same values.
        EXPECT_EQ(failure->fed_input, (FedOperatorInput{OperatorInstanceId(1), "context"}));
        const auto d = compiled.error().diagnostic();
        EXPECT_EQ(d.code, "compile.graph.signal_mismatch");
        EXPECT_EQ(d.edge_index, 1u);  // Edge 0 feeds "audio".
        EXPECT_EQ(d.operator_instance_id, 1u);
        EXPECT_EQ(d.port_name, "context");
        EXPECT_EQ(d.direction, "input");
    }
    {
        SpecBuilder b;
        const auto o = b.add_operator(op::transcribe);
        b.route(o, stem(b.capture()), "audio");
        b.route(b.polled(), out(o, "text"));  // Text into polled audio.
        const auto compiled = registries.compile(b.spec());
        ASSERT_FALSE(compiled.has_value());
        const auto* failure = compiled.error().get_if<Graph>();
        ASSERT_NE(failure, nullptr) << compiled.error().to_string();
        // The faulty edge ends at an endpoint, so there is no operator input to name. The edge
        // index stays in the diagnostic and is 1, as edge 0 runs from the stem to the operator.
        EXPECT_EQ(failure->fed_input, std::nullopt);
        const auto d = compiled.error().diagnostic();
        EXPECT_EQ(d.edge_index, 1u);
        EXPECT_EQ(d.operator_instance_id, std::nullopt);
        EXPECT_EQ(d.port_name, std::nullopt);
    }
}

TEST(SessionCompileCompiler, InvalidSpecFailsBeforeAnyRegistryIsAsked) {
    const Registries registries;
    SpecBuilder b;
    b.route(b.polled(), stem(StemId(4)));
    const auto compiled = registries.compile(b.spec());
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error(), CE(se::SessionError(se::NoSources{})));
    // The fixture counts lookups in the endpoint catalog; zero means the compiler stopped before
    // its first one.
    EXPECT_EQ(registries.catalog.lookups_total, 0u);
}

TEST(SessionCompileCompiler, WithoutSourceRegistryEveryTypedSourceIsUnknown) {
    const Registries registries;
    SpecBuilder b;
    b.route(b.polled(), b.output(b.source(), "pcm"));
    // The source registry is passed as a pointer and may be null. A typed source is then unknown,
    // even though the type itself is one the fixture registers.
    const auto compiled =
        SessionCompiler(registries.lowerers(), registries.nodes, registries.catalog, nullptr, session_frame)
            .compile(b.spec());
    ASSERT_FALSE(compiled.has_value());
    EXPECT_EQ(compiled.error(), CE(UnknownExternalSource{std::string(test_source_type)}));
}

TEST(SessionCompileCompiler, EveryRouteIntoAnEndpointGetsANodeOfItsOwn) {
    const Registries registries;
    SpecBuilder b;
    const auto s = b.capture();
    const auto once = b.polled();
    const auto twice = b.endpoint(ep::multi, ep::multi_type);
    b.polled();  // Declared without routes: checked, but no node.
    const auto r1 = b.route(once, stem(s));
    const auto r2 = b.route(twice, stem(s), "audio");
    const auto r3 = b.route(twice, stem(s), "aux");
    const auto compiled = registries.compile(b.spec());
    ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();

    EXPECT_EQ(compiled->graph.nodes.size(), 4u);
    // The endpoint twice appears with two routes: the same endpoint id, but separate nodes 2 and
    // 3. Of the two endpoints, only the polled one has a connector id.
    const struct {
        graph::RouteId route;
        std::uint32_t node;
        graph::EndpointId endpoint;
        std::optional<std::uint64_t> connector;
        std::string input;
    } expected[] = {
        {r1, 1, once, 1, "audio"}, {r2, 2, twice, std::nullopt, "audio"}, {r3, 3, twice, std::nullopt, "aux"}};
    for (const auto& e : expected) {
        const auto* binding = endpoint_binding(*compiled, e.route);
        ASSERT_NE(binding, nullptr);
        EXPECT_EQ(*binding, (CompiledNodeBinding::EndpointNode{e.connector, stem(s), e.route, e.endpoint}));
        EXPECT_EQ(endpoint_node(*compiled, e.route), NodeId(e.node));
        const auto* edge = edge_into(*compiled, NodeId(e.node));
        ASSERT_NE(edge, nullptr);
        EXPECT_EQ(edge->consumer.port, e.input);
    }
}

TEST(SessionCompileCompiler, OperatorInputsOfMultiplicityManyAndOptionalInputsAreAccepted) {
    const Registries registries;
    SpecBuilder b;
    const auto mix = b.add_operator(op::mix);
    const auto transcribe = b.add_operator(op::transcribe);
    b.route(mix, stem(b.capture()), "in");
    b.route(mix, stem(b.capture()), "in");
    b.route(transcribe, out(mix), "audio");  // "context" stays unconnected.
    b.route(b.endpoint(ep::text, ep::text_type), out(transcribe, "text"));
    const auto compiled = registries.compile(b.spec());
    ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();

    std::size_t into_mix = 0;
    for (const auto& edge : compiled->graph.edges) {
        // The two captured stems take nodes 0 and 1, so the mixer, declared first among the
        // operators, is node 2.
        if (edge.consumer == graph::compile::InputPortRef{NodeId(2), "in"}) ++into_mix;
    }
    EXPECT_EQ(into_mix, 2u);
    // The mixer's input is the one place where two edges meet; the other inputs have one producer
    // each and form no group.
    ASSERT_EQ(compiled->plan.fan_in_groups.size(), 1u);
    EXPECT_EQ(compiled->plan.fan_in_groups[0].edges.size(), 2u);
}

TEST(SessionCompileCompiler, EachKindOfRouteGetsItsSettings) {
    // The two inputs of ep::multi differ in layout: "audio" takes any, "aux" takes mono. The
    // expected media therefore tells which input the compiler took it from.
    const auto multi_audio = MediaCaps::audio(caps(rate_hz, std::nullopt, ChannelLayout::Any));
    const auto mono = MediaCaps::audio(session_mono());
    const struct {
        std::string name;
        std::function<graph::RouteId(SpecBuilder&)> build;
        std::optional<RouteSettings> expected;
    } cases[] = {
        {"stem, endpoint without settings", [](SpecBuilder& b) { return b.route(b.polled(), stem(b.capture())); },
         std::nullopt},
        {"stem, the endpoint's settings with its input's media",
         [](SpecBuilder& b) {
             // The endpoint's settings are kept except for their media, which is replaced by that
             // of the input the route selects.
             return b.route(b.endpoint(ep::multi, ep::multi_type, {}, endpoint_route()), stem(b.capture()), "audio");
         },
         with_media(endpoint_route(), multi_audio)},
        // The selected input's media, not that of the input named "audio".
        {"stem, into another input than audio",
         [](SpecBuilder& b) {
             return b.route(b.endpoint(ep::multi, ep::multi_type, {}, endpoint_route()), stem(b.capture()), "aux");
         },
         with_media(endpoint_route(), mono)},
        {"re-entered stem, endpoint without settings",
         [](SpecBuilder& b) {
             const auto o = b.add_operator(op::gain);
             b.route(o, stem(b.capture()), "in");
             return b.route(b.polled(), stem(b.reenter(o)));
         },
         std::nullopt},
        {"source audio, the endpoint's settings with its input's media",
         [](SpecBuilder& b) {
             return b.route(b.endpoint(ep::multi, ep::multi_type, {}, endpoint_route()), b.output(b.source(), "pcm"),
                            "aux");
         },
         with_media(endpoint_route(), mono)},
        {"source text, the endpoint's settings with its input's media",
         [](SpecBuilder& b) {
             return b.route(b.endpoint(ep::text, ep::text_type, {}, endpoint_route()), b.output(b.source(), "text"));
         },
         with_media(endpoint_route(), MediaCaps::text())},
        {"operator output, the operator's settings and not the endpoint's",
         [](SpecBuilder& b) {
             // Here the media is not replaced: the expected value is the operator's output
             // settings unchanged, though the route selects "aux" and the endpoint brings settings
             // of its own.
             const auto o = b.add_operator(op::gain);
             b.route(o, stem(b.capture()), "in");
             return b.route(b.endpoint(ep::multi, ep::multi_type, {}, endpoint_route()), out(o), "aux");
         },
         operator_output_route()},
    };
    const Registries registries;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpecBuilder b;
        const auto route = c.build(b);
        const auto compiled = registries.compile(b.spec());
        ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
        const auto node = endpoint_node(*compiled, route);
        ASSERT_TRUE(node.has_value());
        const auto* edge = edge_into(*compiled, *node);
        ASSERT_NE(edge, nullptr);
        EXPECT_EQ(edge->declared_settings, c.expected);
    }
}

TEST(SessionCompileCompiler, EndpointsFedByOperatorsAreAttributedToTheirSource) {
    const auto secret_config = [] {
        return endpoint_decl::EndpointConfiguration().with("k", "v").with_sensitive("token", util::SecretString("t"));
    };
    const auto endpoint_config = NodeConfig().with("k", "v").with_sensitive("token", util::SecretString("t"));
    // The expected origin holds ids that exist once the builder has run, so build returns it along
    // with the route to look up.
    struct Built {
        graph::RouteId route;
        StreamOrigin expected;
    };
    const struct {
        std::string name;
        std::function<Built(SpecBuilder&)> build;
    } cases[] = {
        {"all inputs from stem 3",
         [=](SpecBuilder& b) {
             // The extra endpoint and its two stems shift the numbers: the mixer's source is stem
             // 3 and the route looked up is route 5. Both mixer inputs come from that one stem, so
             // the endpoint is attributed to it and not to the mixer.
             const auto e = b.polled(secret_config());
             b.route(e, stem(b.capture()));
             b.route(e, stem(b.capture()));
             const auto s3 = b.capture();
             const auto mix = b.add_operator(op::mix);
             b.route(mix, stem(s3), "in");
             b.route(mix, stem(s3), "in");
             return Built{b.route(b.polled(secret_config()), out(mix)), stem(s3)};
         }},
        {"two stems",
         [=](SpecBuilder& b) {
             // With two different sources there is no single one to name, so the origin is the
             // mixer's output as the route wrote it: without a port name here, with "out" in the
             // mixed case further down.
             const auto mix = b.add_operator(op::mix);
             b.route(mix, stem(b.capture()), "in");
             b.route(mix, stem(b.capture()), "in");
             return Built{b.route(b.polled(secret_config()), out(mix)), out(mix)};
         }},
        {"a chain of single-input operators from a source output",
         [=](SpecBuilder& b) {
             // The search for a source goes back through both operators and ends at the source
             // output.
             const auto pcm_out = b.output(b.source(), "pcm");
             const auto first = b.add_operator(op::gain);
             const auto second = b.add_operator(op::gain);
             b.route(first, pcm_out, "in");
             b.route(second, out(first), "in");
             return Built{b.route(b.polled(secret_config()), out(second, "out")), pcm_out};
         }},
        {"a stem and a source output",
         [=](SpecBuilder& b) {
             const auto mix = b.add_operator(op::mix);
             b.route(mix, stem(b.capture()), "in");
             b.route(mix, b.output(b.source(), "pcm"), "in");
             return Built{b.route(b.polled(secret_config()), out(mix, "out")), out(mix, "out")};
         }},
        {"a re-entered stem",
         [=](SpecBuilder& b) {
             // The search stops at the re-entered stem. It does not go on through the bridge to
             // the captured stem behind it.
             const auto producer = b.add_operator(op::gain);
             b.route(producer, stem(b.capture()), "in");
             const auto reentered = b.reenter(producer);
             const auto consumer = b.add_operator(op::gain);
             b.route(consumer, stem(reentered), "in");
             return Built{b.route(b.polled(secret_config()), out(consumer)), stem(reentered)};
         }},
    };
    const Registries registries;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpecBuilder b;
        const auto built = c.build(b);
        const auto compiled = registries.compile(b.spec());
        ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
        const auto* binding = endpoint_binding(*compiled, built.route);
        ASSERT_NE(binding, nullptr);
        EXPECT_EQ(binding->origin, built.expected) << debug_form(binding->origin);
        // Whether the configuration came from the endpoint or from a lowerer, it is the endpoint's,
        // secrets still marked.
        const auto node = endpoint_node(*compiled, built.route);
        EXPECT_EQ(compiled->graph.find_node(*node)->spec.config, endpoint_config);
    }
}

// The edge that starts at a node (the first, by edge order).
const graph::compile::ResolvedEdge* edge_from(const CompiledSession& session, NodeId node) {
    // The pointer leads into the session and holds as long as its edge list does; a node without
    // outgoing edges gives null.
    for (const auto& edge : session.graph.edges) {
        if (edge.producer.node == node) return &edge;
    }
    return nullptr;
}

// A stereo stem into a mono input goes through the mono mix. Settings declared for the route belong
// to the edge that reaches the consumer (its media, jitter budget and copy policy included); the
// stem's edge into the mixer carries the same settings with the mixer input's media. Mono stems
// and undeclared settings go as they always did.
TEST(SessionCompileCompiler, StereoStemsReachMonoInputsThroughTheMixerWithTheDeclaredSettings) {
    Registries registries;
    // Without this the stereo cases would fail with the unavailable adapter seen in the table of
    // refusals.
    registries.define_mono_mix();
    const auto mono = MediaCaps::audio(session_mono());
    // The mixer's input accepts any layout, which lets the stereo stem connect to it directly.
    const auto mixer_input = MediaCaps::audio(caps(rate_hz, frame_samples, ChannelLayout::Any));
    const struct {
        const char* name;
        std::string_view operator_id;
        std::string_view type;
        std::optional<std::string> input;
    } endpoints[] = {
        {"endpoint with one mono input", ep::mono, ep::mono_type, std::nullopt},
        {"mono aux input of an endpoint with two", ep::multi, ep::multi_type, "aux"},
    };
    for (const auto& endpoint : endpoints) {
        // Together with the table this gives eight compilations, so each effect is seen with and
        // without its cause.
        for (const bool declared : {true, false}) {
            for (const bool stereo : {true, false}) {
                SCOPED_TRACE(fmt::format("{}, settings {}declared, {} stem", endpoint.name, declared ? "" : "not ",
                                         stereo ? "stereo" : "mono"));
                SpecBuilder b;
                const auto s = stereo ? b.capture(selector::ApplicationProcessId{7}) : b.capture();
                const auto e = b.endpoint(endpoint.operator_id, endpoint.type, {},
                                          declared ? std::optional(endpoint_route()) : std::nullopt);
                const auto route = b.route(e, stem(s), endpoint.input);
                const auto compiled = registries.compile(b.spec());
                ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();

                const auto node = endpoint_node(*compiled, route);
                ASSERT_TRUE(node.has_value());
                const auto* last = edge_into(*compiled, *node);
                ASSERT_NE(last, nullptr);
                EXPECT_EQ(last->declared_settings,
                          declared ? std::optional(with_media(endpoint_route(), mono)) : std::nullopt);
                ASSERT_TRUE(last->negotiated_settings.has_value());
                // The 400 ms come from the endpoint's settings and have to survive negotiation.
                EXPECT_EQ(last->negotiated_settings->jitter_budget_ms,
                          declared ? std::optional<std::uint32_t>(400) : std::nullopt);
                EXPECT_EQ(last->negotiated_media, mono);
                // 400 ms of 20 ms frames, or the default without a budget.
                EXPECT_EQ(compiled->plan.edge_capacity(last->id), declared ? 20u : graph::plan::default_capacity_frames);

                const auto* producer = compiled->graph.find_node(last->producer.node);
                ASSERT_NE(producer, nullptr);
                // The mixer is recognised by the type of the node that feeds the endpoint. When
                // present it is the third node, next to the stem and the endpoint.
                const bool mixed = producer->spec.type_id == NodeTypeId(graph::compile::mono_mix_node_type);
                EXPECT_EQ(mixed, stereo);
                EXPECT_EQ(compiled->graph.nodes.size(), stereo ? 3u : 2u);
                if (!mixed) continue;
                const auto* first = edge_into(*compiled, producer->id());
                ASSERT_NE(first, nullptr);
                // Both lookups must give the same edge object, so the stem's first edge is the one
                // into the mixer and not one that bypasses it.
                EXPECT_EQ(first, edge_from(*compiled, NodeId(0)));
                EXPECT_EQ(first->declared_settings,
                          declared ? std::optional(with_media(endpoint_route(), mixer_input)) : std::nullopt);
            }
        }
    }
}

TEST(SessionCompileCompiler, StereoStemReachesAnOperatorWithAMonoInputRouteThroughTheMixer) {
    Registries registries;
    registries.define_mono_mix();
    SpecBuilder b;
    const auto o = b.add_operator(op::mono_in);
    b.route(o, stem(b.capture(selector::ApplicationProcessId{7})), "in");
    b.route(b.polled(), out(o));
    const auto compiled = registries.compile(b.spec());
    ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();

    const auto& manifest = registries.nodes.async_factory_by_operator(op::mono_in)->manifest();
    // Lowering makes the stem node 0 and the operator node 1. The mixer comes in without
    // renumbering them, so node 1 is still the operator.
    const auto* into_operator = edge_into(*compiled, NodeId(1));
    ASSERT_NE(into_operator, nullptr);
    // For an operator the settings come from its manifest. The edge into it has them unchanged,
    // while the edge into the mixer has them with the media of the mixer's input.
    EXPECT_EQ(into_operator->declared_settings, manifest.input_route());
    const auto* mixer = compiled->graph.find_node(into_operator->producer.node);
    ASSERT_NE(mixer, nullptr);
    EXPECT_EQ(mixer->spec.type_id, NodeTypeId(graph::compile::mono_mix_node_type));
    const auto* into_mixer = edge_into(*compiled, mixer->id());
    ASSERT_NE(into_mixer, nullptr);
    EXPECT_EQ(into_mixer->producer.node, NodeId(0));
    EXPECT_EQ(into_mixer->declared_settings,
              with_media(manifest.input_route(), MediaCaps::audio(caps(rate_hz, frame_samples, ChannelLayout::Any))));
}

// The plan is sized by the session's frame, which the engine must always pass.
TEST(SessionCompileCompiler, TheSessionFrameIsRequiredAndSizesThePlan) {
    // Leaves out the frame argument and expects that no constructor accepts the rest, so a default
    // value for that parameter would break this test. The extra parentheses keep the commas
    // between template arguments from splitting the macro's argument.
    EXPECT_FALSE((std::is_constructible_v<SessionCompiler, Lowerers, const graph::NodeRegistry&,
                                          const endpoint::EndpointOperatorCatalog&,
                                          const extensions::source::SourceRegistry*>));
    const Registries registries;
    SpecBuilder b;
    b.route(b.polled(), stem(b.capture()));
    // One channel at 48000 Hz for 40 ms is 48000 * 40 / 1000 = 1920 samples, counted below as
    // floats. A 20 ms frame would give 960, so the check fails if the frame passed here is
    // ignored.
    const graph::plan::FrameSpec frame{.sample_rate_hz = rate_hz, .channels = 1, .frame_duration_ms = 40};
    const auto compiled =
        SessionCompiler(registries.lowerers(), registries.nodes, registries.catalog, &registries.sources, frame)
            .compile(b.spec());
    ASSERT_TRUE(compiled.has_value()) << compiled.error().to_string();
    ASSERT_EQ(compiled->plan.edge_memory_plans.size(), 1u);
    EXPECT_EQ(compiled->plan.edge_memory_plans[0].bytes_per_frame, 1920u * sizeof(float));
}

}  // namespace
}  // namespace tindervox::session::compile::testing
