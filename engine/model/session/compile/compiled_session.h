// The result of compiling a session: the session spec it came from, the compiled graph, the runtime plan,
// and for every node the lowering added, what that node stands for in the declaration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "engine/model/graph/compile/graph_ir.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/plan/runtime_plan.h"
#include "engine/model/session/declaration/spec.h"

namespace tindervox::session::compile {

using declaration::spec::StreamOrigin;

// What one lowered graph node stands for.
class CompiledNodeBinding {
public:
    // The source node of a captured stem.
    struct CaptureStem {
        graph::StemId stem;
        friend bool operator==(const CaptureStem&, const CaptureStem&) = default;
    };
    // The node of a typed source instance.
    struct ExternalSource {
        graph::SourceInstanceId source;
        friend bool operator==(const ExternalSource&, const ExternalSource&) = default;
    };
    // The audio ingress node of one audio output of a typed source.
    struct ExternalAudioIngress {
        std::string port;
        graph::SourceInstanceId source;
        friend bool operator==(const ExternalAudioIngress&, const ExternalAudioIngress&) = default;
    };
    struct OperatorNode {
        graph::OperatorInstanceId operator_instance;
        friend bool operator==(const OperatorNode&, const OperatorNode&) = default;
    };
    // One route into an endpoint: every route gets a node of its own.
    struct EndpointNode {
        std::optional<std::uint64_t> connector_id;
        // Where the routed audio really comes from, looking through operators that have one source.
        StreamOrigin origin;
        graph::RouteId route_id;
        graph::EndpointId endpoint_id;
        friend bool operator==(const EndpointNode&, const EndpointNode&) = default;
    };
    // The ingress node of a re-entered generated-audio stem.
    struct GeneratedAudioIngress {
        graph::StemId stem;
        friend bool operator==(const GeneratedAudioIngress&, const GeneratedAudioIngress&) = default;
    };
    // Where an operator output leaves for the generated-audio bridge.
    struct AudioBridge {
        graph::StemId stem;
        graph::OperatorInstanceId operator_instance;
        friend bool operator==(const AudioBridge&, const AudioBridge&) = default;
    };

    using Value = std::variant<CaptureStem, ExternalSource, ExternalAudioIngress, OperatorNode, EndpointNode,
                               GeneratedAudioIngress, AudioBridge>;

    template <class T>
    requires std::is_constructible_v<Value, T&&> CompiledNodeBinding(T&& value)
        : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

    [[nodiscard]] const Value& value() const noexcept { return value_; }
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&value_);
    }

    friend bool operator==(const CompiledNodeBinding&, const CompiledNodeBinding&) = default;

private:
    Value value_;
};

// `Stem(StemId(1))`, `SourceOutput { port_name: "pcm", ... }`, `OperatorOutput { ... }`.
[[nodiscard]] std::string debug_form(const StreamOrigin& origin);
// `CaptureStem { stem: StemId(1) }`, `EndpointNode { connector_id: Some(1), origin: ..., ... }`.
[[nodiscard]] std::string debug_form(const CompiledNodeBinding& binding);

class CompiledSessionBindings {
public:
    using Map = std::unordered_map<graph::NodeId, CompiledNodeBinding>;

    // Replaces (and drops) an earlier binding of the same node.
    void insert_node(graph::NodeId node, CompiledNodeBinding binding);
    // Null when the node has no binding (nodes added by graph passes, such as adapters).
    [[nodiscard]] const CompiledNodeBinding* node(graph::NodeId node) const noexcept;

    [[nodiscard]] std::size_t size() const noexcept { return bindings_.size(); }
    // In no particular order.
    [[nodiscard]] Map::const_iterator begin() const noexcept { return bindings_.begin(); }
    [[nodiscard]] Map::const_iterator end() const noexcept { return bindings_.end(); }

    friend bool operator==(const CompiledSessionBindings&, const CompiledSessionBindings&) = default;

private:
    Map bindings_;
};

// One line per binding, by ascending node id: `binding 3 EndpointNode { ... }`.
[[nodiscard]] std::string listing(const CompiledSessionBindings& bindings);

struct CompiledSession {
    declaration::spec::SessionSpec spec;
    graph::compile::GraphIr graph;
    graph::plan::RuntimePlan plan;
    CompiledSessionBindings bindings;
};

// The listings of the graph, the bindings and the plan, in this order, as golden tests compare them.
[[nodiscard]] std::string listing(const CompiledSession& session);

}  // namespace tindervox::session::compile
