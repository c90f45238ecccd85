// Reading and writing the JSON server list.
#include "engine/relay/config/wire_ice_server.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "engine/relay/config/strict_json.h"

namespace tindervox_relay::configuration {
namespace {

using Json = nlohmann::json;

// All or nothing: one element that is not a string discards the whole list. An empty array is
// accepted here and gives an empty vector; the limit of 1 to 8 URLs belongs to
// `RelayIceServer::validate`.
[[nodiscard]] std::optional<std::vector<std::string>> read_urls(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> urls;
    urls.reserve(value.size());
    for (const auto& url : value) {
        if (!url.is_string()) return std::nullopt;
        urls.push_back(url.get<std::string>());
    }
    return urls;
}

// A string, or null; anything else is a shape error (the outer optional).
[[nodiscard]] std::optional<std::optional<std::string>> read_nullable_text(const Json* value) {
    // The inner type is spelled out because a bare `std::nullopt` would leave the outer optional
    // empty, which `read_server` takes as a shape error. A null pointer stands for an absent key.
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return std::nullopt;
    return std::optional<std::string>(value->get<std::string>());
}

// Reduces both accepted shapes to three pointers into `element`, then converts them in one place,
// so the object and array forms obey the same type rules.
[[nodiscard]] std::optional<WireIceServer> read_server(const Json& element) {
    const Json* urls = nullptr;
    const Json* username = nullptr;
    const Json* credential = nullptr;
    if (element.is_object()) {
        const auto find = [&](const char* key) -> const Json* {
            const auto it = element.find(key);
            return it == element.end() ? nullptr : &*it;
        };
        urls = find("urls");
        username = find("username");
        credential = find("credential");
    } else if (element.is_array() && element.size() == 3) {
        // By position, so `[["stun:a"], null, null]` reads like an object with only "urls"; a
        // two-element array is refused, as nothing can be left out here.
        urls = &element[0];
        username = &element[1];
        credential = &element[2];
    } else {
        return std::nullopt;
    }
    if (urls == nullptr) return std::nullopt;
    auto server_urls = read_urls(*urls);
    auto server_username = read_nullable_text(username);
    auto server_credential = read_nullable_text(credential);
    // Tests the outer optionals only: a server without a username or credential passes, while one
    // with a number there is refused.
    if (!server_urls || !server_username || !server_credential) return std::nullopt;
    return WireIceServer{std::move(*server_urls), std::move(*server_username), std::move(*server_credential)};
}

[[nodiscard]] nlohmann::ordered_json nullable(const std::optional<std::string>& text) {
    if (text) return nlohmann::ordered_json(*text);
    return nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<std::vector<WireIceServer>> read_wire_ice_servers(std::string_view text) {
    const auto document = json::parse_strict(text);
    // The text `[]` is a valid, empty list and differs from none, which means unreadable input.
    if (!document || !document->is_array()) return std::nullopt;
    std::vector<WireIceServer> servers;
    servers.reserve(document->size());
    for (const auto& element : *document) {
        auto server = read_server(element);
        if (!server) return std::nullopt;
        servers.push_back(std::move(*server));
    }
    return servers;
}

std::optional<std::string> write_wire_ice_servers(std::span<const WireIceServer> servers) {
    // `ordered_json` keeps insertion order, where plain `json` would sort "credential" first.
    // Starting from an explicit array makes an empty span come out as `[]` instead of `null`.
    auto document = nlohmann::ordered_json::array();
    for (const auto& server : servers) {
        nlohmann::ordered_json element;
        element["urls"] = server.urls;
        element["username"] = nullable(server.username);
        element["credential"] = nullable(server.credential);
        document.push_back(std::move(element));
    }
    try {
        return document.dump();
    } catch (const nlohmann::json::type_error&) {
        // Raised for text that is not valid UTF-8.
        return std::nullopt;
    }
}

}  // namespace tindervox_relay::configuration
