// libFuzzer target for the WebSocket frame decoder. The first two bytes pick the size bound and
// how many bytes each feed carries (so that splits inside headers and payloads are explored); the
// rest is what a server sends. No message may exceed the bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/relay/rtc/websocket_frame.h"

namespace ws = tindervox_relay::rtc::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t bound = std::size_t{data[0]} * 16;
    const std::size_t step = std::size_t{data[1]} + 1;
    ws::FrameDecoder decoder(bound);
    const std::span<const std::uint8_t> stream(data + 2, size - 2);
    for (std::size_t at = 0; at < stream.size(); at += step) {
        decoder.feed(stream.subspan(at, std::min(step, stream.size() - at)));
        for (;;) {
            auto next = decoder.next();
            if (!next) {
                if (ws::to_string(next.error()).empty()) std::abort();
                return 0;
            }
            if (!*next) break;
            const auto& message = **next;
            const bool control = (static_cast<std::uint8_t>(message.opcode) & 0x8) != 0;
            if (control ? message.payload.size() > 125 : message.payload.size() > bound) std::abort();
        }
    }
    return 0;
}
