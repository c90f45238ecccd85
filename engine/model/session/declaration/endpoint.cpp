// Validation of endpoint descriptors and their configurations.
#include "engine/model/session/declaration/endpoint.h"

#include <utility>

#include "engine/util/debug.h"
#include "engine/util/utf8.h"

namespace tindervox::session::declaration::endpoint {

// Refuses endpoint descriptors with a blank node type id, operator id or configuration key,
// reporting only the first problem found. The descriptor checks its own two ids, then leaves the
// keys to `validate_configuration`, which accepts an empty configuration.
util::Result<void, error::SessionError> validate_configuration(const EndpointConfiguration& configuration) {
    for (const auto& [key, value] : configuration) {
        if (util::is_blank(key)) {
            return util::fail(
                error::InvalidEndpoint{fmt::format("configuration key {} cannot be empty", util::debug_quote(key))});
        }
    }
    return {};
}

EndpointDescriptor EndpointDescriptor::with_configuration(EndpointConfiguration replacement) && {
    configuration = std::move(replacement);
    // Inside the method `*this` is an lvalue even though the call needs an rvalue, so without the
    // move the whole descriptor would be copied.
    return std::move(*this);
}

util::Result<void, error::SessionError> EndpointDescriptor::validate() const {
    if (util::is_blank(node_type_id.text())) {
        return util::fail(error::InvalidEndpoint{"node type id cannot be empty"});
    }
    if (util::is_blank(operator_id)) {
        return util::fail(error::InvalidEndpoint{"operator id cannot be empty"});
    }
    return validate_configuration(configuration);
}

}  // namespace tindervox::session::declaration::endpoint
