// What a Python endpoint's code is handed: one `EndpointPortInput` per input port, with its
// `EndpointPrepareContext` and its `EndpointReceiver` (which yields `EndpointItem`s), and the
// `EndpointStartGate` its start receives.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "engine/runtime/endpoint/driver/endpoint_driver.h"
#include "engine/runtime/endpoint/driver/endpoint_port_input.h"
#include "python/binding/error.h"

namespace tindervox::python::endpoint_authoring {

// A new `EndpointPortInput` from the engine's input, which it consumes (its receiver moves into the
// `EndpointReceiver`). The interpreter lock is held.
[[nodiscard]] binding::PyResult<binding::PyRef> python_port_input(endpoint::EndpointPortInput&& input);
// The receiver of an `EndpointPortInput` that `python_port_input` made, shared with its Python
// object, so that the endpoint's driver can take out what the endpoint's code left in it.
struct ReceiverState;
[[nodiscard]] std::shared_ptr<ReceiverState> port_input_receiver(PyObject* port_input);
// Takes out everything the receiver still holds, each item counted as dropped on its route (an
// audio input's realtime edge counts it as its own drop); returns how many. Later reads find it
// empty. A receiver whose mutex was poisoned is left as it is. Needs no interpreter lock.
std::uint64_t drop_what_is_left(ReceiverState& receiver);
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
