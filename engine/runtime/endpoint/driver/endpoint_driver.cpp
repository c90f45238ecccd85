// Texts of the endpoint driver interfaces' small value types.
#include "engine/runtime/endpoint/driver/endpoint_driver.h"

#include "engine/runtime/endpoint/driver/endpoint_driver_factory.h"
#include "engine/model/graph/ids.h"
#include "engine/util/debug.h"

namespace tindervox::endpoint {

std::string_view to_string(EndpointShutdownMode mode) noexcept {
    switch (mode) {
        case EndpointShutdownMode::Graceful: return "graceful";
        case EndpointShutdownMode::Abort: return "abort";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown shutdown mode";
}

std::string PreparationGroupKey::debug_form() const {
    if (const graph::RouteId* id = route_id()) {
        return util::DebugTuple("Route").field(graph::debug_form(*id)).finish();
    }
    // The variant has just two alternatives, so once `route_id()` is null, `name()` is not and may
    // be dereferenced. Quoting keeps the text distinct from a route's form.
    return util::DebugTuple("Named").field(util::debug_quote(*name())).finish();
}

}  // namespace tindervox::endpoint
