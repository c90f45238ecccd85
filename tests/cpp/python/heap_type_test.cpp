// Heap types from a declarative table, and the scope in which an engine thread calls Python.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "python/binding/args.h"
#include "python/binding/callback_scope.h"
#include "python/binding/convert.h"
#include "python/binding/types.h"
#include "tests/cpp/python/embedded_python.h"

namespace tindervox::python {
namespace {

using binding::PyRef;
using test::EmbeddedPython;

// The C++ value stored inside each Python instance; the slot functions below reach it through
// value_of.
struct Probe {
    std::string items;
};

constexpr const char* scale_names[] = {"factor"};

// Parses the call, converts the factor and multiplies it by the item count: "abc" with factor 2
// gives 6. Failures travel as unexpected values out of the lambda, and entry_object raises them in
// Python.
PyObject* probe_scale(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return binding::entry_object([&]() -> binding::PyResult<PyRef> {
        binding::Parsed<1> parsed;
        const binding::Signature signature{"scale", scale_names, 1, 1};
        if (auto result = binding::parse_fast(signature, args, nargs, kwnames, parsed.values); !result) {
            return std::unexpected(std::move(result.error()));
        }
        // The target type sets the range: uint8_t accepts 0 to 255, so 256 is refused. The
        // argument wrapper puts the parameter name in front of the error text.
        auto factor = binding::argument("factor", binding::to_uint<std::uint8_t>(parsed[0]));
        if (!factor) {
            return std::unexpected(std::move(factor.error()));
        }
        const auto size = binding::value_of<Probe>(self).items.size() * *factor;
        // PyLong_FromSize_t returns a new reference, so it is stolen; taking another one would
        // leak the object.
        return PyRef::steal(PyLong_FromSize_t(size));
    });
}

// Has no error path, so it returns the size directly without entry_object.
Py_ssize_t probe_length(PyObject* self) {
    return static_cast<Py_ssize_t>(binding::value_of<Probe>(self).items.size());
}

PyObject* probe_item(PyObject* self, PyObject* key) {
    return binding::entry_object([&]() -> binding::PyResult<PyRef> {
        auto index = binding::to_uint<std::uint32_t>(key);
        if (!index) {
            return std::unexpected(std::move(index.error()));
        }
        const auto& items = binding::value_of<Probe>(self).items;
        // Checked before the element is read. For "abc" the valid indices are 0 to 2, so 3 raises
        // IndexError.
        if (*index >= items.size()) {
            return std::unexpected(binding::PyError(binding::ErrorKind::IndexError, "probe index out of range"));
        }
        return PyRef::steal(PyUnicode_FromStringAndSize(&items[*index], 1));
    });
}

PyMethodDef probe_methods[] = {
    {"scale", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_scale)), METH_FASTCALL | METH_KEYWORDS,
     "scale($self, /, factor)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The part of spec_name after the last dot becomes the type's name and the rest its module. The
// size and the dealloc function must both be for Probe, the payload the slots read.
const binding::TypeDef probe_def{
    .spec_name = "tindervox._native._Probe",
    .basicsize = sizeof(binding::Object<Probe>),
    .dealloc = binding::dealloc<Probe>,
    .methods = probe_methods,
    .length = probe_length,
    .subscript = probe_item,
};

class HeapTypes : public EmbeddedPython {
protected:
    // Evaluates one expression with T, p and inspect in scope and returns its str(), or "raised "
    // and the error text, so results and failures can both be compared as strings. Fresh globals
    // keep calls independent.
    static std::string run(PyObject* type, PyObject* probe, const char* expression) {
        PyRef globals = PyRef::steal(PyDict_New());
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        PyRef inspect = PyRef::steal(PyImport_ImportModule("inspect"));
        PyDict_SetItemString(globals.get(), "inspect", inspect.get());
        PyDict_SetItemString(globals.get(), "T", type);
        PyDict_SetItemString(globals.get(), "p", probe);
        PyRef code = PyRef::steal(Py_CompileString(expression, "<test>", Py_eval_input));
        // A syntax error leaves code empty; evaluation is then skipped and the compile error is
        // reported below.
        PyRef result = code ? PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get())) : PyRef();
        if (!result) {
            auto error = binding::PyError::fetch();
            return "raised " + error.text();
        }
        PyRef text = PyRef::steal(PyObject_Str(result.get()));
        // The pointer refers to memory owned by text. It is copied into the returned string before
        // text is released.
        return PyUnicode_AsUTF8AndSize(text.get(), nullptr);
    }
};

TEST_F(HeapTypes, ATableMakesANamedTypeWithMethodsAndMapping) {
    auto type = binding::make_type(probe_def);
    ASSERT_TRUE(type) << type.error().text();
    auto probe = binding::make_instance(reinterpret_cast<PyTypeObject*>(type->get()), Probe{"abc"});
    ASSERT_TRUE(probe);
    // Borrowed pointers; type and probe above keep the objects alive for the whole test.
    PyObject* t = type->get();
    PyObject* p = probe->get();

    EXPECT_EQ(run(t, p, "(T.__name__, T.__qualname__, T.__module__)"), "('_Probe', '_Probe', 'tindervox._native')");
    EXPECT_EQ(run(t, p, "str(inspect.signature(p.scale))"), "(factor)");
    EXPECT_EQ(run(t, p, "(len(p), p[1], p.scale(2), p.scale(factor=3))"), "(3, 'b', 6, 9)");
    EXPECT_EQ(run(t, p, "p[3]"), "raised probe index out of range");
    EXPECT_EQ(run(t, p, "p.scale(256)"), "raised [argument.out_of_range] argument 'factor': must be from 0 to 255, not 256");
    EXPECT_EQ(run(t, p, "p.scale('x')"), "raised argument 'factor': 'str' object cannot be interpreted as an integer");
    // Python code cannot call the type; the instance above came from make_instance.
    EXPECT_EQ(run(t, p, "T()"), "raised cannot create '_Probe' instances");
    EXPECT_EQ(run(t, p, "p.x"), "raised '_Probe' object has no attribute 'x'");
    EXPECT_EQ(run(t, p, "type('Sub', (T,), {})"), "raised type '_Probe' is not an acceptable base type");
}

TEST_F(HeapTypes, ACallbackScopeTakesTheLockOnAnEngineThread) {
    EXPECT_FALSE(binding::in_session_callback());
    long seen = 0;
    bool marked = false;
    // This thread must give up the interpreter lock before it waits in join. Otherwise the engine
    // thread would block on the lock while this one waits for it.
    binding::ReleaseLock released;
    std::thread engine([&] {
        // Declared first so that it is destroyed last: value is then released while the lock is
        // still held.
        binding::CallbackScope scope;
        marked = binding::in_session_callback() && binding::interpreter_lock_held();
        PyRef value = PyRef::steal(PyLong_FromLong(42));
        seen = PyLong_AsLong(value.get());
    });
    // After join the plain variables written by the engine thread can be read without further
    // synchronisation.
    engine.join();
    EXPECT_TRUE(marked);
    EXPECT_EQ(seen, 42);
    EXPECT_FALSE(binding::in_session_callback());
}

}  // namespace
}  // namespace tindervox::python
