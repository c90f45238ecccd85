// WebSocket frame writing and decoding.
#include "engine/relay/rtc/websocket_frame.h"

#include "engine/util/utf8.h"

namespace tindervox_relay::rtc::ws {
namespace {

using tindervox::util::fail;

// Tests the top bit of the 4-bit opcode, so 0xB to 0xF would count as control too; next_frame
// rules those out with is_known first.
constexpr bool is_control(std::uint8_t opcode) noexcept { return (opcode & 0x8) != 0; }
constexpr bool is_known(std::uint8_t opcode) noexcept {
    return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

// A close frame's body: nothing, or a status code a server may send and a UTF-8 reason.
std::optional<FrameError> close_frame_fault(std::string_view body) noexcept {
    if (body.empty()) return std::nullopt;
    if (body.size() == 1) return FrameError::CloseFrameTooShort;
    // Big-endian: 0x03 0xE8 gives 1000. The casts to unsigned matter where char is signed: 0xE8
    // would otherwise extend to a negative int and overwrite the high byte.
    const auto status = static_cast<std::uint16_t>((static_cast<std::uint8_t>(body[0]) << 8) |
                                                   static_cast<std::uint8_t>(body[1]));
    if (!is_sendable_close_status(status)) return FrameError::CloseStatusNotAllowed;
    if (!tindervox::util::is_valid_utf8(body.substr(2))) return FrameError::InvalidCloseReason;
    return std::nullopt;
}

}  // namespace

std::size_t client_frame_size(std::size_t payload_size) noexcept {
    // These thresholds must match the branches of write_client_frame, which writes without
    // checking the room in `out`. A payload of 125 bytes takes 131 in all, 126 takes 134 and 65536
    // takes 65550.
    const std::size_t length_bytes = payload_size < 126 ? 0 : payload_size <= 0xFFFF ? 2 : 8;
    return 2 + length_bytes + 4 + payload_size;
}

void write_client_frame(std::span<std::uint8_t> out, Opcode opcode, std::span<const std::uint8_t> payload,
                        const std::array<std::uint8_t, 4>& mask) noexcept {
    std::size_t at = 0;
    out[at++] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
    const std::size_t size = payload.size();
    if (size < 126) {
        out[at++] = static_cast<std::uint8_t>(0x80 | size);
    } else if (size <= 0xFFFF) {
        out[at++] = 0x80 | 126;
        out[at++] = static_cast<std::uint8_t>(size >> 8);
        out[at++] = static_cast<std::uint8_t>(size);
    } else {
        out[at++] = 0x80 | 127;
        // Widened to 64 bits first, since shifting a 32-bit size_t by 56 would be undefined.
        for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<std::uint8_t>(std::uint64_t{size} >> shift);
    }
    for (const auto b : mask) out[at++] = b;
    for (std::size_t i = 0; i < size; ++i) out[at + i] = payload[i] ^ mask[i % 4];
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
    // Drop what has been decoded before growing, so the buffer holds at most one frame plus a read.
    if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
        // Erasing moves the undecoded tail to the front, so it waits until at least half the
        // buffer is consumed: with 600 of 1000 bytes decoded, 400 move. That way a feed never
        // moves more bytes than it drops.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

tindervox::util::Result<FrameStep, FrameError> FrameDecoder::next_frame() {
    const std::span<const std::uint8_t> in = std::span<const std::uint8_t>(buffer_).subspan(consumed_);
    // An incomplete frame leaves consumed_ and the partial message untouched, so the next call
    // parses the same header again from its first byte.
    if (in.size() < 2) return FrameStep{};
    const std::uint8_t first = in[0];
    const std::uint8_t second = in[1];
    const bool fin = (first & 0x80) != 0;
    const std::uint8_t opcode = first & 0x0F;
    if ((first & 0x70) != 0) return fail(FrameError::ReservedBits);
    if (!is_known(opcode)) return fail(FrameError::UnknownOpcode);
    if ((second & 0x80) != 0) return fail(FrameError::MaskedByServer);

    std::size_t header = 2;
    std::uint64_t length = second & 0x7F;
    // Control frames skip the fragment checks, so a ping between two fragments leaves the message
    // being assembled as it was. The 125 limit also keeps them out of the extended length forms
    // below.
    if (is_control(opcode)) {
        if (length > 125) return fail(FrameError::ControlFrameTooLong);
        if (!fin) return fail(FrameError::ControlFrameFragmented);
    } else if (opcode == 0 && !partial_opcode_) {
        return fail(FrameError::UnexpectedContinuation);
    } else if (opcode != 0 && partial_opcode_) {
        return fail(FrameError::UnfinishedMessage);
    } else if (opcode == 0 && partial_frames_ >= max_message_frames_) {
        // Refused from the header alone, as an oversize message is: a message that never ends
        // cannot keep the reader busy.
        return fail(FrameError::TooManyFragments);
    }
    if (length == 126) {
        if (in.size() < 4) return FrameStep{};
        length = (std::uint64_t{in[2]} << 8) | in[3];
        header = 4;
    } else if (length == 127) {
        if (in.size() < 10) return FrameStep{};
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | in[i];
        if ((length >> 63) != 0) return fail(FrameError::LengthOutOfRange);
        header = 10;
    }
    // Refused from the header alone: the payload is never buffered.
    if (!is_control(opcode) && length > max_message_bytes_ - partial_.size()) {
        return fail(FrameError::MessageTooLarge);
    }
    // Compared by subtraction because header + length could overflow; `in` is already known to
    // hold the header.
    if (in.size() - header < length) return FrameStep{};

    const auto* payload = reinterpret_cast<const char*>(in.data() + header);
    const auto size = static_cast<std::size_t>(length);
    // `payload` stays valid after this, as only feed changes the buffer.
    consumed_ += header + size;
    const auto whole = [](Opcode kind, std::string text) -> tindervox::util::Result<FrameStep, FrameError> {
        // RFC 6455 fails the connection on a text message that is not UTF-8.
        if (kind == Opcode::Text && !tindervox::util::is_valid_utf8(text)) return fail(FrameError::InvalidUtf8);
        return FrameStep{.decoded = true, .message = Message{kind, std::move(text)}};
    };
    if (is_control(opcode)) {
        if (static_cast<Opcode>(opcode) == Opcode::Close) {
            if (const auto fault = close_frame_fault(std::string_view(payload, size))) return fail(*fault);
        }
        return FrameStep{.decoded = true, .message = Message{static_cast<Opcode>(opcode), std::string(payload, size)}};
    }
    if (opcode != 0 && fin) return whole(static_cast<Opcode>(opcode), std::string(payload, size));
    if (opcode != 0) {
        partial_opcode_ = static_cast<Opcode>(opcode);
        // The increment below counts this first fragment as 1. With a limit of 3, two
        // continuations bring the count to 3 and a fourth frame is refused by its header, even if
        // it is final.
        partial_frames_ = 0;
    }
    ++partial_frames_;
    // The size check above keeps partial_ within max_message_bytes_, so its unsigned subtraction
    // cannot wrap: with a bound of 100 and 60 bytes held, a 41-byte fragment is refused.
    partial_.append(payload, size);
    if (!fin) return FrameStep{.decoded = true, .message = std::nullopt};
    const Opcode kind = *partial_opcode_;
    std::string text = std::move(partial_);
    partial_.clear();
    partial_opcode_.reset();
    partial_frames_ = 0;
    // UTF-8 is checked only on the joined text, because a character may be split across fragments.
    return whole(kind, std::move(text));
}

tindervox::util::Result<std::optional<Message>, FrameError> FrameDecoder::next() {
    for (;;) {
        auto step = next_frame();
        if (!step) return fail(step.error());
        // Only a fragment that completes nothing loops again; each such pass consumes at least its
        // 2 header bytes, so the loop ends.
        if (!step->decoded || step->message) return std::move(step->message);
    }
}

}  // namespace tindervox_relay::rtc::ws
