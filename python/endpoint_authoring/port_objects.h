// What a Python endpoint's code is handed: one `EndpointPortInput` per input port, with its
// `EndpointPrepareContext` and its `EndpointReceiver` (which yields `EndpointItem`s), and the
// `EndpointStartGate` its start receives.
#pragma once

#include <Python.h>

#include "engine/runtime/endpoint/driver/endpoint_driver.h"
#include "engine/runtime/endpoint/driver/endpoint_port_input.h"
#include "python/binding/error.h"

namespace tindervox::python::endpoint_authoring {

// A new `EndpointPortInput` from the engine's input, which it consumes (its receiver moves into the
// `EndpointReceiver`). The interpreter lock is held.
[[nodiscard]] binding::PyResult<binding::PyRef> python_port_input(endpoint::EndpointPortInput&& input);
// A new `EndpointStartGate` sharing the engine gate's flag.
[[nodiscard]] binding::PyResult<binding::PyRef> python_start_gate(const endpoint::EndpointStartGate& gate);

// `EndpointStartGate`, `EndpointPrepareContext`, `EndpointReceiver`, `EndpointItem`,
// `EndpointPortInput`, in this order.
[[nodiscard]] binding::PyResult<void> register_port_types(PyObject* module);

namespace testing {
// Leaves the receiver's mutex poisoned, as a holder that failed would.
void poison_receiver(PyObject* receiver);
}  // namespace testing

}  // namespace tindervox::python::endpoint_authoring
