// Display texts of session compile errors and their mapping to coded diagnostics. Every mapping
// names each variant of its error type explicitly, so a new variant fails to build until it has a
// code.
#include "engine/model/session/compile/session_compile_error.h"

#include <fmt/format.h>

#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/overloaded.h"
#include "engine/util/debug.h"

namespace tindervox::session::compile::error {
namespace {

using graph::detail::Overloaded;

// Gives a view, so the places that store the direction in a diagnostic copy it into a string
// first.
std::string_view direction_text(graph::PortDirection direction) noexcept { return graph::to_text(direction); }

// A diagnostic about one port of an operator instance.
SessionCompileDiagnostic instance_port(std::string code, graph::OperatorInstanceId instance, const std::string& port,
                                       graph::PortDirection direction) {
    // Shared by the operator errors that name an instance and a port. The caller supplies the
    // direction, because those errors are handled per kind and their kind already settles which
    // side the port is on.
    auto d = SessionCompileDiagnostic::create(std::move(code));
    d.operator_instance_id = instance.value();
    d.port_name = port;
    d.direction = std::string(direction_text(direction));
    return d;
}

// Maps a graph compile error to a code under `compile.graph.` and fills in only the places that
// this error knows. Nodes and edges are given by their number in the graph. The operator instance
// is not known at this level and is added by `Diagnose` where it can be.
SessionCompileDiagnostic graph_diagnostic(const graph::compile::CompileError& error) {
    using namespace graph::compile::compile_error;
    // Creates the diagnostic, lets `fill` set its fields and returns it. `fill` runs before `with`
    // returns, so the lambdas below may capture the visited error by reference.
    const auto with = [](std::string code, auto&& fill) {
        auto d = SessionCompileDiagnostic::create(std::move(code));
        fill(d);
        return d;
    };
    return std::visit(
        Overloaded{
            [&](const UnknownNodeType& e) {
                // The type id is copied into a string of its own, so the diagnostic does not
                // depend on the error staying alive.
                return with("compile.graph.unknown_node_type",
                            [&](auto& d) { d.node_type_id = std::string(e.type_id.text()); });
            },
            [&](const InvalidNodeConfig& e) {
                // Only the node type is reported. What was wrong with the configuration has no
                // field here.
                return with("compile.graph.invalid_config",
                            [&](auto& d) { d.node_type_id = std::string(e.type_id.text()); });
            },
            [&](const UnknownNode& e) {
                return with("compile.graph.unknown_node", [&](auto& d) { d.node_index = e.node.value(); });
            },
            [&](const UnknownPort& e) {
                return with("compile.graph.unknown_port", [&](auto& d) {
                    d.node_index = e.node.value();
                    d.port_name = e.port;
                });
            },
            [&](const WrongPortDirection& e) {
                // The `direction` field stays empty for this error. The code alone says that the
                // direction was wrong, and node and port say where.
                return with("compile.graph.wrong_port_direction", [&](auto& d) {
                    d.node_index = e.node.value();
                    d.port_name = e.port;
                });
            },
            [&](const ClockDomainMismatch& e) {
                return with("compile.graph.clock_domain_mismatch", [&](auto& d) {
                    d.node_index = e.node.value();
                    d.port_name = e.port;
                    // The domain met first counts as the expected one and the later one as the
                    // actual, so the pair reflects the order in which they were met, not a ruling
                    // on which is right.
                    d.expected = std::string(graph::to_text(e.first));
                    d.actual = std::string(graph::to_text(e.later));
                });
            },
            [&](const MediaMismatch& e) {
                return with("compile.graph.media_mismatch", [&](auto& d) {
                    d.edge_index = e.edge.value();
                    // The consumer sets the expectation and the producer is judged against it. If
                    // the producer delivers A and the consumer takes B, `actual` is A and
                    // `expected` is B. Swapping the two lines would still build and would mislead
                    // the reader.
                    d.actual = e.producer_media;
                    d.expected = e.consumer_media;
                });
            },
            [&](const SignalMismatch& e) {
                return with("compile.graph.signal_mismatch", [&](auto& d) {
                    // Same roles as for media: the producer's signal is the actual one, the
                    // consumer's the expected one.
                    d.edge_index = e.edge.value();
                    d.actual = e.producer_signal;
                    d.expected = e.consumer_signal;
                });
            },
            [&](const SafetyPartitionMismatch& e) {
                // The code speaks of an invalid safety contract while the error type speaks of a
                // partition mismatch. Whoever matches on diagnostics sees the code, so search for
                // that text and not for the type name.
                return with("compile.graph.invalid_safety_contract", [&](auto& d) {
                    d.node_index = e.node.value();
                    d.node_type_id = std::string(e.type_id.text());
                });
            },
            [&](const InvalidRealtimeEdge& e) {
                return with("compile.graph.invalid_realtime_edge", [&](auto& d) { d.edge_index = e.edge.value(); });
            },
            [&](const GraphCycle&) { return SessionCompileDiagnostic::create("compile.graph.cycle_detected"); },
            [&](const AdapterUnavailable& e) {
                return with("compile.graph.adapter_unavailable", [&](auto& d) {
                    d.edge_index = e.edge.value();
                    // Here `node_type_id` names the adapter, not the node at either end of the
                    // edge. The edge index tells where it was wanted.
                    d.node_type_id = std::string(e.adapter.text());
                });
            },
            [&](const AdapterWithoutPorts& e) {
                return with("compile.graph.adapter_without_ports", [&](auto& d) {
                    d.edge_index = e.edge.value();
                    // Again the type of the adapter, as in the case above.
                    d.node_type_id = std::string(e.adapter.text());
                });
            },
        },
        error.value());
}

// Maps a runtime plan error to a code under `compile.plan.`. The two fan errors point to a node
// and one of its ports, the two missing-data errors to an edge. No operator instance is filled in,
// and `Diagnose` adds none for plan errors.
SessionCompileDiagnostic plan_diagnostic(const graph::plan::PlanError& error) {
    using namespace graph::plan::plan_error;
    return std::visit(Overloaded{
                          [](const FanInOnSinglePort& e) {
                              auto d = SessionCompileDiagnostic::create("compile.plan.fan_in_on_single_port");
                              d.node_index = e.node.value();
                              d.port_name = e.port;
                              return d;
                          },
                          [](const MoveExclusiveFanOut& e) {
                              auto d = SessionCompileDiagnostic::create("compile.plan.move_exclusive_fan_out");
                              // Node and port together name the place, since a node may have
                              // several ports and the index alone would leave that open.
                              d.node_index = e.node.value();
                              d.port_name = e.port;
                              return d;
                          },
                          [](const MissingEdgeContract& e) {
                              auto d = SessionCompileDiagnostic::create("compile.plan.missing_edge_contract");
                              // The edge index is the only detail. Its two ends have to be looked
                              // up in the graph.
                              d.edge_index = e.edge.value();
                              return d;
                          },
                          [](const MissingOutputSignal& e) {
                              auto d = SessionCompileDiagnostic::create("compile.plan.missing_output_signal");
                              d.edge_index = e.edge.value();
                              return d;
                          },
                      },
                      error.value());
}

// Visitor that builds the display text. Errors taken over from the declaration, the graph compiler
// and the planner keep their own wording, and the rest are worded here. `Diagnose` below has to
// handle the same set of variants, so a new error needs an overload in both.
struct Display {
    std::string operator()(const Declaration& e) const { return e.error.to_string(); }
    std::string operator()(const UnknownOperator& e) const {
        return fmt::format("operator {} is not registered", e.operator_id);
    }
    std::string operator()(const OperatorNodeTypeMismatch& e) const {
        // The resolved type comes before the expected one, to suit the sentence. The arguments are
        // matched by position, so the text and their order must change together.
        return fmt::format("operator {} resolves to node type {}, not {}", e.operator_id, e.resolved, e.expected);
    }
    std::string operator()(const UnknownAsyncOperator& e) const {
        return fmt::format("async operator {} is not registered", e.operator_id);
    }
    std::string operator()(const UnknownEndpointNodeType& e) const {
        return fmt::format("derived endpoint node type {} is not registered", e.node_type_id);
    }
    std::string operator()(const AmbiguousEndpointInput& e) const {
        // With 3 inputs the text says `has 3 inputs`. The error also covers an endpoint with none,
        // which then reads `has 0 inputs`.
        return fmt::format("derived endpoint node type {} has {} inputs; send(destination) requires exactly one",
                           e.node_type_id, e.input_count);
    }
    std::string operator()(const AmbiguousOperatorPort& e) const {
        // Raised when no port name was given, so there is no name to show, only the side on which
        // a choice is needed.
        return fmt::format("operator {} requires explicit {} port selection", e.operator_id,
                           direction_text(e.direction));
    }
    std::string operator()(const UnknownOperatorPort& e) const {
        // The name is put in quotes so that an empty one or one with spaces can still be seen in
        // the text.
        return fmt::format("operator {} has no {} port named '{}'", e.operator_id, direction_text(e.direction),
                           e.port_name);
    }
    std::string operator()(const MissingRequiredOperatorInput& e) const {
        // The operator instance is named here, not the operator type: two instances of one
        // operator can differ in what is connected.
        return fmt::format("operator instance {} required input port '{}' is not connected", e.operator_instance_id,
                           e.port_name);
    }
    std::string operator()(const InvalidAudioBridgeOutput& e) const {
        return fmt::format(
            "operator instance {} output '{}' cannot enter the audio bridge because it is not concrete PCM",
            e.operator_instance_id, e.port_name);
    }
    std::string operator()(const AudioBridgeOutputNotExclusive& e) const {
        return fmt::format("operator instance {} output '{}' must have exactly one generated-audio consumer",
                           e.operator_instance_id, e.port_name);
    }
    std::string operator()(const DuplicateOperatorInputConnection& e) const {
        return fmt::format("operator instance {} input port '{}' is connected more than once", e.operator_instance_id,
                           e.port_name);
    }
    std::string operator()(const UnknownSourceNodeType& e) const {
        return fmt::format("required source node type {} is not registered", e.node_type_id);
    }
    std::string operator()(const UnknownExternalSource& e) const {
        return fmt::format("external source type {} is not registered on SessionEngine", e.source_type_id);
    }
    std::string operator()(const UnknownExternalSourceOutput& e) const {
        return fmt::format("external source type {} has no declared output port named '{}'", e.source_type_id,
                           e.port_name);
    }
    std::string operator()(const InvalidExternalSourceConfiguration& e) const {
        // The display text carries the detailed message, so it can say more than the diagnostic of
        // the same error.
        return fmt::format("external source type {} configuration is invalid: {}", e.source_type_id, e.message);
    }
    std::string operator()(const UnknownEndpointInputPort& e) const {
        return fmt::format("endpoint node type {} has no input port named '{}'", e.node_type_id, e.port_name);
    }
    // The text is that of the graph error alone. The operator input kept in `fed_input` appears
    // only in the diagnostic.
    std::string operator()(const Graph& e) const { return e.error.to_string(); }
    std::string operator()(const Plan& e) const { return e.error.to_string(); }
};

// Visitor that builds the coded form of an error. Each overload picks a code and sets the fields
// that its error can fill, leaving the others empty. It works from the error value itself and does
// not parse the display text, so wording can change without touching the codes.
struct Diagnose {
    SessionCompileDiagnostic operator()(const Declaration& e) const {
        // Declaration errors are reduced to the code of their kind. These codes start with
        // `session.`, unlike the `compile.` codes used for the rest, and no further field is set.
        return SessionCompileDiagnostic::create(std::string(declaration_code(e.error.kind())));
    }
    SessionCompileDiagnostic operator()(const UnknownOperator& e) const {
        auto d = SessionCompileDiagnostic::create("compile.unknown_operator");
        d.operator_id = e.operator_id;
        return d;
    }
    SessionCompileDiagnostic operator()(const OperatorNodeTypeMismatch& e) const {
        auto d = SessionCompileDiagnostic::create("compile.operator_node_type_mismatch");
        d.operator_id = e.operator_id;
        // `expected` and `actual` mirror the two types in the display text: if the error expects A
        // and the operator resolved to B, `actual` is B.
        d.expected = std::string(e.expected.text());
        d.actual = std::string(e.resolved.text());
        return d;
    }
    SessionCompileDiagnostic operator()(const UnknownAsyncOperator& e) const {
        auto d = SessionCompileDiagnostic::create("compile.unknown_async_operator");
        d.operator_id = e.operator_id;
        return d;
    }
    SessionCompileDiagnostic operator()(const UnknownEndpointNodeType& e) const {
        auto d = SessionCompileDiagnostic::create("compile.unknown_endpoint_node_type");
        d.node_type_id = std::string(e.node_type_id.text());
        return d;
    }
    SessionCompileDiagnostic operator()(const AmbiguousEndpointInput& e) const {
        auto d = SessionCompileDiagnostic::create("compile.ambiguous_endpoint_input");
        d.node_type_id = std::string(e.node_type_id.text());
        // The expectation is a fixed text, as an endpoint used without a port name must have
        // exactly one input. An endpoint with 3 inputs gives `expected` "1" and `actual` "3".
        d.expected.emplace("1");
        d.actual = fmt::format("{}", e.input_count);
        return d;
    }
    SessionCompileDiagnostic operator()(const AmbiguousOperatorPort& e) const {
        auto d = SessionCompileDiagnostic::create("compile.ambiguous_operator_port");
        d.operator_id = e.operator_id;
        // The direction comes from the error here, because either side of an operator can be
        // ambiguous.
        d.direction = std::string(direction_text(e.direction));
        return d;
    }
    SessionCompileDiagnostic operator()(const UnknownOperatorPort& e) const {
        auto d = SessionCompileDiagnostic::create("compile.unknown_operator_port");
        // This is the operator's id, not an instance number: the error does not say which instance
        // asked for the port.
        d.operator_id = e.operator_id;
        d.port_name = e.port_name;
        d.direction = std::string(direction_text(e.direction));
        return d;
    }
    SessionCompileDiagnostic operator()(const MissingRequiredOperatorInput& e) const {
        // The error carries no direction of its own. A required input is by definition on the
        // input side, so it is stated here.
        return instance_port("compile.missing_required_operator_input", e.operator_instance_id, e.port_name,
                             graph::PortDirection::Input);
    }
    SessionCompileDiagnostic operator()(const InvalidAudioBridgeOutput& e) const {
        // Audio enters the bridge from an operator output, hence the fixed direction.
        return instance_port("compile.invalid_audio_bridge_output", e.operator_instance_id, e.port_name,
                             graph::PortDirection::Output);
    }
    SessionCompileDiagnostic operator()(const AudioBridgeOutputNotExclusive& e) const {
        return instance_port("compile.audio_bridge_output_not_exclusive", e.operator_instance_id, e.port_name,
                             graph::PortDirection::Output);
    }
    SessionCompileDiagnostic operator()(const DuplicateOperatorInputConnection& e) const {
        // One diagnostic stands for the doubled input. It names the port but not the connections
        // that meet there.
        return instance_port("compile.duplicate_operator_input_connection", e.operator_instance_id, e.port_name,
                             graph::PortDirection::Input);
    }
    SessionCompileDiagnostic operator()(const UnknownSourceNodeType& e) const {
        auto d = SessionCompileDiagnostic::create("compile.unknown_source_node_type");
        d.node_type_id = std::string(e.node_type_id.text());
        return d;
    }
    SessionCompileDiagnostic operator()(const UnknownExternalSource& e) const {
        auto d = SessionCompileDiagnostic::create("compile.unknown_external_source");
        d.source_type_id = e.source_type_id;
        return d;
    }
    SessionCompileDiagnostic operator()(const UnknownExternalSourceOutput& e) const {
        auto d = SessionCompileDiagnostic::create("compile.unknown_external_source_output");
        d.source_type_id = e.source_type_id;
        d.port_name = e.port_name;
        // The error concerns a declared output of the source, so the direction is fixed and not
        // read from the error.
        d.direction = std::string(direction_text(graph::PortDirection::Output));
        return d;
    }
    SessionCompileDiagnostic operator()(const InvalidExternalSourceConfiguration& e) const {
        // The message stays in the display text: a host gets the type, not the registry's wording.
        auto d = SessionCompileDiagnostic::create("compile.invalid_external_source_configuration");
        d.source_type_id = e.source_type_id;
        return d;
    }
    SessionCompileDiagnostic operator()(const UnknownEndpointInputPort& e) const {
        auto d = SessionCompileDiagnostic::create("compile.unknown_endpoint_input_port");
        d.node_type_id = std::string(e.node_type_id.text());
        d.port_name = e.port_name;
        d.direction = std::string(direction_text(graph::PortDirection::Input));
        return d;
    }
    SessionCompileDiagnostic operator()(const Graph& e) const {
        // Starts from the plain graph diagnostic and then adds what the session knows about the
        // place of the failure.
        auto d = graph_diagnostic(e.error);
        // Set only if the failure could be tied to an input of an operator instance. Without it
        // the graph diagnostic is returned as it is.
        if (e.fed_input) {
            d.operator_instance_id = e.fed_input->operator_instance_id.value();
            // This replaces a port name that the graph error may have set, for example that of an
            // unknown port. The node and edge indices stay, so after this step `port_name` belongs
            // to the operator instance and not necessarily to the node in `node_index`.
            d.port_name = e.fed_input->port_name;
            d.direction = std::string(direction_text(graph::PortDirection::Input));
        }
        return d;
    }
    SessionCompileDiagnostic operator()(const Plan& e) const { return plan_diagnostic(e.error); }
};

std::string optional_text(const std::optional<std::string>& text) { return util::debug_optional_text(text); }

// A template, so that number fields of different integer types can share it. An absent number
// stays distinct from a zero.
template <class N>
std::string optional_number(const std::optional<N>& number) {
    return util::debug_optional(number, [](N n) { return fmt::format("{}", n); });
}

}  // namespace

// The codes are coarser than the kinds: some kinds share one, so a code cannot be turned back into
// a kind. The results are string literals, so the returned view stays valid for the whole run of
// the program.
std::string_view declaration_code(session::error::SessionErrorKind kind) noexcept {
    using K = session::error::SessionErrorKind;
    // There is no default branch, which lets a compiler with switch warnings on point out a kind
    // that was added without a code.
    switch (kind) {
        case K::NoSources: return "session.no_sources";
        case K::StemWithoutRoute: return "session.no_routes";
        // A source that has no output and a source output that has no route are told to the host
        // as the same problem.
        case K::SourceWithoutOutput:
        case K::SourceOutputWithoutRoute: return "session.no_source_outputs";
        case K::InvalidSelector: return "session.invalid_selector";
        case K::InvalidEndpoint: return "session.invalid_endpoint";
        case K::InvalidOperator: return "session.invalid_operator";
        case K::InvalidRoute: return "session.invalid_route";
        case K::ForeignEndpoint: return "session.foreign_endpoint";
        case K::DraftFrozen: return "session.draft_frozen";
        // The code names the effect and keeps the detail about the lock out of what the host sees.
        case K::DraftLockPoisoned: return "session.internal_state_unavailable";
        case K::IdExhausted: return "session.id_exhausted";
        case K::UnsupportedVersion: return "session.unsupported_version";
        case K::UnknownEndpoint: return "session.unknown_endpoint";
        case K::UnknownStem: return "session.unknown_stem";
        // An unknown source and an unknown output of a source share a code, and nothing else in
        // the diagnostic tells them apart.
        case K::UnknownSourceInstance:
        case K::UnknownSourceOutput: return "session.unknown_source";
        case K::UnknownOperatorInstance: return "session.unknown_operator_instance";
        case K::OperatorWithoutDestination: return "session.operator_has_no_destination";
    }
    // Only a kind forged from an out-of-range number gets here.
    return "session.invalid";
}

// Sets only the code. The remaining fields start out empty and are left to the caller, so an empty
// field means that the error had nothing to say about it.
SessionCompileDiagnostic SessionCompileDiagnostic::create(std::string code) {
    SessionCompileDiagnostic diagnostic;
    diagnostic.code = std::move(code);
    return diagnostic;
}

// Prints the empty fields as well and keeps a fixed order, so texts of different diagnostics can
// be compared field by field.
std::string debug_form(const SessionCompileDiagnostic& d) {
    return util::DebugStruct("SessionCompileDiagnostic")
        .field("code", util::debug_quote(d.code))
        .field("node_index", optional_number(d.node_index))
        .field("edge_index", optional_number(d.edge_index))
        .field("operator_id", optional_text(d.operator_id))
        .field("operator_instance_id", optional_number(d.operator_instance_id))
        .field("node_type_id", optional_text(d.node_type_id))
        .field("source_type_id", optional_text(d.source_type_id))
        .field("port_name", optional_text(d.port_name))
        .field("direction", optional_text(d.direction))
        .field("expected", optional_text(d.expected))
        .field("actual", optional_text(d.actual))
        .finish();
}

// Text and diagnostic are both worked out from the stored value at each call, and nothing is
// cached.
std::string SessionCompileError::to_string() const { return std::visit(Display{}, value()); }

SessionCompileDiagnostic SessionCompileError::diagnostic() const { return std::visit(Diagnose{}, value()); }

}  // namespace tindervox::session::compile::error
