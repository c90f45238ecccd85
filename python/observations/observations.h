// The module's start-up step for the classes that report on a session: its events, and where they
// take their places among the recording, stop-result, metrics and trace classes.
#pragma once

#include <Python.h>

#include "python/binding/error.h"

namespace tindervox::python::observations {

// Adds the step's classes in their order; the first failure ends it.
[[nodiscard]] binding::PyResult<void> register_types(PyObject* module);

}  // namespace tindervox::python::observations
