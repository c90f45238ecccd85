// Starting a declared Session from Python (`Session.start`, `_SessionStartCancellation`) and the
// Python class RunningSession that drives the started session through its worker thread.
#pragma once

#include <Python.h>

#include <span>

#include "python/binding/error.h"

namespace tindervox::python::running {

// `Session.start(cancellation=None)`.
PyObject* start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// The Session methods this unit contributes.
[[nodiscard]] std::span<const PyMethodDef> session_methods() noexcept;

// Adds `_SessionStartCancellation` and `RunningSession`, in this order.
[[nodiscard]] binding::PyResult<void> register_types(PyObject* module);

}  // namespace tindervox::python::running
