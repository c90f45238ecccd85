// Connector configuration errors.
#include "engine/connector/configuration_error.h"

#include <utility>

#include "engine/util/debug.h"

namespace tindervox::connector::configuration {

// Builds configuration errors and renders them: code() supplies the prefix that to_string()
// prints, while debug_form reads the three stored parts separately.
ConnectorConfigurationError::ConnectorConfigurationError(ConnectorConfigurationErrorKind kind, std::string_view message)
    : message_(message), kind_(kind) {}

// The field name is moved in, but the message is copied, so the viewed text need not outlive the
// constructor call.
ConnectorConfigurationError::ConnectorConfigurationError(ConnectorConfigurationErrorKind kind, std::string field_name,
                                                         std::string_view message)
    : message_(message), field_name_(std::move(field_name)), kind_(kind) {}

std::string ConnectorConfigurationError::code() const {
    // Built afresh on each call from the kind alone: WrongType gives
    // "connector.configuration.wrong_type", whatever the message or field.
    return fmt::format("connector.configuration.{}", graph::to_text(kind_));
}

std::string ConnectorConfigurationError::to_string() const { return fmt::format("{}: {}", code(), message_); }

std::string debug_form(const ConnectorConfigurationError& error) {
    return util::DebugStruct("ConnectorConfigurationError")
        .field("kind", graph::debug_form(error.kind()))
        .field("field_name", util::debug_optional_text(error.field_name()))
        .field("message", util::debug_quote(error.message()))
        .finish();
}

}  // namespace tindervox::connector::configuration
