// The Session methods that register and declare connectors written in Python.
#pragma once

#include <Python.h>

#include <span>

namespace tindervox::python::pyconnector {

// `register_connector`, `register_connector_worker` and `declare_connector`.
[[nodiscard]] std::span<const PyMethodDef> session_methods() noexcept;

}  // namespace tindervox::python::pyconnector
