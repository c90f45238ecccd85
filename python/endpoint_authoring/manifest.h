// Endpoint types written in Python: the manifest that describes one (`_EndpointManifest`), its
// registration on a Session (`_RegisteredEndpoint`) and the declarations of endpoints of that type.
#pragma once

#include <Python.h>

#include <span>
#include <string_view>

#include "python/binding/error.h"

namespace tindervox::python::endpoint_authoring {

// Passes a text that is not blank and has no surrounding white space; otherwise the coded
// ValueError "{label} is invalid".
[[nodiscard]] binding::PyResult<void> validate_contract_id(std::string_view label, std::string_view text);
// ValueError [endpoint.invalid_contract] with `message`.
[[nodiscard]] binding::PyError invalid_endpoint(std::string_view message);

// Session.register_endpoint_provider and Session.declare_registered_endpoint.
[[nodiscard]] std::span<const PyMethodDef> session_methods() noexcept;

// `_EndpointManifest`, then `_RegisteredEndpoint`.
[[nodiscard]] binding::PyResult<void> register_manifest_types(PyObject* module);

}  // namespace tindervox::python::endpoint_authoring
