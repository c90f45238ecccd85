// Converters from Python arguments to C++ values. Each fails with the kind and text CPython itself
// would give, except that an int outside an unsigned argument's range says the range, under a code;
// `argument` then names the argument in a TypeError or an OverflowError ("argument 'x': ...").
#pragma once

#include <Python.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "python/binding/error.h"

namespace tindervox::python::binding {

// The type's name as messages show it: "int", "Session".
[[nodiscard]] std::string type_name(PyObject* object);
// "must be {expected}, not {type}".
[[nodiscard]] PyError wrong_kind(std::string_view expected, PyObject* object);
// Prefixes the text of a TypeError or an OverflowError (an int outside the argument's range) with
// `prefix`, after its "[code] " when it has one, keeping the kind; other kinds pass unchanged.
[[nodiscard]] PyError prefixed(std::string_view prefix, PyError error);

template <class T>
[[nodiscard]] PyResult<T> argument(const char* name, PyResult<T> result) {
    if (result) {
        return result;
    }
    return std::unexpected(prefixed(std::string("argument '") + name + "': ", std::move(result.error())));
}

// Converts an optional argument into `out`, which keeps its default when the argument is absent
// (null); a conversion failure names the argument.
template <class T, class F>
[[nodiscard]] PyResult<void> convert_into(T& out, const char* name, PyObject* value, F&& convert) {
    if (value == nullptr) {
        return {};
    }
    auto converted = argument(name, convert(value));
    if (!converted) {
        return std::unexpected(std::move(converted.error()));
    }
    out = std::move(*converted);
    return {};
}

// Through `__index__` (so bools count), then checked against 0 to `max`: outside it, an
// OverflowError "[argument.out_of_range] must be from 0 to {max}, not {value}".
[[nodiscard]] PyResult<std::uint64_t> to_unsigned(PyObject* object, std::uint64_t max);
template <std::unsigned_integral T>
[[nodiscard]] PyResult<T> to_uint(PyObject* object) {
    auto value = to_unsigned(object, std::numeric_limits<T>::max());
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    return static_cast<T>(*value);
}

// Through `__index__` (so bools count), within the signed 64-bit range.
[[nodiscard]] PyResult<std::int64_t> to_signed(PyObject* object);

// Only True and False.
[[nodiscard]] PyResult<bool> to_bool(PyObject* object);
[[nodiscard]] PyResult<std::string> to_string(PyObject* object);
// Through os.fspath and the file-system encoding.
[[nodiscard]] PyResult<std::filesystem::path> to_path(PyObject* object);
// None is absent.
[[nodiscard]] PyResult<std::optional<std::filesystem::path>> to_optional_path(PyObject* object);
// Any object with a contiguous buffer, copied.
[[nodiscard]] PyResult<std::vector<std::byte>> to_bytes(PyObject* object);
// A bytes-like object, or a sequence (not a str) of ints each in 0..255.
[[nodiscard]] PyResult<std::vector<std::uint8_t>> to_byte_values(PyObject* object);
// A sequence (not a str), each item through `item`; an item's TypeError is "item {i}: ...".
template <class F>
[[nodiscard]] auto to_sequence(PyObject* object, F&& item)
    -> PyResult<std::vector<typename std::invoke_result_t<F&, PyObject*>::value_type>>;
// A dict of str to str.
[[nodiscard]] PyResult<std::map<std::string, std::string>> to_string_map(PyObject* object);
// An instance of one of our classes, borrowed.
[[nodiscard]] PyResult<PyObject*> to_instance(PyObject* object, PyTypeObject* type);

// Implementation of the template.
namespace detail {
// A new tuple of the sequence's items, or the error of a non-sequence or a str.
[[nodiscard]] PyResult<PyRef> sequence_items(PyObject* object);
}  // namespace detail

template <class F>
auto to_sequence(PyObject* object, F&& item)
    -> PyResult<std::vector<typename std::invoke_result_t<F&, PyObject*>::value_type>> {
    using Value = typename std::invoke_result_t<F&, PyObject*>::value_type;
    auto items = detail::sequence_items(object);
    if (!items) {
        return std::unexpected(std::move(items.error()));
    }
    const Py_ssize_t count = PyTuple_Size(items->get());
    std::vector<Value> out;
    out.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        auto value = item(PyTuple_GetItem(items->get(), i));
        if (!value) {
            return std::unexpected(prefixed("item " + std::to_string(i) + ": ", std::move(value.error())));
        }
        out.push_back(std::move(*value));
    }
    return out;
}

}  // namespace tindervox::python::binding
