// The sidecar wire protocol: the message exchanged with a sidecar child over its standard input and
// output, its little-endian binary frame body, and the encoder and decoder that check both against
// per-sidecar size limits. Pure functions over bytes: no I/O, no threads (the decoder is fuzzed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/util/result.h"

namespace tindervox::runtime::sidecar {

enum class SidecarMessageKind : std::uint8_t {
    Signal = 1,
    Ready = 2,
    Error = 3,
    Cancel = 4,
    Close = 5,
    Hello = 6,
    Manifest = 7,
    Configure = 8,
    Observation = 9,
    Closed = 10,
};

// The variant name ("Signal"), as error texts print kinds; "Invalid" outside the enumeration.
[[nodiscard]] std::string_view to_string(SidecarMessageKind kind) noexcept;
// The lower-case spelling hosts use ("signal"); "invalid" outside the enumeration.
[[nodiscard]] std::string_view to_text(SidecarMessageKind kind) noexcept;
// The kind with this wire code, if there is one.
[[nodiscard]] std::optional<SidecarMessageKind> message_kind_from_code(std::uint8_t code) noexcept;

// Per-sidecar size limits, in bytes. Each bounds one field of a frame in both directions.
struct SidecarLimits {
    std::uint64_t max_signal_id_bytes = 0;
    std::uint64_t max_role_bytes = 0;
    std::uint64_t max_schema_bytes = 0;
    std::uint64_t max_payload_bytes = 0;
};

// Fixed part of every frame body, before the four variable fields.
inline constexpr std::size_t kSidecarHeaderBytes = 52;
// Bytes of the length prefix that precedes each frame body on the pipe.
inline constexpr std::size_t kSidecarLengthPrefixBytes = 4;
inline constexpr std::uint32_t kSidecarMagic = 0x53564454;  // "TDVS" read as little-endian
inline constexpr std::uint16_t kSidecarProtocolMajor = 1;
inline constexpr std::uint16_t kSidecarProtocolMinor = 0;

// The variable fields of a frame, as error texts name them.
enum class SidecarField : std::uint8_t { SignalId, Role, Schema, Payload };

// "signal id", "role", "schema", "payload".
[[nodiscard]] std::string_view to_string(SidecarField field) noexcept;

namespace protocol_error {
struct Truncated {
    friend bool operator==(const Truncated&, const Truncated&) = default;
};
struct TrailingBytes {
    friend bool operator==(const TrailingBytes&, const TrailingBytes&) = default;
};
struct BadMagic {
    friend bool operator==(const BadMagic&, const BadMagic&) = default;
};
struct UnsupportedMajor {
    std::uint16_t major;
    friend bool operator==(const UnsupportedMajor&, const UnsupportedMajor&) = default;
};
struct UnsupportedMinor {
    std::uint16_t minor;
    friend bool operator==(const UnsupportedMinor&, const UnsupportedMinor&) = default;
};
struct UnknownKind {
    std::uint8_t kind;
    friend bool operator==(const UnknownKind&, const UnknownKind&) = default;
};
struct InvalidTerminalFlag {
    std::uint8_t flag;
    friend bool operator==(const InvalidTerminalFlag&, const InvalidTerminalFlag&) = default;
};
struct ReservedNonZero {
    friend bool operator==(const ReservedNonZero&, const ReservedNonZero&) = default;
};
struct EmptySignalId {
    friend bool operator==(const EmptySignalId&, const EmptySignalId&) = default;
};
struct FieldTooLong {
    SidecarField field;
    std::uint64_t length;
    std::uint64_t limit;
    friend bool operator==(const FieldTooLong&, const FieldTooLong&) = default;
};
struct InvalidUtf8 {
    SidecarField field;
    friend bool operator==(const InvalidUtf8&, const InvalidUtf8&) = default;
};
struct LengthOverflow {
    friend bool operator==(const LengthOverflow&, const LengthOverflow&) = default;
};
struct FrameTooLarge {
    friend bool operator==(const FrameTooLarge&, const FrameTooLarge&) = default;
};
}  // namespace protocol_error

// Why a frame or message was refused; one value names the first failed check.
struct SidecarProtocolError {
    using Variant = std::variant<protocol_error::Truncated, protocol_error::TrailingBytes,
                                 protocol_error::BadMagic, protocol_error::UnsupportedMajor,
                                 protocol_error::UnsupportedMinor, protocol_error::UnknownKind,
                                 protocol_error::InvalidTerminalFlag,
                                 protocol_error::ReservedNonZero, protocol_error::EmptySignalId,
                                 protocol_error::FieldTooLong, protocol_error::InvalidUtf8,
                                 protocol_error::LengthOverflow, protocol_error::FrameTooLarge>;
    Variant value;

    template <class T>
    [[nodiscard]] bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const SidecarProtocolError&, const SidecarProtocolError&) = default;
};

// 52 + the four limits: the largest frame body these limits admit, or LengthOverflow.
[[nodiscard]] util::Result<std::uint64_t, SidecarProtocolError> frame_bound(
    const SidecarLimits& limits) noexcept;

struct SidecarMessage {
    std::string signal_id;
    std::vector<std::uint8_t> payload;
    // Absent and empty are the same on the wire; decoding gives absent.
    std::optional<std::string> role;
    std::optional<std::string> schema;
    std::uint64_t stream_id = 0;
    std::uint64_t sequence_number = 0;
    std::uint64_t timestamp_ns = 0;
    bool terminal = false;
    SidecarMessageKind kind = SidecarMessageKind::Signal;

    // The size rules shared by encode and decode, in a fixed order: empty signal id, then the
    // signal id, role, schema and payload against their limits.
    [[nodiscard]] util::Result<void, SidecarProtocolError> validate(
        const SidecarLimits& limits) const;

    // The frame body (without the length prefix).
    [[nodiscard]] util::Result<std::vector<std::uint8_t>, SidecarProtocolError> encode(
        const SidecarLimits& limits) const;

    // Accepts exactly one whole frame body; anything malformed is refused whole.
    [[nodiscard]] static util::Result<SidecarMessage, SidecarProtocolError> decode(
        std::span<const std::uint8_t> body, const SidecarLimits& limits);

    friend bool operator==(const SidecarMessage&, const SidecarMessage&) = default;
};

// Reads the next text field of `length` bytes at `position` and advances it: Truncated when the
// body ends first, InvalidUtf8 naming `field` when the bytes are not UTF-8.
[[nodiscard]] util::Result<std::string, SidecarProtocolError> read_text(
    std::span<const std::uint8_t> body, std::size_t& position, std::uint64_t length,
    SidecarField field);

}  // namespace tindervox::runtime::sidecar

template <>
struct fmt::formatter<tindervox::runtime::sidecar::SidecarProtocolError>
    : tindervox::util::DisplayFormatter<tindervox::runtime::sidecar::SidecarProtocolError> {};
