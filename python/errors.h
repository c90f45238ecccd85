// How the engine's failures reach Python: the coded text "[code] message", the built-in exception
// kind of each failure, the conversions of the engine's error values, and the argument validators
// several classes share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/abi/extension/library.h"
#include "engine/model/graph/ids.h"
#include "engine/model/session/error/session_error.h"
#include "engine/session_engine/session_start_error.h"
#include "python/binding/error.h"

namespace tindervox::python {

using binding::ErrorKind;
using binding::PyError;
using binding::PyResult;

[[nodiscard]] std::string coded_reason(std::string_view code, std::string_view message);
[[nodiscard]] std::string coded_reason(std::string_view code, std::string&& message);

// A coded error of the given kind.
[[nodiscard]] inline PyError coded(ErrorKind kind, std::string_view code, std::string_view message) {
    return PyError(kind, coded_reason(code, message));
}

// A wait's `timeout_ms` above the longest a single wait takes: `function` names the wait.
[[nodiscard]] PyError wait_timeout_too_long(std::string_view function, std::uint64_t longest_ms);

// The code of each declaration-error kind, in the engine's order.
[[nodiscard]] std::string_view session_error_code(session::error::SessionErrorKind kind) noexcept;

[[nodiscard]] PyError session_error(session::error::SessionError error);
// Takes the interpreter lock itself when the error carries a compile diagnostic; may be called
// without it otherwise.
[[nodiscard]] PyError session_start_error(SessionStartError error);
[[nodiscard]] PyError native_extension_error(abi::extension::NativeExtensionLibraryError error);
[[nodiscard]] PyError session_endpoint_error(SessionEndpointError error);

[[nodiscard]] PyResult<void> validate_nonempty(std::string_view label, std::string_view text);
[[nodiscard]] PyResult<graph::Platform> parse_platform(std::string_view text);
[[nodiscard]] PyResult<void> validate_process_id(std::uint32_t process_id);

}  // namespace tindervox::python
