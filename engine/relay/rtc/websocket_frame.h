// WebSocket framing (RFC 6455) for the client side: masked frames out, and a decoder that turns
// the bytes a server sends into whole messages. The decoder keeps partial frames and fragmented
// messages between calls, so a read that stops at a time limit loses nothing, and it refuses a
// message larger than its bound as soon as a frame header announces it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/result.h"

namespace tindervox_relay::rtc::ws {

enum class Opcode : std::uint8_t { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

struct Message {
    Opcode opcode = Opcode::Text;
    // Text or binary data, a control frame's payload (a close frame's status code comes first).
    std::string payload;
};

enum class FrameError : std::uint8_t {
    ReservedBits,
    UnknownOpcode,
    MaskedByServer,
    ControlFrameTooLong,
    ControlFrameFragmented,
    UnexpectedContinuation,
    UnfinishedMessage,
    LengthOutOfRange,
    MessageTooLarge,
};

[[nodiscard]] constexpr std::string_view to_string(FrameError error) noexcept {
    switch (error) {
        case FrameError::ReservedBits: return "frame uses reserved bits";
        case FrameError::UnknownOpcode: return "frame has an unknown opcode";
        case FrameError::MaskedByServer: return "server frame is masked";
        case FrameError::ControlFrameTooLong: return "control frame longer than 125 bytes";
        case FrameError::ControlFrameFragmented: return "control frame is fragmented";
        case FrameError::UnexpectedContinuation: return "continuation frame without a message to continue";
        case FrameError::UnfinishedMessage: return "data frame inside an unfinished fragmented message";
        case FrameError::LengthOutOfRange: return "frame length out of range";
        case FrameError::MessageTooLarge: return "message exceeds the size limit";
    }
    return "invalid frame";
}

// Bytes of a client frame (header, mask key and payload) carrying `payload_size` bytes.
[[nodiscard]] std::size_t client_frame_size(std::size_t payload_size) noexcept;

// Writes one final client frame into `out` (exactly `client_frame_size` bytes), the payload
// masked with `mask`.
void write_client_frame(std::span<std::uint8_t> out, Opcode opcode, std::span<const std::uint8_t> payload,
                        const std::array<std::uint8_t, 4>& mask) noexcept;

class FrameDecoder {
public:
    // Messages, whole or being assembled, longer than `max_message_bytes` fail with MessageTooLarge.
    explicit FrameDecoder(std::size_t max_message_bytes) noexcept : max_message_bytes_(max_message_bytes) {}

    void feed(std::span<const std::uint8_t> bytes);

    // The next whole message (a control frame is one, even between fragments of a data message),
    // none until more bytes are fed. After an error the stream is unusable.
    [[nodiscard]] tindervox::util::Result<std::optional<Message>, FrameError> next();

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t consumed_ = 0;
    std::string partial_;
    std::optional<Opcode> partial_opcode_;
    std::size_t max_message_bytes_;
};

}  // namespace tindervox_relay::rtc::ws
