// Endpoint configurations and descriptors, and their validation.
#include "engine/model/session/declaration/endpoint.h"

#include <utility>

#include "engine/util/debug.h"
#include "engine/util/utf8.h"

namespace tindervox::session::declaration::endpoint {

void EndpointConfiguration::insert(std::string_view key, EndpointConfigurationValue value) {
    if (const auto it = entries_.find(key); it != entries_.end()) {
        // Assigning over the entry destroys a sensitive predecessor, and SecretString wipes itself.
        it->second = std::move(value);
    } else {
        entries_.emplace(std::string(key), std::move(value));
    }
}

EndpointConfiguration EndpointConfiguration::with(std::string_view key, std::string value) && {
    insert(key, EndpointConfigurationValue(std::move(value)));
    return std::move(*this);
}

EndpointConfiguration EndpointConfiguration::with_sensitive(std::string_view key, util::SecretString value) && {
    insert(key, EndpointConfigurationValue(std::move(value)));
    return std::move(*this);
}

std::optional<std::string_view> EndpointConfiguration::get(std::string_view key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.text();
}

bool EndpointConfiguration::is_sensitive(std::string_view key) const {
    const auto it = entries_.find(key);
    return it != entries_.end() && it->second.sensitive();
}

util::Result<void, error::SessionError> EndpointConfiguration::validate() const {
    for (const auto& [key, value] : entries_) {
        if (util::is_blank(key)) {
            return util::fail(
                error::InvalidEndpoint{fmt::format("configuration key {} cannot be empty", util::debug_quote(key))});
        }
    }
    return {};
}

EndpointDescriptor EndpointDescriptor::with_configuration(EndpointConfiguration replacement) && {
    configuration = std::move(replacement);
    return std::move(*this);
}

util::Result<void, error::SessionError> EndpointDescriptor::validate() const {
    if (util::is_blank(node_type_id.text())) {
        return util::fail(error::InvalidEndpoint{"node type id cannot be empty"});
    }
    if (util::is_blank(operator_id)) {
        return util::fail(error::InvalidEndpoint{"operator id cannot be empty"});
    }
    return configuration.validate();
}

}  // namespace tindervox::session::declaration::endpoint
