// The benchmarks' shared interpreter.
#include "bench/python_interpreter.h"

#include <stdexcept>

#include "python/module.h"

namespace tindervox::bench {

namespace {

using python::binding::PyRef;

// Builds the module as an import would, with the lock held.
PyObject* build_module() {
    // This init function hands back a module definition, not a finished module, so the module is
    // made below from that definition and a spec.
    auto* def = reinterpret_cast<PyModuleDef*>(PyInit__native());
    PyRef types = PyRef::steal(PyImport_ImportModule("types"));
    PyRef make = types ? PyRef::steal(PyObject_GetAttrString(types.get(), "SimpleNamespace")) : PyRef();
    // A `SimpleNamespace` with only a `name` is enough of a spec here, since creating the module
    // reads its name from that attribute.
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:s}", "name", "tindervox._native"));
    PyRef args = PyRef::steal(PyTuple_New(0));
    PyRef spec = make && kwargs && args ? PyRef::steal(PyObject_Call(make.get(), args.get(), kwargs.get())) : PyRef();
    PyObject* module = spec ? PyModule_FromDefAndSpec(def, spec.get()) : nullptr;
    if (module == nullptr) {
        PyErr_Print();
        throw std::logic_error("embedding the module failed");
    }
    return module;
}

// Started once per process; the lock is released at the end, so every later use takes it.
PyObject* started_module() {
    static PyObject* const module = [] {
        // Zero leaves Python's signal handlers uninstalled. This thread holds the lock from here
        // on, which `build_module` needs.
        Py_InitializeEx(0);
        PyObject* made = nullptr;
        {
            python::binding::HeldByCaller held;
            made = build_module();
        }
        // Without this release, any other thread entering a `PythonScope` would block forever.
        PyEval_SaveThread();
        return made;
    }();
    return module;
}

}  // namespace

// `module_` is declared before `lock_`, so the interpreter is running before the lock is first
// requested.
PythonScope::PythonScope() : module_(started_module()) {}

PyRef PythonScope::run_in_new_namespace(const char* code) const {
    PyRef names = PyRef::steal(PyDict_New());
    // The update copies bindings, so code that rebinds a name changes its own namespace and not
    // the shared module.
    const bool filled = names && PyDict_SetItemString(names.get(), "__builtins__", PyEval_GetBuiltins()) == 0 &&
                        PyDict_SetItemString(names.get(), "native", module_) == 0 &&
                        PyDict_Update(names.get(), PyModule_GetDict(module_)) == 0;
    PyRef compiled = filled ? PyRef::steal(Py_CompileString(code, "<bench>", Py_file_input)) : PyRef();
    // One dict serves as globals and locals, so functions defined in `code` can see its top-level
    // names.
    PyRef ran = compiled ? PyRef::steal(PyEval_EvalCode(compiled.get(), names.get(), names.get())) : PyRef();
    // Each step is skipped once one fails, so the error printed is the first one.
    if (!ran) {
        PyErr_Print();
        return PyRef();
    }
    return names;
}

}  // namespace tindervox::bench
