// The Python class `_RegisteredConnector`, which a connector registration returns, and the four
// read-only snapshot classes through which it shows the connector's observations.
#pragma once

#include <Python.h>

#include "engine/connector/connector.h"
#include "engine/connector/observations.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"

namespace tindervox::python::pyconnector {

[[nodiscard]] binding::PyResult<binding::PyRef> python_connector_observations(
    const ::tindervox::connector::observations::ConnectorObservations& observations);
[[nodiscard]] binding::PyResult<binding::PyRef> python_runtime_observations(
    const ::tindervox::connector::observations::ConnectorRuntimeObservations& observations);

// A new `_RegisteredConnector`.
[[nodiscard]] binding::PyResult<binding::PyRef> python_registered_connector(
    ::tindervox::connector::RegisteredConnector registered);
// The registration held by a `_RegisteredConnector` argument; else a TypeError to name.
[[nodiscard]] binding::PyResult<const ::tindervox::connector::RegisteredConnector*> registered_connector_of(
    PyObject* object);

}  // namespace tindervox::python::pyconnector
