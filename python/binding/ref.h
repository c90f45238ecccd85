// PyRef: one owned reference to a Python object, released on destruction. Every operation checks
// in debug builds that the calling thread holds the interpreter lock.
#pragma once

#include <Python.h>

#include <utility>

#include "python/binding/gil.h"

namespace tindervox::python::binding {

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (null stays null).
    [[nodiscard]] static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
    // Adds a reference to a borrowed one.
    [[nodiscard]] static PyRef borrow(PyObject* object) noexcept {
        if (object != nullptr) {
            assert_lock_held();
            Py_INCREF(object);
        }
        return PyRef(object);
    }

    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef& other) noexcept : PyRef(borrow(other.object_)) {}
    PyRef& operator=(const PyRef& other) noexcept {
        if (this != &other) {
            *this = borrow(other.object_);
        }
        return *this;
    }
    ~PyRef() { reset(); }

    void reset() noexcept {
        if (object_ != nullptr) {
            assert_lock_held();
            Py_DECREF(std::exchange(object_, nullptr));
        }
    }
    // Hands the reference to the caller.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace tindervox::python::binding
