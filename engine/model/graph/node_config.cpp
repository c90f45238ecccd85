// Node configuration entries.
#include "engine/model/graph/node_config.h"

#include <utility>

namespace tindervox::graph {

// Stores and reads node settings, with plain and sensitive values sharing one map. Both with
// functions go through insert, so the last value for a key wins. get returns the text of either
// kind, so a caller has to ask is_sensitive before showing it.
std::string_view NodeConfigValue::text() const noexcept {
    if (const auto* secret = std::get_if<util::SecretString>(&value_)) return secret->expose();
    return std::get<std::string>(value_);
}

void NodeConfig::insert(std::string_view key, NodeConfigValue value) {
    if (const auto it = entries_.find(key); it != entries_.end()) {
        // Assigning over the entry destroys a sensitive predecessor, and SecretString wipes itself.
        it->second = std::move(value);
    } else {
        entries_.emplace(std::string(key), std::move(value));
    }
}

// Works on an rvalue and moves the whole map into the result, so a chain of calls copies no
// entries.
NodeConfig NodeConfig::with(std::string_view key, std::string value) && {
    insert(key, NodeConfigValue(std::move(value)));
    return std::move(*this);
}

NodeConfig NodeConfig::with_sensitive(std::string_view key, util::SecretString value) && {
    insert(key, NodeConfigValue(std::move(value)));
    return std::move(*this);
}

// The view is good only until the entry is replaced or the config destroyed.
std::optional<std::string_view> NodeConfig::get(std::string_view key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.text();
}

bool NodeConfig::is_sensitive(std::string_view key) const {
    const auto it = entries_.find(key);
    return it != entries_.end() && it->second.sensitive();
}

}  // namespace tindervox::graph
