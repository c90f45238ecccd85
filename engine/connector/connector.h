// How a connector reaches a session: assembled from its manifest and factory, registered as an
// endpoint kind of one session (its node definition and endpoint driver factory), then declared
// once per route with a typed configuration; and how the registration reads its observations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/connector/configuration_error.h"
#include "engine/connector/configuration_value.h"
#include "engine/connector/driver.h"
#include "engine/connector/manifest.h"
#include "engine/connector/observations.h"
#include "engine/connector/worker.h"
#include "engine/model/graph/node_interfaces.h"
#include "engine/model/graph/route.h"
#include "engine/model/session/declaration/session.h"
#include "engine/model/session/error/session_error.h"
#include "engine/runtime/endpoint/driver/endpoint_driver_factory.h"
#include "engine/util/result.h"
#include "engine/util/variant_value.h"

namespace tindervox {
class Session;
}  // namespace tindervox

namespace tindervox::connector {

using manifest::ConnectorManifest;
using manifest::ConnectorManifestError;
using observations::ConnectorObservationHandle;
using observations::ConnectorObservationStore;

// The node type a connector registers: it describes the manifest's node and checks an endpoint's
// node configuration against the manifest's schema. Any thread.
class ConnectorDefinition final : public graph::NodeDefinition {
public:
    explicit ConnectorDefinition(std::shared_ptr<const ConnectorManifest> manifest) : manifest_(std::move(manifest)) {}

    [[nodiscard]] graph::NodeDescriptor descriptor() const override { return manifest_->descriptor(); }
    // A refused configuration is an invalid value keyed by the field it names ("<configuration>"
    // when none) whose reason is the configuration error's code.
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(const graph::NodeConfig& config) const override;

private:
    std::shared_ptr<const ConnectorManifest> manifest_;
};

// A connector ready to be registered: its manifest, its endpoint driver factory and the
// observation store the factory fills.
class Connector {
public:
    // For a connector that runs its own worker loop.
    [[nodiscard]] static util::Result<Connector, ConnectorManifestError> create(
        ConnectorManifest manifest, std::shared_ptr<worker::ConnectorFactory> factory);
    // For a connector fed one item at a time by the polling worker.
    [[nodiscard]] static util::Result<Connector, ConnectorManifestError> with_driver(
        ConnectorManifest manifest, std::shared_ptr<worker::driver::ConnectorDriverFactory> factory);

    [[nodiscard]] const std::shared_ptr<const ConnectorManifest>& manifest() const noexcept { return manifest_; }
    [[nodiscard]] const std::shared_ptr<endpoint::EndpointDriverFactory>& endpoint_factory() const noexcept {
        return factory_;
    }
    [[nodiscard]] const std::shared_ptr<ConnectorObservationStore>& store() const noexcept { return store_; }

private:
    Connector(std::shared_ptr<const ConnectorManifest> manifest, std::shared_ptr<endpoint::EndpointDriverFactory> factory,
              std::shared_ptr<ConnectorObservationStore> store)
        : manifest_(std::move(manifest)), factory_(std::move(factory)), store_(std::move(store)) {}

    std::shared_ptr<const ConnectorManifest> manifest_;
    std::shared_ptr<endpoint::EndpointDriverFactory> factory_;
    std::shared_ptr<ConnectorObservationStore> store_;
};

namespace registration_error {
struct RegistrationUnavailable {
    friend bool operator==(const RegistrationUnavailable&, const RegistrationUnavailable&) = default;
};
struct DuplicateOperatorId {
    std::string operator_id;
    friend bool operator==(const DuplicateOperatorId&, const DuplicateOperatorId&) = default;
};
struct DuplicateNodeTypeId {
    graph::NodeTypeId node_type_id;
    friend bool operator==(const DuplicateNodeTypeId&, const DuplicateNodeTypeId&) = default;
};
}  // namespace registration_error

// The first three are the session's endpoint-registration failures, one for one.
class ConnectorRegistrationError
    : public util::VariantValue<registration_error::RegistrationUnavailable, registration_error::DuplicateOperatorId,
                                registration_error::DuplicateNodeTypeId, ConnectorManifestError> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::string to_string() const;
};

// "connector is registered to Session SessionId(1), not Session SessionId(2)".
struct ConnectorSessionMismatch {
    session::SessionId registered;
    session::SessionId requested;
    friend bool operator==(const ConnectorSessionMismatch&, const ConnectorSessionMismatch&) = default;
};

