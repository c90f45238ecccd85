// A connector's typed configuration schema: its fields with kinds, constraints and requirements;
// the resolution of a declared configuration and of the session graph's text configuration against
// it; and the conversion of a resolved configuration into the graph's endpoint configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/connector/configuration_error.h"
#include "engine/connector/configuration_value.h"
#include "engine/model/graph/node_config.h"
#include "engine/model/session/declaration/endpoint.h"
#include "engine/util/result.h"
#include "engine/util/variant_value.h"

namespace tindervox::connector::configuration {

namespace constraint {
// The text or secret is not empty; blanks count as content.
struct NonEmpty {
    friend bool operator==(const NonEmpty&, const NonEmpty&) = default;
};
// The text or secret length in bytes, both bounds included.
struct TextLengthBytes {
    std::uint64_t minimum;
    std::uint64_t maximum;
    friend bool operator==(const TextLengthBytes&, const TextLengthBytes&) = default;
};
struct SignedRange {
    std::int64_t minimum;
    std::int64_t maximum;
    friend bool operator==(const SignedRange&, const SignedRange&) = default;
};
// For unsigned, duration and byte-count values.
struct UnsignedRange {
    std::uint64_t minimum;
    std::uint64_t maximum;
    friend bool operator==(const UnsignedRange&, const UnsignedRange&) = default;
};
// The text equals one of the values byte for byte.
struct OneOf {
    std::vector<std::string> values;
    friend bool operator==(const OneOf&, const OneOf&) = default;
};
}  // namespace constraint

class ConnectorConfigurationConstraint
    : public util::VariantValue<constraint::NonEmpty, constraint::TextLengthBytes, constraint::SignedRange,
                                constraint::UnsignedRange, constraint::OneOf> {
public:
    using VariantValue::VariantValue;
};

// What resolution does when a configuration leaves the field out.
class ConnectorConfigurationRequirement {
public:
    enum class Kind : std::uint8_t { Default, Required, Optional };

    [[nodiscard]] static ConnectorConfigurationRequirement with_default(ConnectorConfigurationValue value) {
        return ConnectorConfigurationRequirement(Kind::Default, std::move(value));
    }
    [[nodiscard]] static ConnectorConfigurationRequirement required() { return {Kind::Required, std::nullopt}; }
    [[nodiscard]] static ConnectorConfigurationRequirement optional() { return {Kind::Optional, std::nullopt}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // Set for `Default` only.
    [[nodiscard]] const ConnectorConfigurationValue* default_value() const noexcept {
        return default_ ? &*default_ : nullptr;
    }

    friend bool operator==(const ConnectorConfigurationRequirement&, const ConnectorConfigurationRequirement&) = default;

private:
    ConnectorConfigurationRequirement(Kind kind, std::optional<ConnectorConfigurationValue> value)
        : kind_(kind), default_(std::move(value)) {}

    Kind kind_;
    std::optional<ConnectorConfigurationValue> default_;
};

// One field of a schema. Building a field never fails; the schema checks it.
class ConnectorConfigurationField {
public:
    ConnectorConfigurationField(std::string name, ConnectorConfigurationValueKind kind,
                                ConnectorConfigurationRequirement requirement, std::string documentation)
        : name_(std::move(name)),
          documentation_(std::move(documentation)),
          requirement_(std::move(requirement)),
          kind_(kind) {}

    [[nodiscard]] ConnectorConfigurationField with_constraint(ConnectorConfigurationConstraint constraint) && {
        constraints_.push_back(std::move(constraint));
        return std::move(*this);
    }
    // Kept for readers of the schema; resolution ignores it.
    [[nodiscard]] ConnectorConfigurationField with_deprecation(std::string note) && {
        deprecation_ = std::move(note);
        return std::move(*this);
    }

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] const std::string& documentation() const noexcept { return documentation_; }
    [[nodiscard]] const std::vector<ConnectorConfigurationConstraint>& constraints() const noexcept {
        return constraints_;
    }
    [[nodiscard]] const std::optional<std::string>& deprecation() const noexcept { return deprecation_; }
    [[nodiscard]] const ConnectorConfigurationRequirement& requirement() const noexcept { return requirement_; }
    [[nodiscard]] ConnectorConfigurationValueKind kind() const noexcept { return kind_; }

