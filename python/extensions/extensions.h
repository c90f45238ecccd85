// The native extension interface as Python sees it: the ABI version and descriptor checks of the
// engine's exported C functions, and the record of a library loaded into a Session.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>

#include "engine/abi/extension/library.h"
#include "python/binding/error.h"

namespace tindervox::python::extensions {

// Success for status 0; otherwise the RuntimeError of the status, its message followed by
// " (detail={detail})".
[[nodiscard]] binding::PyResult<void> check_status(std::uint32_t status, std::uint32_t detail);
// 1 for "input", 2 for "output", exactly as written.
[[nodiscard]] binding::PyResult<std::uint32_t> parse_direction(std::string_view text);

// A text as the ABI passes it: its UTF-8 bytes, borrowed from `text`, and their 32-bit length.
struct RawText {
    const char* data = nullptr;
    std::uint32_t length = 0;
};
[[nodiscard]] binding::PyResult<RawText> raw_utf8(const std::string& text);

// The Python record of a loaded library; consumes the engine's record (the registrations it holds
// are already the session's).
[[nodiscard]] binding::PyResult<binding::PyRef> python_native_extension_library(
    abi::extension::NativeExtensionLibrary library);

// Session.load_native_extension_library.
[[nodiscard]] std::span<const PyMethodDef> session_methods() noexcept;

// The three classes, then the three module functions.
[[nodiscard]] binding::PyResult<void> register_types(PyObject* module);

}  // namespace tindervox::python::extensions
