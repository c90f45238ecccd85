// STUN messages (RFC 5389) with the attributes connectivity checks need (RFC 8445): decoding with
// every length checked against the datagram, MESSAGE-INTEGRITY and FINGERPRINT verification, and a
// writer that produces them. The STUN probe and the ICE agent both speak through it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/relay/rtc/socket_address.h"
#include "engine/util/result.h"

namespace tindervox_relay::rtc::stun {

using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::size_t header_bytes = 20;
inline constexpr std::uint32_t magic_cookie = 0x2112A442;

// Message types: method 0x001 (Binding) in its three classes used here.
inline constexpr std::uint16_t binding_request = 0x0001;
inline constexpr std::uint16_t binding_success = 0x0101;
inline constexpr std::uint16_t binding_error = 0x0111;

namespace attribute {
inline constexpr std::uint16_t mapped_address = 0x0001;
inline constexpr std::uint16_t username = 0x0006;
inline constexpr std::uint16_t message_integrity = 0x0008;
inline constexpr std::uint16_t error_code = 0x0009;
inline constexpr std::uint16_t xor_mapped_address = 0x0020;
inline constexpr std::uint16_t priority = 0x0024;
inline constexpr std::uint16_t use_candidate = 0x0025;
inline constexpr std::uint16_t software = 0x8022;
inline constexpr std::uint16_t fingerprint = 0x8028;
inline constexpr std::uint16_t ice_controlled = 0x8029;
inline constexpr std::uint16_t ice_controlling = 0x802A;
}  // namespace attribute

// Why a datagram is not a STUN message this codec accepts.
enum class StunError : std::uint8_t {
    TooShort,
    NotStun,
    BadLength,
    BadCookie,
    AttributeOverrun,
    BadAttribute,
    FingerprintNotLast,
};

[[nodiscard]] constexpr std::string_view to_string(StunError error) noexcept {
    switch (error) {
        case StunError::TooShort: return "STUN message shorter than its header";
        case StunError::NotStun: return "not a STUN message";
        case StunError::BadLength: return "STUN message length does not match the datagram";
        case StunError::BadCookie: return "STUN message without the magic cookie";
        case StunError::AttributeOverrun: return "STUN attribute runs past the message";
        case StunError::BadAttribute: return "STUN attribute with an invalid value";
        case StunError::FingerprintNotLast: return "STUN FINGERPRINT is not the last attribute";
    }
    return "invalid STUN message";
}

struct StunErrorCode {
    // 300 to 699.
    std::uint16_t code = 0;
    std::string reason;
};

// A decoded message. It keeps a copy of the datagram, and attributes as offsets into it.
class StunMessage {
public:
    // The whole datagram must be one message: the header's length equals the rest of the
    // datagram, every attribute fits, and the attributes this codec knows have valid values.
    [[nodiscard]] static tindervox::util::Result<StunMessage, StunError> decode(std::span<const std::uint8_t> datagram);

    [[nodiscard]] std::uint16_t type() const noexcept { return type_; }
    [[nodiscard]] const TransactionId& transaction_id() const noexcept { return transaction_id_; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

    // The value of the first attribute of `type` ahead of MESSAGE-INTEGRITY (attributes after it
    // are not covered by it and are ignored, RFC 5389 15.4), or the integrity or fingerprint
    // attributes themselves.
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> attribute(std::uint16_t type) const noexcept;

    [[nodiscard]] std::optional<SocketAddress> xor_mapped_address() const noexcept;
    [[nodiscard]] std::optional<std::string_view> username() const noexcept;
    [[nodiscard]] std::optional<StunErrorCode> error_code() const;
    [[nodiscard]] std::optional<std::uint32_t> priority() const noexcept;
    [[nodiscard]] bool use_candidate() const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> ice_controlling() const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> ice_controlled() const noexcept;

    // HMAC-SHA1 with `key` (the ICE password for short-term credentials) over the message up to
    // MESSAGE-INTEGRITY; false when the attribute is missing or does not match.
    [[nodiscard]] bool verify_message_integrity(std::span<const std::uint8_t> key) const;
    // CRC-32 of the message up to FINGERPRINT, XOR 0x5354554E; false when missing or wrong.
    [[nodiscard]] bool verify_fingerprint() const noexcept;

private:
    struct Attribute {
        std::uint16_t type;
        std::uint16_t length;
        // Offset of the value within the message.
        std::size_t offset;
    };

    std::optional<Attribute> find(std::uint16_t type) const noexcept;

    std::vector<std::uint8_t> bytes_;
    std::vector<Attribute> attributes_;
    std::uint16_t type_ = 0;
    TransactionId transaction_id_{};
};

// Builds one message attribute by attribute; the header's length follows each addition.
// MESSAGE-INTEGRITY and FINGERPRINT are added last, in that order.
class StunWriter {
public:
    StunWriter(std::uint16_t type, const TransactionId& transaction_id);

    StunWriter& add(std::uint16_t type, std::span<const std::uint8_t> value);
    StunWriter& add_xor_mapped_address(const SocketAddress& address);
    StunWriter& add_username(std::string_view username);
    // `code` from 300 to 699.
    StunWriter& add_error_code(std::uint16_t code, std::string_view reason);
    StunWriter& add_priority(std::uint32_t priority);
    StunWriter& add_use_candidate();
    StunWriter& add_ice_controlling(std::uint64_t tie_breaker);
    StunWriter& add_ice_controlled(std::uint64_t tie_breaker);
    StunWriter& add_message_integrity(std::span<const std::uint8_t> key);
    StunWriter& add_fingerprint();

    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    // Leaves the writer empty.
    [[nodiscard]] std::vector<std::uint8_t> take() noexcept { return std::move(bytes_); }

private:
    void set_length(std::size_t length) noexcept;

    std::vector<std::uint8_t> bytes_;
};

// CRC-32 (the ISO-HDLC polynomial, as in FINGERPRINT).
[[nodiscard]] std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace tindervox_relay::rtc::stun
