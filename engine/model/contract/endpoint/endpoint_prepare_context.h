// What the session engine tells an endpoint about each routed input it prepares: which session,
// endpoint and route it serves, where the routed stream comes from, and the endpoint's configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "engine/model/graph/ids.h"
#include "engine/model/graph/node_config.h"

namespace tindervox::endpoint {

// A captured (or re-entered generated-audio) stem.
struct EndpointOriginStem {
    graph::StemId stem_id;
    // False for re-entered operator audio, which is never stale: it follows its own timeline.
    bool captured = true;
    friend bool operator==(const EndpointOriginStem&, const EndpointOriginStem&) = default;
};
// A typed signal route (an operator output); it carries no ids.
struct EndpointOriginSignal {
    friend bool operator==(const EndpointOriginSignal&, const EndpointOriginSignal&) = default;
};
// A source output, with the stem it belongs to when it belongs to one.
struct EndpointOriginSource {
    std::uint64_t source_id = 0;
    std::uint64_t stream_id = 0;
    std::optional<graph::StemId> stem_id;
    friend bool operator==(const EndpointOriginSource&, const EndpointOriginSource&) = default;
};

using EndpointInputOrigin = std::variant<EndpointOriginStem, EndpointOriginSignal, EndpointOriginSource>;

// "stem", "signal" or "source", as hosts name the origin kinds.
[[nodiscard]] std::string_view origin_kind_text(const EndpointInputOrigin& origin) noexcept;

// The connector route an endpoint serves. The first id names the endpoint's worker threads.
struct TypedConnectorBinding {
    std::uint64_t connector_id = 0;
    graph::RouteId route_id;
    graph::EndpointId endpoint_id;
    friend bool operator==(const TypedConnectorBinding&, const TypedConnectorBinding&) = default;
};

struct EndpointPrepareContext {
    std::uint64_t session_id = 0;
    graph::EndpointId endpoint_id;
    graph::RouteId route_id;
    EndpointInputOrigin origin;
    // Present for connector endpoints.
    std::optional<std::uint64_t> connector_id;
    // Nanoseconds of the process monotonic clock at which the session's timeline starts.
    std::uint64_t session_timeline_origin_ns = 0;
    graph::NodeConfig configuration;
    std::optional<TypedConnectorBinding> connector_binding;

    friend bool operator==(const EndpointPrepareContext&, const EndpointPrepareContext&) = default;
};

}  // namespace tindervox::endpoint
