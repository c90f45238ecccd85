// The typed settings of one relay route: where it publishes (relay origin, relay session, source
// token), which AudioBus, with which publisher group, STUN servers, startup deadline and latency
// profile; their validation; and their two crossings of the session graph (into a connector
// configuration when declared, back out of the node configuration when the session starts).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/connector/configuration_value.h"
#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/node_config.h"
#include "engine/relay/config/relay_origin.h"
#include "engine/util/result.h"
#include "engine/util/variant_value.h"

namespace tindervox_relay::configuration {

using tindervox::connector::configuration::ConnectorConfiguration;
using tindervox::connector::configuration::ConnectorConfigurationError;
using tindervox::connector::configuration::ConnectorSecret;

// The configuration keys, in the graph and in a connector configuration.
namespace key {
inline constexpr std::string_view relay_url = "relay_url";
inline constexpr std::string_view relay_session_id = "relay_session_id";
inline constexpr std::string_view source_token = "source_token";
inline constexpr std::string_view bus_id = "bus_id";
inline constexpr std::string_view publisher_group_id = "publisher_group_id";
inline constexpr std::string_view latency_profile = "latency_profile";
inline constexpr std::string_view ice_servers = "ice_servers";
inline constexpr std::string_view startup_timeout_ms = "startup_timeout_ms";
}  // namespace key

namespace relay_configuration_error {
struct InvalidRelayUrl {
    friend bool operator==(const InvalidRelayUrl&, const InvalidRelayUrl&) = default;
};
struct InsecureRelayUrl {
    friend bool operator==(const InsecureRelayUrl&, const InsecureRelayUrl&) = default;
};
struct RelayUrlCredentials {
    friend bool operator==(const RelayUrlCredentials&, const RelayUrlCredentials&) = default;
};
struct InvalidIdentifiers {
    friend bool operator==(const InvalidIdentifiers&, const InvalidIdentifiers&) = default;
};
struct InvalidBus {
    friend bool operator==(const InvalidBus&, const InvalidBus&) = default;
};
struct InvalidLatencyProfile {
    friend bool operator==(const InvalidLatencyProfile&, const InvalidLatencyProfile&) = default;
};
struct InvalidStartupTimeout {
    friend bool operator==(const InvalidStartupTimeout&, const InvalidStartupTimeout&) = default;
};
// A count past one of the two limits: the servers of a route, or the URLs of one server.
struct IceServerCount {
    enum class Of : std::uint8_t { Servers, UrlsOfAServer };
    Of of = Of::Servers;
    // The count given.
    std::size_t count = 0;
    friend bool operator==(const IceServerCount&, const IceServerCount&) = default;
};
struct InvalidStunAuthority {
    friend bool operator==(const InvalidStunAuthority&, const InvalidStunAuthority&) = default;
};
struct TurnCredentials {
    friend bool operator==(const TurnCredentials&, const TurnCredentials&) = default;
};
struct IceServerEncoding {
    friend bool operator==(const IceServerEncoding&, const IceServerEncoding&) = default;
};
struct MissingField {
    std::string key;
    friend bool operator==(const MissingField&, const MissingField&) = default;
};
struct SecretNotSensitive {
    std::string key;
    friend bool operator==(const SecretNotSensitive&, const SecretNotSensitive&) = default;
};
struct Configuration {
    ConnectorConfigurationError error;
    friend bool operator==(const Configuration&, const Configuration&) = default;
};
}  // namespace relay_configuration_error

class RelayConfigurationError
    : public tindervox::util::VariantValue<
          relay_configuration_error::InvalidRelayUrl, relay_configuration_error::InsecureRelayUrl,
          relay_configuration_error::InvalidIdentifiers, relay_configuration_error::InvalidBus,
          relay_configuration_error::InvalidLatencyProfile, relay_configuration_error::InvalidStartupTimeout,
          relay_configuration_error::IceServerCount, relay_configuration_error::InvalidStunAuthority,
          relay_configuration_error::TurnCredentials, relay_configuration_error::IceServerEncoding,
          relay_configuration_error::MissingField, relay_configuration_error::SecretNotSensitive,
          relay_configuration_error::Configuration, relay_configuration_error::RelayUrlCredentials> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::string to_string() const;
};

// `Standard` keeps queued audio; `Low` favours freshness.
enum class RelayLatencyProfile : std::uint8_t { Standard, Low };

inline constexpr tindervox::graph::EnumName<RelayLatencyProfile> relay_latency_profile_names[] = {
    {RelayLatencyProfile::Standard, "standard", "Standard"},
    {RelayLatencyProfile::Low, "low", "Low"},
};
constexpr std::span<const tindervox::graph::EnumName<RelayLatencyProfile>> enum_names(RelayLatencyProfile) noexcept {
    return relay_latency_profile_names;
}

// "standard" or "low", exactly.
[[nodiscard]] tindervox::util::Result<RelayLatencyProfile, RelayConfigurationError> parse_latency_profile(
    std::string_view text);

// The authority ("host" or "host:port") of a "stun:" URL, optionally written "stun://"; none for
// another scheme, an empty authority, one holding '#', '/', '?' or '@', or one with surrounding
// white space. The port is not checked here.
[[nodiscard]] std::optional<std::string_view> stun_authority(std::string_view url) noexcept;

