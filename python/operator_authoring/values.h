// The values of an operator written in Python: `_OperatorManifest` (the engine contract with the
// edge settings Python code cannot choose), `_OperatorEmission` (one output payload with the signal
// it claims), and the port and prepare contexts the engine hands to the operator's `prepare`.
#pragma once

#include <Python.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/model/contract/operator/async_operator_manifest.h"
#include "engine/model/graph/media.h"
#include "engine/model/graph/port.h"
#include "engine/model/graph/port_context.h"
#include "engine/model/graph/signal.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"

namespace tindervox::python::operator_authoring {

namespace ops = ::tindervox::graph::operators;

// Audio samples are shared, so that an emission returned twice is copied out only into the pool.
using PythonOperatorPayload =
    std::variant<std::string, std::vector<std::uint8_t>, std::shared_ptr<const std::vector<float>>>;

struct PythonOperatorEmission {
    PythonOperatorPayload payload;
    graph::SignalSpec signal;

    // Refuses a payload the signal's class cannot carry.
    [[nodiscard]] static binding::PyResult<PythonOperatorEmission> create(PythonOperatorPayload payload,
                                                                         graph::SignalSpec signal);
};

// ValueError "[operator.invalid_contract] {message}".
[[nodiscard]] binding::PyError invalid_operator(std::string_view message);

// The first port's media, when every port's media is compatible with it; `word` is "input" or
// "output" in the messages.
[[nodiscard]] binding::PyResult<graph::MediaCaps> common_media(std::span<const graph::PortSpec> ports,
                                                               std::string_view word);

// The engine manifest held by an `_OperatorManifest` argument; else a TypeError.
[[nodiscard]] binding::PyResult<const ops::AsyncOperatorManifest*> operator_manifest_in(PyObject* object);
// The emission held by `object` when it is an `_OperatorEmission`; else a TypeError.
[[nodiscard]] binding::PyResult<const PythonOperatorEmission*> operator_emission_in(PyObject* object);

// A new `_OperatorPortContext` of one engine port context.
[[nodiscard]] binding::PyResult<binding::PyRef> python_port_context(const graph::PortPrepareContext& port);
// A new `_OperatorPrepareContext` holding the port contexts made before.
[[nodiscard]] binding::PyResult<binding::PyRef> python_prepare_context(std::vector<binding::PyRef> inputs,
                                                                       std::vector<binding::PyRef> outputs);

// Start-up steps 7 to 10, one class each.
[[nodiscard]] binding::PyResult<void> register_manifest_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_emission_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_prepare_context_type(PyObject* module);
[[nodiscard]] binding::PyResult<void> register_port_context_type(PyObject* module);

}  // namespace tindervox::python::operator_authoring
