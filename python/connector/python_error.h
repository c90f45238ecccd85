// How a Python failure inside a connector callback reaches the engine: a connector error built from
// the exception's optional `code`, `stage`, `retryability` and `message` attributes, with the
// callback's stage and the exception's text where they are missing or unusable.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "engine/connector/connector_error.h"
#include "python/binding/error.h"

namespace tindervox::python::pyconnector {

using ConnectorError = ::tindervox::connector::error::ConnectorError;
using ConnectorErrorCode = ::tindervox::connector::error::ConnectorErrorCode;
using ConnectorStage = ::tindervox::connector::error::ConnectorStage;
using ConnectorRetryability = ::tindervox::connector::error::ConnectorRetryability;

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
[[nodiscard]] std::string_view cut_on_character(std::string_view text, std::size_t limit) noexcept;

// A str as UTF-8, a lone surrogate becoming U+FFFD; the lock held; never leaves an error set.
[[nodiscard]] std::string lenient_utf8(PyObject* text);

// The connector error of an exception object (normalized); the lock held. Attribute lookups that
// fail are dropped; nothing here raises.
[[nodiscard]] ConnectorError python_error(PyObject* exception, ConnectorStage stage);
// The same for a recorded error (made into its exception object first) and for the pending one,
// which is cleared.
[[nodiscard]] ConnectorError python_error(binding::PyError&& error, ConnectorStage stage);
[[nodiscard]] ConnectorError pending_python_error(ConnectorStage stage);

// A validated code for a reason the connector gives, or a ValueError whose message is the engine's
// refusal ("connector error code cannot be empty").
[[nodiscard]] binding::PyResult<ConnectorErrorCode> make_error_code(std::string_view text);

// One of the engine's fixed failures of a bridge, never retryable.
[[nodiscard]] ConnectorError fixed_error(std::string_view code, ConnectorStage stage, std::string_view message);

}  // namespace tindervox::python::pyconnector
