// Schema construction, value checks, the two resolutions and the conversion into the graph.
#include "engine/connector/configuration_schema.h"

#include <set>
#include <type_traits>
#include <variant>

#include "engine/connector/limits.h"
#include "engine/model/graph/overloaded.h"
#include "engine/util/utf8.h"

namespace tindervox::connector::configuration {
namespace {

using ErrorKind = ConnectorConfigurationErrorKind;
using ValueKind = ConnectorConfigurationValueKind;
using Value = ConnectorConfigurationValue;

// Builds the failed result that carries the field's name. The result holds no value type, so
// callers that return something else, such as `create` and `resolve`, move the error out and wrap
// it again.
[[nodiscard]] util::Result<void, ConnectorConfigurationError> field_error(ErrorKind kind,
                                                                          const ConnectorConfigurationField& field,
                                                                          std::string_view message) {
    return util::fail(ConnectorConfigurationError(kind, field.name(), message));
}

// These three kinds share a 64-bit unsigned payload, so `UnsignedRange` fits all of them. Keep the
// list in step with the accessors tried in `holds`: a kind named only here would accept the
// constraint in a schema and then fail it for every value.
[[nodiscard]] bool is_unsigned_kind(ValueKind kind) noexcept {
    return kind == ValueKind::UnsignedInteger || kind == ValueKind::DurationMilliseconds ||
           kind == ValueKind::ByteCount;
}

// Must name the same kinds that `byte_length` measures, because the length constraints are allowed
// through this test and evaluated through that one.
[[nodiscard]] bool is_text_kind(ValueKind kind) noexcept { return kind == ValueKind::Text || kind == ValueKind::Secret; }

// Whether a constraint may be declared on a field of `kind`.
[[nodiscard]] bool fits(const ConnectorConfigurationConstraint& constraint, ValueKind kind) {
    // One lambda per constraint type and no catch-all, so a new constraint type does not compile
    // until its rule is written here and in `holds`.
    return std::visit(
        graph::detail::Overloaded{
            [&](const constraint::NonEmpty&) { return is_text_kind(kind); },
            [&](const constraint::TextLengthBytes& c) {
                // Equal bounds are fine and demand an exact length. A reversed pair would refuse
                // every value, and a maximum above the general cap could never be reached, since
                // `validate_value` refuses such lengths before it looks at constraints.
                return is_text_kind(kind) && c.minimum <= c.maximum &&
                       c.maximum <= limits::configuration_value_max_bytes;
            },
            [&](const constraint::SignedRange& c) {
                return kind == ValueKind::SignedInteger && c.minimum <= c.maximum;
            },
            [&](const constraint::UnsignedRange& c) { return is_unsigned_kind(kind) && c.minimum <= c.maximum; },
            [&](const constraint::OneOf& c) {
                // Narrower than `is_text_kind`: a secret field cannot list its allowed values.
                if (kind != ValueKind::Text) return false;
                // With no allowed value, nothing could ever satisfy the constraint.
                if (c.values.empty() || c.values.size() > limits::one_of_values_max) return false;
                // Holds views into `c.values`, which stays unchanged while the set is alive.
                std::set<std::string_view> seen;
                for (const auto& v : c.values) {
                    if (v.empty() || v.size() > limits::configuration_value_max_bytes) return false;
                    // `insert` reports false for a value already seen, so "a", "b", "a" is refused
                    // at the third element.
                    if (!seen.insert(v).second) return false;
                }
                return true;
            },
        },
        constraint.value());
}

// The length of a text or secret value; none for other kinds.
[[nodiscard]] std::optional<std::size_t> byte_length(const Value& value) noexcept {
    if (const auto* text = value.as_text()) return text->size();
    if (const auto* secret = value.as_secret()) return secret->size();
    // None is distinct from a length of 0: an empty text is measured and can fail `NonEmpty`,
    // while a boolean has no length at all and skips the size check in `validate_value`.
    return std::nullopt;
}

// Whether the value satisfies the constraint; a constraint that does not apply to the value's kind
// is never satisfied.
[[nodiscard]] bool holds(const ConnectorConfigurationConstraint& constraint, const Value& value) {
    const auto length = byte_length(value);
    return std::visit(
        graph::detail::Overloaded{
            [&](const constraint::NonEmpty&) { return length && *length > 0; },
            [&](const constraint::TextLengthBytes& c) {
                // Counts bytes, not characters: with bounds 1 and 1, "e" passes but a two-byte
                // UTF-8 letter does not.
                return length && *length >= c.minimum && *length <= c.maximum;
            },
            [&](const constraint::SignedRange& c) {
                const auto* v = value.as_signed_integer();
                return v && *v >= c.minimum && *v <= c.maximum;
            },
            [&](const constraint::UnsignedRange& c) {
                // A value has exactly one kind, so at most one of the three accessors returns a
                // pointer. The chain finds it, or ends null for any other kind, which fails the
                // constraint.
                const std::uint64_t* v = value.as_unsigned_integer();
                if (!v) v = value.as_duration_milliseconds();
                if (!v) v = value.as_byte_count();
                return v && *v >= c.minimum && *v <= c.maximum;
            },
            [&](const constraint::OneOf& c) {
                const auto* text = value.as_text();
                if (!text) return false;
                for (const auto& allowed : c.values) {
                    if (allowed == *text) return true;
                }
                return false;
            },
        },
        constraint.value());
}

// Checks one field in the order that decides which error is reported. `names` is shared by the
// calls for one schema and collects views of the field names, so the fields must outlive it and
// stay unchanged between calls.
[[nodiscard]] util::Result<void, ConnectorConfigurationError> validate_field(
    const ConnectorConfigurationField& field, std::set<std::string_view>& names) {
    if (util::is_blank(field.name()) || util::is_blank(field.documentation())) {
        return field_error(ErrorKind::InvalidSchema, field, message::field_name_or_documentation_blank);
    }
    const auto too_long = [](std::string_view text) { return text.size() > limits::configuration_value_max_bytes; };
    // Lengths equal to the limit pass. The deprecation note is measured only when one is set.
    if (too_long(field.name()) || too_long(field.documentation()) ||
        (field.deprecation() && too_long(*field.deprecation())) ||
        field.constraints().size() > limits::field_constraints_max) {
        return field_error(ErrorKind::InvalidSchema, field, message::field_metadata_too_large);
    }
    // The first field with a name registers it and the second one fails, so the error is raised at
    // the later field.
    if (!names.insert(field.name()).second) {
        return field_error(ErrorKind::DuplicateField, field, message::duplicate_field);
    }
    if (const auto* default_value = field.requirement().default_value()) {
        // Comes before the value check, so a secret field with any default reports
        // `SecretDefaultForbidden`, even when that default is of another kind.
        if (field.kind() == ValueKind::Secret) {
            return field_error(ErrorKind::SecretDefaultForbidden, field, message::secret_default);
        }
        // Runs the field's constraints before the loop below has checked that they fit. A boolean
        // field with a `SignedRange` and a default of true therefore reports
        // `ConstraintViolation`; without the default it reports `InvalidSchema`.
        if (auto valid = validate_value(field, *default_value); !valid) return valid;
    }
    for (const auto& constraint : field.constraints()) {
        if (!fits(constraint, field.kind())) {
            return field_error(ErrorKind::InvalidSchema, field, message::constraint_mismatch);
        }
    }
    return {};
}

// The typed value of one graph entry, read by the field's kind.
[[nodiscard]] util::Result<Value, ConnectorConfigurationError> parse_entry(const ConnectorConfigurationField& field,
                                                                           const graph::NodeConfigValue& entry) {
    // All refusals made here share one message and differ in kind; the entry's text is not put
    // into the error.
    const auto wrong = [&](ErrorKind kind) {
        return util::fail(ConnectorConfigurationError(kind, field.name(), message::wrong_representation));
    };
    const std::string_view text = entry.text();
    if (field.kind() == ValueKind::Secret) {
        // The classification is tested before the length, so a secret stored in a plain entry is
        // refused whatever it contains.
        if (!entry.sensitive()) return wrong(ErrorKind::SecretClassificationMismatch);
        // The size is checked before anything is copied, so a refused secret leaves no copy.
        if (text.empty()) return wrong(ErrorKind::EmptySecret);
        // `ConnectorSecret::create` applies the same limits, but its errors carry no field name.
        // Testing here first lets the error name the field.
        if (text.size() > limits::configuration_value_max_bytes) return wrong(ErrorKind::ValueTooLarge);
        auto secret = ConnectorSecret::create(text);
        if (!secret) return util::fail(std::move(secret.error()));
        return Value::secret(std::move(*secret));
    }
    // The reverse rule: a non-secret field refuses a sensitive entry before its text is parsed.
    if (entry.sensitive()) return wrong(ErrorKind::UnexpectedSensitiveValue);
    switch (field.kind()) {
        // Length and constraints are not looked at here; `resolve` applies them through
        // `validate_value`.
        case ValueKind::Text: return Value::text(std::string(text));
        case ValueKind::Boolean:
            // Only these exact lowercase spellings count, the ones `into_endpoint_configuration`
            // writes; "True", "1" and an empty text are invalid.
            if (text == "true") return Value::boolean(true);
            if (text == "false") return Value::boolean(false);
            return wrong(ErrorKind::InvalidValue);
        case ValueKind::SignedInteger:
            if (const auto v = parse_signed_decimal(text)) return Value::signed_integer(*v);
            return wrong(ErrorKind::InvalidValue);
        case ValueKind::UnsignedInteger:
        case ValueKind::DurationMilliseconds:
        case ValueKind::ByteCount: {
            // The three unsigned kinds share one text form, and the field's kind picks the
            // wrapper: "30000" becomes a duration in one field and a byte count in another. "-1"
            // is refused for all three.
            const auto v = parse_unsigned_decimal(text);
            if (!v) return wrong(ErrorKind::InvalidValue);
            if (field.kind() == ValueKind::UnsignedInteger) return Value::unsigned_integer(*v);
            if (field.kind() == ValueKind::DurationMilliseconds) return Value::duration_milliseconds(*v);
            return Value::byte_count(*v);
        }
        // Secrets have returned above; the case is listed so that the switch names every kind
        // without a default.
        case ValueKind::Secret: break;
    }
    return wrong(ErrorKind::InvalidValue);
}

}  // namespace

util::Result<void, ConnectorConfigurationError> validate_value(const ConnectorConfigurationField& field,
                                                               const ConnectorConfigurationValue& value) {
    // Kinds must match exactly. An `UnsignedInteger` value is refused for a `ByteCount` field
    // although both hold the same integer type.
    if (value.kind() != field.kind()) return field_error(ErrorKind::WrongType, field, message::wrong_type);
    if (const auto length = byte_length(value); length && *length > limits::configuration_value_max_bytes) {
        return field_error(ErrorKind::ValueTooLarge, field, message::value_too_large);
    }
    // Every constraint must hold; the first that fails, in declaration order, ends the check.
    for (const auto& constraint : field.constraints()) {
        if (!holds(constraint, value)) {
            return field_error(ErrorKind::ConstraintViolation, field, message::constraint_violation);
        }
    }
    return {};
}

// Null means an optional field that was left out, or a name the schema does not have. The pointer
// refers into this object and ends with its entries.
const ConnectorConfigurationValue* ResolvedConnectorConfiguration::get(std::string_view name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

// Consumes the object: texts and secrets are moved out of the entries, which is why it can only be
// called on an rvalue.
session::declaration::endpoint::EndpointConfiguration ResolvedConnectorConfiguration::into_endpoint_configuration() && {
    session::declaration::endpoint::EndpointConfiguration out;
    for (auto& [name, value] : entries_) {
        auto& payload = value.payload();
        if (auto* secret = std::get_if<ConnectorSecret>(&payload)) {
            // The buffer moves into the graph's sensitive entry; no copy of the bytes is made.
            out = std::move(out).with_sensitive(name, std::move(*secret).into_secret_string());
            continue;
        }
        std::string text = std::visit(
            [](auto& v) -> std::string {
                using T = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    return std::move(v);
                } else if constexpr (std::is_same_v<T, bool>) {
                    return v ? "true" : "false";
                } else if constexpr (std::is_same_v<T, Value::DurationMilliseconds>) {
                    // The unit is not written: 30000 ms becomes "30000". `parse_entry` restores
                    // the type from the field's kind.
                    return fmt::format("{}", v.milliseconds);
                } else if constexpr (std::is_same_v<T, Value::ByteCount>) {
                    return fmt::format("{}", v.bytes);
                } else if constexpr (std::is_same_v<T, ConnectorSecret>) {
                    // The visitor is compiled for every alternative, so this branch must exist.
                    // Without it a secret would match the last branch, whose formatter writes the
                    // redaction marker.
                    return {};  // handled above
                } else {
                    return fmt::format("{}", v);
                }
            },
            payload);
        out = std::move(out).with(name, std::move(text));
    }
    // The map still holds moved-from values here; clearing leaves an empty object instead of one
    // with hollow entries.
    entries_.clear();
    return out;
}

util::Result<ConnectorConfigurationSchema, ConnectorConfigurationError> ConnectorConfigurationSchema::create(
    std::uint32_t revision, std::vector<ConnectorConfigurationField> fields) {
    if (revision == 0) return util::fail(ConnectorConfigurationError(ErrorKind::InvalidSchema, message::schema_revision_zero));
    if (fields.size() > limits::configuration_fields_max) {
        return util::fail(ConnectorConfigurationError(ErrorKind::TooManyFields, message::schema_too_many_fields));
    }
    // Views into `fields`, so the vector is moved into the schema only after the loop.
    std::set<std::string_view> names;
    for (const auto& field : fields) {
        if (auto valid = validate_field(field, names); !valid) return util::fail(std::move(valid.error()));
    }
    return ConnectorConfigurationSchema(revision, std::move(fields));
}

// Scans in declaration order; names are unique after `create`, so the first match is the only one.
// The pointer is valid while the schema keeps its field vector.
const ConnectorConfigurationField* ConnectorConfigurationSchema::find(std::string_view name) const noexcept {
    for (const auto& field : fields_) {
        if (field.name() == name) return &field;
    }
    return nullptr;
}

util::Result<ResolvedConnectorConfiguration, ConnectorConfigurationError> ConnectorConfigurationSchema::resolve(
    ConnectorConfiguration configuration) const {
    if (configuration.size() > limits::configuration_fields_max) {
        return util::fail(
            ConnectorConfigurationError(ErrorKind::TooManyFields, message::configuration_too_many_fields));
    }
    // A separate pass, so an unknown name wins over a bad value: with "a" of the wrong kind and
    // "zz" unknown, the error names "zz".
    for (const auto& [name, value] : configuration) {
        if (!find(name)) return util::fail(ConnectorConfigurationError(ErrorKind::UnknownField, name, message::unknown_field));
    }
    auto given = std::move(configuration).into_entries();
    ResolvedConnectorConfiguration::Entries resolved;
    for (const auto& field : fields_) {
        std::optional<Value> value;
        // Unlinks the map node so that the value is moved rather than copied; the node is empty
        // when the name was not given.
        if (auto node = given.extract(field.name())) {
            value.emplace(std::move(node.mapped()));
        } else {
            switch (field.requirement().kind()) {
                // Continues the field loop, not the switch, so the field is neither validated nor
                // stored.
                case ConnectorConfigurationRequirement::Kind::Optional: continue;
                case ConnectorConfigurationRequirement::Kind::Required:
                    return util::fail(ConnectorConfigurationError(ErrorKind::MissingRequiredField, field.name(),
                                                                  message::missing_required_field));
                case ConnectorConfigurationRequirement::Kind::Default:
                    // Copied because the schema is const and serves further resolutions. The
                    // pointer is set for this kind, which only `with_default` creates.
                    value.emplace(*field.requirement().default_value());
                    break;
            }
        }
        if (auto valid = validate_value(field, *value); !valid) return util::fail(std::move(valid.error()));
        resolved.emplace(field.name(), std::move(*value));
    }
    return ResolvedConnectorConfiguration(std::move(resolved));
}

util::Result<ResolvedConnectorConfiguration, ConnectorConfigurationError>
ConnectorConfigurationSchema::resolve_node_config(const graph::NodeConfig& config) const {
    ConnectorConfiguration configuration;
    for (const auto& [key, entry] : config) {
        // The lookup is needed here because the field's kind decides how the text is read.
        const auto* field = find(key);
        if (!field) return util::fail(ConnectorConfigurationError(ErrorKind::UnknownField, key, message::unknown_field));
        // A parse error ends the call before `resolve` runs, so "abc" in a signed field is
        // reported ahead of a missing required field.
        auto value = parse_entry(*field, entry);
        if (!value) return util::fail(std::move(value.error()));
        (void)configuration.insert(key, std::move(*value));
    }
    // Supplies defaults and applies the size limit and constraints that parsing left open.
    return resolve(std::move(configuration));
}

}  // namespace tindervox::connector::configuration
