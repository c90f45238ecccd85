// Why a session failed to compile, and the coded diagnostic a host reads instead of parsing the
// message: a stable dotted code plus the context fields that apply (node, edge, operator, type, port).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/util/variant_value.h"
#include "engine/model/graph/compile/compile_error.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/plan/plan_error.h"
#include "engine/model/graph/port.h"
#include "engine/model/session/error/session_error.h"
#include "engine/util/result.h"

namespace tindervox::session::compile::error {

// A declaration fault, found by `SessionSpec::validate` or by a lookup of the lowering.
struct Declaration {
    session::error::SessionError error;
    friend bool operator==(const Declaration&, const Declaration&) = default;
};
// The endpoint driver registry knows no such endpoint operator.
struct UnknownOperator {
    std::string operator_id;
    friend bool operator==(const UnknownOperator&, const UnknownOperator&) = default;
};
struct OperatorNodeTypeMismatch {
    std::string operator_id;
    // Registered for the operator.
    graph::NodeTypeId resolved;
    // Declared on the endpoint.
    graph::NodeTypeId expected;
    friend bool operator==(const OperatorNodeTypeMismatch&, const OperatorNodeTypeMismatch&) = default;
};
struct UnknownAsyncOperator {
    std::string operator_id;
    friend bool operator==(const UnknownAsyncOperator&, const UnknownAsyncOperator&) = default;
};
struct UnknownEndpointNodeType {
    graph::NodeTypeId node_type_id;
    friend bool operator==(const UnknownEndpointNodeType&, const UnknownEndpointNodeType&) = default;
};
struct AmbiguousEndpointInput {
    graph::NodeTypeId node_type_id;
    std::uint64_t input_count = 0;
    friend bool operator==(const AmbiguousEndpointInput&, const AmbiguousEndpointInput&) = default;
};
struct AmbiguousOperatorPort {
    std::string operator_id;
    graph::PortDirection direction;
    friend bool operator==(const AmbiguousOperatorPort&, const AmbiguousOperatorPort&) = default;
};
struct UnknownOperatorPort {
    std::string operator_id;
    std::string port_name;
    graph::PortDirection direction;
    friend bool operator==(const UnknownOperatorPort&, const UnknownOperatorPort&) = default;
};
struct MissingRequiredOperatorInput {
    graph::OperatorInstanceId operator_instance_id;
    std::string port_name;
    friend bool operator==(const MissingRequiredOperatorInput&, const MissingRequiredOperatorInput&) = default;
};
struct InvalidAudioBridgeOutput {
    graph::OperatorInstanceId operator_instance_id;
    std::string port_name;
    friend bool operator==(const InvalidAudioBridgeOutput&, const InvalidAudioBridgeOutput&) = default;
};
struct AudioBridgeOutputNotExclusive {
    graph::OperatorInstanceId operator_instance_id;
    std::string port_name;
    friend bool operator==(const AudioBridgeOutputNotExclusive&, const AudioBridgeOutputNotExclusive&) = default;
};
struct DuplicateOperatorInputConnection {
    graph::OperatorInstanceId operator_instance_id;
    std::string port_name;
    friend bool operator==(const DuplicateOperatorInputConnection&, const DuplicateOperatorInputConnection&) = default;
};
// A registered source type that is not also a node type.
struct UnknownSourceNodeType {
    graph::NodeTypeId node_type_id;
    friend bool operator==(const UnknownSourceNodeType&, const UnknownSourceNodeType&) = default;
};
struct UnknownExternalSource {
    std::string source_type_id;
    friend bool operator==(const UnknownExternalSource&, const UnknownExternalSource&) = default;
};
struct UnknownExternalSourceOutput {
    std::string source_type_id;
    std::string port_name;
    friend bool operator==(const UnknownExternalSourceOutput&, const UnknownExternalSourceOutput&) = default;
};
struct InvalidExternalSourceConfiguration {
    std::string source_type_id;
    // The source registry's own text; it names keys, never values.
    std::string message;
    friend bool operator==(const InvalidExternalSourceConfiguration&,
                           const InvalidExternalSourceConfiguration&) = default;
};
struct UnknownEndpointInputPort {
    graph::NodeTypeId node_type_id;
    std::string port_name;
    friend bool operator==(const UnknownEndpointInputPort&, const UnknownEndpointInputPort&) = default;
};
// The operator input port a graph edge feeds. Edge ids follow the lowering, not the declarations,
// so an edge fault names the port too: it leads back to the route that made the edge.
struct FedOperatorInput {
    graph::OperatorInstanceId operator_instance_id;
    std::string port_name;
    friend bool operator==(const FedOperatorInput&, const FedOperatorInput&) = default;
};
struct Graph {
    graph::compile::CompileError error;
    // Set by the session compiler when the failing edge goes into an operator's input.
    std::optional<FedOperatorInput> fed_input = std::nullopt;
    friend bool operator==(const Graph&, const Graph&) = default;
};
struct Plan {
    graph::plan::PlanError error;
    friend bool operator==(const Plan&, const Plan&) = default;
};

// What a host can read about a compile failure without parsing its message. Owns copies of all
// its texts.
struct SessionCompileDiagnostic {
    std::string code;
    std::optional<std::uint32_t> node_index = std::nullopt;
    std::optional<std::uint32_t> edge_index = std::nullopt;
    std::optional<std::string> operator_id = std::nullopt;
    std::optional<std::uint64_t> operator_instance_id = std::nullopt;
    std::optional<std::string> node_type_id = std::nullopt;
    std::optional<std::string> source_type_id = std::nullopt;
    std::optional<std::string> port_name = std::nullopt;
    // "input" or "output".
    std::optional<std::string> direction = std::nullopt;
    std::optional<std::string> expected = std::nullopt;
    std::optional<std::string> actual = std::nullopt;

