// Reading JSON that comes from outside: the whole text must be one JSON value, and an object that
// names a key twice is refused instead of silently keeping one of the values.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tindervox_relay::json {

// The value, or none on a syntax error, trailing characters, invalid UTF-8, a number out of
// range or a key repeated within one object.
[[nodiscard]] std::optional<nlohmann::json> parse_strict(std::string_view text);

}  // namespace tindervox_relay::json
