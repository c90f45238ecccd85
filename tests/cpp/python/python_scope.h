// A namespace of Python globals for the embedded tests: bind objects under names, run statements,
// and read expressions back as text, with what they raised shown as "raised TypeName: text".
#pragma once

#include <Python.h>

#include <string>

#include "python/binding/error.h"
#include "python/binding/ref.h"

namespace tindervox::python::test {

class PythonScope {
public:
    PythonScope() : globals_(binding::PyRef::steal(PyDict_New())) {
        PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
    }

    void bind(const char* name, PyObject* object) { PyDict_SetItemString(globals_.get(), name, object); }

    // Statements; empty when they ran, else what they raised.
    std::string exec(const char* code) { return text_of(run(code, Py_file_input), false); }

    // The str() of the expression's value, or what it raised.
    std::string eval(const char* expression) { return text_of(run(expression, Py_eval_input), true); }

    // The expression's value itself (null, with the error cleared, when it raised).
    binding::PyRef object(const char* expression) {
        binding::PyRef value = run(expression, Py_eval_input);
        if (!value) {
            PyErr_Clear();
        }
        return value;
    }

private:
    binding::PyRef run(const char* code, int mode) {
        binding::PyRef compiled = binding::PyRef::steal(Py_CompileString(code, "<test>", mode));
        if (!compiled) {
            return {};
        }
        return binding::PyRef::steal(PyEval_EvalCode(compiled.get(), globals_.get(), globals_.get()));
    }

    static std::string text_of(const binding::PyRef& value, bool show) {
        if (!value) {
            binding::PyError error = binding::PyError::fetch();
            binding::PyRef type = binding::PyRef::steal(PyObject_GetAttrString(
                reinterpret_cast<PyObject*>(Py_TYPE(error.made())), "__name__"));
            return std::string("raised ") + PyUnicode_AsUTF8AndSize(type.get(), nullptr) + ": " + error.text();
        }
        if (!show) {
            return "";
        }
        binding::PyRef text = binding::PyRef::steal(PyObject_Str(value.get()));
        return PyUnicode_AsUTF8AndSize(text.get(), nullptr);
    }

    binding::PyRef globals_;
};

}  // namespace tindervox::python::test
