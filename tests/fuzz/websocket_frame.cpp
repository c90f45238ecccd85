// libFuzzer target for the WebSocket frame decoder. The first three bytes pick the size bound, the
// frame bound and how many bytes each feed carries (so that splits inside headers and payloads
// are explored); the rest is what a server sends, decoded frame by frame. No message may exceed
// the size bound, take more frames than the frame bound, or be text that is not UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/relay/rtc/websocket_frame.h"
#include "engine/util/utf8.h"

namespace ws = tindervox_relay::rtc::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t bound = std::size_t{data[0]} * 16;
    const std::size_t frame_bound = std::size_t{data[1]} % 16 + 1;
    const std::size_t step = std::size_t{data[2]} + 1;
    ws::FrameDecoder decoder(bound, frame_bound);
    const std::span<const std::uint8_t> stream(data + 3, size - 3);
    // Fragments of the message being assembled.
    std::size_t fragments = 0;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        decoder.feed(stream.subspan(at, std::min(step, stream.size() - at)));
        for (;;) {
            auto next = decoder.next_frame();
            if (!next) {
                if (ws::to_string(next.error()).empty()) std::abort();
                return 0;
            }
            if (!next->decoded) break;
            if (!next->message) {
                if (++fragments > frame_bound) std::abort();
                continue;
            }
            const auto& message = *next->message;
            const bool control = (static_cast<std::uint8_t>(message.opcode) & 0x8) != 0;
            if (control ? message.payload.size() > 125 : message.payload.size() > bound) std::abort();
            if (message.opcode == ws::Opcode::Text && !tindervox::util::is_valid_utf8(message.payload)) std::abort();
            if (!control && fragments + 1 > frame_bound) std::abort();
            if (!control) fragments = 0;
        }
    }
    return 0;
}
