// The coded failure of connector configuration: building a schema, checking a value, resolving a
// configuration or reading one back from the session graph. Its code is
// "connector.configuration." and the kind's text form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/model/graph/enum_text.h"
#include "engine/util/result.h"

namespace tindervox::connector::configuration {

// Describes a configuration failure as a kind, a message and, where one field is to blame, its
// name. The kind is what code can branch on, and the name table gives it its text forms, reached
// through enum_names. The fixed messages are plain constants, not tied to a kind by any type, so
// whoever raises an error pairs the two. The error class copies what it is given and then stands
// on its own.
enum class ConnectorConfigurationErrorKind : std::uint8_t {
    InvalidSchema,
    DuplicateField,
    TooManyFields,
    UnknownField,
    MissingRequiredField,
    WrongType,
    InvalidValue,
    ConstraintViolation,
    ValueTooLarge,
    EmptySecret,
    SecretDefaultForbidden,
    SecretClassificationMismatch,
    UnexpectedSensitiveValue,
};

// One row per enumerator: the value, its snake-case text and its identifier spelling. The array
// takes its size from the rows, so a new kind without a row still compiles; add both together. The
// snake-case text ends up in error codes, so changing it changes what code() returns.
inline constexpr graph::EnumName<ConnectorConfigurationErrorKind> connector_configuration_error_kind_names[] = {
    {ConnectorConfigurationErrorKind::InvalidSchema, "invalid_schema", "InvalidSchema"},
    {ConnectorConfigurationErrorKind::DuplicateField, "duplicate_field", "DuplicateField"},
    {ConnectorConfigurationErrorKind::TooManyFields, "too_many_fields", "TooManyFields"},
    {ConnectorConfigurationErrorKind::UnknownField, "unknown_field", "UnknownField"},
    {ConnectorConfigurationErrorKind::MissingRequiredField, "missing_required_field", "MissingRequiredField"},
    {ConnectorConfigurationErrorKind::WrongType, "wrong_type", "WrongType"},
    {ConnectorConfigurationErrorKind::InvalidValue, "invalid_value", "InvalidValue"},
    {ConnectorConfigurationErrorKind::ConstraintViolation, "constraint_violation", "ConstraintViolation"},
    {ConnectorConfigurationErrorKind::ValueTooLarge, "value_too_large", "ValueTooLarge"},
    {ConnectorConfigurationErrorKind::EmptySecret, "empty_secret", "EmptySecret"},
    {ConnectorConfigurationErrorKind::SecretDefaultForbidden, "secret_default_forbidden", "SecretDefaultForbidden"},
    {ConnectorConfigurationErrorKind::SecretClassificationMismatch, "secret_classification_mismatch",
     "SecretClassificationMismatch"},
    {ConnectorConfigurationErrorKind::UnexpectedSensitiveValue, "unexpected_sensitive_value",
     "UnexpectedSensitiveValue"},
};
// The unnamed argument only selects this overload by its type; its value is never read. The span
// views a table with static storage, so it stays valid for the whole run.
constexpr std::span<const graph::EnumName<ConnectorConfigurationErrorKind>> enum_names(
    ConnectorConfigurationErrorKind) noexcept {
    return connector_configuration_error_kind_names;
}

// The fixed messages, shared by the checks that raise them.
namespace message {
// These views refer to string literals, so they never dangle and can be passed around freely.
inline constexpr std::string_view schema_revision_zero = "connector configuration schema revision must be non-zero";
// About the schema's own number of fields; configuration_too_many_fields is the separate text for
// a configuration's.
inline constexpr std::string_view schema_too_many_fields = "connector configuration schema exceeds the field limit";
inline constexpr std::string_view field_name_or_documentation_blank =
    "connector configuration fields require a name and documentation";
inline constexpr std::string_view field_metadata_too_large =
    "connector configuration field metadata exceeds a finite limit";
inline constexpr std::string_view duplicate_field = "connector configuration schema contains a duplicate field";
inline constexpr std::string_view secret_default = "secret connector configuration fields cannot have defaults";
inline constexpr std::string_view constraint_mismatch =
    "connector configuration constraint does not match its field type";
inline constexpr std::string_view wrong_type = "connector configuration value has the wrong type";
// For values in general; secrets have their own text in secret_too_large.
inline constexpr std::string_view value_too_large = "connector configuration value exceeds the byte limit";
inline constexpr std::string_view constraint_violation =
    "connector configuration value violates its declared constraint";
inline constexpr std::string_view configuration_too_many_fields = "connector configuration exceeds the field limit";
inline constexpr std::string_view unknown_field = "connector configuration contains an unknown field";
inline constexpr std::string_view missing_required_field = "required connector configuration field is missing";
// Kept apart from wrong_type, so the two failures can be told from each other by message.
inline constexpr std::string_view wrong_representation = "connector configuration value has the wrong representation";
inline constexpr std::string_view secret_empty = "secret value cannot be empty";
inline constexpr std::string_view secret_too_large = "secret value exceeds the connector configuration byte limit";
}  // namespace message

// An ordinary copyable value that owns its strings. There is no default constructor, so an error
// starts out with a kind and a message.
class ConnectorConfigurationError {
public:
    // Without a field name: schema-wide failures and refused secrets.
    ConnectorConfigurationError(ConnectorConfigurationErrorKind kind, std::string_view message);
    // The field name comes before the message. Both parameters accept a string literal, so swapped
    // arguments would still compile.
    ConnectorConfigurationError(ConnectorConfigurationErrorKind kind, std::string field_name, std::string_view message);

    [[nodiscard]] ConnectorConfigurationErrorKind kind() const noexcept { return kind_; }
    // "connector.configuration.{kind}".
    [[nodiscard]] std::string code() const;
    // The reference lives only as long as this error; copy the string to keep it longer.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    // Empty when the two-argument constructor was used. An empty string given as the name is still
    // a present name, so test the optional and not the text.
    [[nodiscard]] const std::optional<std::string>& field_name() const noexcept { return field_name_; }

    // "{code}: {message}"; the field name is not printed.
    [[nodiscard]] std::string to_string() const;

    // Compares message, field name and kind, so two errors with the same code() but different
    // fields are unequal. Compare kind() to match on the sort of failure alone.
    friend bool operator==(const ConnectorConfigurationError&, const ConnectorConfigurationError&) = default;

private:
    // Both constructors initialize in this declaration order, with the kind last; keep their
    // initializer lists in step when members move.
    std::string message_;
    std::optional<std::string> field_name_;
    ConnectorConfigurationErrorKind kind_;
};

// `ConnectorConfigurationError { kind: WrongType, field_name: Some("x"), message: "..." }`.
[[nodiscard]] std::string debug_form(const ConnectorConfigurationError& error);

}  // namespace tindervox::connector::configuration

// Placed after the namespace closes, since a specialization of an fmt template cannot be declared
// inside another namespace. It must be seen before any code that formats this error.
template <>
struct fmt::formatter<tindervox::connector::configuration::ConnectorConfigurationError>
    : tindervox::util::DisplayFormatter<tindervox::connector::configuration::ConnectorConfigurationError> {};
