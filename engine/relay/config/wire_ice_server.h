// The JSON form of the relay's STUN server list, as it crosses the session graph: an array of
// {"urls": [...], "username": ..., "credential": ...} elements.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tindervox_relay::configuration {

struct WireIceServer {
    std::vector<std::string> urls;
    // Absent and null read the same.
    std::optional<std::string> username;
    std::optional<std::string> credential;

    friend bool operator==(const WireIceServer&, const WireIceServer&) = default;
};

// Reads a JSON array of servers. Each element is an object with "urls" (required, an array of
// strings), "username" and "credential" (each a string, null or absent; other keys are ignored),
// or an array of exactly those three values in that order. None on any JSON or shape error,
// including a key repeated within one object and trailing characters. The number of elements is
// not checked here.
[[nodiscard]] std::optional<std::vector<WireIceServer>> read_wire_ice_servers(std::string_view text);

// Compact JSON, every element with "urls", "username" and "credential" in that order. None when
// a text is not valid UTF-8.
[[nodiscard]] std::optional<std::string> write_wire_ice_servers(std::span<const WireIceServer> servers);

}  // namespace tindervox_relay::configuration
