// Read-only attributes over a class's stored C++ value: each read converts one field (or a value
// derived from the stored one) into a new Python object, so no attribute hands out shared state.
#pragma once

#include <Python.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/model/graph/enum_text.h"
#include "engine/model/graph/ids.h"
#include "python/binding/error.h"
#include "python/binding/types.h"

namespace tindervox::python::binding {

// A new Python object for a plain value, or null with the Python error set.
[[nodiscard]] inline PyRef new_value(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }
template <std::unsigned_integral T>
[[nodiscard]] PyRef new_value(T value) {
    return PyRef::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}
template <std::floating_point T>
[[nodiscard]] PyRef new_value(T value) {
    return PyRef::steal(PyFloat_FromDouble(static_cast<double>(value)));
}
[[nodiscard]] inline PyRef new_value(std::string_view text) {
    return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
[[nodiscard]] inline PyRef new_value(const std::string& text) { return new_value(std::string_view(text)); }
template <class Tag, class Rep>
[[nodiscard]] PyRef new_value(graph::Identifier<Tag, Rep> id) {
    return new_value(id.value());
}
// The enumeration's host-facing text ("not-observable").
template <graph::NamedEnum E>
[[nodiscard]] PyRef new_value(E value) {
    return new_value(graph::to_text(value));
}
template <class T>
[[nodiscard]] PyRef new_value(const std::optional<T>& value) {
    if (!value) {
        return PyRef::borrow(Py_None);
    }
    return new_value(*value);
}
// Already a Python object (a nested value object made by the reader).
[[nodiscard]] inline PyRef new_value(PyRef object) { return object; }

// The getter of one attribute of a class whose instances hold a T: `Read` is a data member pointer
// of T or a function of `const T&`.
template <class T, auto Read>
PyObject* attribute_getter(PyObject* self, void*) noexcept {
    return entry_object([&]() -> PyResult<PyRef> {
        PyRef value = new_value(std::invoke(Read, value_of<T>(self)));
        if (!value) {
            return pending();
        }
        return value;
    });
}

template <class T, auto Read>
[[nodiscard]] constexpr PyGetSetDef attribute(const char* name) noexcept {
    return {name, attribute_getter<T, Read>, nullptr, nullptr, nullptr};
}

inline constexpr PyGetSetDef end_of_attributes{nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace tindervox::python::binding
