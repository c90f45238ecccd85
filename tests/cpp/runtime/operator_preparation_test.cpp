// Operator preparation: output branches and fan-outs, and the preparation context checked against
// the operator's manifest.
#include <gtest/gtest.h>

#include "engine/runtime/operators/async_operator_preparation.h"
#include "engine/runtime/plan/plan_edge.h"
#include "tests/cpp/runtime/operator_fixtures.h"

namespace tindervox::runtime::operators {
namespace {

using graph::NodeError;
using fixtures::text_operator_manifest;
using fixtures::text_route;

// Checks the two steps that bind an operator's ports before it runs: build_named_output_branches
// turns branch specs into fan-outs and receivers, and session_composed_prepare_context compares
// inputs and outputs with the manifest. The helpers build a branch spec, a typed input and a
// compiled input, each valid by default, so a test changes just the part it wants refused.
// Failures are compared as complete NodeError values, which makes the message wording part of the
// contract. The last test skips the context and turns inputs into worker sources.
NamedOutputBranchSpec preparation_branch(std::string port, graph::RouteSettings route = text_route(), std::size_t capacity = 4) {
    return {std::move(port), typed::TypedEdgeBranchSpec{std::move(route), capacity}};
}

// Without a schema the signal is plain UTF-8 text, which the manifest's "in" port accepts; passing
// one is how a test makes the port disagree with its manifest.
SessionOperatorInput preparation_input(std::string port, std::optional<std::string_view> schema = std::nullopt) {
    graph::SignalSpec signal{graph::SignalClass::text(graph::TextFormat::Utf8)};
    if (schema) signal.schema = graph::SchemaRef(*schema);
    // Only the receiver is handed on. The sender ends with this function, which is enough because
    // no test here sends or receives a signal.
    auto [sender, receiver] = typed::SignalEdge::bounded_with_payload_limit<graph::SharedSignalEnvelope>(4, 4096);
    return TypedOperatorInput{std::move(port), signal, graph::MediaCaps::text(), text_route(), std::nullopt, 4,
                              std::move(receiver)};
}

// A compiled input whose receiver was made for `receiver_edge` into node 2, with a binding that
// declares `declared_edge` into `declared_node`.
SessionOperatorInput compiled_input(graph::EdgeId receiver_edge, graph::EdgeId declared_edge,
                                    graph::NodeId declared_node = graph::NodeId(2)) {
    // The receiver is made for node 2 whatever the caller declares, so passing another
    // declared_node is enough to produce a mismatch.
    auto [sender, receiver] = plan::make_plan_edge(plan::PlanEdgeTarget{receiver_edge, graph::NodeId(2), "in"}, 4);
    // Only the edge and node come from the caller; the other fields stay fixed, so a refused
    // binding can be traced to those two.
    CompiledOperatorInputDetails details{
        .edge = declared_edge,
        .node = declared_node,
        .port_name = "in",
        .signal = {graph::SignalClass::text(graph::TextFormat::Utf8)},
        .route = text_route(),
        .media = graph::MediaCaps::text(),
        .queue_capacity = 4,
        .stem = {},
    };
    return CompiledOperatorInput{std::move(receiver), std::move(details)};
}

TEST(OperatorPreparation, OutputBranchesGroupByDeclaredPortInBranchOrder) {
    const auto manifest = text_operator_manifest();
    // Both specs name the same port but differ in capacity, 4 and then 2, so the receivers can be
    // told apart and their order checked.
    auto built = build_named_output_branches(manifest, {preparation_branch("out"), preparation_branch("out", text_route(), 2)});
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    // Two branches on one port share a single fan-out, while each branch still gets a receiver of
    // its own.
    ASSERT_EQ(built->fanouts.size(), 1u);
    EXPECT_EQ(built->fanouts[0].port_name, "out");
    EXPECT_EQ(built->fanouts[0].fanout.branches().size(), 2u);
    ASSERT_EQ(built->outputs.size(), 2u);
    EXPECT_EQ(built->outputs[0].port_name, "out");
    EXPECT_EQ(built->outputs[0].receiver.capacity(), 4u);
    EXPECT_EQ(built->outputs[1].receiver.capacity(), 2u);
}

TEST(OperatorPreparation, OutputBranchFailures) {
    const auto manifest = text_operator_manifest();
    graph::RouteSettings unlimited = text_route();
    // Clearing the limit leaves a route that is otherwise the valid one, so the refusal can only
    // come from the absent payload size.
    unlimited.max_payload_bytes.reset();
    // The undeclared port follows a valid "out" branch, so the case also shows that one good
    // branch does not carry a bad one through.
    const struct {
        const char* name;
        std::vector<NamedOutputBranchSpec> branches;
        std::string message;
    } cases[] = {
        {"no branches", {}, "async operator requires at least one output branch"},
        {"undeclared port", {preparation_branch("out"), preparation_branch("nope")}, "async operator output port 'nope' is not declared"},
        {"no payload limit", {preparation_branch("out", unlimited)}, "typed edge branch requires an explicit maximum payload size"},
    };
    for (const auto& c : cases) {
        auto built = build_named_output_branches(manifest, c.branches);
        ASSERT_FALSE(built.has_value()) << c.name;
        EXPECT_EQ(built.error(), NodeError::prepare_failed(c.message)) << c.name;
    }
}

TEST(OperatorPreparation, ContextHoldsInputsThenRoutedOutputs) {
    const auto manifest = text_operator_manifest();
    // Inputs are moved in one at a time, since an initializer list could only copy its elements.
    std::vector<SessionOperatorInput> inputs;
    inputs.push_back(preparation_input("in"));
    // This binds "in" a second time, now through a plan edge; the context keeps both inputs in the
    // order they were pushed.
    inputs.push_back(compiled_input(graph::EdgeId(5), graph::EdgeId(5)));
    auto context = session_composed_prepare_context(manifest, inputs, {preparation_branch("out", text_route(), 3)});
    ASSERT_TRUE(context.has_value()) << context.error().to_string();
    ASSERT_EQ(context->inputs().size(), 2u);
    // A typed input has no plan edge to report, whereas the compiled one reports the edge its
    // receiver was made for.
    EXPECT_EQ(context->inputs()[0].edge(), std::nullopt);
    EXPECT_EQ(context->inputs()[1].edge(), graph::EdgeId(5));
    ASSERT_EQ(context->outputs().size(), 1u);
    EXPECT_EQ(context->outputs()[0].name(), "out");
    // The capacity 3 differs from the helper's default of 4, so it must have come from this
    // branch's spec.
    EXPECT_EQ(context->outputs()[0].capacity(), 3u);
    EXPECT_EQ(context->partition(), graph::ExecutionPartition::AsyncWorker);
}

TEST(OperatorPreparation, ContextFailures) {
    const auto manifest = text_operator_manifest();
    // Takes the inputs by value and moves them into the vector; the comma fold keeps them in
    // argument order.
    const auto make_inputs = [](auto... items) {
        std::vector<SessionOperatorInput> inputs;
        (inputs.push_back(std::move(items)), ...);
        return inputs;
    };
    // The port name is declared here and only the schema differs, which separates a disagreement
    // from the undeclared port of the next check.
    EXPECT_EQ(session_composed_prepare_context(manifest, make_inputs(preparation_input("in", "tdv.other.v1")),
                                               {preparation_branch("out")})
                  .error(),
              NodeError::prepare_failed("async operator prepare port 'in' disagrees with its manifest"));
    EXPECT_EQ(session_composed_prepare_context(manifest, make_inputs(preparation_input("side")), {preparation_branch("out")}).error(),
              NodeError::prepare_failed("async operator prepare port 'side' is not declared"));
    // The input is valid this time, so the error has to come from the output side.
    EXPECT_EQ(session_composed_prepare_context(manifest, make_inputs(preparation_input("in")), {preparation_branch("gone")}).error(),
              NodeError::prepare_failed("async operator output port 'gone' is not declared"));
}

// The binding is checked against what its receiver was made for, not against anything the caller
// copied beside it; checked before any port context is built, so a later undeclared output does
// not get a say.
TEST(OperatorPreparation, CompiledInputMustMatchItsReceiversEdgeAndNode) {
    const auto manifest = text_operator_manifest();
    const struct {
        const char* name;
        graph::EdgeId edge;
        graph::NodeId node;
        bool matches;
    } cases[] = {
        {"same edge and node", graph::EdgeId(5), graph::NodeId(2), true},
        {"another edge", graph::EdgeId(6), graph::NodeId(2), false},
        {"another node", graph::EdgeId(5), graph::NodeId(3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SessionOperatorInput> inputs;
        // The receiver stays at edge 5 and node 2 in each case; only the declared pair moves, for
        // example to edge 6 with node 2.
        inputs.push_back(compiled_input(graph::EdgeId(5), c.edge, c.node));
        // Mismatched cases also name the undeclared output "gone". If outputs were looked at
        // first, the error would name that port instead of the receiver mismatch expected below.
        auto context = session_composed_prepare_context(manifest, inputs, {preparation_branch(c.matches ? "out" : "gone")});
        if (c.matches) {
            ASSERT_TRUE(context.has_value()) << context.error().to_string();
            EXPECT_EQ(context->inputs()[0].edge(), graph::EdgeId(5));
            continue;
        }
        ASSERT_FALSE(context.has_value());
        EXPECT_EQ(context.error(),
                  NodeError::prepare_failed("compiled async input receiver does not match its declared edge and node"));
    }
}

TEST(OperatorPreparation, IntoSourceKeepsWhatTheWorkerReads) {
    // into_source is called on a temporary, so the input is given up and its content lives on in
    // the source.
    AsyncOperatorWorkerSource typed_source = preparation_input("in").into_source();
    // The assertion stops the test before std::get, which throws when the variant holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<TypedWorkerSource>(typed_source));
    EXPECT_EQ(std::get<TypedWorkerSource>(typed_source).port_name, "in");

    AsyncOperatorWorkerSource compiled_source = compiled_input(graph::EdgeId(5), graph::EdgeId(5)).into_source();
    ASSERT_TRUE(std::holds_alternative<CompiledWorkerSource>(compiled_source));
    const auto& compiled = std::get<CompiledWorkerSource>(compiled_source);
    // The edge is read from the receiver itself and the port name from the details, so both halves
    // of the binding must survive the conversion.
    EXPECT_EQ(compiled.receiver.edge(), graph::EdgeId(5));
    EXPECT_EQ(compiled.details->port_name, "in");
}

}  // namespace
}  // namespace tindervox::runtime::operators
