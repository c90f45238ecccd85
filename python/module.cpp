// The extension module tindervox._native over the limited API, so one abi3 build serves every
// CPython from 3.11 on. Its create slot fills the module once, in the fixed order of its
// registration steps, and hands the same module back to every later import in the process; a
// second interpreter is refused, since the classes are process-wide.
#include <Python.h>

#include "python/audio_input.h"
#include "python/binding/error.h"
#include "python/connector/register.h"
#include "python/endpoint_authoring/register.h"
#include "python/extensions/extensions.h"
#include "python/graph/register.h"
#include "python/module.h"
#include "python/observations/observations.h"
#include "python/operator_authoring/values.h"
#include "python/relay.h"
#include "python/session.h"
#include "python/source_truth.h"
#include "python/source_authoring/values.h"
#include "python/sources.h"
#include "python/sidecar/sidecar.h"
#include "python/signals/signal_objects.h"
#include "python/streams/audio_frames.h"

namespace tindervox::python {

namespace {

using binding::PyRef;
using binding::PyResult;

// Builds the extension in two stages: PyInit__native only returns the module definition, and the
// interpreter then calls create, which returns cached_module or has fill run the steps on a new
// module object. The two globals here are the state those functions share. cached_module is set
// only after every step has succeeded, and failing_step lets a test stop the run at a chosen step.
PyObject* cached_module = nullptr;
// Step numbers start at 1, so 0 matches none of them.
int failing_step = 0;

// The number is only what failing_step is compared with; the place in the array decides the order.
// A new step needs both a fitting place and a number of its own.
struct Step {
    int number;
    PyResult<void> (*run)(PyObject* module);
};

// The steps built so far, in the order start-up runs them.
constexpr Step steps[] = {
    {1, audio_input::register_input_type},
    {2, audio_input::register_observations_type},
    {3, audio_input::register_generation_type},
    {4, pyconnector::register_types},
    {5, endpoint_authoring::register_types},
    {6, extensions::register_types},
    {7, operator_authoring::register_manifest_type},
    {8, operator_authoring::register_emission_type},
    {9, operator_authoring::register_prepare_context_type},
    {10, operator_authoring::register_port_context_type},
    {11, source_authoring::register_types},
    {12, source_truth::register_types},
    {13, sources::register_types},
    {14, pygraph::register_types},
    {15, signals::register_types},
    {16, sidecar::register_types},
    {17, relay::register_types},
    {18, streams::register_types},
    {19, observations::register_types},
    {20, session::register_types},
};

// The local reference owns the new module until the end, so an early return gives up the partly
// filled one.
PyResult<PyRef> fill(PyObject* spec) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return binding::pending();
    }
    PyRef module = PyRef::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return binding::pending();
    }
    for (const Step& step : steps) {
        // Tested before the step runs: with 4 chosen, steps 1 to 3 have run and step 4 has not.
        if (step.number == failing_step) {
            return std::unexpected(
                binding::PyError(binding::ErrorKind::RuntimeError, "start-up step failed on purpose"));
        }
        if (auto result = step.run(module.get()); !result) {
            return std::unexpected(std::move(result.error()));
        }
    }
    return module;
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        // The main interpreter has the ID 0. This test precedes the cache lookup, so another
        // interpreter is not handed the cached module either.
        if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
            return std::unexpected(binding::PyError(binding::ErrorKind::ImportError,
                                                    "tindervox._native does not support sub-interpreters"));
        }
        // A failed fill leaves the pointer null, so the next import tries again from the first
        // step.
        if (cached_module == nullptr) {
            auto module = fill(spec);
            if (!module) {
                return module;
            }
            cached_module = module->release();
        }
        // The create slot has to give its caller a reference of its own, while cached_module keeps
        // the one released into it.
        return PyRef::borrow(cached_module);
    });
}

// What help() opens with.
constexpr const char* module_doc =
    "The tindervox real-time audio session engine. A Session declares captured or pushed audio, "
    "sources, operators, recordings, polled audio, signal subscriptions, a relay publisher and "
    "sidecar processes; its start() returns the RunningSession that reads audio, signals, events and "
    "metrics and stops. docs/python.md in the source tree describes the module, opening with a "
    "complete first program.";

// Lists no exec slot, because create returns the module already filled.
PyModuleDef_Slot native_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {0, nullptr},
};

// The 0 reserves no per-module state; what has to last is held in the globals above.
PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT,
    "tindervox._native",
    module_doc,
    0,
    nullptr,
    native_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

namespace testing {
// Matters only while no module is cached, since create otherwise returns without calling fill.
void fail_start_up_step(int step) noexcept { failing_step = step; }
bool module_cached() noexcept { return cached_module != nullptr; }
}  // namespace testing

}  // namespace tindervox::python

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&tindervox::python::native_module); }
