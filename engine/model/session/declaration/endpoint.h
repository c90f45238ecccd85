// What a session declares about one endpoint: its node type, operator id, key-ordered configuration
// (sensitive values wiped when released) and optional route settings. Hosts fill the fields; the
// draft validates the descriptor before declaring it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/model/graph/ids.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/graph/route.h"
#include "engine/model/session/error/session_error.h"
#include "engine/util/result.h"
#include "engine/util/secret_string.h"

namespace tindervox::session::declaration::endpoint {

// A value text with its sensitive flag; sensitive text is held as a `SecretString`, exactly like a
// node configuration value, because the compiler hands endpoint configurations on as node
// configurations.
using EndpointConfigurationValue = graph::NodeConfigValue;

class EndpointConfiguration {
public:
    // Ascending byte order of the keys.
    using Entries = std::map<std::string, EndpointConfigurationValue, std::less<>>;

    EndpointConfiguration() = default;

    // Inserts a plain entry; an entry of the same key is replaced (and wiped first when it was
    // sensitive).
    [[nodiscard]] EndpointConfiguration with(std::string_view key, std::string value) &&;
    // Inserts a sensitive entry under the same replacement rule. Build the secret with
    // `SecretString::take` so that no copy is left in the caller's buffer.
    [[nodiscard]] EndpointConfiguration with_sensitive(std::string_view key, util::SecretString value) &&;

    [[nodiscard]] std::optional<std::string_view> get(std::string_view key) const;
    // False for an absent key.
    [[nodiscard]] bool is_sensitive(std::string_view key) const;

    // Entries in key order.
    [[nodiscard]] Entries::const_iterator begin() const noexcept { return entries_.begin(); }
    [[nodiscard]] Entries::const_iterator end() const noexcept { return entries_.end(); }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

    // Refuses the first blank key, in key order, naming it in quoted form (values are never
    // printed): `InvalidEndpoint` "configuration key \" \" cannot be empty". Values may be empty.
    [[nodiscard]] util::Result<void, error::SessionError> validate() const;

    friend bool operator==(const EndpointConfiguration&, const EndpointConfiguration&) = default;

private:
    void insert(std::string_view key, EndpointConfigurationValue value);

    Entries entries_;
};

struct EndpointDescriptor {
    graph::NodeTypeId node_type_id;
    std::string operator_id;
    EndpointConfiguration configuration;
    // None: the compiler's defaults.
    std::optional<graph::RouteSettings> route_settings;

    // Replaces the configuration; the old one is released, wiping its sensitive values.
    [[nodiscard]] EndpointDescriptor with_configuration(EndpointConfiguration replacement) &&;

    // Checks, in order: node type id not blank, operator id not blank, no blank configuration key.
    [[nodiscard]] util::Result<void, error::SessionError> validate() const;

    friend bool operator==(const EndpointDescriptor&, const EndpointDescriptor&) = default;
};

}  // namespace tindervox::session::declaration::endpoint
