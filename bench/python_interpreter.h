// The one embedded interpreter every Python benchmark shares: started, with the module built, by
// the first benchmark that needs it, and never finalized. Between uses no thread holds its lock, so
// the engine threads a benchmark drives can take it whatever ran before.
#pragma once

#include <Python.h>

#include "python/binding/gil.h"
#include "python/binding/ref.h"

namespace tindervox::bench {

// Holds the interpreter lock for a scope, on any thread; the first one starts the interpreter.
class PythonScope {
public:
    PythonScope();
    PythonScope(const PythonScope&) = delete;
    PythonScope& operator=(const PythonScope&) = delete;

    // The module `tindervox._native`, borrowed.
    [[nodiscard]] PyObject* module() const noexcept { return module_; }

    // A fresh namespace holding the builtins, the module as `native` and every name of the module,
    // with `code` run in it; null, with the error printed, when the code failed.
    [[nodiscard]] python::binding::PyRef run_in_new_namespace(const char* code) const;

private:
    PyObject* module_;
    python::binding::AcquireLock lock_;
};

}  // namespace tindervox::bench
