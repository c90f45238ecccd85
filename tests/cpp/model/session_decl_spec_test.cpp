// Session spec validation: one valid spec and minimal changes to it, each reporting its exact
// sentence, including the cases where the check order decides which fault is reported.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/model/session/declaration/spec.h"

namespace tindervox::session::declaration::spec {
namespace {

using graph::EndpointId;
using graph::OperatorInstanceId;
using graph::RouteId;
using graph::SourceInstanceId;
using graph::StemId;

// Every feature once: a microphone stem, a typed source with one output feeding an operator, the
// operator's audio re-entered as stem 2 and its text output, all reaching one endpoint.
SessionSpec valid_spec() {
    // The spec is built afresh on each call, so a case can damage its copy without affecting the
    // next one. It has to pass validation as it stands: otherwise a case might report a fault that
    // was already here instead of the one it introduces.
    SessionSpec spec;
    spec.session_id = SessionId(7);
    // Re-entered audio needs 1.5, the highest requirement among the features used here. Lower
    // minor versions therefore trip one of the version gates, and 1.6 is already refused as
    // unsupported.
    spec.version = {1, 5};
    spec.stems = {{selector::Microphone{}, StemId(1)}};
    // The instance id and the source id are both 1 but are checked separately: repeating either
    // one in a second instance is a fault, even when the other differs.
    spec.source_instances = {{"io.tindervox.source.pcm.v1", {{"rate", "48000"}}, SourceInstanceId(1), 1}};
    spec.source_outputs = {{"out", SourceInstanceId(1), 1}};
    // Stem, source and stream id are 2 because re-entered audio shares these number spaces with
    // captured stems, source instances and source outputs, where 1 is taken. Setting one of them
    // back to 1 is how the cases provoke a collision.
    spec.generated_audio = {{"audio", StemId(2), OperatorInstanceId(1), 2, 2}};
    spec.endpoints = {{std::nullopt, graph::NodeTypeId("endpoint.test"), "io.test.endpoint.v1",
                       endpoint::EndpointConfiguration().with("k", "v"), std::nullopt, EndpointId(1)}};
    spec.operators = {{"io.test.operator.v1", graph::NodeConfig(), OperatorInstanceId(1)}};
    // Cases change or erase these routes by index, so their order matters. Index 0 carries stem 1
    // to the endpoint, 1 feeds the source output into the operator, 2 carries the re-entered stem
    // 2, and 3 carries the operator's text output. A new route belongs at the end, and the valid
    // variants that erase routes would need a look too.
    spec.connections = {
        {EndpointId(1), std::nullopt, StemOrigin{StemId(1)}, RouteId(1)},
        {OperatorInstanceId(1), "in", SourceOutputOrigin{"out", SourceInstanceId(1), 1, 1}, RouteId(2)},
        {EndpointId(1), std::nullopt, StemOrigin{StemId(2)}, RouteId(3)},
        {EndpointId(1), "text", OperatorOutputOrigin{"text", OperatorInstanceId(1)}, RouteId(4)},
    };
    return spec;
}

// Builds a route without an input port, so a port check cannot interfere with the fault under
// test. Callers pass id 9, which the valid spec does not use (it has 1 to 4); a repeated id would
// be reported as a duplicate route.
ConnectionSpec route(ConnectionTarget target, StreamOrigin origin, std::uint64_t id) {
    return {target, std::nullopt, std::move(origin), RouteId(id)};
}

TEST(SessionDeclSpec, ValidSpecsPass) {
    EXPECT_TRUE(valid_spec().validate().has_value());

    // An operator whose only consumer is a re-entry of its generated audio has a destination.
    auto reentry_only = valid_spec();
    // Removes route 4, the operator's text output. The operator then has no route of its own from
    // an output, and the re-entry of its "audio" port has to count as its destination.
    reentry_only.connections.pop_back();
    EXPECT_TRUE(reentry_only.validate().has_value());

    // A typed source alone is a source.
    auto source_only = valid_spec();
    // Removing both kinds of stem also means removing their routes, which would otherwise refer to
    // unknown stems. What remains is one chain: source output to operator, operator text to
    // endpoint.
    source_only.stems.clear();
    source_only.generated_audio.clear();
    // The higher index goes first. Erasing index 0 first would move the route of stem 2 from index
    // 2 to 1, and the second erase would have to follow it.
    source_only.connections.erase(source_only.connections.begin() + 2);
    source_only.connections.erase(source_only.connections.begin());
    EXPECT_TRUE(source_only.validate().has_value());
}

// One row is one fault: change edits a fresh valid spec, and text is the complete sentence
// validate must then report. The name appears in failure output to identify the row.
struct Case {
    const char* name;
    std::function<void(SessionSpec&)> change;
    const char* text;
};

const std::vector<Case>& cases() {
    // The table is built on the first call and lives until the program ends, so the returned
    // reference stays valid. Rows with two faults pin down the check order. The version rows do so
    // too: at 1.0 the spec breaks all four feature gates, and the operator gate answers first; at
    // 1.2 operators are allowed and external sources are reported. Blank names are tried as an
    // empty string, a space, a tab, a newline and the wide space U+2003, and each counts as blank.
    static const std::vector<Case> table = {
        // Version and presence.
        {"minor 6", [](SessionSpec& s) { s.version = {1, 6}; }, "unsupported SessionSpec version 1.6"},
        {"major 2", [](SessionSpec& s) { s.version = {2, 0}; }, "unsupported SessionSpec version 2.0"},
        {"major 0", [](SessionSpec& s) { s.version = {0, 5}; }, "unsupported SessionSpec version 0.5"},
        {"only operators and endpoints, before any version gate",
         [](SessionSpec& s) {
             // At 1.0 the remaining operator would fail its version gate as well. The missing
             // source is reported, so presence is checked before the gates. The outputs and
             // connections left behind now refer to removed items, but validation stops before it
             // reaches them.
             s.version = {1, 0};
             s.stems.clear();
             s.source_instances.clear();
             s.generated_audio.clear();
         },
         "session must contain at least one built-in or external source"},
        // Version gates.
        {"operators under 1.0", [](SessionSpec& s) { s.version = {1, 0}; },
         "operator descriptor is invalid: derived operators require Session schema version 1.1 or newer"},
        {"external sources under 1.2", [](SessionSpec& s) { s.version = {1, 2}; },
         "route descriptor is invalid: external sources require Session schema version 1.3 or newer"},
        {"operator target under 1.3", [](SessionSpec& s) { s.version = {1, 3}; },
         "operator descriptor is invalid: named operator connections require Session schema version 1.4 or newer"},
        {"re-entry under 1.4", [](SessionSpec& s) { s.version = {1, 4}; },
         "route descriptor is invalid: generated audio reentry requires Session schema version 1.5 or newer"},
        // Stems.
        {"duplicate stem id before the later stem's selector",
         [](SessionSpec& s) { s.stems.push_back({selector::ApplicationName{" "}, StemId(1)}); },
         "route descriptor is invalid: duplicate stem id StemId(1)"},
        {"invalid selector", [](SessionSpec& s) { s.stems[0].source = selector::ApplicationName{""}; },
         "invalid source selector: application name cannot be empty"},
        {"stem without route, before an endpoint fault",
         [](SessionSpec& s) {
             // Stem 3 is unique and has a valid selector, so its one fault is the missing route.
             // The blank operator id on the endpoint is a second fault, and it must stay
             // unreported because stem routes are checked before endpoints.
             s.stems.emplace_back(selector::SystemAudio{}, StemId(3));
             s.endpoints[0].operator_id = " ";
         },
         "stem StemId(3) has no destination route"},
        // Generated audio.
        {"re-entry reusing a capture stem id", [](SessionSpec& s) { s.generated_audio[0].stem_id = StemId(1); },
         "route descriptor is invalid: duplicate stem id StemId(1)"},
        {"blank re-entry port", [](SessionSpec& s) { s.generated_audio[0].output_port = "\t"; },
         "operator descriptor is invalid: generated audio output port cannot be empty"},
        {"re-entered stem without route", [](SessionSpec& s) { s.connections.erase(s.connections.begin() + 2); },
         "stem StemId(2) has no destination route"},
        // Source instances and outputs.
        {"source identity reused by another instance",
         [](SessionSpec& s) { s.source_instances.push_back({"io.tindervox.source.pcm.v1", {}, SourceInstanceId(2), 1}); },
         "route descriptor is invalid: duplicate external source instance or source identity"},
        {"duplicate instance id",
         [](SessionSpec& s) { s.source_instances.push_back({"io.tindervox.source.pcm.v1", {}, SourceInstanceId(1), 9}); },
         "route descriptor is invalid: duplicate external source instance or source identity"},
        {"instance without output",
         [](SessionSpec& s) { s.source_instances.push_back({"io.tindervox.source.pcm.v1", {}, SourceInstanceId(2), 9}); },
         "external source instance SourceInstanceId(2) has no declared output"},
        {"output of an unknown instance", [](SessionSpec& s) { s.source_outputs.push_back({"x", SourceInstanceId(9), 9}); },
         "route references unknown external source instance SourceInstanceId(9)"},
        {"same port twice with different streams",
         [](SessionSpec& s) { s.source_outputs.push_back({"out", SourceInstanceId(1), 7}); },
         "route descriptor is invalid: external source outputs require unique non-empty ports and stream identities"},
        {"blank output port", [](SessionSpec& s) { s.source_outputs[0].port_name = " "; },
         "route descriptor is invalid: external source outputs require unique non-empty ports and stream identities"},
        {"stream id shared by two outputs",
         [](SessionSpec& s) { s.source_outputs.push_back({"other", SourceInstanceId(1), 1}); },
         "route descriptor is invalid: external source outputs require unique non-empty ports and stream identities"},
        {"output without route", [](SessionSpec& s) { s.source_outputs.push_back({"aux", SourceInstanceId(1), 3}); },
         "external source instance SourceInstanceId(1) output 'aux' has no destination route (the audio "
         "input whose source_id is 1, or the source instance whose instance_id is 1, needs a route for "
         "its output 'aux': send, record or publish it, or take it through an operator)"},
        {"routed port differs only in case", [](SessionSpec& s) { s.source_outputs[0].port_name = "OUT"; },
         "external source instance SourceInstanceId(1) output 'OUT' has no destination route (the audio "
         "input whose source_id is 1, or the source instance whose instance_id is 1, needs a route for "
         "its output 'OUT': send, record or publish it, or take it through an operator)"},
        {"re-entry source id equal to an instance's", [](SessionSpec& s) { s.generated_audio[0].source_id = 1; },
         "route descriptor is invalid: generated audio requires unique source and stream identities"},
        {"re-entry stream id equal to an output's", [](SessionSpec& s) { s.generated_audio[0].stream_id = 1; },
         "route descriptor is invalid: generated audio requires unique source and stream identities"},
        // Endpoints.
        {"duplicate endpoint id", [](SessionSpec& s) { s.endpoints.push_back(s.endpoints[0]); },
         "endpoint descriptor is invalid: duplicate endpoint id EndpointId(1)"},
        {"blank endpoint node type", [](SessionSpec& s) { s.endpoints[0].node_type_id = graph::NodeTypeId(" "); },
         "endpoint descriptor is invalid: endpoint EndpointId(1) requires node type and operator ids"},
        {"blank endpoint operator id", [](SessionSpec& s) { s.endpoints[0].operator_id = ""; },
         "endpoint descriptor is invalid: endpoint EndpointId(1) requires node type and operator ids"},
        {"blank configuration key",
         [](SessionSpec& s) { s.endpoints[0].configuration = endpoint::EndpointConfiguration().with(" ", "v"); },
         "endpoint descriptor is invalid: configuration key \" \" cannot be empty"},
        // Operators.
        {"duplicate operator instance id", [](SessionSpec& s) { s.operators.push_back(s.operators[0]); },
         "route descriptor is invalid: duplicate operator instance id OperatorInstanceId(1)"},
        {"blank operator id", [](SessionSpec& s) { s.operators[0].operator_id = "\n"; },
         "operator descriptor is invalid: operator id cannot be empty"},
        {"re-entry of an unknown operator",
         [](SessionSpec& s) { s.generated_audio[0].operator_instance_id = OperatorInstanceId(7); },
         "route references unknown operator instance OperatorInstanceId(7)"},
        // Connections.
        {"duplicate route id", [](SessionSpec& s) { s.connections[1].route_id = RouteId(1); },
         "route descriptor is invalid: duplicate route id RouteId(1)"},
        {"unknown stem",
         [](SessionSpec& s) { s.connections.push_back(route(EndpointId(1), StemOrigin{StemId(9)}, 9)); },
         "route references unknown stem StemId(9)"},
        {"unknown source output",
         [](SessionSpec& s) {
             // Instance, source and stream ids match the declared output; the port name alone is
             // wrong. The lookup therefore goes by instance and port, and the ids are compared
             // only once an output is found, as the two cases after this one show.
             s.connections.push_back(route(EndpointId(1), SourceOutputOrigin{"missing", SourceInstanceId(1), 1, 1}, 9));
         },
         "route references unknown output 'missing' on external source instance SourceInstanceId(1)"},
        {"source output with a changed stream id",
         [](SessionSpec& s) { std::get<SourceOutputOrigin>(s.connections[1].origin).stream_id = 5; },
         "operator descriptor is invalid: external operator input changed assigned stream or source identity"},
        {"source output with a changed source id",
         [](SessionSpec& s) { std::get<SourceOutputOrigin>(s.connections[1].origin).source_id = 5; },
         "operator descriptor is invalid: external operator input changed assigned stream or source identity"},
        {"output of an unknown operator",
         [](SessionSpec& s) {
             // The port is left empty, which is allowed, so the unknown operator 8 is the only
             // fault in this route.
             s.connections.push_back(route(EndpointId(1), OperatorOutputOrigin{std::nullopt, OperatorInstanceId(8)}, 9));
         },
         "route references unknown operator instance OperatorInstanceId(8)"},
        {"blank operator output port",
         [](SessionSpec& s) { std::get<OperatorOutputOrigin>(s.connections[3].origin).port_name = " "; },
         "operator descriptor is invalid: operator output port cannot be empty"},
        {"unknown endpoint before its blank port",
         [](SessionSpec& s) {
             // The target is unknown and the port is blank. The target is looked up first, so the
             // port is not reached.
             s.connections[0].target = EndpointId(9);
             s.connections[0].input_port = " ";
         },
         "route references unknown endpoint EndpointId(9)"},
        {"blank endpoint input port", [](SessionSpec& s) { s.connections[0].input_port = ""; },
         "route descriptor is invalid: endpoint input port cannot be empty"},
        {"unknown operator target", [](SessionSpec& s) { s.connections[1].target = OperatorInstanceId(6); },
         "route references unknown operator instance OperatorInstanceId(6)"},
        {"blank operator input port", [](SessionSpec& s) { s.connections[1].input_port = "\u2003"; },
         "operator descriptor is invalid: operator input port cannot be empty"},
        // Operator reachability.
        {"operator without input",
         [](SessionSpec& s) {
             s.operators.push_back({"io.test.operator.v1", graph::NodeConfig(), OperatorInstanceId(2)});
             // Gives operator 2 a destination, so the missing input is the only thing wrong with
             // it. The default output is enough; no port has to be named.
             s.connections.push_back(route(EndpointId(1), OperatorOutputOrigin{std::nullopt, OperatorInstanceId(2)}, 9));
         },
         "operator descriptor is invalid: operator instance OperatorInstanceId(2) has no input connection"},
        {"operator without destination",
         [](SessionSpec& s) {
             s.operators.push_back({"io.test.operator.v1", graph::NodeConfig(), OperatorInstanceId(2)});
             // The reverse of the case before: operator 2 is fed by stem 1, but nothing takes its
             // output. Being the target of a route does not count as a destination.
             s.connections.push_back(route(OperatorInstanceId(2), StemOrigin{StemId(1)}, 9));
         },
         "operator instance OperatorInstanceId(2) has no terminal destination (the operator 'io.test.operator.v1' "
         "needs a route for an output: send, record or publish it, or subscribe to it)"},
        {"every operator's input is checked before any destination",
         [](SessionSpec& s) {
             // Operator 2 has an input but no destination, and operator 3 has neither. If each
             // operator were checked completely in turn, operator 2's missing destination would
             // come first. Operator 3's missing input is reported instead, so the input check runs
             // over the whole list before destinations are looked at.
             s.operators.push_back({"io.test.operator.v1", graph::NodeConfig(), OperatorInstanceId(2)});
             s.connections.push_back(route(OperatorInstanceId(2), StemOrigin{StemId(1)}, 9));
             s.operators.push_back({"io.test.operator.v1", graph::NodeConfig(), OperatorInstanceId(3)});
         },
         "operator descriptor is invalid: operator instance OperatorInstanceId(3) has no input connection"},
    };
    return table;
}

// Comparing the whole sentence ties each row to one particular check. A change in wording or in
// check order shows up here, even if the spec is still refused.
TEST(SessionDeclSpec, EachMinimalChangeReportsItsSentence) {
    for (const auto& c : cases()) {
        // A new spec for each row keeps changes from adding up; with a shared one, the first fault
        // would hide those that follow.
        auto spec = valid_spec();
        c.change(spec);
        const auto result = spec.validate();
        // The next line reads the error, which exists only on failure, so this has to be an
        // ASSERT. It ends the test at the first row that passes validation, and later rows are not
        // run; a wrong sentence alone lets the loop continue.
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().to_string(), c.text) << c.name;
    }
}

}  // namespace
}  // namespace tindervox::session::declaration::spec
