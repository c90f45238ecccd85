// WebSocket framing (RFC 6455) for the client side: masked frames out, and a decoder that turns
// the bytes a server sends into whole messages, one frame at a time if the caller wants to bound
// its work by frames. The decoder keeps partial frames and fragmented messages between calls, so
// a read that stops at a time limit loses nothing; it refuses a message larger than its byte
// bound, or split into more frames than its frame bound, as soon as a frame header announces it,
// a text message that is not UTF-8 once it is whole, and a close frame the server may not send.
#pragma once

#include <algorithm>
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
    TooManyFragments,
    InvalidUtf8,
    // A close frame the server may not send (RFC 6455 §5.5.1, §7.4).
    CloseFrameTooShort,
    CloseStatusNotAllowed,
    InvalidCloseReason,
};

// Close status codes (RFC 6455 §7.4.1).
inline constexpr std::uint16_t close_protocol_error = 1002;
inline constexpr std::uint16_t close_invalid_data = 1007;
inline constexpr std::uint16_t close_message_too_big = 1009;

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
        case FrameError::TooManyFragments: return "message split into more frames than the limit";
        case FrameError::InvalidUtf8: return "text frame is not valid UTF-8";
        case FrameError::CloseFrameTooShort: return "close frame of 1 byte, where a status code takes 2";
        case FrameError::CloseStatusNotAllowed: return "close frame carries a status code that may not be sent";
        case FrameError::InvalidCloseReason: return "close frame reason is not valid UTF-8";
    }
    return "invalid frame";
}

// Whether the error is a close frame the server may not send: the server has closed, and is
// answered with a close at once.
[[nodiscard]] constexpr bool is_close_frame_error(FrameError error) noexcept {
    return error == FrameError::CloseFrameTooShort || error == FrameError::CloseStatusNotAllowed ||
           error == FrameError::InvalidCloseReason;
}

// The status of the close that refuses what the error found (RFC 6455 §7.4.1): 1007 for text
// that is not UTF-8, 1009 for a message past the bounds, 1002 for any other protocol error.
[[nodiscard]] constexpr std::uint16_t close_status(FrameError error) noexcept {
    switch (error) {
        case FrameError::InvalidUtf8:
        case FrameError::InvalidCloseReason: return close_invalid_data;
        case FrameError::MessageTooLarge:
        case FrameError::TooManyFragments: return close_message_too_big;
        default: return close_protocol_error;
    }
}

// Whether a server may send `status` in a close frame: the codes RFC 6455 §7.4.1 and its registry
// define for sending (1000 to 1003, 1007 to 1014) and those left to applications (3000 to 4999);
// never 1004, 1005, 1006 or 1015, nor any other.
[[nodiscard]] constexpr bool is_sendable_close_status(std::uint16_t status) noexcept {
    return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
           (status >= 3000 && status <= 4999);
}

// Bytes of a client frame (header, mask key and payload) carrying `payload_size` bytes.
[[nodiscard]] std::size_t client_frame_size(std::size_t payload_size) noexcept;

// Writes one final client frame into `out` (exactly `client_frame_size` bytes), the payload
// masked with `mask`.
void write_client_frame(std::span<std::uint8_t> out, Opcode opcode, std::span<const std::uint8_t> payload,
                        const std::array<std::uint8_t, 4>& mask) noexcept;

// What decoding one frame came to.
struct FrameStep {
    // False when no whole frame was buffered: nothing was decoded.
    bool decoded = false;
    // The message the frame completed: a control frame, an unfragmented data frame or the final
    // fragment of a message. None for any other fragment.
    std::optional<Message> message;
};

class FrameDecoder {
public:
    // Messages, whole or being assembled, longer than `max_message_bytes` fail with
    // MessageTooLarge; a message whose frames would outnumber `max_message_frames` fails with
    // TooManyFragments (at least 1).
    FrameDecoder(std::size_t max_message_bytes, std::size_t max_message_frames) noexcept
        : max_message_bytes_(max_message_bytes), max_message_frames_(std::max<std::size_t>(max_message_frames, 1)) {}

    void feed(std::span<const std::uint8_t> bytes);

    // Decodes the next buffered frame, if whole. After an error the stream is unusable.
    [[nodiscard]] tindervox::util::Result<FrameStep, FrameError> next_frame();

    // The next whole message (a control frame is one, even between fragments of a data message),
    // none until more bytes are fed. After an error the stream is unusable.
    [[nodiscard]] tindervox::util::Result<std::optional<Message>, FrameError> next();

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t consumed_ = 0;
    std::string partial_;
    std::optional<Opcode> partial_opcode_;
    // Frames of the message being assembled so far.
    std::size_t partial_frames_ = 0;
    std::size_t max_message_bytes_;
    std::size_t max_message_frames_;
};

}  // namespace tindervox_relay::rtc::ws