    friend bool operator==(const ConnectorConfigurationField&, const ConnectorConfigurationField&) = default;

private:
    std::string name_;
    std::string documentation_;
    std::vector<ConnectorConfigurationConstraint> constraints_;
    std::optional<std::string> deprecation_;
    ConnectorConfigurationRequirement requirement_;
    ConnectorConfigurationValueKind kind_;
};

// Checks one value against one field: its kind, its size (texts and secrets at most 16,384
// bytes), then every constraint. Errors carry the field's name.
[[nodiscard]] util::Result<void, ConnectorConfigurationError> validate_value(const ConnectorConfigurationField& field,
                                                                             const ConnectorConfigurationValue& value);

// A value for every schema field (given, else the default); optional fields without a value are
// absent. Name-ordered like the configuration it came from.
class ResolvedConnectorConfiguration {
public:
    using Entries = ConnectorConfiguration::Entries;

    [[nodiscard]] const ConnectorConfigurationValue* get(std::string_view name) const;
    [[nodiscard]] Entries::const_iterator begin() const noexcept { return entries_.begin(); }
    [[nodiscard]] Entries::const_iterator end() const noexcept { return entries_.end(); }
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
    [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

    // The graph's text form, entry by entry in name order: texts as they are, booleans as
    // "true"/"false", numbers in decimal, secrets moved into sensitive entries. This is exactly what
    // `resolve_node_config` reads back.
    [[nodiscard]] session::declaration::endpoint::EndpointConfiguration into_endpoint_configuration() &&;

    friend bool operator==(const ResolvedConnectorConfiguration&, const ResolvedConnectorConfiguration&) = default;

private:
    friend class ConnectorConfigurationSchema;
    explicit ResolvedConnectorConfiguration(Entries entries) noexcept : entries_(std::move(entries)) {}

    Entries entries_;
};

class ConnectorConfigurationSchema {
public:
    // Refuses, in order: revision 0; more than 128 fields; then field by field: a blank name or
    // documentation, over-long metadata or more than 128 constraints, a name used before, a default
    // on a secret field or a default that fails `validate_value`, a constraint that does not fit
    // the field's kind.
    [[nodiscard]] static util::Result<ConnectorConfigurationSchema, ConnectorConfigurationError> create(
        std::uint32_t revision, std::vector<ConnectorConfigurationField> fields);

    [[nodiscard]] std::uint32_t revision() const noexcept { return revision_; }
    // In the order given.
    [[nodiscard]] const std::vector<ConnectorConfigurationField>& fields() const noexcept { return fields_; }
    [[nodiscard]] const ConnectorConfigurationField* find(std::string_view name) const noexcept;

    // Refuses more than 128 entries, then the first unknown name (all names are checked before any
    // value); then, field by field in schema order, a missing required field or a value that fails
    // `validate_value`. Defaults are copied in.
    [[nodiscard]] util::Result<ResolvedConnectorConfiguration, ConnectorConfigurationError> resolve(
        ConnectorConfiguration configuration) const;

    // Reads the graph's text entries by the fields' kinds (secret fields only from sensitive
    // entries, all others only from plain ones) and resolves the result.
    [[nodiscard]] util::Result<ResolvedConnectorConfiguration, ConnectorConfigurationError> resolve_node_config(
        const graph::NodeConfig& config) const;

    friend bool operator==(const ConnectorConfigurationSchema&, const ConnectorConfigurationSchema&) = default;

private:
    ConnectorConfigurationSchema(std::uint32_t revision, std::vector<ConnectorConfigurationField> fields) noexcept
        : revision_(revision), fields_(std::move(fields)) {}

    std::uint32_t revision_;
    std::vector<ConnectorConfigurationField> fields_;
};

}  // namespace tindervox::connector::configuration
