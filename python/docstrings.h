// The one-line docstrings of the module's classes, methods, functions and attributes.
#pragma once

#include <string_view>

namespace tindervox::python::docstrings {

// `doc` (a text signature such as "wait_audio($self, timeout_ms=100)\n--\n\n", or null) followed by
// the one-line docstring of `name` in class `owner` (`name` empty: the class itself; `owner` empty:
// a module function). `doc` itself when there is no such line. The text lives as long as the
// process; the interpreter lock is held.
[[nodiscard]] const char* with_docstring(const char* doc, std::string_view owner, std::string_view name);

// The one-line docstring of attribute `name` of class `owner`: the class's own line for it, else the
// line every class shares for an attribute of that name; `doc` when there is neither.
[[nodiscard]] const char* attribute_docstring(const char* doc, std::string_view owner, std::string_view name);

}  // namespace tindervox::python::docstrings
