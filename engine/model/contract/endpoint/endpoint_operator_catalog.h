// What the session compiler needs of the endpoint driver registry: the node type registered for an
// endpoint operator id. The registry implements it; the compiler never sees the drivers.
#pragma once

#include <optional>
#include <string_view>

#include "engine/model/graph/ids.h"

namespace tindervox::endpoint {

class EndpointOperatorCatalog {
public:
    virtual ~EndpointOperatorCatalog() = default;

    // The node type id registered for the operator id, or none when the id is not registered.
    [[nodiscard]] virtual std::optional<graph::NodeTypeId> node_type_for_operator(std::string_view operator_id) const = 0;
};

}  // namespace tindervox::endpoint
