// Sidecar frame encoding and decoding. Every check runs in a fixed order so that a malformed frame
// always reports the same first fault, and nothing of a refused frame is delivered.
#include "engine/runtime/sidecar/sidecar_protocol.h"

#include <initializer_list>
#include <iterator>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/util/utf8.h"

namespace tindervox::runtime::sidecar {

namespace pe = protocol_error;

namespace {

// Converts sidecar messages to and from a binary frame body: a fixed little-endian header, then
// signal id, role, schema and payload laid end to end with no separators. Encoding validates the
// message against the caller's limits before it writes any byte. Decoding goes from cheap to
// costly: header fields first, then the declared lengths against the limits and the real size, and
// only then the texts and payload. One table of kind names also defines which kind codes are
// accepted. Failures come back as SidecarProtocolError values, and nothing is shared between calls
// except constants.
struct KindName {
    std::string_view name;
    std::string_view text;
};

// Entry i describes the kind with code i + 1, so the order must follow the numeric codes of
// SidecarMessageKind. The table's size is also the highest code accepted from the wire: a new kind
// has to be appended here before decode will take it.
constexpr KindName kKindNames[] = {
    {"Signal", "signal"},   {"Ready", "ready"},       {"Error", "error"},
    {"Cancel", "cancel"},   {"Close", "close"},       {"Hello", "hello"},
    {"Manifest", "manifest"}, {"Configure", "configure"}, {"Observation", "observation"},
    {"Closed", "closed"},
};

const KindName* find_kind(SidecarMessageKind kind) noexcept {
    const auto code = static_cast<std::uint8_t>(kind);
    // Codes start at 1. Without the zero test, code 0 would index the entry before the table.
    if (code == 0 || code > std::size(kKindNames)) return nullptr;
    return &kKindNames[code - 1];
}

// Offsets of the fixed header fields.
constexpr std::size_t kMagicAt = 0;
// Each offset is the previous one plus that field's width, for example stream id at 12 plus 8
// bytes gives sequence at 20. Only decode uses these offsets; encode relies on the order of its
// appends, so a layout change must be made in both.
constexpr std::size_t kMajorAt = 4;
constexpr std::size_t kMinorAt = 6;
constexpr std::size_t kKindAt = 8;
constexpr std::size_t kTerminalAt = 9;
constexpr std::size_t kReservedAt = 10;
constexpr std::size_t kStreamIdAt = 12;
constexpr std::size_t kSequenceAt = 20;
constexpr std::size_t kTimestampAt = 28;
constexpr std::size_t kSignalIdLengthAt = 36;
constexpr std::size_t kRoleLengthAt = 40;
constexpr std::size_t kSchemaLengthAt = 44;
// This four-byte field ends at 52, which is where the signal id starts; kSidecarHeaderBytes has to
// agree with that.
constexpr std::size_t kPayloadLengthAt = 48;

// Assembles the value byte by byte, lowest first, so the result does not depend on the host's byte
// order or on alignment: bytes 34 12 (hex) give 0x1234. There is no bounds check; the caller must
// ensure that at + sizeof(T) lies within the span.
template <class T>
T load_le(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // The byte is widened to T before the shift. Left as an int, it could not be shifted by
        // the up to 56 bits that a 64-bit field needs.
        value |= static_cast<T>(static_cast<T>(bytes[at + i]) << (8 * i));
    }
    return value;
}

// The width written is that of the deduced T, so the argument's type decides the layout: a 16-bit
// 0x0102 is appended as 02 01, and a 32-bit one would add two zero bytes.
template <class T>
void append_le(std::vector<std::uint8_t>& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The view points into the optional's string, so the field must outlive it. An absent field and a
// present but empty one give the same empty view, and so the same bytes on the wire.
std::string_view text_of(const std::optional<std::string>& field) noexcept {
    return field ? std::string_view(*field) : std::string_view();
}

// Returns nullopt as soon as a partial sum no longer fits in 64 bits, so a wrapped, deceptively
// small total never reaches a size comparison.
std::optional<std::uint64_t> checked_sum(std::initializer_list<std::uint64_t> terms) noexcept {
    std::uint64_t sum = 0;
    for (const auto term : terms) {
        if (__builtin_add_overflow(sum, term, &sum)) return std::nullopt;
    }
    return sum;
}

// The limit is inclusive: with a limit of 64, a length of 64 passes and 65 fails, reporting field,
// length and limit.
util::Result<void, SidecarProtocolError> check_length(SidecarField field, std::uint64_t length,
                                                      std::uint64_t limit) {
    if (length > limit) {
        return util::fail(SidecarProtocolError{pe::FieldTooLong{field, length, limit}});
    }
    return {};
}

}  // namespace

std::string_view to_string(SidecarMessageKind kind) noexcept {
    const auto* entry = find_kind(kind);
    return entry ? entry->name : std::string_view("Invalid");
}

std::string_view to_text(SidecarMessageKind kind) noexcept {
    const auto* entry = find_kind(kind);
    return entry ? entry->text : std::string_view("invalid");
}

// Guards the cast from a raw wire byte to the enum. With ten table entries, codes 1 to 10 convert,
// while 0 and 11 give nullopt.
std::optional<SidecarMessageKind> message_kind_from_code(std::uint8_t code) noexcept {
    if (code == 0 || code > std::size(kKindNames)) return std::nullopt;
    return static_cast<SidecarMessageKind>(code);
}

std::string_view to_string(SidecarField field) noexcept {
    switch (field) {
        case SidecarField::SignalId: return "signal id";
        case SidecarField::Role: return "role";
        case SidecarField::Schema: return "schema";
        case SidecarField::Payload: return "payload";
    }
    return "field";
}

std::string SidecarProtocolError::to_string() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, pe::Truncated>) {
                return "sidecar frame is truncated";
            } else if constexpr (std::is_same_v<E, pe::TrailingBytes>) {
                return "sidecar frame has trailing bytes";
            } else if constexpr (std::is_same_v<E, pe::BadMagic>) {
                return "sidecar frame magic is invalid";
            } else if constexpr (std::is_same_v<E, pe::UnsupportedMajor>) {
                return fmt::format("sidecar protocol major {} is unsupported", e.major);
            } else if constexpr (std::is_same_v<E, pe::UnsupportedMinor>) {
                return fmt::format("sidecar protocol minor {} is unsupported", e.minor);
            } else if constexpr (std::is_same_v<E, pe::UnknownKind>) {
                return fmt::format("sidecar message kind {} is unknown", e.kind);
            } else if constexpr (std::is_same_v<E, pe::InvalidTerminalFlag>) {
                return fmt::format("sidecar terminal flag {} is invalid", e.flag);
            } else if constexpr (std::is_same_v<E, pe::ReservedNonZero>) {
                return "sidecar reserved field is non-zero";
            } else if constexpr (std::is_same_v<E, pe::EmptySignalId>) {
                return "sidecar signal id is empty";
            } else if constexpr (std::is_same_v<E, pe::FieldTooLong>) {
                return fmt::format("sidecar {} length {} exceeds {}",
                                   sidecar::to_string(e.field), e.length, e.limit);
            } else if constexpr (std::is_same_v<E, pe::InvalidUtf8>) {
                return fmt::format("sidecar {} is not valid UTF-8", sidecar::to_string(e.field));
            } else if constexpr (std::is_same_v<E, pe::LengthOverflow>) {
                return "sidecar frame length overflowed";
            } else {
                // Keeps the branches exhaustive: a new protocol error without its own text fails
                // to compile.
                static_assert(std::is_same_v<E, pe::FrameTooLarge>);
                return "sidecar frame exceeds the configured bound";
            }
        },
        value);
}

