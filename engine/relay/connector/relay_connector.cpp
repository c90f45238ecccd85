// Creation of the relay connector and its registration on sessions.
#include "engine/relay/connector/relay_connector.h"

#include <utility>

namespace tindervox_relay::connector {

namespace e = relay_connector_build_error;

// The three creators form a chain, each filling in one default, so `with_transport` is the one
// place where a factory is built and its error wrapped.
tindervox::util::Result<RelayConnector, RelayConnectorBuildError> RelayConnector::create() {
    return with_receipt_capacity(runtime::default_receipt_capacity);
}

tindervox::util::Result<RelayConnector, RelayConnectorBuildError> RelayConnector::with_receipt_capacity(
    std::size_t capacity) {
    // The capacity is passed on unchecked; a refusal comes from the factory's creation and
    // surfaces as `e::Connector`.
    return with_transport(capacity, runtime::native_relay_publish_transport());
}

tindervox::util::Result<RelayConnector, RelayConnectorBuildError> RelayConnector::with_transport(
    std::size_t capacity, std::shared_ptr<runtime::RelayPublishTransport> transport) {
    auto factory = runtime::RelayConnectorFactory::create(capacity, std::move(transport));
    if (!factory) return std::unexpected(RelayConnectorBuildError(e::Connector{std::move(factory.error())}));
    return RelayConnector(std::move(*factory));
}

tindervox::util::Result<tindervox::connector::RegisteredConnector, RelayConnectorBuildError> RelayConnector::register_on(
    const tindervox::Session& session) const {
    // Built anew on each call because the manifest is moved into the connector below. Its error is
    // passed on as it is, whereas the next two steps wrap theirs to tell which one failed.
    auto manifest = relay_connector_manifest();
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    // `factory_` is passed without being given up, so this object can register on further sessions
    // and still reach the results in `take_result`.
    auto connector = tindervox::connector::Connector::create(std::move(*manifest), factory_);
    if (!connector) return std::unexpected(RelayConnectorBuildError(e::Manifest{std::move(connector.error())}));
    auto registered = tindervox::connector::register_connector(session, std::move(*connector));
    if (!registered) return std::unexpected(RelayConnectorBuildError(e::Registration{std::move(registered.error())}));
    return std::move(*registered);
}

std::optional<runtime::RelayPublishResult> RelayConnector::take_result(std::uint64_t endpoint_id,
                                                                       std::uint64_t route_id) const {
    // Const here covers only the pointer: the call still uses up the result in the shared factory,
    // so a caller must keep what it gets.
    return factory_->take_result(endpoint_id, route_id);
}

}  // namespace tindervox_relay::connector
