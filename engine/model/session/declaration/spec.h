// The frozen declaration of one session: an immutable copy of the draft's lists with a schema
// version, and the ordered structural validation that the compiler runs again before lowering.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/model/graph/ids.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/graph/route.h"
#include "engine/model/session/declaration/endpoint.h"
#include "engine/model/session/declaration/selector.h"
#include "engine/model/session/declaration/session_id.h"
#include "engine/model/session/error/session_error.h"
#include "engine/util/result.h"

namespace tindervox::session::declaration::spec {

// Configuration of a typed source instance, ordered by key.
using SourceConfiguration = std::map<std::string, std::string, std::less<>>;

struct StemSpec {
    selector::Source source;
    graph::StemId stem_id;
    friend bool operator==(const StemSpec&, const StemSpec&) = default;
};

struct SourceInstanceSpec {
    // Checked against the source registry when the session is compiled, not here.
    std::string source_type_id;
    SourceConfiguration configuration;
    graph::SourceInstanceId source_instance_id;
    std::uint64_t source_id = 0;
    friend bool operator==(const SourceInstanceSpec&, const SourceInstanceSpec&) = default;
};

struct SourceOutputSpec {
    std::string port_name;
    graph::SourceInstanceId source_instance_id;
    std::uint64_t stream_id = 0;
    friend bool operator==(const SourceOutputSpec&, const SourceOutputSpec&) = default;
};

// An operator output re-entered as an audio stem.
struct GeneratedAudioIngressSpec {
    // None: the operator's default output.
    std::optional<std::string> output_port;
    graph::StemId stem_id;
    graph::OperatorInstanceId operator_instance_id;
    std::uint64_t source_id = 0;
    std::uint64_t stream_id = 0;
    friend bool operator==(const GeneratedAudioIngressSpec&, const GeneratedAudioIngressSpec&) = default;
};

struct EndpointSpec {
    // Set for endpoints declared for the connector runtime.
    std::optional<std::uint64_t> connector_id;
    graph::NodeTypeId node_type_id;
    std::string operator_id;
    endpoint::EndpointConfiguration configuration;
    std::optional<graph::RouteSettings> route_settings;
    graph::EndpointId endpoint_id;
    friend bool operator==(const EndpointSpec&, const EndpointSpec&) = default;
};

struct OperatorInstanceSpec {
    std::string operator_id;
    graph::NodeConfig config;
    graph::OperatorInstanceId operator_instance_id;
    friend bool operator==(const OperatorInstanceSpec&, const OperatorInstanceSpec&) = default;
};

// Where a routed stream comes from.
struct StemOrigin {
    // A captured stem or a re-entered generated-audio stem.
    graph::StemId stem_id;
    friend bool operator==(const StemOrigin&, const StemOrigin&) = default;
};
struct SourceOutputOrigin {
    std::string port_name;
    graph::SourceInstanceId source_instance_id;
    // As assigned when the output was declared.
    std::uint64_t stream_id = 0;
    std::uint64_t source_id = 0;
    friend bool operator==(const SourceOutputOrigin&, const SourceOutputOrigin&) = default;
};
struct OperatorOutputOrigin {
    // None: the operator's default output.
    std::optional<std::string> port_name;
    graph::OperatorInstanceId operator_instance_id;
    friend bool operator==(const OperatorOutputOrigin&, const OperatorOutputOrigin&) = default;
};
using StreamOrigin = std::variant<StemOrigin, SourceOutputOrigin, OperatorOutputOrigin>;

// A route's target: an operator instance or an endpoint.
using ConnectionTarget = std::variant<graph::OperatorInstanceId, graph::EndpointId>;

struct ConnectionSpec {
    ConnectionTarget target;
    // None: the target's default input.
    std::optional<std::string> input_port;
    StreamOrigin origin;
    graph::RouteId route_id;
    friend bool operator==(const ConnectionSpec&, const ConnectionSpec&) = default;
};

struct SpecVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    friend bool operator==(const SpecVersion&, const SpecVersion&) = default;
};

// The version a freeze writes; minor versions 1 to 5 each admit one more declaration feature.
inline constexpr SpecVersion current_spec_version{1, 5};

struct SessionSpec {
    SessionId session_id;
    SpecVersion version;
    // Every list in declaration order.
    std::vector<StemSpec> stems;
    std::vector<SourceInstanceSpec> source_instances;
    std::vector<SourceOutputSpec> source_outputs;
    std::vector<GeneratedAudioIngressSpec> generated_audio;
    std::vector<EndpointSpec> endpoints;
    std::vector<OperatorInstanceSpec> operators;
    std::vector<ConnectionSpec> connections;

    // The first failure in a fixed order: version and presence, version gates, then each list's
    // uniqueness, naming and reachability.
    [[nodiscard]] util::Result<void, error::SessionError> validate() const;

    friend bool operator==(const SessionSpec&, const SessionSpec&) = default;
};

}  // namespace tindervox::session::declaration::spec