// The largest body these limits permit: the header plus all four field limits. Limits of 64, 32,
// 32 and 1024 allow 1152 bytes beyond the header. The sum is checked because the limits come from
// the caller and may be huge.
util::Result<std::uint64_t, SidecarProtocolError> frame_bound(const SidecarLimits& limits) noexcept {
    const auto bound = checked_sum({kSidecarHeaderBytes, limits.max_signal_id_bytes,
                                    limits.max_role_bytes, limits.max_schema_bytes,
                                    limits.max_payload_bytes});
    if (!bound) return util::fail(SidecarProtocolError{pe::LengthOverflow{}});
    return *bound;
}

// Reports the first fault in the order signal id, role, schema, payload. Lengths are counted in
// bytes, not characters. Role and schema may be absent, and the payload may be empty, but the
// signal id may not.
util::Result<void, SidecarProtocolError> SidecarMessage::validate(
    const SidecarLimits& limits) const {
    if (signal_id.empty()) return util::fail(SidecarProtocolError{pe::EmptySignalId{}});
    if (auto ok = check_length(SidecarField::SignalId, signal_id.size(), limits.max_signal_id_bytes);
        !ok) {
        return ok;
    }
    if (role) {
        if (auto ok = check_length(SidecarField::Role, role->size(), limits.max_role_bytes); !ok) {
            return ok;
        }
    }
    if (schema) {
        if (auto ok = check_length(SidecarField::Schema, schema->size(), limits.max_schema_bytes);
            !ok) {
            return ok;
        }
    }
    return check_length(SidecarField::Payload, payload.size(), limits.max_payload_bytes);
}

