// Connector assembly, registration as a session endpoint kind, declaration and observation lookup.
#include "engine/connector/connector.h"

#include <utility>

#include "engine/model/graph/overloaded.h"
#include "engine/session_engine/session.h"

namespace tindervox::connector {

namespace {

// Assembles a connector from its manifest and factory, registers it on one session as an endpoint
// kind, and then declares endpoints and looks up their observations through the result. Both
// assembly paths give one observation store to the endpoint adapter and keep the same store in the
// Connector; registration passes it on to the RegisteredConnector, whose lookups read it. The
// calls go in that order: assemble, register, declare, observe. Declaration and lookup compare
// session ids first, so a session or handle that belongs elsewhere is refused before the manifest
// or the store is consulted.
constexpr std::string_view whole_configuration_key = "<configuration>";

std::string mismatch_text(const ConnectorSessionMismatch& mismatch) {
    return fmt::format("connector is registered to Session {}, not Session {}", mismatch.registered,
                       mismatch.requested);
}

}  // namespace

// Validates by running a complete resolution and dropping the resolved value, so a node
// configuration passes exactly when the manifest's schema can resolve it.
util::Result<void, graph::ConfigError> ConnectorDefinition::validate_config(const graph::NodeConfig& config) const {
    auto resolved = manifest_->configuration().resolve_node_config(config);
    if (resolved) return {};
    const configuration::ConnectorConfigurationError& error = resolved.error();
    return util::fail(graph::ConfigError::invalid_value(
        error.field_name() ? *error.field_name() : std::string(whole_configuration_key), error.code()));
}

util::Result<Connector, ConnectorManifestError> Connector::create(ConnectorManifest manifest,
                                                                  std::shared_ptr<worker::ConnectorFactory> factory) {
    // The check runs before anything is built or moved, so a refused manifest leaves no store or
    // adapter behind.
    if (auto valid = manifest.validate(); !valid) return util::fail(std::move(valid.error()));
    auto store = std::make_shared<ConnectorObservationStore>();
    // The readiness is read while the manifest still holds its contents; the next statement moves
    // it away, so the two must not be swapped. The store is copied, not moved, because the
    // Connector needs the same one.
    auto adapter = std::make_shared<worker::ConnectorEndpointAdapter>(std::move(factory), manifest.readiness(), store);
    return Connector(std::make_shared<const ConnectorManifest>(std::move(manifest)), std::move(adapter),
                     std::move(store));
}

util::Result<Connector, ConnectorManifestError> Connector::with_driver(
    ConnectorManifest manifest, std::shared_ptr<worker::driver::ConnectorDriverFactory> factory) {
    if (auto valid = manifest.validate(); !valid) return util::fail(std::move(valid.error()));
    // Unlike create, the manifest becomes shared before the adapter is built, because this adapter
    // takes the whole manifest and not just its readiness. Adapter and Connector then refer to one
    // immutable object.
    auto shared_manifest = std::make_shared<const ConnectorManifest>(std::move(manifest));
    auto store = std::make_shared<ConnectorObservationStore>();
    auto adapter =
        std::make_shared<worker::driver::ConnectorDriverEndpointAdapter>(std::move(factory), store, shared_manifest);
    return Connector(std::move(shared_manifest), std::move(adapter), std::move(store));
}

std::string ConnectorRegistrationError::to_string() const {
    // The visit needs a handler for each alternative, so an error kind added to the variant has to
    // get its text here before this compiles.
    return std::visit(
        graph::detail::Overloaded{
            [](const registration_error::RegistrationUnavailable&) {
                return std::string("Session endpoint-registration state is unavailable");
            },
            [](const registration_error::DuplicateOperatorId& v) {
                return fmt::format("Session endpoint operator id '{}' is already registered", v.operator_id);
            },
            [](const registration_error::DuplicateNodeTypeId& v) {
                return fmt::format("Session endpoint node type id '{}' is already registered", v.node_type_id.text());
            },
            [](const ConnectorManifestError& v) { return v.to_string(); },
        },
        value());
}

std::string ConnectorDeclarationError::to_string() const {
    return std::visit(graph::detail::Overloaded{
                          [](const ConnectorSessionMismatch& v) { return mismatch_text(v); },
                          [](const configuration::ConnectorConfigurationError& v) { return v.to_string(); },
                          [](const session::error::SessionError& v) { return v.to_string(); },
                      },
                      value());
}

std::string ConnectorObservationLookupError::to_string() const {
    // The variant has a single alternative, so this get cannot meet another one. A second
    // alternative would need a visit here, as in the two texts above.
    return mismatch_text(std::get<ConnectorSessionMismatch>(value()));
}

util::Result<session::declaration::draft::EndpointHandle, ConnectorDeclarationError> RegisteredConnector::declare(
    const session::declaration::draft::Session& session, configuration::ConnectorConfiguration configuration,
    std::optional<graph::RouteSettings> route_settings) const {
    // The connector's node type was registered on one session only. Without this check the
    // descriptor below could reach a draft whose session does not know that type.
    if (session.session_id() != session_id_) {
        return util::fail(ConnectorDeclarationError(ConnectorSessionMismatch{session_id_, session.session_id()}));
    }
    // Resolving comes before the draft is touched, so a configuration error returns with the draft
    // unchanged.
    auto resolved = manifest_->configuration().resolve(std::move(configuration));
    if (!resolved) return util::fail(ConnectorDeclarationError(std::move(resolved.error())));
    // Both ids come from the manifest that registration used, which is what ties the declared
    // endpoint to the registered definition and factory.
    session::declaration::endpoint::EndpointDescriptor descriptor{
        .node_type_id = manifest_->descriptor().type_id(),
        .operator_id = manifest_->operator_id(),
        .configuration = std::move(*resolved).into_endpoint_configuration(),
        .route_settings = std::move(route_settings),
    };
    auto declared = session.connector_endpoint(std::move(descriptor));
    if (!declared) return util::fail(ConnectorDeclarationError(std::move(declared.error())));
    return *declared;
}

util::Result<session::declaration::draft::EndpointHandle, ConnectorDeclarationError> RegisteredConnector::declare(
    const ::tindervox::Session& session, configuration::ConnectorConfiguration configuration,
    std::optional<graph::RouteSettings> route_settings) const {
    // The draft overload does the session check. The draft's id is also the one register_connector
    // binds to, so both sides compare ids from the same source.
    return declare(session.draft(), std::move(configuration), std::move(route_settings));
}

util::Result<std::optional<ConnectorObservationHandle>, ConnectorObservationLookupError> RegisteredConnector::observation(
    const session::declaration::draft::EndpointHandle& endpoint) const {
    // The store is asked by endpoint id alone, so the session has to be compared here. With a
    // registration on session 1, a handle from session 2 fails even if its endpoint id also occurs
    // in the store.
    if (endpoint.session_id != session_id_) {
        return util::fail(ConnectorObservationLookupError(ConnectorSessionMismatch{session_id_, endpoint.session_id}));
    }
    return store_->observation(endpoint.endpoint_id);
}

util::Result<RegisteredConnector, ConnectorRegistrationError> register_connector_with(
    Connector&& connector, session::SessionId session_id, const RegisterEndpoint& register_endpoint) {
    // Ownership is taken at once, so the caller's connector is spent even when registration fails.
    // The local is const, so the shared pointers below are copied out of it and not moved.
    const Connector taken = std::move(connector);
    if (auto valid = taken.manifest()->validate(); !valid) return util::fail(ConnectorRegistrationError(valid.error()));
    // The definition is built on the connector's own manifest and the factory is the adapter made
    // at assembly, which already holds the observation store.
    auto registered = register_endpoint(ConnectorEndpointRegistration{
        .operator_id = taken.manifest()->operator_id(),
        .definition = std::make_shared<ConnectorDefinition>(taken.manifest()),
        .factory = taken.endpoint_factory(),
    });
    // The callback already reports a ConnectorRegistrationError, so its failure passes through
    // without translation.
    if (!registered) return util::fail(std::move(registered.error()));
    // The result shares the manifest and the store, so both outlive the local connector that is
    // destroyed on return.
    return RegisteredConnector(taken.manifest(), taken.store(), session_id);
}

util::Result<RegisteredConnector, ConnectorRegistrationError> register_connector(const ::tindervox::Session& session,
                                                                                Connector&& connector) {
    // The lambda holds the session by reference. That works because register_connector_with calls
    // it before returning and does not keep it.
    return register_connector_with(
        std::move(connector), session.draft().session_id(),
        [&session](ConnectorEndpointRegistration registration) -> util::Result<void, ConnectorRegistrationError> {
            auto registered = session.register_endpoint(std::move(registration.operator_id),
                                                        std::move(registration.definition),
                                                        std::move(registration.factory));
            if (registered) return {};
            // Each handler returns a ConnectorRegistrationError, since a visit needs one common
            // result type. A new kind of session refusal stops this from compiling until it is
            // given a translation.
            return util::fail(std::visit(
                graph::detail::Overloaded{
                    [](const session_endpoint_error::LockPoisoned&) {
                        return ConnectorRegistrationError(registration_error::RegistrationUnavailable{});
                    },
                    [](const session_endpoint_error::OperatorIdTaken& taken) {
                        return ConnectorRegistrationError(
                            registration_error::DuplicateOperatorId{taken.operator_id});
                    },
                    [](const session_endpoint_error::NodeTypeIdTaken& taken) {
                        return ConnectorRegistrationError(
                            registration_error::DuplicateNodeTypeId{graph::NodeTypeId(taken.node_type_id)});
                    },
                },
                registered.error().value()));
        });
}

}  // namespace tindervox::connector
