// How a Python failure inside a connector callback reaches the engine: a connector error built from
// the exception's optional `code`, `stage`, `retryability` and `message` attributes, with the
// callback's stage and the exception's text where they are missing or unusable.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "engine/connector/connector_error.h"
#include "python/binding/callback_error.h"
#include "python/binding/error.h"

namespace tindervox::python::pyconnector {

using ConnectorError = ::tindervox::connector::error::ConnectorError;
using ConnectorErrorCode = ::tindervox::connector::error::ConnectorErrorCode;
using ConnectorStage = ::tindervox::connector::error::ConnectorStage;
using ConnectorRetryability = ::tindervox::connector::error::ConnectorRetryability;

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
[[nodiscard]] std::string_view cut_on_character(std::string_view text, std::size_t limit) noexcept;

// The connector error of a captured exception; the lock held.
[[nodiscard]] ConnectorError python_error(const binding::CallbackError& error, ConnectorStage stage);
// The same for the pending exception (taken and cleared), for a recorded error (raised first) and
// for an exception object (raised first).
[[nodiscard]] ConnectorError pending_python_error(ConnectorStage stage);
[[nodiscard]] ConnectorError python_error(binding::PyError&& error, ConnectorStage stage);
[[nodiscard]] ConnectorError python_error(PyObject* exception, ConnectorStage stage);

// A callback refused because the interpreter is shutting down.
[[nodiscard]] ConnectorError shutting_down_error(ConnectorStage stage);

// A validated code for a reason the connector gives, or a ValueError whose message is the engine's
// refusal ("connector error code cannot be empty").
[[nodiscard]] binding::PyResult<ConnectorErrorCode> make_error_code(std::string_view text);

// One of the engine's fixed failures of a bridge, never retryable.
[[nodiscard]] ConnectorError fixed_error(std::string_view code, ConnectorStage stage, std::string_view message);

}  // namespace tindervox::python::pyconnector