class ConnectorDeclarationError
    : public util::VariantValue<ConnectorSessionMismatch, configuration::ConnectorConfigurationError,
                                session::error::SessionError> {
public:
    using VariantValue::VariantValue;

    // The mismatch text, the configuration error's "{code}: {message}", or the session error's text.
    [[nodiscard]] std::string to_string() const;
};

class ConnectorObservationLookupError : public util::VariantValue<ConnectorSessionMismatch> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::string to_string() const;
};

// A connector registered on one session. Copies share the manifest and the observation store.
class RegisteredConnector {
public:
    RegisteredConnector(std::shared_ptr<const ConnectorManifest> manifest, std::shared_ptr<ConnectorObservationStore> store,
                        session::SessionId session_id)
        : manifest_(std::move(manifest)), store_(std::move(store)), session_id_(session_id) {}

    // Resolves the configuration against the manifest's schema and declares one connector endpoint
    // of the connector's node type in the session's draft. Nothing is declared on failure.
    [[nodiscard]] util::Result<session::declaration::draft::EndpointHandle, ConnectorDeclarationError> declare(
        const session::declaration::draft::Session& session, configuration::ConnectorConfiguration configuration,
        std::optional<graph::RouteSettings> route_settings) const;
    // The same, in the draft of the engine's public session.
    [[nodiscard]] util::Result<session::declaration::draft::EndpointHandle, ConnectorDeclarationError> declare(
        const ::tindervox::Session& session, configuration::ConnectorConfiguration configuration,
        std::optional<graph::RouteSettings> route_settings) const;

    // None until the endpoint has been prepared.
    [[nodiscard]] util::Result<std::optional<ConnectorObservationHandle>, ConnectorObservationLookupError> observation(
        const session::declaration::draft::EndpointHandle& endpoint) const;
    [[nodiscard]] util::Result<std::vector<observations::ConnectorRuntimeObservations>,
                               observations::ConnectorObservationError>
    observations() const {
        return store_->snapshots();
    }

    [[nodiscard]] const std::shared_ptr<const ConnectorManifest>& manifest() const noexcept { return manifest_; }
    [[nodiscard]] const std::shared_ptr<ConnectorObservationStore>& store() const noexcept { return store_; }
    [[nodiscard]] session::SessionId session_id() const noexcept { return session_id_; }

private:
    std::shared_ptr<const ConnectorManifest> manifest_;
    std::shared_ptr<ConnectorObservationStore> store_;
    session::SessionId session_id_;
};

// What a connector adds to a session's endpoint registrations.
struct ConnectorEndpointRegistration {
    std::string operator_id;
    std::shared_ptr<graph::NodeDefinition> definition;
    std::shared_ptr<endpoint::EndpointDriverFactory> factory;
};

// Registers the connector through `register_endpoint`, the session's own endpoint registration
// with its failures translated one for one, and binds the result to `session_id`. The manifest is
// checked again first; a failure leaves the registrations as they were.
using RegisterEndpoint =
    std::function<util::Result<void, ConnectorRegistrationError>(ConnectorEndpointRegistration registration)>;
[[nodiscard]] util::Result<RegisteredConnector, ConnectorRegistrationError> register_connector_with(
    Connector&& connector, session::SessionId session_id, const RegisterEndpoint& register_endpoint);

// Adds the connector's node type and endpoint driver factory to the public session's endpoint
// registrations, bound to that session. The session's three refusals (its registration state
// unavailable, the operator id taken, the node type id taken) come back as the first three
// registration errors.
[[nodiscard]] util::Result<RegisteredConnector, ConnectorRegistrationError> register_connector(
    const ::tindervox::Session& session, Connector&& connector);

}  // namespace tindervox::connector

template <>
struct fmt::formatter<tindervox::connector::ConnectorRegistrationError>
    : tindervox::util::DisplayFormatter<tindervox::connector::ConnectorRegistrationError> {};
template <>
struct fmt::formatter<tindervox::connector::ConnectorDeclarationError>
    : tindervox::util::DisplayFormatter<tindervox::connector::ConnectorDeclarationError> {};
template <>
struct fmt::formatter<tindervox::connector::ConnectorObservationLookupError>
    : tindervox::util::DisplayFormatter<tindervox::connector::ConnectorObservationLookupError> {};
