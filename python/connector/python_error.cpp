// The conversion of a callback's Python exception into the engine's connector error.
#include "python/connector/python_error.h"

#include <optional>
#include <utility>

#include "engine/model/graph/enum_text.h"
#include "python/binding/callback_scope.h"
#include "python/binding/ref.h"

namespace tindervox::python::pyconnector {

namespace {

using binding::PyRef;

// Turns a Python failure into a connector error the engine can carry. The overloads for an
// exception object and for a recorded error make it the pending Python exception, then go through
// pending_python_error, which captures it and passes it to the overload for a captured exception,
// where the attributes are read. An attribute that is absent or refused falls back to a default
// instead of stopping the conversion, so the caller gets an error value either way.
constexpr std::size_t message_limit = 4096;
constexpr std::string_view default_code = "python.exception";
constexpr std::string_view fallback_message = "Python Connector failed";

// An empty optional compares unequal to both texts, so a missing attribute and an unknown word
// both end as Never.
ConnectorRetryability retryability_named(const std::optional<std::string>& text) {
    if (text == "retryable") return ConnectorRetryability::Retryable;
    if (text == "retry-after-reconfiguration") return ConnectorRetryability::RetryAfterReconfiguration;
    return ConnectorRetryability::Never;
}

}  // namespace

std::string_view cut_on_character(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text;
    // text[end] is the first byte to be dropped; while it is a UTF-8 continuation byte (10xxxxxx)
    // the cut would split a character. With limit 4 and the bytes 'a' 'b' 'c' C3 A9, text[4] is
    // A9, so end goes back to 3 and "abc" is returned.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

ConnectorError python_error(const binding::CallbackError& error, ConnectorStage stage) {
    binding::assert_lock_held();
    std::optional<ConnectorErrorCode> code;
    if (auto text = error.text_attribute("code")) {
        if (auto valid = ConnectorErrorCode::create(*text)) code = std::move(*valid);
    }
    // Dereferenced without a check, so default_code must stay a text that
    // ConnectorErrorCode::create accepts.
    if (!code) code = *ConnectorErrorCode::create(default_code);
    // A stage text that does not parse leaves the caller's stage in place.
    if (auto text = error.text_attribute("stage")) {
        if (auto named = graph::parse<ConnectorStage>(*text)) stage = *named;
    }
    const ConnectorRetryability retryability = retryability_named(error.text_attribute("retryability"));
    std::string message = error.text_attribute("message").value_or(error.located(error.display(), true));
    // Only the size of the cut view is used, so the string is shortened in place.
    message.resize(cut_on_character(message, message_limit).size());
    auto built = ConnectorError::create(std::move(*code), stage, retryability, std::move(message));
    // The stage found above is kept, but the code and the retryability go back to their defaults.
    if (!built) {
        return *ConnectorError::create(*ConnectorErrorCode::create(default_code), stage, ConnectorRetryability::Never,
                                       std::string(fallback_message));
    }
    return std::move(*built);
}

ConnectorError pending_python_error(ConnectorStage stage) {
    return python_error(binding::CallbackError::capture(), stage);
}

ConnectorError python_error(PyObject* exception, ConnectorStage stage) {
    binding::assert_lock_held();
    // Sets the exception under its own type, so that the capture in pending_python_error finds it.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    return pending_python_error(stage);
}

ConnectorError python_error(binding::PyError&& error, ConnectorStage stage) {
    binding::assert_lock_held();
    std::move(error).raise();
    return pending_python_error(stage);
}

ConnectorError shutting_down_error(ConnectorStage stage) {
    return fixed_error("python.interpreter_shutting_down", stage, binding::python_shutting_down_text);
}

binding::PyResult<ConnectorErrorCode> make_error_code(std::string_view text) {
    auto code = ConnectorErrorCode::create(text);
    if (!code) {
        return std::unexpected(binding::PyError(binding::ErrorKind::ValueError,
                                                std::string(::tindervox::connector::error::to_string(code.error()))));
    }
    return std::move(*code);
}

ConnectorError fixed_error(std::string_view code, ConnectorStage stage, std::string_view message) {
    return ConnectorError::internal_with_retryability(code, stage, ConnectorRetryability::Never, message);
}

}  // namespace tindervox::python::pyconnector
