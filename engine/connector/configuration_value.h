// Typed connector configuration values: the seven value kinds, the secret kind whose bytes live only
// in wiped buffers, and the name-ordered configuration a declaration supplies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/connector/configuration_error.h"
#include "engine/model/graph/enum_text.h"
#include "engine/util/result.h"
#include "engine/util/secret_string.h"

namespace tindervox::connector::configuration {

// The kind of a field and of a value; the text form is the host's spelling.
enum class ConnectorConfigurationValueKind : std::uint8_t {
    Text,
    Boolean,
    SignedInteger,
    UnsignedInteger,
    DurationMilliseconds,
    ByteCount,
    Secret,
};

inline constexpr graph::EnumName<ConnectorConfigurationValueKind> connector_configuration_value_kind_names[] = {
    {ConnectorConfigurationValueKind::Text, "text", "Text"},
    {ConnectorConfigurationValueKind::Boolean, "boolean", "Boolean"},
    {ConnectorConfigurationValueKind::SignedInteger, "signed-integer", "SignedInteger"},
    {ConnectorConfigurationValueKind::UnsignedInteger, "unsigned-integer", "UnsignedInteger"},
    {ConnectorConfigurationValueKind::DurationMilliseconds, "duration-milliseconds", "DurationMilliseconds"},
    {ConnectorConfigurationValueKind::ByteCount, "byte-count", "ByteCount"},
    {ConnectorConfigurationValueKind::Secret, "secret", "Secret"},
};
constexpr std::span<const graph::EnumName<ConnectorConfigurationValueKind>> enum_names(
    ConnectorConfigurationValueKind) noexcept {
    return connector_configuration_value_kind_names;
}

// 1 to 16,384 bytes held in a wiped buffer. It has no text form; every rendering is `<redacted>`.
class ConnectorSecret {
public:
    // Copies the text straight into the secret's own buffer; a refused text is never copied.
    // Refuses an empty text (`EmptySecret`), then one over 16,384 bytes (`ValueTooLarge`), both
    // without field name.
    [[nodiscard]] static util::Result<ConnectorSecret, ConnectorConfigurationError> create(std::string_view text);
    // As `create`, taking the caller's string and wiping it, also when the text is refused.
    [[nodiscard]] static util::Result<ConnectorSecret, ConnectorConfigurationError> take(std::string&& text);
    // As `create`, keeping the buffer of an existing secret.
    [[nodiscard]] static util::Result<ConnectorSecret, ConnectorConfigurationError> from_secret(
        util::SecretString secret);

    // The secret bytes; callers must not log or store the view.
    [[nodiscard]] std::string_view expose() const noexcept { return secret_.expose(); }
    [[nodiscard]] std::size_t size() const noexcept { return secret_.size(); }
    [[nodiscard]] const util::SecretString& secret() const noexcept { return secret_; }
    // Hands the buffer on without copying it.
    [[nodiscard]] util::SecretString into_secret_string() && noexcept { return std::move(secret_); }

    // Byte for byte, in time independent of where the first difference lies.
    friend bool operator==(const ConnectorSecret&, const ConnectorSecret&) = default;

private:
    explicit ConnectorSecret(util::SecretString secret) noexcept : secret_(std::move(secret)) {}

    util::SecretString secret_;
};

class ConnectorConfigurationValue {
public:
    struct DurationMilliseconds {
        std::uint64_t milliseconds;
        friend bool operator==(const DurationMilliseconds&, const DurationMilliseconds&) = default;
    };
    struct ByteCount {
        std::uint64_t bytes;
        friend bool operator==(const ByteCount&, const ByteCount&) = default;
    };
    // Alternatives in `ConnectorConfigurationValueKind` order.
    using Payload = std::variant<std::string, bool, std::int64_t, std::uint64_t, DurationMilliseconds, ByteCount,
                                 ConnectorSecret>;

    [[nodiscard]] static ConnectorConfigurationValue text(std::string value) {
        return of<std::string>(std::move(value));
    }
    [[nodiscard]] static ConnectorConfigurationValue boolean(bool value) { return of<bool>(value); }
    [[nodiscard]] static ConnectorConfigurationValue signed_integer(std::int64_t value) {
        return of<std::int64_t>(value);
    }
    [[nodiscard]] static ConnectorConfigurationValue unsigned_integer(std::uint64_t value) {
        return of<std::uint64_t>(value);
    }
    [[nodiscard]] static ConnectorConfigurationValue duration_milliseconds(std::uint64_t value) {
        return of<DurationMilliseconds>(DurationMilliseconds{value});
    }
    [[nodiscard]] static ConnectorConfigurationValue byte_count(std::uint64_t value) {
        return of<ByteCount>(ByteCount{value});
    }
    [[nodiscard]] static ConnectorConfigurationValue secret(ConnectorSecret value) {
        return of<ConnectorSecret>(std::move(value));
    }

