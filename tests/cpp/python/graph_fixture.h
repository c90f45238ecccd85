// The module loaded into the embedded interpreter, a namespace holding its classes, and running
// Python statements in that namespace: what the graph-unit tests share.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "python/binding/error.h"
#include "python/binding/ref.h"
#include "python/module.h"
#include "tests/cpp/python/embedded_python.h"

namespace tindervox::python::test {

class GraphModule : public EmbeddedPython {
protected:
    void SetUp() override {
        auto* def = reinterpret_cast<PyModuleDef*>(PyInit__native());
        binding::PyRef spec = module_spec();
        module_ = binding::PyRef::steal(PyModule_FromDefAndSpec(def, spec.get()));
        ASSERT_TRUE(module_);
        globals_ = fresh_globals();
    }

    // A namespace with the builtins, the module's classes and `gc` and `sys`.
    binding::PyRef fresh_globals() {
        binding::PyRef globals = binding::PyRef::steal(PyDict_New());
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        PyDict_Update(globals.get(), PyModule_GetDict(module_.get()));
        for (const char* name : {"gc", "sys"}) {
            binding::PyRef imported = binding::PyRef::steal(PyImport_ImportModule(name));
            PyDict_SetItemString(globals.get(), name, imported.get());
        }
        return globals;
    }

    void bind(const char* name, binding::PyResult<binding::PyRef> value) {
        ASSERT_TRUE(value.has_value()) << name << ": " << value.error().text();
        ASSERT_EQ(PyDict_SetItemString(globals_.get(), name, value->get()), 0);
    }

    // Runs statements; "" when they succeed, else "TypeName: text" of what they raised.
    std::string run(const std::string& statements) {
        binding::PyRef code = binding::PyRef::steal(Py_CompileString(statements.c_str(), "<table>", Py_file_input));
        binding::PyRef result =
            code ? binding::PyRef::steal(PyEval_EvalCode(code.get(), globals_.get(), globals_.get())) : binding::PyRef();
        if (result) {
            return "";
        }
        auto error = binding::PyError::fetch();
        binding::PyRef type = binding::PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.made())));
        binding::PyRef name = binding::PyRef::steal(PyObject_GetAttrString(type.get(), "__name__"));
        return std::string(PyUnicode_AsUTF8AndSize(name.get(), nullptr)) + ": " + error.text();
    }

    // The value of a Python expression as its repr.
    std::string repr_of(const std::string& expression) {
        binding::PyRef code = binding::PyRef::steal(Py_CompileString(expression.c_str(), "<expr>", Py_eval_input));
        binding::PyRef result =
            code ? binding::PyRef::steal(PyEval_EvalCode(code.get(), globals_.get(), globals_.get())) : binding::PyRef();
        if (!result) {
            return "raised " + binding::PyError::fetch().text();
        }
        binding::PyRef text = binding::PyRef::steal(PyObject_Repr(result.get()));
        return PyUnicode_AsUTF8AndSize(text.get(), nullptr);
    }

    // The object a name is bound to (borrowed from the namespace).
    PyObject* bound(const char* name) { return PyDict_GetItemString(globals_.get(), name); }

    binding::PyRef module_;
    binding::PyRef globals_;
};

}  // namespace tindervox::python::test
