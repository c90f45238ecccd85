// Connector secrets, values and configurations, and the decimal forms the session graph stores.
#include "engine/connector/configuration_value.h"

#include <limits>

#include "engine/connector/limits.h"
#include "engine/util/debug.h"

namespace tindervox::connector::configuration {
namespace {

using Kind = ConnectorConfigurationErrorKind;

// The size rule shared by `create` and `from_secret`; none means the size is accepted. The error
// has no field name because a secret does not know its field.
[[nodiscard]] std::optional<ConnectorConfigurationError> secret_size_error(std::size_t size) {
    if (size == 0) return ConnectorConfigurationError(Kind::EmptySecret, message::secret_empty);
    if (size > limits::configuration_value_max_bytes) {
        return ConnectorConfigurationError(Kind::ValueTooLarge, message::secret_too_large);
    }
    return std::nullopt;
}

// One or more decimal digits and nothing else, within the unsigned 64-bit range.
[[nodiscard]] std::optional<std::uint64_t> parse_digits(std::string_view digits) noexcept {
    // Refuses an empty text and also a lone sign, which the callers have stripped before this
    // point.
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        // Also catches a second sign, blanks and decimal points. Leading zeros pass: "007" is 7.
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. At
        // 1844674407370955161 a next digit of 5 gives exactly the 64-bit maximum and passes; for 6
        // the quotient drops to 1844674407370955160 and the text is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

util::Result<ConnectorSecret, ConnectorConfigurationError> ConnectorSecret::create(std::string_view text) {
    if (auto error = secret_size_error(text.size())) return util::fail(std::move(*error));
    return ConnectorSecret(util::SecretString(text));
}

util::Result<ConnectorSecret, ConnectorConfigurationError> ConnectorSecret::take(std::string&& text) {
    // Taken before the check, so that a refused text is wiped as well.
    return from_secret(util::SecretString::take(std::move(text)));
}

// `take` ends here too. The secret is owned by the parameter, so a refusal destroys it together
// with its buffer.
util::Result<ConnectorSecret, ConnectorConfigurationError> ConnectorSecret::from_secret(util::SecretString secret) {
    if (auto error = secret_size_error(secret.size())) return util::fail(std::move(*error));
    return ConnectorSecret(std::move(secret));
}

std::string debug_form(const ConnectorConfigurationValue& value) {
    using Value = ConnectorConfigurationValue;
    const std::string rendered = std::visit(
        [](const auto& payload) -> std::string {
            using T = std::remove_cvref_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return util::debug_quote(payload);
            } else if constexpr (std::is_same_v<T, bool>) {
                return payload ? "true" : "false";
            } else if constexpr (std::is_same_v<T, Value::DurationMilliseconds>) {
                return fmt::format("{}", payload.milliseconds);
            } else if constexpr (std::is_same_v<T, Value::ByteCount>) {
                return fmt::format("{}", payload.bytes);
            } else if constexpr (std::is_same_v<T, ConnectorSecret>) {
                // The fixed marker stands in for the payload, so neither the bytes nor their
                // length reach debug output.
                return std::string(util::SecretString::redacted);
            } else {
                // Left for the plain signed and unsigned integers; a new payload type would land
                // here as well.
                return fmt::format("{}", payload);
            }
        },
        value.payload());
    // The kind's name wraps the rendered payload, which tells apart a count, a duration and a byte
    // count of the same number.
    return util::DebugTuple(graph::debug_form(value.kind())).field(rendered).finish();
}

std::optional<ConnectorConfigurationValue> ConnectorConfiguration::insert(std::string_view name,
                                                                          ConnectorConfigurationValue value) {
    // The map compares with string views directly, so replacing a value builds no key string.
    if (const auto it = entries_.find(name); it != entries_.end()) {
        // The old value must be moved out before the assignment, or the caller would get the new
        // one back.
        std::optional<ConnectorConfigurationValue> replaced(std::move(it->second));
        it->second = std::move(value);
        return replaced;
    }
    entries_.emplace(std::string(name), std::move(value));
    return std::nullopt;
}

ConnectorConfiguration ConnectorConfiguration::with(std::string_view name, ConnectorConfigurationValue value) && {
    (void)insert(name, std::move(value));
    // Moves the whole configuration out, so calls can be chained; the object it was called on
    // should not be read afterwards.
    return std::move(*this);
}

// Null when the name is absent. Inserting other names leaves the pointer valid, but inserting the
// same name overwrites the value it points to.
const ConnectorConfigurationValue* ConnectorConfiguration::get(std::string_view name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::string debug_form(const ConnectorConfiguration& configuration) {
    util::DebugStruct out("ConnectorConfiguration");
    for (const auto& [name, value] : configuration) out.field(util::debug_quote(name), debug_form(value));
    return out.finish();
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept {
    // Drops one sign only: "+5" is 5, while "++5" still starts with a sign and is refused, as is
    // "-0".
    if (text.starts_with('+')) text.remove_prefix(1);
    return parse_digits(text);
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) noexcept {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        // The sign is read before it is removed, since the digits are parsed as an unsigned
        // magnitude.
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto magnitude = parse_digits(text);
    if (!magnitude) return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (*magnitude > max) return std::nullopt;
        return static_cast<std::int64_t>(*magnitude);
    }
    // The negative side reaches one further: a magnitude of 9223372036854775808 is accepted here
    // but refused without the minus sign. For "-0" the negation below wraps back to 0.
    if (*magnitude > max + 1) return std::nullopt;
    // -(2^63) has no positive counterpart: negate in the unsigned domain.
    return static_cast<std::int64_t>(~*magnitude + 1);
}

}  // namespace tindervox::connector::configuration
