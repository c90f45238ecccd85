// libFuzzer target for the reader of the relay's messages: any text is either one message with
// a type or refused, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/relay/rtc/server_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = tindervox_relay::rtc::parse_server_msg(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (message && message->type.size() > size) __builtin_trap();
    return 0;
}
