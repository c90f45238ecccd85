// Start-up of the module inside an embedded interpreter: a failing step leaves nothing cached, and
// the binding's entry barrier turns a C++ exception into a Python one.
#include <stdexcept>

#include <gtest/gtest.h>

#include "python/binding/error.h"
#include "python/module.h"
#include "python/session.h"
#include "tests/cpp/python/embedded_python.h"

namespace tindervox::python {
namespace {

using binding::PyRef;
using test::EmbeddedPython;

class ModuleStartUp : public EmbeddedPython {
protected:
    void TearDown() override { testing::fail_start_up_step(0); }

    static PyRef import_native() {
        auto* def = reinterpret_cast<PyModuleDef*>(PyInit__native());
        PyRef spec = module_spec();
        return PyRef::steal(PyModule_FromDefAndSpec(def, spec.get()));
    }
};

TEST_F(ModuleStartUp, AFailingStepPropagatesCachesNothingAndTheNextImportStartsOver) {
    testing::forget_module();
    testing::fail_start_up_step(20);
    PyRef failed = import_native();
    ASSERT_FALSE(failed);
    const auto error = binding::PyError::fetch();
    EXPECT_EQ(error.kind(), binding::ErrorKind::RuntimeError);
    EXPECT_EQ(error.text(), "start-up step failed on purpose");

    testing::fail_start_up_step(0);
    PyRef module = import_native();
    ASSERT_TRUE(module) << binding::PyError::fetch().text();
    PyRef session = PyRef::steal(PyObject_GetAttrString(module.get(), "Session"));
    ASSERT_TRUE(session);
    EXPECT_EQ(session.get(), reinterpret_cast<PyObject*>(session::session_type()));

    // Once filled, the same module comes back; a fault point no longer matters.
    testing::fail_start_up_step(20);
    PyRef again = import_native();
    EXPECT_EQ(again.get(), module.get());
}

TEST_F(ModuleStartUp, TheEntryBarrierTurnsACppExceptionIntoRuntimeError) {
    PyObject* result = binding::entry_object([]() -> binding::PyResult<PyRef> {
        throw std::runtime_error("boom");
    });
    EXPECT_EQ(result, nullptr);
    const auto error = binding::PyError::fetch();
    EXPECT_EQ(error.kind(), binding::ErrorKind::RuntimeError);
    EXPECT_EQ(error.text(), "tindervox._native internal fault: boom");
}

}  // namespace
}  // namespace tindervox::python
