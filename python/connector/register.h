// Start-up step 4: the classes of connectors written in Python, the contract values first.
#pragma once

#include <Python.h>

#include "python/binding/error.h"

namespace tindervox::python::pyconnector {

[[nodiscard]] binding::PyResult<void> register_types(PyObject* module);

}  // namespace tindervox::python::pyconnector
