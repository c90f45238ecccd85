// The calls engine threads make into the Python objects of sources and operators: one method of a
// fixed name, looked up by an interned name made once, with the lock held by the caller's scope.
#pragma once

#include <Python.h>

#include "python/binding/gil.h"
#include "python/binding/ref.h"

namespace tindervox::python::authoring {

// An interned method name, made on first use and kept for the process.
class MethodName {
public:
    explicit constexpr MethodName(const char* text) noexcept : text_(text) {}
    MethodName(const MethodName&) = delete;
    MethodName& operator=(const MethodName&) = delete;

    // Null with the error set when the name cannot be made.
    [[nodiscard]] PyObject* get() noexcept {
        binding::assert_lock_held();
        if (object_ == nullptr) object_ = PyUnicode_InternFromString(text_);
        return object_;
    }

private:
    const char* text_;
    PyObject* object_ = nullptr;
};

// `target.name(*args)`: the result, or null with the exception set.
template <class... Args>
[[nodiscard]] binding::PyRef call_method(PyObject* target, MethodName& name, Args... args) {
    PyObject* method = name.get();
    if (method == nullptr) return {};
    return binding::PyRef::steal(PyObject_CallMethodObjArgs(target, method, args..., nullptr));
}

}  // namespace tindervox::python::authoring
