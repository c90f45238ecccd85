// The coded failure every connector reports: a validated code, the stage of the connector's life
// in which it failed, whether the host may retry, and a bounded message; and its translation into
// the engine's endpoint failure.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/model/contract/endpoint/endpoint_failure.h"
#include "engine/model/graph/enum_text.h"
#include "engine/util/result.h"

namespace tindervox::connector::error {

// Why a code was refused, in check order.
enum class ConnectorErrorCodeError : std::uint8_t { Empty, TooLong, InvalidCharacter };

[[nodiscard]] std::string_view to_string(ConnectorErrorCodeError error) noexcept;
// The variant name ("TooLong").
[[nodiscard]] std::string_view debug_form(ConnectorErrorCodeError error) noexcept;

// 1 to 160 bytes of a-z, 0-9, '.', '_' and '-'. Copies share one immutable text.
class ConnectorErrorCode {
public:
    // Refuses, in order: a blank text (also empty), more than 160 bytes, a byte outside the set.
    [[nodiscard]] static util::Result<ConnectorErrorCode, ConnectorErrorCodeError> create(std::string_view text);

    [[nodiscard]] std::string_view text() const noexcept { return *text_; }

    friend bool operator==(const ConnectorErrorCode& a, const ConnectorErrorCode& b) noexcept {
        return a.text() == b.text();
    }

private:
    friend class ConnectorError;
    // Unchecked: the engine's own fixed codes.
    explicit ConnectorErrorCode(std::string_view text);

    std::shared_ptr<const std::string> text_;
};

// Where in a connector's life a failure happened. The text form is the host's spelling, the debug
// form the name error texts print.
enum class ConnectorStage : std::uint8_t { Configuration, Prepare, Startup, Readiness, Delivery, Retry, Shutdown, Join };

inline constexpr graph::EnumName<ConnectorStage> connector_stage_names[] = {
    {ConnectorStage::Configuration, "configuration", "Configuration"},
    {ConnectorStage::Prepare, "prepare", "Prepare"},
    {ConnectorStage::Startup, "startup", "Startup"},
    {ConnectorStage::Readiness, "readiness", "Readiness"},
    {ConnectorStage::Delivery, "delivery", "Delivery"},
    {ConnectorStage::Retry, "retry", "Retry"},
    {ConnectorStage::Shutdown, "shutdown", "Shutdown"},
    {ConnectorStage::Join, "join", "Join"},
};
constexpr std::span<const graph::EnumName<ConnectorStage>> enum_names(ConnectorStage) noexcept {
    return connector_stage_names;
}

// The endpoint driver operation a connector stage belongs to.
[[nodiscard]] endpoint::EndpointFailureStage endpoint_failure_stage(ConnectorStage stage) noexcept;

// The values are those of the endpoint failure's retry disposition, which they pass through to.
enum class ConnectorRetryability : std::uint8_t { Never, Retryable, RetryAfterReconfiguration };

inline constexpr graph::EnumName<ConnectorRetryability> connector_retryability_names[] = {
    {ConnectorRetryability::Never, "never", "Never"},
    {ConnectorRetryability::Retryable, "retryable", "Retryable"},
    {ConnectorRetryability::RetryAfterReconfiguration, "retry-after-reconfiguration", "RetryAfterReconfiguration"},
};
constexpr std::span<const graph::EnumName<ConnectorRetryability>> enum_names(ConnectorRetryability) noexcept {
    return connector_retryability_names;
}

[[nodiscard]] endpoint::EndpointRetryDisposition retry_disposition(ConnectorRetryability retryability) noexcept;

// Why `ConnectorError::create` refused its message; callers building errors from fixed texts treat
// it as an internal fault. The display text is the variant name.
enum class ConnectorErrorBuildError : std::uint8_t { EmptyMessage, MessageTooLarge };

[[nodiscard]] std::string_view to_string(ConnectorErrorBuildError error) noexcept;

// A text from elsewhere (a peer, the operating system, a library, an exception) made fit for an
// error message: invalid UTF-8 replaced, then cut to 4096 bytes at a character boundary.
[[nodiscard]] std::string bounded_external_text(std::string_view text);

class ConnectorError {
public:
    // Refuses a blank message first, then one over 4096 bytes. The message is kept as given.
    [[nodiscard]] static util::Result<ConnectorError, ConnectorErrorBuildError> create(
        ConnectorErrorCode code, ConnectorStage stage, ConnectorRetryability retryability, std::string message);

    // The engine's own failures: the code is taken unchecked, the message made valid UTF-8 and cut
    // to 4096 bytes; a message left blank becomes "internal connector failure". Never fails.
    [[nodiscard]] static ConnectorError internal_with_retryability(std::string_view code, ConnectorStage stage,
                                                                   ConnectorRetryability retryability,
                                                                   std::string_view message);

    [[nodiscard]] const ConnectorErrorCode& code() const noexcept { return code_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] ConnectorStage stage() const noexcept { return stage_; }
    [[nodiscard]] ConnectorRetryability retryability() const noexcept { return retryability_; }

    // "connector {Stage} failed with {code}: {message}".
    [[nodiscard]] std::string to_string() const;

    // An endpoint failure of the stage's driver operation, whose message is "{code}: {message}" and
    // whose external details are the code and the retryability.
    [[nodiscard]] endpoint::EndpointFailure into_endpoint_failure() &&;

    friend bool operator==(const ConnectorError&, const ConnectorError&) = default;

private:
    ConnectorError(ConnectorErrorCode code, ConnectorStage stage, ConnectorRetryability retryability,
                   std::string message)
        : message_(std::move(message)), code_(std::move(code)), retryability_(retryability), stage_(stage) {}

    std::string message_;
    ConnectorErrorCode code_;
    ConnectorRetryability retryability_;
    ConnectorStage stage_;
};

// `ConnectorError { code: "x.y", stage: Startup, retryability: Retryable, message: "..." }`.
[[nodiscard]] std::string debug_form(const ConnectorError& error);

}  // namespace tindervox::connector::error

template <>
struct fmt::formatter<tindervox::connector::error::ConnectorErrorCodeError>
    : tindervox::util::DisplayFormatter<tindervox::connector::error::ConnectorErrorCodeError> {};
template <>
struct fmt::formatter<tindervox::connector::error::ConnectorErrorBuildError>
    : tindervox::util::DisplayFormatter<tindervox::connector::error::ConnectorErrorBuildError> {};
template <>
struct fmt::formatter<tindervox::connector::error::ConnectorError>
    : tindervox::util::DisplayFormatter<tindervox::connector::error::ConnectorError> {};
