// The interpreter these tests run the module's code in: started once per test process, its lock
// held by the test's thread throughout.
#pragma once

#include <Python.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "python/binding/error.h"
#include "python/binding/gil.h"
#include "python/binding/ref.h"
#include "engine/util/poisonable_mutex.h"

namespace tindervox::python::test {

// Leaves `mutex` poisoned, as a holder that failed while holding it would.
inline void poison(util::PoisonableMutex& mutex) {
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
}

class EmbeddedPython : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Py_IsInitialized()) {
            Py_InitializeEx(0);
        }
    }

    // Raises the error and reads back what Python sees: its type's name and its str().
    static std::pair<std::string, std::string> seen(binding::PyError error) {
        std::move(error).raise();
        auto fetched = binding::PyError::fetch();
        binding::PyRef type = binding::PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(fetched.made())));
        binding::PyRef name = binding::PyRef::steal(PyObject_GetAttrString(type.get(), "__name__"));
        return {PyUnicode_AsUTF8AndSize(name.get(), nullptr), fetched.text()};
    }

    // What the import system would pass to the module's create slot.
    static binding::PyRef module_spec() {
        binding::PyRef types = binding::PyRef::steal(PyImport_ImportModule("types"));
        binding::PyRef make = binding::PyRef::steal(PyObject_GetAttrString(types.get(), "SimpleNamespace"));
        binding::PyRef kwargs = binding::PyRef::steal(Py_BuildValue("{s:s}", "name", "tindervox._native"));
        binding::PyRef args = binding::PyRef::steal(PyTuple_New(0));
        return binding::PyRef::steal(PyObject_Call(make.get(), args.get(), kwargs.get()));
    }

    binding::HeldByCaller held_;
};

}  // namespace tindervox::python::test