    // That code and every other field absent.
    [[nodiscard]] static SessionCompileDiagnostic create(std::string code);

    friend bool operator==(const SessionCompileDiagnostic&, const SessionCompileDiagnostic&) = default;
};

// `SessionCompileDiagnostic { code: "compile.unknown_operator", node_index: None, ... }`.
[[nodiscard]] std::string debug_form(const SessionCompileDiagnostic& diagnostic);

class SessionCompileError : public util::VariantValue<Declaration, UnknownOperator, OperatorNodeTypeMismatch, UnknownAsyncOperator,
                               UnknownEndpointNodeType, AmbiguousEndpointInput, AmbiguousOperatorPort,
                               UnknownOperatorPort, MissingRequiredOperatorInput, InvalidAudioBridgeOutput,
                               AudioBridgeOutputNotExclusive, DuplicateOperatorInputConnection, UnknownSourceNodeType,
                               UnknownExternalSource, UnknownExternalSourceOutput, InvalidExternalSourceConfiguration,
                               UnknownEndpointInputPort, Graph, Plan> {
public:
    using VariantValue::VariantValue;
    // The inner errors wrap themselves, so that lowering code can return them as they come.
    SessionCompileError(session::error::SessionError error) : VariantValue(Declaration{std::move(error)}) {}  // NOLINT
    SessionCompileError(graph::compile::CompileError error) : VariantValue(Graph{std::move(error)}) {}        // NOLINT
    SessionCompileError(graph::plan::PlanError error) : VariantValue(Plan{std::move(error)}) {}               // NOLINT

    // The human message; the three wrapping variants print the inner text without a prefix.
    [[nodiscard]] std::string to_string() const;
    // A new diagnostic built from this error, which stays unchanged. Never fails.
    [[nodiscard]] SessionCompileDiagnostic diagnostic() const;

    friend bool operator==(const SessionCompileError&, const SessionCompileError&) = default;
};

// The code a declaration error reports under, by its variant.
[[nodiscard]] std::string_view declaration_code(session::error::SessionErrorKind kind) noexcept;

}  // namespace tindervox::session::compile::error

template <>
struct fmt::formatter<tindervox::session::compile::error::SessionCompileError>
    : tindervox::util::DisplayFormatter<tindervox::session::compile::error::SessionCompileError> {};
