// The stream handles in Python: `Stem`, `SourceOutput`, `DerivedStream`, `SourceInstance`,
// `OperatorInstance`, `OperatorInput` and `Endpoint`, each holding one engine draft handle. Their
// methods edit the engine draft directly, under the draft's own lock and with the interpreter lock
// held (the draft lock is held for microseconds and no engine thread waits for the interpreter lock
// while holding it). A handle keeps the engine draft alive, even past its Python class `Session`.
//
// The `Session` declarations wrap the engine handles they get back with the functions below.
#pragma once

#include <Python.h>

#include "engine/model/session/declaration/draft.h"
#include "engine/model/session/declaration/stream_handles.h"
#include "python/binding/error.h"
#include "python/binding/ref.h"
#include "python/graph/contract.h"

namespace tindervox::python::pygraph {

// New Python handles holding the engine handle.
[[nodiscard]] binding::PyResult<binding::PyRef> python_stem(declaration::draft::StemHandle handle);
[[nodiscard]] binding::PyResult<binding::PyRef> python_source_output(declaration::draft::SourceOutputHandle handle);
[[nodiscard]] binding::PyResult<binding::PyRef> python_derived_stream(declaration::draft::DerivedStreamHandle handle);
[[nodiscard]] binding::PyResult<binding::PyRef> python_source_instance(
    declaration::draft::SourceInstanceHandle handle);
[[nodiscard]] binding::PyResult<binding::PyRef> python_operator_instance(
    declaration::draft::OperatorInstanceHandle handle);
[[nodiscard]] binding::PyResult<binding::PyRef> python_operator_input(declaration::draft::OperatorInputHandle handle);
[[nodiscard]] binding::PyResult<binding::PyRef> python_endpoint(declaration::draft::EndpointHandle handle);

// The engine handle inside an argument that must be an object of the class, valid while the object
// lives; else a TypeError ("must be Stem, not int") for `binding::argument` to name.
[[nodiscard]] binding::PyResult<const declaration::draft::StemHandle*> stem_handle_of(PyObject* object);
[[nodiscard]] binding::PyResult<const declaration::draft::SourceOutputHandle*> source_output_handle_of(
    PyObject* object);
[[nodiscard]] binding::PyResult<const declaration::draft::EndpointHandle*> endpoint_handle_of(PyObject* object);

}  // namespace tindervox::python::pygraph
