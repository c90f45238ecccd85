// The start-up step of the endpoint authoring classes.
#pragma once

#include <Python.h>

#include "python/binding/error.h"

namespace tindervox::python::endpoint_authoring {

// `_EndpointManifest`, `_RegisteredEndpoint`, `EndpointStartGate`, `EndpointPrepareContext`,
// `EndpointReceiver`, `EndpointItem`, `EndpointPortInput`, in this order; the first failure stops.
[[nodiscard]] binding::PyResult<void> register_types(PyObject* module);

}  // namespace tindervox::python::endpoint_authoring
