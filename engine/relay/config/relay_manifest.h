// The relay publisher's connector manifest: its node type with one audio input, the eight route
// keys of its configuration schema, its readiness policy, capabilities and requirements.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/connector/configuration_error.h"
#include "engine/connector/connector.h"
#include "engine/connector/connector_error.h"
#include "engine/connector/manifest.h"
#include "engine/connector/readiness_policy.h"
#include "engine/util/result.h"
#include "engine/util/variant_value.h"

namespace tindervox_relay::connector {

// The operator id goes into the manifest itself and the node type id into its node descriptor. The
// two differ only by the `.node` part and are not interchangeable.
inline constexpr std::string_view operator_id = "io.tindervox.relay.publish.v1";
inline constexpr std::string_view package_version = "0.1.5";
inline constexpr std::string_view node_type_id = "io.tindervox.relay.publish.node.v1";
inline constexpr std::string_view display_name = "Tindervox Relay publisher";
// Name of the node's single input port.
inline constexpr std::string_view input_port_name = "audio";

namespace relay_connector_build_error {
// The port or node descriptor error's display text.
struct InvalidGraphContract {
    std::string message;
    friend bool operator==(const InvalidGraphContract&, const InvalidGraphContract&) = default;
};
// Not produced by `relay_connector_manifest`, but `to_string` handles it like the others.
struct Connector {
    tindervox::connector::error::ConnectorError error;
    friend bool operator==(const Connector&, const Connector&) = default;
};
// Wraps a failure to create the configuration schema from its fields.
struct Configuration {
    tindervox::connector::configuration::ConnectorConfigurationError error;
    friend bool operator==(const Configuration&, const Configuration&) = default;
};
// This error's text comes from a free `to_string` function, not from a member as with its
// neighbours.
struct Readiness {
    tindervox::connector::readiness::ConnectorReadinessPolicyError error;
    friend bool operator==(const Readiness&, const Readiness&) = default;
};
// Covers several steps: creating the manifest, each capability and each requirement, and the final
// validation.
struct Manifest {
    tindervox::connector::manifest::ConnectorManifestError error;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};
struct Registration {
    tindervox::connector::ConnectorRegistrationError error;
    friend bool operator==(const Registration&, const Registration&) = default;
};
}  // namespace relay_connector_build_error

// Holds one of the six alternatives, so a caller can tell which stage failed and still reach the
// original error, except for graph errors, which are kept as text. The inherited constructors let
// a failing step pass its alternative directly to `fail`.
class RelayConnectorBuildError
    : public tindervox::util::VariantValue<
          relay_connector_build_error::InvalidGraphContract, relay_connector_build_error::Connector,
          relay_connector_build_error::Configuration, relay_connector_build_error::Readiness,
          relay_connector_build_error::Manifest, relay_connector_build_error::Registration> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::string to_string() const;
};

// Built afresh on every call, always with the same content.
[[nodiscard]] tindervox::util::Result<tindervox::connector::manifest::ConnectorManifest, RelayConnectorBuildError>
relay_connector_manifest();

}  // namespace tindervox_relay::connector

// Stands outside the relay namespace because a specialization of an fmt template cannot be
// declared within an unrelated namespace. It must be visible before the error is first formatted.
template <>
struct fmt::formatter<tindervox_relay::connector::RelayConnectorBuildError>
    : tindervox::util::DisplayFormatter<tindervox_relay::connector::RelayConnectorBuildError> {};
