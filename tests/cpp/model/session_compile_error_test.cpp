// Session compile errors: every variant and every wrapped inner error, with its display text, its
// dotted code and exactly the diagnostic fields that are set.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "engine/model/session/compile/session_compile_error.h"

namespace tindervox::session::compile::error {
namespace {

using graph::EdgeId;
using graph::NodeId;
using graph::NodeTypeId;
using graph::OperatorInstanceId;
using graph::PortDirection;
namespace ce = graph::compile::compile_error;
namespace pe = graph::plan::plan_error;
namespace se = session::error;

// One expected outcome. The four builder functions below return lists of these; the main test
// joins the lists, compares each error with its text and diagnostic, and then reads the variant
// index inside the error to prove coverage. The diagnostic is compared as a whole, so a field left
// out of an initializer is itself an expectation: it must be unset on the real one.
struct Case {
    SessionCompileError error;
    // Checked against both to_string() and the fmt output, and also used as the trace label that
    // names the failing case.
    std::string text;
    SessionCompileDiagnostic diagnostic;
};

// The expected texts in own_cases spell this id out literally, so a change here must be repeated
// there. It is a string_view, which does not convert to std::string implicitly; hence the explicit
// std::string(source_type) in the cases.
constexpr std::string_view source_type = "io.tindervox.source.test.v1";

// Covers the variants that carry their own data rather than another error. Ids are shown in two
// ways: the text prints OperatorInstanceId(4), while the diagnostic holds the bare number 4.
// Free-form reasons, such as the one in InvalidExternalSourceConfiguration, appear in the text but
// fill no diagnostic field.
std::vector<Case> own_cases() {
    // Shared by the four cases about an operator instance's ports, so all of them expect the
    // number 4 in both text and diagnostic.
    const OperatorInstanceId four(4);
    // A new variant needs an entry here, or the count at the end of the main test falls short.
    // Mind the argument order in OperatorNodeTypeMismatch: the first node type is the one the
    // operator resolves to and ends up in actual, the second is the one asked for and ends up in
    // expected. So endpoint.a is actual and endpoint.b is expected.
    return {
        {UnknownOperator{"io.test.endpoint.v1"},
         "operator io.test.endpoint.v1 is not registered",
         {.code = "compile.unknown_operator", .operator_id = "io.test.endpoint.v1"}},
        {OperatorNodeTypeMismatch{"io.test.endpoint.v1", NodeTypeId("endpoint.a"), NodeTypeId("endpoint.b")},
         "operator io.test.endpoint.v1 resolves to node type endpoint.a, not endpoint.b",
         {.code = "compile.operator_node_type_mismatch",
          .operator_id = "io.test.endpoint.v1",
          .expected = "endpoint.b",
          .actual = "endpoint.a"}},
        {UnknownAsyncOperator{"io.test.op.v1"},
         "async operator io.test.op.v1 is not registered",
         {.code = "compile.unknown_async_operator", .operator_id = "io.test.op.v1"}},
        {UnknownEndpointNodeType{NodeTypeId("endpoint.ghost")},
         "derived endpoint node type endpoint.ghost is not registered",
         {.code = "compile.unknown_endpoint_node_type", .node_type_id = "endpoint.ghost"}},
        {AmbiguousEndpointInput{NodeTypeId("endpoint.deaf"), 0},
         "derived endpoint node type endpoint.deaf has 0 inputs; send(destination) requires exactly one",
         {.code = "compile.ambiguous_endpoint_input", .node_type_id = "endpoint.deaf", .expected = "1", .actual = "0"}},
        {AmbiguousOperatorPort{"io.test.op.v1", PortDirection::Input},
         "operator io.test.op.v1 requires explicit input port selection",
         {.code = "compile.ambiguous_operator_port", .operator_id = "io.test.op.v1", .direction = "input"}},
        {UnknownOperatorPort{"io.test.op.v1", "side", PortDirection::Output},
         "operator io.test.op.v1 has no output port named 'side'",
         {.code = "compile.unknown_operator_port",
          .operator_id = "io.test.op.v1",
          .port_name = "side",
          .direction = "output"}},
        {MissingRequiredOperatorInput{four, "audio"},
         "operator instance OperatorInstanceId(4) required input port 'audio' is not connected",
         {.code = "compile.missing_required_operator_input",
          .operator_instance_id = 4,
          .port_name = "audio",
          .direction = "input"}},
        {InvalidAudioBridgeOutput{four, "text"},
         "operator instance OperatorInstanceId(4) output 'text' cannot enter the audio bridge because it is not "
         "concrete PCM",
         {.code = "compile.invalid_audio_bridge_output",
          .operator_instance_id = 4,
          .port_name = "text",
          .direction = "output"}},
        {AudioBridgeOutputNotExclusive{four, "out"},
         "operator instance OperatorInstanceId(4) output 'out' must have exactly one generated-audio consumer",
         {.code = "compile.audio_bridge_output_not_exclusive",
          .operator_instance_id = 4,
          .port_name = "out",
          .direction = "output"}},
        {DuplicateOperatorInputConnection{four, "in"},
         "operator instance OperatorInstanceId(4) input port 'in' is connected more than once",
         {.code = "compile.duplicate_operator_input_connection",
          .operator_instance_id = 4,
          .port_name = "in",
          .direction = "input"}},
        {UnknownSourceNodeType{NodeTypeId(source_type)},
         "required source node type io.tindervox.source.test.v1 is not registered",
         {.code = "compile.unknown_source_node_type", .node_type_id = std::string(source_type)}},
        {UnknownExternalSource{std::string(source_type)},
         "external source type io.tindervox.source.test.v1 is not registered on SessionEngine",
         {.code = "compile.unknown_external_source", .source_type_id = std::string(source_type)}},
        {UnknownExternalSourceOutput{std::string(source_type), "video"},
         "external source type io.tindervox.source.test.v1 has no declared output port named 'video'",
         {.code = "compile.unknown_external_source_output",
          .source_type_id = std::string(source_type),
          .port_name = "video",
          .direction = "output"}},
        {InvalidExternalSourceConfiguration{std::string(source_type), "invalid config 'bad': not accepted"},
         "external source type io.tindervox.source.test.v1 configuration is invalid: invalid config 'bad': not "
         "accepted",
         {.code = "compile.invalid_external_source_configuration", .source_type_id = std::string(source_type)}},
        {UnknownEndpointInputPort{NodeTypeId("endpoint.test.multi"), "side"},
         "endpoint node type endpoint.test.multi has no input port named 'side'",
         {.code = "compile.unknown_endpoint_input_port",
          .node_type_id = "endpoint.test.multi",
          .port_name = "side",
          .direction = "input"}},
    };
}

// Covers errors raised by the session declaration and carried inside Declaration. Their codes
// start with "session." instead of "compile.", and two of them are shared:
// session.no_source_outputs and session.unknown_source each stand for two variants. A code
// therefore cannot identify a variant, which is why coverage is counted by variant index.
std::vector<Case> declaration_cases() {
    // Takes a bare code instead of a full diagnostic, because a wrapped declaration error sets
    // nothing else. The ids and port names these errors hold show up in the text alone; if one of
    // them began to fill a field such as operator_instance_id, the comparison would fail.
    const auto declaration = [](se::SessionError inner, std::string text, std::string code) {
        return Case{Declaration{std::move(inner)}, std::move(text), {.code = std::move(code)}};
    };
    // The order of members differs between similar errors: SourceOutputWithoutRoute takes the
    // instance and then the port, UnknownSourceOutput takes the port and then the instance.
    return {
        declaration(se::NoSources{}, "session must contain at least one built-in or external source",
                    "session.no_sources"),
        declaration(se::StemWithoutRoute{graph::StemId(3)}, "stem StemId(3) has no destination route",
                    "session.no_routes"),
        declaration(se::SourceWithoutOutput{graph::SourceInstanceId(1)},
                    "external source instance SourceInstanceId(1) has no declared output", "session.no_source_outputs"),
        declaration(se::SourceOutputWithoutRoute{graph::SourceInstanceId(1), "pcm"},
                    "external source instance SourceInstanceId(1) output 'pcm' has no destination route (the audio "
         "input whose source_id is 1, or the source instance whose instance_id is 1, needs a route for "
         "its output 'pcm': send, record or publish it, or take it through an operator)",
                    "session.no_source_outputs"),
        declaration(se::InvalidSelector{"application name cannot be empty"},
                    "invalid source selector: application name cannot be empty", "session.invalid_selector"),
        declaration(se::InvalidEndpoint{"node type id cannot be empty"},
                    "endpoint descriptor is invalid: node type id cannot be empty", "session.invalid_endpoint"),
        declaration(se::InvalidOperator{"operator id cannot be empty"},
                    "operator descriptor is invalid: operator id cannot be empty", "session.invalid_operator"),
        declaration(se::InvalidRoute{"duplicate route id RouteId(2)"},
                    "route descriptor is invalid: duplicate route id RouteId(2)", "session.invalid_route"),
        declaration(se::ForeignEndpoint{SessionId(2), SessionId(1)},
                    "endpoint belongs to session SessionId(2), expected SessionId(1)", "session.foreign_endpoint"),
        declaration(se::DraftFrozen{SessionId(4)}, "session draft SessionId(4) is already frozen",
                    "session.draft_frozen"),
        declaration(se::DraftLockPoisoned{}, "session draft lock is poisoned", "session.internal_state_unavailable"),
        declaration(se::IdExhausted{}, "session identifier space is exhausted", "session.id_exhausted"),
        declaration(se::UnsupportedVersion{1, 6}, "unsupported SessionSpec version 1.6", "session.unsupported_version"),
        declaration(se::UnknownEndpoint{graph::EndpointId(9)}, "route references unknown endpoint EndpointId(9)",
                    "session.unknown_endpoint"),
        declaration(se::UnknownStem{graph::StemId(3)}, "route references unknown stem StemId(3)",
                    "session.unknown_stem"),
        declaration(se::UnknownSourceInstance{graph::SourceInstanceId(2)},
                    "route references unknown external source instance SourceInstanceId(2)", "session.unknown_source"),
        declaration(se::UnknownSourceOutput{"pcm", graph::SourceInstanceId(2)},
                    "route references unknown output 'pcm' on external source instance SourceInstanceId(2)",
                    "session.unknown_source"),
        declaration(se::UnknownOperatorInstance{OperatorInstanceId(5)},
                    "route references unknown operator instance OperatorInstanceId(5)",
                    "session.unknown_operator_instance"),
        declaration(se::OperatorWithoutDestination{OperatorInstanceId(5), ""},
                    "operator instance OperatorInstanceId(5) has no terminal destination",
                    "session.operator_has_no_destination"),
    };
}

// Covers the graph compiler's errors carried inside Graph, with codes under "compile.graph.". A
// NodeId or EdgeId becomes the plain number in node_index or edge_index, so NodeId(7) is expected
// as 7.
std::vector<Case> graph_cases() {
    // Unlike the helper for declaration errors, this one takes the whole diagnostic, since each
    // graph error fills its own set of fields.
    const auto wrap = [](graph::compile::CompileError inner, std::string text, SessionCompileDiagnostic d) {
        return Case{Graph{std::move(inner)}, std::move(text), std::move(d)};
    };
    // Which value counts as expected depends on the error. MediaMismatch and SignalMismatch name
    // the stream's side first, so their first string is actual and the second expected.
    // ClockDomainMismatch is the other way round: Capture comes first and is expected. Clock
    // domains are also written differently in the two outputs, "Capture" in the text and "capture"
    // in the diagnostic. The safety and partition of SafetyPartitionMismatch reach the text but no
    // field.
    return {
        wrap(ce::UnknownNodeType{NodeTypeId("endpoint.ghost")}, "unknown node type: endpoint.ghost",
             {.code = "compile.graph.unknown_node_type", .node_type_id = "endpoint.ghost"}),
        wrap(ce::InvalidNodeConfig{NodeTypeId("operator.test.gain"), "invalid config 'bad': not accepted"},
             "node operator.test.gain has invalid config: invalid config 'bad': not accepted",
             {.code = "compile.graph.invalid_config", .node_type_id = "operator.test.gain"}),
        wrap(ce::UnknownNode{NodeId(7)}, "edge references unknown node 7",
             {.code = "compile.graph.unknown_node", .node_index = 7}),
        wrap(ce::UnknownPort{NodeId(2), "aux"}, "node 2: unknown port aux",
             {.code = "compile.graph.unknown_port", .node_index = 2, .port_name = "aux"}),
        wrap(ce::WrongPortDirection{NodeId(2), "audio"}, "node 2: port audio connected against its declared direction",
             {.code = "compile.graph.wrong_port_direction", .node_index = 2, .port_name = "audio"}),
        wrap(ce::ClockDomainMismatch{NodeId(4), "in", graph::ClockDomain::Capture, graph::ClockDomain::Playback},
             "node 4: input port in fans in clock domains Capture and Playback without a clock adapter",
             {.code = "compile.graph.clock_domain_mismatch",
              .node_index = 4,
              .port_name = "in",
              .expected = "capture",
              .actual = "playback"}),
        wrap(ce::MediaMismatch{EdgeId(3), "Text", "Binary(Raw)"}, "edge 3: media Text incompatible with Binary(Raw)",
             {.code = "compile.graph.media_mismatch", .edge_index = 3, .expected = "Binary(Raw)", .actual = "Text"}),
        wrap(ce::SignalMismatch{EdgeId(3), "SignalSpec { a }", "SignalSpec { b }"},
             "edge 3: signal SignalSpec { a } incompatible with SignalSpec { b }: the stream carries SignalSpec { a } "
             "and its consumer reads SignalSpec { b }; route a stream of the kind the consumer reads, or have the "
             "consumer read SignalSpec { a } (or any)",
             {.code = "compile.graph.signal_mismatch",
              .edge_index = 3,
              .expected = "SignalSpec { b }",
              .actual = "SignalSpec { a }"}),
        wrap(ce::SafetyPartitionMismatch{NodeId(5), NodeTypeId("x.node"), graph::ExecutionSafety::BlockingAllowed,
                                         graph::ExecutionPartition::RealtimeCpu},
             "node 5 (x.node) safety BlockingAllowed is incompatible with partition RealtimeCpu",
             {.code = "compile.graph.invalid_safety_contract", .node_index = 5, .node_type_id = "x.node"}),
        wrap(ce::InvalidRealtimeEdge{EdgeId(6), "why"}, "edge 6: invalid realtime boundary: why",
             {.code = "compile.graph.invalid_realtime_edge", .edge_index = 6}),
        wrap(ce::GraphCycle{}, "graph contains a cycle", {.code = "compile.graph.cycle_detected"}),
        wrap(ce::AdapterUnavailable{EdgeId(2), NodeTypeId("transform.mono_mix")},
             "edge 2 needs adapter transform.mono_mix but it is not registered",
             {.code = "compile.graph.adapter_unavailable", .edge_index = 2, .node_type_id = "transform.mono_mix"}),
        wrap(ce::AdapterWithoutPorts{EdgeId(2), NodeTypeId("transform.mono_mix")},
             "edge 2 needs adapter transform.mono_mix but it lacks an input or an output port",
             {.code = "compile.graph.adapter_without_ports", .edge_index = 2, .node_type_id = "transform.mono_mix"}),
    };
}

// Covers the planner's errors carried inside Plan, with codes under "compile.plan.". Here the text
// prints an edge as EdgeId(7), where the graph errors print a plain "edge 3".
std::vector<Case> plan_cases() {
    // Same job as the helper in graph_cases, but it wraps in Plan. The wrapper is named outright,
    // so these cases do not exercise the direct conversion that InnerErrorsWrapThemselves checks.
    const auto wrap = [](graph::plan::PlanError inner, std::string text, SessionCompileDiagnostic d) {
        return Case{Plan{std::move(inner)}, std::move(text), std::move(d)};
    };
    // The port name comes before the node in both port errors. The MoveExclusiveFanOut case uses
    // node 0 and expects node_index = 0, which tells a field set to zero from one that is unset.
    return {
        wrap(pe::FanInOnSinglePort{"in", NodeId(4)},
             "input port 'in' on node 4 has multiplicity One but receives multiple edges",
             {.code = "compile.plan.fan_in_on_single_port", .node_index = 4, .port_name = "in"}),
        wrap(pe::MoveExclusiveFanOut{"audio", NodeId(0)},
             "output port 'audio' on node 0 uses MoveExclusive in a fan-out group",
             {.code = "compile.plan.move_exclusive_fan_out", .node_index = 0, .port_name = "audio"}),
        wrap(pe::MissingEdgeContract{EdgeId(7)}, "compiled edge EdgeId(7) is missing its negotiated route settings",
             {.code = "compile.plan.missing_edge_contract", .edge_index = 7}),
        wrap(pe::MissingOutputSignal{EdgeId(7)}, "compiled edge EdgeId(7) is missing its declared output signal",
             {.code = "compile.plan.missing_output_signal", .edge_index = 7}),
    };
}

// Every variant of the error and of each error it wraps, each exactly once.
TEST(SessionCompileError, EveryVariantAndInnerErrorHasItsTextCodeAndFields) {
    std::vector<Case> cases = own_cases();
    // The elements of a braced list are const, so part must be a copy: moving out of a const
    // reference would compile but quietly copy each case.
    for (auto part : {declaration_cases(), graph_cases(), plan_cases()}) {
        cases.insert(cases.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }

    // One set per variant type, because indices start again at 0 in each of them. In a single set,
    // index 0 of the session error would clash with index 0 of the graph error.
    std::set<std::size_t> own, declaration, compile, plan;
    for (const auto& c : cases) {
        // Adds the case's text to each failure below, which would otherwise point at the same line
        // of the loop for every case.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.to_string(), c.text);
        // Formatting through fmt uses a formatter of its own, so it is held to the same text
        // separately.
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        const auto diagnostic = c.error.diagnostic();
        // Compares all fields at once, set and unset alike. The debug form is printed on failure
        // so that the differing field can be read off.
        EXPECT_EQ(diagnostic, c.diagnostic) << debug_form(diagnostic);

        // The three wrappers are tried first and counted by the index of the error they hold.
        // insert().second is false when the index is already in the set, so a second case for the
        // same inner error fails here instead of hiding a missing one behind an equal total.
        if (const auto* e = c.error.get_if<Declaration>()) {
            EXPECT_TRUE(declaration.insert(e->error.variant().index()).second);
        } else if (const auto* e = c.error.get_if<Graph>()) {
            EXPECT_TRUE(compile.insert(e->error.value().index()).second);
        } else if (const auto* e = c.error.get_if<Plan>()) {
            EXPECT_TRUE(plan.insert(e->error.value().index()).second);
        } else {
            // Reached by errors that are none of the three wrappers, so the outer variant's own
            // index identifies them.
            EXPECT_TRUE(own.insert(c.error.value().index()).second);
        }
    }
    // The three wrappers are covered through their inner errors.
    EXPECT_EQ(own.size(), std::variant_size_v<SessionCompileError::Value> - 3);
    // Equal sizes are enough to prove coverage: the inserts above reject duplicates, so 19
    // distinct indices in a variant of 19 alternatives leave none out. Adding an alternative to
    // the session error raises the right-hand side and fails the test until a case is added. The
    // two checks below work the same way, with 13 graph cases and 4 plan cases.
    EXPECT_EQ(declaration.size(), std::variant_size_v<se::SessionError::Variant>);
    EXPECT_EQ(compile.size(), std::variant_size_v<graph::compile::CompileError::Value>);
    EXPECT_EQ(plan.size(), std::variant_size_v<graph::plan::PlanError::Value>);
}

// Checks the conversion that lets code hand an inner error straight to SessionCompileError without
// naming the wrapper. The cases above always name Declaration, Graph or Plan, so a conversion that
// picked the wrong wrapper would pass unnoticed there.
TEST(SessionCompileError, InnerErrorsWrapThemselves) {
    EXPECT_TRUE(SessionCompileError(se::SessionError(se::NoSources{})).is<Declaration>());
    EXPECT_TRUE(SessionCompileError(graph::compile::CompileError(ce::GraphCycle{})).is<Graph>());
    EXPECT_TRUE(SessionCompileError(graph::plan::PlanError(pe::MissingEdgeContract{EdgeId(1)})).is<Plan>());
}

// Checks the starting point for building a diagnostic: create() fills the code and leaves every
// other field unset.
TEST(SessionCompileError, NewDiagnosticHasOnlyItsCode) {
    const auto d = SessionCompileDiagnostic::create("compile.graph.cycle_detected");
    EXPECT_EQ(d, SessionCompileDiagnostic{.code = "compile.graph.cycle_detected"});
    // Pins the field order and the way unset fields print, as None. The main test relies on this
    // form for its failure messages. A new diagnostic field has to be added to this string at its
    // place in the order.
    EXPECT_EQ(debug_form(d),
              "SessionCompileDiagnostic { code: \"compile.graph.cycle_detected\", node_index: None, edge_index: None, "
              "operator_id: None, operator_instance_id: None, node_type_id: None, source_type_id: None, port_name: "
              "None, direction: None, expected: None, actual: None }");
}

}  // namespace
}  // namespace tindervox::session::compile::error
