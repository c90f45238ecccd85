// Shared makers for the relay configuration tests: a valid route's node configuration with
// entries replaced or removed, and a route built through the public constructor.
#pragma once

#include "engine/relay/config/route_configuration.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tindervox_relay::configuration::testing {

struct Entry {
    std::string key;
    // None removes the key.
    std::optional<std::string> text;
    bool sensitive = false;
};

// The graph entries of a valid route (token marked sensitive), changed by `changes` in order.
inline tindervox::graph::NodeConfig route_node_config(const std::vector<Entry>& changes = {}) {
    std::map<std::string, Entry> entries;
    const Entry base[] = {
        {"relay_url", "https://relay.example.test"},
        {"relay_session_id", "session-1"},
        {"source_token", "token-1", true},
        {"bus_id", "music"},
        {"publisher_group_id", "group-1"},
    };
    for (const auto& entry : base) entries[entry.key] = entry;
    for (const auto& change : changes) entries[change.key] = change;
    tindervox::graph::NodeConfig config;
    for (const auto& [key, entry] : entries) {
        if (!entry.text) continue;
        config = entry.sensitive
                     ? std::move(config).with_sensitive(key, tindervox::util::SecretString(*entry.text))
                     : std::move(config).with(key, *entry.text);
    }
    return config;
}

inline tindervox::util::Result<RelayRouteConfiguration, RelayConfigurationError> route(
    std::string relay_url = "https://relay.example.test", std::string relay_session_id = "session-1",
    std::string_view token = "token-1", std::string bus_id = "music") {
    return RelayRouteConfiguration::create(std::move(relay_url), std::move(relay_session_id),
                                           *ConnectorSecret::create(token), std::move(bus_id));
}

inline RelayIceServer stun(std::vector<std::string> urls) { return *RelayIceServer::create(std::move(urls)); }

}  // namespace tindervox_relay::configuration::testing
