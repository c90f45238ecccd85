// What a session declares about one endpoint: its node type, operator id, configuration (sensitive
// values wiped when released) and optional route settings. Hosts fill the fields; the draft
// validates the descriptor before declaring it.
#pragma once

#include <optional>
#include <string>

#include "engine/model/graph/ids.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/graph/route.h"
#include "engine/model/session/error/session_error.h"
#include "engine/util/result.h"

namespace tindervox::session::declaration::endpoint {

// An endpoint's configuration is a node configuration: the compiler hands it on unchanged as the
// configuration of the endpoint's node.
using EndpointConfigurationValue = graph::NodeConfigValue;
using EndpointConfiguration = graph::NodeConfig;

// Refuses the first blank key, in key order, naming it in quoted form (values are never printed):
// `InvalidEndpoint` "configuration key \" \" cannot be empty". Values may be empty.
[[nodiscard]] util::Result<void, error::SessionError> validate_configuration(
    const EndpointConfiguration& configuration);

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