util::Result<std::vector<std::uint8_t>, SidecarProtocolError> SidecarMessage::encode(
    const SidecarLimits& limits) const {
    if (auto ok = validate(limits); !ok) return util::fail(std::move(ok.error()));

    const std::string_view role_text = text_of(role);
    const std::string_view schema_text = text_of(schema);
    const auto body_length = checked_sum({kSidecarHeaderBytes, signal_id.size(), role_text.size(),
                                          schema_text.size(), payload.size()});
    const auto bound = frame_bound(limits);
    // The bound can overflow even when the message is small, if the limits themselves are too
    // large to add up; such limits are refused here too.
    if (!body_length || !bound) return util::fail(SidecarProtocolError{pe::LengthOverflow{}});
    if (*body_length > *bound) return util::fail(SidecarProtocolError{pe::FrameTooLarge{}});

    // The header stores each length in four bytes, but a limit may allow more. Without this check
    // the casts below would drop the high bits, and a payload of 4294967297 bytes would be
    // announced as 1.
    constexpr std::uint64_t kMaxFieldLength = std::numeric_limits<std::uint32_t>::max();
    for (const std::size_t length :
         {signal_id.size(), role_text.size(), schema_text.size(), payload.size()}) {
        if (length > kMaxFieldLength) {
            return util::fail(SidecarProtocolError{pe::LengthOverflow{}});
        }
    }

    std::vector<std::uint8_t> body;
    body.reserve(static_cast<std::size_t>(*body_length));
    // From here on the order and integer types of the appends are the wire format. They must match
    // the offsets that decode reads, including the two zero bytes of the reserved field.
    append_le(body, kSidecarMagic);
    append_le(body, kSidecarProtocolMajor);
    append_le(body, kSidecarProtocolMinor);
    append_le(body, static_cast<std::uint8_t>(kind));
    append_le(body, static_cast<std::uint8_t>(terminal ? 1 : 0));
    append_le(body, std::uint16_t{0});
    append_le(body, stream_id);
    append_le(body, sequence_number);
    append_le(body, timestamp_ns);
    append_le(body, static_cast<std::uint32_t>(signal_id.size()));
    append_le(body, static_cast<std::uint32_t>(role_text.size()));
    append_le(body, static_cast<std::uint32_t>(schema_text.size()));
    append_le(body, static_cast<std::uint32_t>(payload.size()));
    // The parts follow without separators, so only the lengths written above tell a reader where
    // each one ends.
    body.insert(body.end(), signal_id.begin(), signal_id.end());
    body.insert(body.end(), role_text.begin(), role_text.end());
    body.insert(body.end(), schema_text.begin(), schema_text.end());
    body.insert(body.end(), payload.begin(), payload.end());
    return body;
}

// Copies one text out of the body and moves the position past it. The position advances only on
// success, and the next call depends on it.
util::Result<std::string, SidecarProtocolError> read_text(std::span<const std::uint8_t> body,
                                                          std::size_t& position,
                                                          std::uint64_t length,
                                                          SidecarField field) {
    // Testing the position first keeps the subtraction from wrapping, and subtracting avoids a
    // position + length that could overflow. With 60 bytes and position 52, a length of 8 passes
    // and 9 is truncated.
    if (position > body.size() || length > body.size() - position) {
        return util::fail(SidecarProtocolError{pe::Truncated{}});
    }
    const auto count = static_cast<std::size_t>(length);
    std::string text(reinterpret_cast<const char*>(body.data() + position), count);
    if (!util::is_valid_utf8(text)) return util::fail(SidecarProtocolError{pe::InvalidUtf8{field}});
    position += count;
    return text;
}

