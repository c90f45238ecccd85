// The object through which a session gets relay publishing: it owns the relay's connector factory
// and receipt registry, registers the relay publisher on sessions, and hands out each route's
// result after the session has stopped.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "engine/connector/connector.h"
#include "engine/relay/config/relay_manifest.h"
#include "engine/relay/runtime/publish_runtime.h"
#include "engine/session_engine/session.h"

namespace tindervox_relay::connector {

class RelayConnector {
public:
    // A registry of 64 receipts.
    [[nodiscard]] static tindervox::util::Result<RelayConnector, RelayConnectorBuildError> create();
    // "relay.invalid_receipt_capacity" for 0.
    [[nodiscard]] static tindervox::util::Result<RelayConnector, RelayConnectorBuildError> with_receipt_capacity(
        std::size_t capacity);
    // Over another transport, sharing the same rules.
    [[nodiscard]] static tindervox::util::Result<RelayConnector, RelayConnectorBuildError> with_transport(
        std::size_t capacity, std::shared_ptr<runtime::RelayPublishTransport> transport);

    // Registers the relay publisher on `session`; every registration shares this connector's factory.
    [[nodiscard]] tindervox::util::Result<tindervox::connector::RegisteredConnector, RelayConnectorBuildError> register_on(
        const tindervox::Session& session) const;

    // The route's result once, after its group has run.
    [[nodiscard]] std::optional<runtime::RelayPublishResult> take_result(std::uint64_t endpoint_id,
                                                                        std::uint64_t route_id) const;

    [[nodiscard]] const std::shared_ptr<runtime::RelayConnectorFactory>& factory() const noexcept { return factory_; }

private:
    explicit RelayConnector(std::shared_ptr<runtime::RelayConnectorFactory> factory) : factory_(std::move(factory)) {}

    std::shared_ptr<runtime::RelayConnectorFactory> factory_;
};

}  // namespace tindervox_relay::connector