    [[nodiscard]] ConnectorConfigurationValueKind kind() const noexcept {
        return static_cast<ConnectorConfigurationValueKind>(payload_.index());
    }
    [[nodiscard]] const Payload& payload() const noexcept { return payload_; }
    [[nodiscard]] Payload& payload() noexcept { return payload_; }

    // The payload when the value is of that kind, else null.
    [[nodiscard]] const std::string* as_text() const noexcept { return std::get_if<std::string>(&payload_); }
    [[nodiscard]] const bool* as_boolean() const noexcept { return std::get_if<bool>(&payload_); }
    [[nodiscard]] const std::int64_t* as_signed_integer() const noexcept {
        return std::get_if<std::int64_t>(&payload_);
    }
    [[nodiscard]] const std::uint64_t* as_unsigned_integer() const noexcept {
        return std::get_if<std::uint64_t>(&payload_);
    }
    [[nodiscard]] const std::uint64_t* as_duration_milliseconds() const noexcept {
        const auto* d = std::get_if<DurationMilliseconds>(&payload_);
        return d ? &d->milliseconds : nullptr;
    }
    [[nodiscard]] const std::uint64_t* as_byte_count() const noexcept {
        const auto* b = std::get_if<ByteCount>(&payload_);
        return b ? &b->bytes : nullptr;
    }
    [[nodiscard]] const ConnectorSecret* as_secret() const noexcept { return std::get_if<ConnectorSecret>(&payload_); }

    friend bool operator==(const ConnectorConfigurationValue&, const ConnectorConfigurationValue&) = default;

private:
    explicit ConnectorConfigurationValue(Payload payload) noexcept : payload_(std::move(payload)) {}
    // Explicit alternatives: the integer kinds would otherwise convert into one another.
    template <class T>
    [[nodiscard]] static ConnectorConfigurationValue of(T value) {
        return ConnectorConfigurationValue(Payload(std::in_place_type<T>, std::move(value)));
    }

    Payload payload_;
};

// `Text("x")`, `Boolean(true)`, `SignedInteger(-1)`, `DurationMilliseconds(30000)`, `Secret(<redacted>)`.
[[nodiscard]] std::string debug_form(const ConnectorConfigurationValue& value);

// Field name to value, in ascending byte order of the names: what a declaration supplies.
class ConnectorConfiguration {
public:
    using Entries = std::map<std::string, ConnectorConfigurationValue, std::less<>>;

    ConnectorConfiguration() = default;

    // Stores the value under a copy of the name; returns the value it replaces.
    std::optional<ConnectorConfigurationValue> insert(std::string_view name, ConnectorConfigurationValue value);
    // The builder form; a replaced value is released.
    [[nodiscard]] ConnectorConfiguration with(std::string_view name, ConnectorConfigurationValue value) &&;

    [[nodiscard]] const ConnectorConfigurationValue* get(std::string_view name) const;
    [[nodiscard]] Entries::const_iterator begin() const noexcept { return entries_.begin(); }
    [[nodiscard]] Entries::const_iterator end() const noexcept { return entries_.end(); }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

    // The entries, taken by whoever consumes the configuration.
    [[nodiscard]] Entries into_entries() && noexcept { return std::move(entries_); }

    friend bool operator==(const ConnectorConfiguration&, const ConnectorConfiguration&) = default;

private:
    Entries entries_;
};

// `ConnectorConfiguration { "a": Text("x"), "token": Secret(<redacted>) }`.
[[nodiscard]] std::string debug_form(const ConnectorConfiguration& configuration);

// An optional '+' and one or more decimal digits, nothing else, within the unsigned 64-bit range.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept;
// An optional '+' or '-' and one or more decimal digits, nothing else, within the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> parse_signed_decimal(std::string_view text) noexcept;

}  // namespace tindervox::connector::configuration

template <>
struct fmt::formatter<tindervox::connector::configuration::ConnectorSecret> : fmt::formatter<std::string_view> {
    auto format(const tindervox::connector::configuration::ConnectorSecret&, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(tindervox::util::SecretString::redacted, ctx);
    }
};
