// Reading the relay's messages.
#include "engine/relay/rtc/server_msg.h"

#include <utility>

#include "engine/relay/config/strict_json.h"

namespace tindervox_relay::rtc {

std::optional<ServerMsg> parse_server_msg(std::string_view text) {
    const auto value = json::parse_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    ServerMsg message;
    // Pairs each JSON key with the member it fills, so a new field needs just a member and an
    // entry here. Keys not in the table are ignored.
    const std::pair<std::string_view, std::string*> fields[] = {{"type", &message.type},
                                                                {"code", &message.code},
                                                                {"message", &message.message},
                                                                {"candidate", &message.candidate},
                                                                {"sdp_answer", &message.sdp_answer}};
    for (const auto& [key, slot] : fields) {
        const auto found = value->find(key);
        if (found == value->end()) {
            if (key == "type") return std::nullopt;
            continue;
        }
        // A known key with any other type, null included, discards the whole message. An
        // unfamiliar "type" string is fine here; the caller decides what it means.
        if (!found->is_string()) return std::nullopt;
        *slot = found->get<std::string>();
    }
    return message;
}

}  // namespace tindervox_relay::rtc