// One STUN server: 1 to 8 "stun:" URLs. TURN servers, with their credentials, are not supported.
class RelayIceServer {
public:
    [[nodiscard]] static tindervox::util::Result<RelayIceServer, RelayConfigurationError> create(
        std::vector<std::string> urls);

    // `IceServerCount` for fewer than 1 or more than 8 URLs, then `InvalidStunAuthority` for the
    // first URL without a STUN authority.
    [[nodiscard]] tindervox::util::Result<void, RelayConfigurationError> validate() const;

    [[nodiscard]] const std::vector<std::string>& urls() const noexcept { return urls_; }

    friend bool operator==(const RelayIceServer&, const RelayIceServer&) = default;

private:
    explicit RelayIceServer(std::vector<std::string> urls) : urls_(std::move(urls)) {}

    std::vector<std::string> urls_;
};

// The value of `key` when present and not blank, else `MissingField`.
[[nodiscard]] tindervox::util::Result<std::string_view, RelayConfigurationError> required(
    const tindervox::graph::NodeConfig& config, std::string_view key);

class RelayRouteConfiguration {
public:
    // The publisher group is the relay session, no STUN servers, a 30 s startup deadline, the
    // standard latency profile; validated.
    [[nodiscard]] static tindervox::util::Result<RelayRouteConfiguration, RelayConfigurationError> create(
        std::string relay_url, std::string relay_session_id, ConnectorSecret source_token,
        std::string bus_id);

    // Replaces the server list with copies of `servers` and validates again.
    [[nodiscard]] tindervox::util::Result<RelayRouteConfiguration, RelayConfigurationError> with_ice_servers(
        std::span<const RelayIceServer> servers) &&;

    // Reads the route back from the relay endpoint's node configuration, refusing what `validate`
    // refuses and, before that, missing keys, a token not marked sensitive, an unreadable startup
    // timeout, server list or latency profile.
    [[nodiscard]] static tindervox::util::Result<RelayRouteConfiguration, RelayConfigurationError> from_node_config(
        const tindervox::graph::NodeConfig& config);

    // The route's keys as a connector configuration: the token and a non-empty server list as
    // secrets, the rest as text, the timeout in milliseconds.
    [[nodiscard]] tindervox::util::Result<ConnectorConfiguration, RelayConfigurationError>
    connector_configuration() const;

    // Checks, in order: the relay URL (an http or https origin, plain http only to a loopback
    // host), the identifiers, the bus label, the STUN servers, the startup timeout.
    [[nodiscard]] tindervox::util::Result<void, RelayConfigurationError> validate() const;

    // Whether both routes belong to one publisher: everything but the bus and the latency profile
    // is equal (the token byte for byte).
    [[nodiscard]] static bool same_publisher(const RelayRouteConfiguration& a, const RelayRouteConfiguration& b) noexcept;

    [[nodiscard]] const std::string& relay_url() const noexcept { return relay_url_; }
    // The parsed relay URL, from which every relay address is derived.
    [[nodiscard]] const RelayOrigin& relay_origin() const noexcept { return origin_; }
    [[nodiscard]] const std::string& relay_session_id() const noexcept { return relay_session_id_; }
    [[nodiscard]] const ConnectorSecret& source_token() const noexcept {
        return source_token_;
    }
    [[nodiscard]] const std::string& bus_id() const noexcept { return bus_id_; }
    [[nodiscard]] const std::string& publisher_group_id() const noexcept { return publisher_group_id_; }
    [[nodiscard]] const std::vector<RelayIceServer>& ice_servers() const noexcept { return ice_servers_; }
    [[nodiscard]] std::chrono::nanoseconds startup_timeout() const noexcept { return startup_timeout_; }
    [[nodiscard]] RelayLatencyProfile latency_profile() const noexcept { return latency_profile_; }

    friend bool operator==(const RelayRouteConfiguration&, const RelayRouteConfiguration&) = default;

private:
    RelayRouteConfiguration(std::string relay_url, std::string relay_session_id,
                            ConnectorSecret source_token, std::string bus_id,
                            std::string publisher_group_id, std::vector<RelayIceServer> ice_servers,
                            std::chrono::nanoseconds startup_timeout, RelayLatencyProfile latency_profile);

    // `validate`, keeping the parsed origin.
    [[nodiscard]] static tindervox::util::Result<RelayRouteConfiguration, RelayConfigurationError> validated(
        RelayRouteConfiguration configuration);
    [[nodiscard]] tindervox::util::Result<RelayOrigin, RelayConfigurationError> check() const;

    std::string relay_url_;
    std::string relay_session_id_;
    ConnectorSecret source_token_;
    std::string bus_id_;
    std::string publisher_group_id_;
    std::vector<RelayIceServer> ice_servers_;
    std::chrono::nanoseconds startup_timeout_;
    RelayLatencyProfile latency_profile_;
    RelayOrigin origin_;
};

// `RelayRouteConfiguration { relay_url: "...", ..., source_token: <redacted>, ... }`.
[[nodiscard]] std::string debug_form(const RelayRouteConfiguration& configuration);

}  // namespace tindervox_relay::configuration

template <>
struct fmt::formatter<tindervox_relay::configuration::RelayConfigurationError>
    : tindervox::util::DisplayFormatter<tindervox_relay::configuration::RelayConfigurationError> {};
