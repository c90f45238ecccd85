// Node configuration texts to the connector's typed configuration.
#include "python/connector/resolve.h"

#include <optional>
#include <string>
#include <utility>

namespace tindervox::python::pyconnector {

namespace {

namespace cfg = ::tindervox::connector::configuration;
using ::tindervox::connector::error::ConnectorError;
using ::tindervox::connector::error::ConnectorErrorCode;
using ::tindervox::connector::error::ConnectorRetryability;
using ::tindervox::connector::error::ConnectorStage;
using Kind = cfg::ConnectorConfigurationValueKind;
using Value = cfg::ConnectorConfigurationValue;

// Builds a connector's typed configuration by walking the fields of its schema, not the keys of
// the node. resolve_configuration looks up each field's text, checks its sensitivity and has
// value_of convert it by the field's kind; the collected values then go to the schema, which
// judges them as a whole. A text that cannot be converted ends in the fixed representation error,
// while a refusal by the schema passes through schema_refusal.
std::optional<Value> value_of(Kind kind, std::string_view text) {
    switch (kind) {
        case Kind::Text: return Value::text(std::string(text));
        case Kind::Boolean:
            // The match is exact: "True" and "1" are refused.
            if (text == "true") return Value::boolean(true);
            if (text == "false") return Value::boolean(false);
            return std::nullopt;
        case Kind::SignedInteger:
            if (auto number = cfg::parse_signed_decimal(text)) return Value::signed_integer(*number);
            return std::nullopt;
        case Kind::UnsignedInteger:
        case Kind::DurationMilliseconds:
        // Three kinds share one parse, and the kind then picks the constructor: "1500" becomes the
        // integer 1500, a duration of 1500 milliseconds or a count of 1500 bytes.
        case Kind::ByteCount: {
            auto number = cfg::parse_unsigned_decimal(text);
            if (!number) return std::nullopt;
            if (kind == Kind::UnsignedInteger) return Value::unsigned_integer(*number);
            if (kind == Kind::DurationMilliseconds) return Value::duration_milliseconds(*number);
            return Value::byte_count(*number);
        }
        case Kind::Secret:
            if (auto secret = cfg::ConnectorSecret::create(text)) return Value::secret(std::move(*secret));
            return std::nullopt;
    }
    return std::nullopt;
}

ConnectorError schema_refusal(const cfg::ConnectorConfigurationError& error) {
    // The schema's code and text are kept if both creations succeed; otherwise the fixed error
    // below is used, which is not retryable.
    if (auto code = ConnectorErrorCode::create(error.code())) {
        if (auto built = ConnectorError::create(std::move(*code), ConnectorStage::Configuration,
                                                ConnectorRetryability::RetryAfterReconfiguration, error.to_string())) {
            return std::move(*built);
        }
    }
    return ConnectorError::internal_with_retryability("connector.configuration.invalid", ConnectorStage::Configuration,
                                                      ConnectorRetryability::Never, "Connector configuration is invalid");
}

}  // namespace

ConnectorError invalid_encoded_configuration() {
    return ConnectorError::internal_with_retryability("connector.configuration.invalid_representation",
                                                      ConnectorStage::Configuration, ConnectorRetryability::Never,
                                                      "Connector configuration has an invalid encoded representation");
}

util::Result<cfg::ResolvedConnectorConfiguration, ConnectorError> resolve_configuration(
    const ::tindervox::connector::manifest::ConnectorManifest& manifest, const graph::NodeConfig& node_config) {
    const cfg::ConnectorConfigurationSchema& schema = manifest.configuration();
    cfg::ConnectorConfiguration typed;
    for (const cfg::ConnectorConfigurationField& field : schema.fields()) {
        const std::optional<std::string_view> text = node_config.get(field.name());
        // A field without a text is no error at this point; it is left out of the typed values,
        // and schema.resolve decides what its absence means.
        if (!text) continue;
        // Compares two booleans, so it catches a secret field with a plain text as well as a plain
        // field with a sensitive one. It runs before the conversion, so a mismatched text is not
        // turned into a value.
        if (node_config.is_sensitive(field.name()) != (field.kind() == Kind::Secret)) {
            return util::fail(invalid_encoded_configuration());
        }
        std::optional<Value> value = value_of(field.kind(), *text);
        // The error has a fixed message that quotes neither the field nor its text, which matters
        // because the text may be a secret.
        if (!value) return util::fail(invalid_encoded_configuration());
        (void)typed.insert(field.name(), std::move(*value));
    }
    auto resolved = schema.resolve(std::move(typed));
    if (!resolved) return util::fail(schema_refusal(resolved.error()));
    return std::move(*resolved);
}

}  // namespace tindervox::python::pyconnector
