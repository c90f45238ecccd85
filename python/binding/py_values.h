// Small builders of Python values from C++ ones, and the attribute getter of read-only snapshot
// classes: each read builds a fresh value from the object's C++ value.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "python/binding/error.h"
#include "python/binding/types.h"

namespace tindervox::python::binding {

[[nodiscard]] inline PyResult<PyRef> checked(PyObject* made) {
    if (made == nullptr) {
        return pending();
    }
    return PyRef::steal(made);
}

[[nodiscard]] inline PyResult<PyRef> py_uint(std::uint64_t value) {
    return checked(PyLong_FromUnsignedLongLong(value));
}

[[nodiscard]] inline PyResult<PyRef> py_optional_uint(std::optional<std::uint64_t> value) {
    if (!value) {
        return PyRef::borrow(Py_None);
    }
    return py_uint(*value);
}

[[nodiscard]] inline PyResult<PyRef> py_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

[[nodiscard]] inline PyResult<PyRef> py_text(std::string_view text) {
    return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

[[nodiscard]] inline PyResult<PyRef> py_optional_text(const std::optional<std::string>& text) {
    if (!text) {
        return PyRef::borrow(Py_None);
    }
    return py_text(*text);
}

[[nodiscard]] inline PyResult<PyRef> py_bytes(std::span<const std::uint8_t> bytes) {
    return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<Py_ssize_t>(bytes.size())));
}

// A new reference to `object`, or None for null.
[[nodiscard]] inline PyResult<PyRef> py_object_or_none(PyObject* object) {
    return PyRef::borrow(object != nullptr ? object : Py_None);
}

// The getter of one attribute: `Read` builds the attribute's value from the object's C++ value.
template <class T, PyResult<PyRef> (*Read)(const T&)>
PyObject* attribute(PyObject* self, void*) noexcept {
    return entry_object([&]() -> PyResult<PyRef> { return Read(value_of<T>(self)); });
}

}  // namespace tindervox::python::binding
