// Why a graph failed to compile. The first failing pass ends the compile with one of these; the
// session compiler wraps it and derives its coded diagnostic from the fields kept here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/util/variant_value.h"
#include "engine/model/graph/ids.h"
#include "engine/model/graph/node.h"
#include "engine/model/graph/route.h"
#include "engine/util/result.h"

namespace tindervox::graph::compile {

namespace compile_error {
struct UnknownNodeType {
    NodeTypeId type_id;
    friend bool operator==(const UnknownNodeType&, const UnknownNodeType&) = default;
};
struct InvalidNodeConfig {
    NodeTypeId type_id;
    // The configuration error's own text; it names keys, never values.
    std::string message;
    friend bool operator==(const InvalidNodeConfig&, const InvalidNodeConfig&) = default;
};
struct UnknownNode {
    NodeId node;
    friend bool operator==(const UnknownNode&, const UnknownNode&) = default;
};
struct UnknownPort {
    NodeId node;
    std::string port;
    friend bool operator==(const UnknownPort&, const UnknownPort&) = default;
};
struct WrongPortDirection {
    NodeId node;
    std::string port;
    friend bool operator==(const WrongPortDirection&, const WrongPortDirection&) = default;
};
struct ClockDomainMismatch {
    NodeId node;
    std::string port;
    ClockDomain first;
    ClockDomain later;
    friend bool operator==(const ClockDomainMismatch&, const ClockDomainMismatch&) = default;
};
// The media and signals are kept as the debug texts the message prints. A media mismatch names the
// two media that conflict, the upstream one first: the two ports' media, or the media declared for
// the edge beside the port it cannot meet.
struct MediaMismatch {
    EdgeId edge;
    std::string producer_media;
    std::string consumer_media;
    friend bool operator==(const MediaMismatch&, const MediaMismatch&) = default;
};
struct SignalMismatch {
    EdgeId edge;
    std::string producer_signal;
    std::string consumer_signal;
    friend bool operator==(const SignalMismatch&, const SignalMismatch&) = default;
};
struct SafetyPartitionMismatch {
    NodeId node;
    NodeTypeId type_id;
    ExecutionSafety safety;
    ExecutionPartition partition;
    friend bool operator==(const SafetyPartitionMismatch&, const SafetyPartitionMismatch&) = default;
};
struct InvalidRealtimeEdge {
    EdgeId edge;
    std::string reason;
    friend bool operator==(const InvalidRealtimeEdge&, const InvalidRealtimeEdge&) = default;
};
struct GraphCycle {
    friend bool operator==(const GraphCycle&, const GraphCycle&) = default;
};
struct AdapterUnavailable {
    EdgeId edge;
    NodeTypeId adapter;
    friend bool operator==(const AdapterUnavailable&, const AdapterUnavailable&) = default;
};
// The adapter type is registered but lacks the input or the output port it is spliced in with.
struct AdapterWithoutPorts {
    EdgeId edge;
    NodeTypeId adapter;
    friend bool operator==(const AdapterWithoutPorts&, const AdapterWithoutPorts&) = default;
};
}  // namespace compile_error

class CompileError : public util::VariantValue<compile_error::UnknownNodeType, compile_error::InvalidNodeConfig,
                               compile_error::UnknownNode, compile_error::UnknownPort,
                               compile_error::WrongPortDirection, compile_error::ClockDomainMismatch,
                               compile_error::MediaMismatch, compile_error::SignalMismatch,
                               compile_error::SafetyPartitionMismatch, compile_error::InvalidRealtimeEdge,
                               compile_error::GraphCycle, compile_error::AdapterUnavailable,
                               compile_error::AdapterWithoutPorts> {
public:
    using VariantValue::VariantValue;

    // Node and edge ids as plain numbers, clocks, safety and partitions by variant name.
    [[nodiscard]] std::string to_string() const;
    // The edge the error is about, when it is about one edge.
    [[nodiscard]] std::optional<EdgeId> edge() const;

    friend bool operator==(const CompileError&, const CompileError&) = default;
};

// The reason `InvalidRealtimeEdge` gives for an asynchronous producer feeding a realtime consumer
// through an edge that may block.
inline constexpr std::string_view blocking_realtime_edge_reason =
    "async producer into realtime consumer requires a non-blocking (DropNewest/DropOldest) bounded edge";

}  // namespace tindervox::graph::compile

template <>
struct fmt::formatter<tindervox::graph::compile::CompileError>
    : tindervox::util::DisplayFormatter<tindervox::graph::compile::CompileError> {};