util::Result<SidecarMessage, SidecarProtocolError> SidecarMessage::decode(
    std::span<const std::uint8_t> body, const SidecarLimits& limits) {
    // Must come first: the fixed-offset reads below do no bounds checks of their own.
    if (body.size() < kSidecarHeaderBytes) return util::fail(SidecarProtocolError{pe::Truncated{}});
    if (load_le<std::uint32_t>(body, kMagicAt) != kSidecarMagic) {
        return util::fail(SidecarProtocolError{pe::BadMagic{}});
    }
    if (const auto major = load_le<std::uint16_t>(body, kMajorAt); major != kSidecarProtocolMajor) {
        return util::fail(SidecarProtocolError{pe::UnsupportedMajor{major}});
    }
    // The minor version must match exactly, just like the major; a newer minor is refused, not
    // read as compatible.
    if (const auto minor = load_le<std::uint16_t>(body, kMinorAt); minor != kSidecarProtocolMinor) {
        return util::fail(SidecarProtocolError{pe::UnsupportedMinor{minor}});
    }
    const auto kind_code = body[kKindAt];
    const auto kind = message_kind_from_code(kind_code);
    if (!kind) return util::fail(SidecarProtocolError{pe::UnknownKind{kind_code}});
    const auto terminal_flag = body[kTerminalAt];
    if (terminal_flag > 1) return util::fail(SidecarProtocolError{pe::InvalidTerminalFlag{terminal_flag}});
    if (load_le<std::uint16_t>(body, kReservedAt) != 0) {
        return util::fail(SidecarProtocolError{pe::ReservedNonZero{}});
    }

    // The 32-bit lengths are widened to 64 bits so that their sum with the header is not computed
    // in 32 bits.
    const std::uint64_t signal_id_length = load_le<std::uint32_t>(body, kSignalIdLengthAt);
    const std::uint64_t role_length = load_le<std::uint32_t>(body, kRoleLengthAt);
    const std::uint64_t schema_length = load_le<std::uint32_t>(body, kSchemaLengthAt);
    const std::uint64_t payload_length = load_le<std::uint32_t>(body, kPayloadLengthAt);
    // Declared lengths are held to the limits before they are compared with the body's size or
    // used to copy anything. A role declared as 500 bytes under a limit of 256 reports
    // FieldTooLong even if the body is also too short.
    for (const auto& [field, length, limit] :
         {std::tuple{SidecarField::SignalId, signal_id_length, limits.max_signal_id_bytes},
          std::tuple{SidecarField::Role, role_length, limits.max_role_bytes},
          std::tuple{SidecarField::Schema, schema_length, limits.max_schema_bytes},
          std::tuple{SidecarField::Payload, payload_length, limits.max_payload_bytes}}) {
        if (auto ok = check_length(field, length, limit); !ok) return util::fail(std::move(ok.error()));
    }

    const auto expected = checked_sum(
        {kSidecarHeaderBytes, signal_id_length, role_length, schema_length, payload_length});
    if (!expected) return util::fail(SidecarProtocolError{pe::LengthOverflow{}});
    // The body must match its declared lengths exactly. For lengths 3, 0, 0 and 5 it needs 8 bytes
    // after the header: 7 report Truncated and 9 report TrailingBytes.
    if (body.size() < *expected) return util::fail(SidecarProtocolError{pe::Truncated{}});
    if (body.size() > *expected) return util::fail(SidecarProtocolError{pe::TrailingBytes{}});

    SidecarMessage message;
    // One cursor runs through the three text reads, so they must stay in wire order: signal id,
    // role, schema.
    std::size_t position = kSidecarHeaderBytes;
    auto signal_id = read_text(body, position, signal_id_length, SidecarField::SignalId);
    if (!signal_id) return util::fail(std::move(signal_id.error()));
    // A zero length passes the limit check and reads as an empty string, so the missing id has to
    // be caught here.
    if (signal_id->empty()) return util::fail(SidecarProtocolError{pe::EmptySignalId{}});
    message.signal_id = std::move(*signal_id);
    auto role = read_text(body, position, role_length, SidecarField::Role);
    if (!role) return util::fail(std::move(role.error()));
    // A zero length leaves the optional unset. The wire cannot tell an absent role from an empty
    // one, so a role sent as an empty string comes back absent; schema works the same way.
    if (!role->empty()) message.role = std::move(*role);
    auto schema = read_text(body, position, schema_length, SidecarField::Schema);
    if (!schema) return util::fail(std::move(schema.error()));
    if (!schema->empty()) message.schema = std::move(*schema);
    // The exact size check and the three reads leave precisely payload_length bytes from this
    // position, which keeps subspan in range. The payload is taken as raw bytes, with no UTF-8
    // check.
    const auto payload = body.subspan(position, static_cast<std::size_t>(payload_length));
    message.payload.assign(payload.begin(), payload.end());

    message.stream_id = load_le<std::uint64_t>(body, kStreamIdAt);
    message.sequence_number = load_le<std::uint64_t>(body, kSequenceAt);
    message.timestamp_ns = load_le<std::uint64_t>(body, kTimestampAt);
    message.terminal = terminal_flag == 1;
    message.kind = *kind;

    // Applies the same rules as encode, so a rule added to validate binds both directions.
    if (auto ok = message.validate(limits); !ok) return util::fail(std::move(ok.error()));
    return message;
}

}  // namespace tindervox::runtime::sidecar
