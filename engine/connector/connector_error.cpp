// Connector error codes, coded errors and their endpoint failures.
#include "engine/connector/connector_error.h"

#include <algorithm>

#include "engine/connector/limits.h"
#include "engine/util/debug.h"
#include "engine/util/utf8.h"

namespace tindervox::connector::error {
namespace {

// Builds coded connector failures and translates them into the engine's endpoint failures. There
// are two ways in: the checked one refuses a bad code or message, while the internal one takes the
// code as it is and repairs the message, so that it always yields an error. Either way the result
// is a ConnectorError, which can be printed or consumed into an endpoint failure, with its stage
// and retryability mapped by two switches.
[[nodiscard]] bool is_code_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

constexpr std::string_view internal_failure_message = "internal connector failure";

}  // namespace

std::string_view to_string(ConnectorErrorCodeError error) noexcept {
    // There is no default label, so a compiler that checks switches can warn about an enumerator
    // without a case. The return after the switch serves values outside the enumeration, such as
    // one made by a cast.
    switch (error) {
        case ConnectorErrorCodeError::Empty: return "connector error code cannot be empty";
        case ConnectorErrorCodeError::TooLong: return "connector error code exceeds the byte limit";
        case ConnectorErrorCodeError::InvalidCharacter: return "connector error code contains an invalid character";
    }
    return "invalid connector error code";
}

std::string_view debug_form(ConnectorErrorCodeError error) noexcept {
    switch (error) {
        case ConnectorErrorCodeError::Empty: return "Empty";
        case ConnectorErrorCodeError::TooLong: return "TooLong";
        case ConnectorErrorCodeError::InvalidCharacter: return "InvalidCharacter";
    }
    return "Invalid";
}

std::string_view to_string(ConnectorErrorBuildError error) noexcept {
    switch (error) {
        case ConnectorErrorBuildError::EmptyMessage: return "EmptyMessage";
        case ConnectorErrorBuildError::MessageTooLarge: return "MessageTooLarge";
    }
    return "Invalid";
}

// Copies the text, so the caller's view need not outlive the code.
ConnectorErrorCode::ConnectorErrorCode(std::string_view text) : text_(std::make_shared<const std::string>(text)) {}

util::Result<ConnectorErrorCode, ConnectorErrorCodeError> ConnectorErrorCode::create(std::string_view text) {
    // Blankness is tested before length, so 200 spaces are refused as Empty and not as TooLong.
    if (util::is_blank(text)) return util::fail(ConnectorErrorCodeError::Empty);
    if (text.size() > limits::error_code_max_bytes) return util::fail(ConnectorErrorCodeError::TooLong);
    // "io.timeout" passes, while "IO.timeout" fails on its first byte and "io timeout" on the
    // space. The bytes of a non-ASCII character fail too, so an accepted code is plain ASCII.
    if (!std::all_of(text.begin(), text.end(), is_code_byte)) {
        return util::fail(ConnectorErrorCodeError::InvalidCharacter);
    }
    return ConnectorErrorCode(text);
}

endpoint::EndpointFailureStage endpoint_failure_stage(ConnectorStage stage) noexcept {
    using endpoint::EndpointFailureStage;
    // Eight connector stages fold into four endpoint stages, so the connector stage cannot be
    // recovered from the result: Delivery, Retry and Join all give JoinFinalize.
    switch (stage) {
        case ConnectorStage::Configuration:
        case ConnectorStage::Prepare: return EndpointFailureStage::Prepare;
        case ConnectorStage::Startup:
        case ConnectorStage::Readiness: return EndpointFailureStage::Start;
        case ConnectorStage::Shutdown: return EndpointFailureStage::RequestStop;
        case ConnectorStage::Delivery:
        case ConnectorStage::Retry:
        case ConnectorStage::Join: return EndpointFailureStage::JoinFinalize;
    }
    return EndpointFailureStage::JoinFinalize;
}

endpoint::EndpointRetryDisposition retry_disposition(ConnectorRetryability retryability) noexcept {
    using endpoint::EndpointRetryDisposition;
    switch (retryability) {
        case ConnectorRetryability::Never: return EndpointRetryDisposition::Never;
        case ConnectorRetryability::Retryable: return EndpointRetryDisposition::Retryable;
        case ConnectorRetryability::RetryAfterReconfiguration: return EndpointRetryDisposition::ReconfigurationRequired;
    }
    // A value outside the enumeration is treated as not retryable, so it cannot cause a retry.
    return EndpointRetryDisposition::Never;
}

std::string bounded_external_text(std::string_view text) {
    // Repair only what can survive the cut. Repairing never shortens the text, so whatever starts
    // beyond byte 4096 of the input lies beyond the cut; three bytes more keep every character
    // that starts before it whole, so it is not mistaken for a truncated one.
    constexpr std::size_t longest_sequence_tail = 3;
    // With the 4096-byte limit this takes at most 4099 bytes. A four-byte character starting at
    // offset 4095 ends exactly there, is seen whole, and is then dropped by the cut, which leaves
    // 4095 bytes.
    std::string valid = util::to_valid_utf8(text.substr(0, limits::error_message_max_bytes + longest_sequence_tail));
    // The cut must follow the repair, because a replacement character can take more bytes than the
    // bad input it stands for. Only the size of the truncated text is used, so the string is
    // shortened in place.
    valid.resize(util::truncate_utf8(valid, limits::error_message_max_bytes).size());
    return valid;
}

util::Result<ConnectorError, ConnectorErrorBuildError> ConnectorError::create(ConnectorErrorCode code,
                                                                               ConnectorStage stage,
                                                                               ConnectorRetryability retryability,
                                                                               std::string message) {
    if (util::is_blank(message)) return util::fail(ConnectorErrorBuildError::EmptyMessage);
    // An oversized message is refused here, not cut: 4096 bytes pass and 4097 do not. Callers with
    // text of unknown length can run it through bounded_external_text first.
    if (message.size() > limits::error_message_max_bytes) return util::fail(ConnectorErrorBuildError::MessageTooLarge);
    return ConnectorError(std::move(code), stage, retryability, std::move(message));
}

ConnectorError ConnectorError::internal_with_retryability(std::string_view code, ConnectorStage stage,
                                                          ConnectorRetryability retryability,
                                                          std::string_view message) {
    std::string bounded = bounded_external_text(message);
    // Blankness is tested after the cut. A message of 5000 spaces followed by words is cut to 4096
    // spaces, and so gets the fixed text.
    if (util::is_blank(bounded)) bounded = internal_failure_message;
    return ConnectorError(ConnectorErrorCode(code), stage, retryability, std::move(bounded));
}

std::string ConnectorError::to_string() const {
    return fmt::format("connector {} failed with {}: {}", graph::debug_form(stage_), code_.text(), message_);
}

endpoint::EndpointFailure ConnectorError::into_endpoint_failure() && {
    // The code and separator come on top of the message limit, so a checked code and message can
    // give up to 160 + 2 + 4096 = 4258 bytes.
    std::string message = fmt::format("{}: {}", code_.text(), message_);
    // Code and retry disposition also travel as separate details, so a receiver need not parse
    // them out of the message.
    return endpoint::EndpointFailure(endpoint_failure_stage(stage_), std::move(message))
        .with_external_details(code_.text(), retry_disposition(retryability_));
}

std::string debug_form(const ConnectorError& error) {
    return util::DebugStruct("ConnectorError")
        .field("code", util::debug_quote(error.code().text()))
        .field("stage", graph::debug_form(error.stage()))
        .field("retryability", graph::debug_form(error.retryability()))
        .field("message", util::debug_quote(error.message()))
        .finish();
}

}  // namespace tindervox::connector::error
