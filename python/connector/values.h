// The connector contract values in Python: `_ConnectorConfigurationValue`,
// `_ConnectorConfigurationConstraint`, `_ConnectorConfigurationField`,
// `_ConnectorConfigurationSchema`, `_ConnectorConfiguration` and `_ConnectorManifest`, each holding
// one engine value built and checked when the object is made. Other classes take them as arguments
// and copy the engine value out; engine values reported to Python are wrapped in new objects.
//
// The unit's namespace is `pyconnector`, so that `connector::` keeps naming the engine's connector
// contract throughout the Python layer.
#pragma once

#include <Python.h>

#include <string_view>

#include "engine/connector/configuration_schema.h"
#include "engine/connector/configuration_value.h"
#include "engine/connector/manifest.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"

namespace tindervox::python::pyconnector {

namespace cfg = ::tindervox::connector::configuration;

// ValueError "[connector.invalid_contract] {message}".
[[nodiscard]] binding::PyError invalid_connector(std::string_view message);

// A new `_ConnectorConfigurationValue` holding the value (a secret stays in wiped storage).
[[nodiscard]] binding::PyResult<binding::PyRef> python_configuration_value(cfg::ConnectorConfigurationValue value);

// Copies of the engine value held by an argument that must be an object of the class; else a
// TypeError ("must be _ConnectorConfigurationSchema, not str") for `binding::argument` to name.
[[nodiscard]] binding::PyResult<cfg::ConnectorConfigurationValue> configuration_value_of(PyObject* object);
[[nodiscard]] binding::PyResult<cfg::ConnectorConfigurationSchema> configuration_schema_of(PyObject* object);
[[nodiscard]] binding::PyResult<cfg::ConnectorConfiguration> connector_configuration_of(PyObject* object);
[[nodiscard]] binding::PyResult<::tindervox::connector::manifest::ConnectorManifest> connector_manifest_of(
    PyObject* object);

namespace values {
// The six classes, in this order; the first that cannot be added stops the registration.
[[nodiscard]] binding::PyResult<void> register_types(PyObject* module);
}  // namespace values

}  // namespace tindervox::python::pyconnector
