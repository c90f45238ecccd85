// Start-up's step for the graph contract values and the stream handles.
#pragma once

#include <Python.h>

#include "python/binding/error.h"

namespace tindervox::python::pygraph {

// Adds, in order: _SignalSpec, _MediaCaps, _PortSpec, _RouteSettings, _EndpointDescriptor, Endpoint,
// OperatorInput, OperatorInstance, Stem, DerivedStream, SourceInstance, SourceOutput; stops at the
// first failure.
[[nodiscard]] binding::PyResult<void> register_types(PyObject* module);

}  // namespace tindervox::python::pygraph
