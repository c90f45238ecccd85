// Read-only attributes computed from an instance's value by a function (for values that are not a
// plain field: bytes, bools, enumerations as text, nested objects), and the few builders they use.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>

#include "python/binding/error.h"
#include "python/binding/types.h"
#include "python/binding/values.h"

namespace tindervox::python::binding {

[[nodiscard]] inline PyResult<PyRef> py_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

[[nodiscard]] inline PyResult<PyRef> py_bytes(std::span<const std::uint8_t> bytes) {
    return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<Py_ssize_t>(bytes.size())));
}

// A getter of `PyGetSetDef`: `Read` builds the attribute from the instance's value.
template <class T, PyResult<PyRef> (*Read)(const T&)>
PyObject* computed(PyObject* self, void*) {
    return entry_object([&]() -> PyResult<PyRef> { return Read(value_of<T>(self)); });
}

// One row of a getter table.
template <class T, PyResult<PyRef> (*Read)(const T&)>
[[nodiscard]] constexpr PyGetSetDef computed_read_only(const char* name) {
    return PyGetSetDef{name, computed<T, Read>, nullptr, nullptr, nullptr};
}

}  // namespace tindervox::python::binding
