// The relay's messages to the publisher, read from WebSocket text with the strict JSON reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tindervox_relay::rtc {

// A message from the relay; absent optional fields read as empty.
struct ServerMsg {
    std::string type;
    std::string code;
    std::string message;
    std::string candidate;
    std::string sdp_answer;
};

// None for a text that is not a JSON object with a string "type" whose five known fields are
// strings where present (a key given twice or invalid JSON included).
[[nodiscard]] std::optional<ServerMsg> parse_server_msg(std::string_view text);

}  // namespace tindervox_relay::rtc
