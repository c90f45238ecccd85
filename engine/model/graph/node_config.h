// The configuration of one node instance, and of a declared endpoint (the compiler hands it on to
// the endpoint's node): text keys mapped to text values, each entry plain or sensitive. Sensitive
// values live in `SecretString`s, so replacing or dropping one wipes its bytes.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/util/secret_string.h"

namespace tindervox::graph {

class NodeConfigValue {
public:
    explicit NodeConfigValue(std::string value) : value_(std::move(value)) {}
    explicit NodeConfigValue(util::SecretString value) : value_(std::move(value)) {}

    // The value itself, sensitive or not; callers decide where it may go.
    [[nodiscard]] std::string_view text() const noexcept;
    [[nodiscard]] bool sensitive() const noexcept { return std::holds_alternative<util::SecretString>(value_); }

    friend bool operator==(const NodeConfigValue&, const NodeConfigValue&) noexcept = default;

private:
    std::variant<std::string, util::SecretString> value_;
};

class NodeConfig {
public:
    // Ordered by the keys' bytes, ascending; iteration follows that order.
    using Entries = std::map<std::string, NodeConfigValue, std::less<>>;

    NodeConfig() = default;

    // Inserts a plain entry, replacing (and, if it was sensitive, wiping) any entry under `key`.
    [[nodiscard]] NodeConfig with(std::string_view key, std::string value) &&;
    // Inserts a sensitive entry under the same replacement rule. Build the secret with
    // `SecretString::take` so that no copy is left in the caller's buffer.
    [[nodiscard]] NodeConfig with_sensitive(std::string_view key, util::SecretString value) &&;

    [[nodiscard]] std::optional<std::string_view> get(std::string_view key) const;
    // False for an absent key.
    [[nodiscard]] bool is_sensitive(std::string_view key) const;

    [[nodiscard]] Entries::const_iterator begin() const noexcept { return entries_.begin(); }
    [[nodiscard]] Entries::const_iterator end() const noexcept { return entries_.end(); }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

    friend bool operator==(const NodeConfig&, const NodeConfig&) = default;

private:
    void insert(std::string_view key, NodeConfigValue value);

    Entries entries_;
};

}  // namespace tindervox::graph
