// A Python exception as a value: the built-in kind and its single text, recorded without the
// interpreter lock and made into an exception object only when it is raised; or, where attributes
// must be set on it, an exception object made at once. And the barrier every entry point runs
// behind, so that no C++ exception unwinds into the interpreter.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <utility>

#include "python/binding/gil.h"
#include "python/binding/held_ref.h"
#include "python/binding/ref.h"

namespace tindervox::python::binding {

enum class ErrorKind : std::uint8_t {
    ValueError,
    RuntimeError,
    TypeError,
    IndexError,
    BufferError,
    OverflowError,
    ImportError,
};

[[nodiscard]] PyObject* exception_type(ErrorKind kind) noexcept;

class PyError {
public:
    PyError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    // An exception object already made (its kind is kept for inspection).
    PyError(ErrorKind kind, std::string text, PyRef made) : kind_(kind), text_(std::move(text)), made_(std::move(made)) {}

    // Takes the error the interpreter has pending (the lock held); its text is its str().
    [[nodiscard]] static PyError fetch();

    [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    // The exception object, when it was made at once or fetched.
    [[nodiscard]] PyObject* made() const noexcept { return made_.get(); }

    // Sets the error as the interpreter's pending exception (the lock held).
    void raise() &&;

private:
    ErrorKind kind_;
    std::string text_;
    PyRef made_;
};

template <class T>
using PyResult = std::expected<T, PyError>;

// A Python error that is already pending in the interpreter, carried up as a value.
[[nodiscard]] inline std::unexpected<PyError> pending() { return std::unexpected(PyError::fetch()); }

// "tindervox._native internal fault: {what}".
void raise_internal_fault(const char* what) noexcept;

// Runs an entry point's body with the lock marked as held; a C++ exception becomes RuntimeError.
// `failed` is what the interpreter expects back with an error set (null or -1). On the way out it
// drops what engine threads released without the lock.
template <class R, class F>
R entry(R failed, F&& body) noexcept {
    HeldByCaller held;
    R result = failed;
    try {
        result = std::forward<F>(body)();
    } catch (const std::exception& error) {
        raise_internal_fault(error.what());
    } catch (...) {
        raise_internal_fault("unknown exception");
    }
    drain_released();
    return result;
}

// The common case: a body returning PyResult<PyRef>, an entry point returning a new reference.
template <class F>
PyObject* entry_object(F&& body) noexcept {
    return entry<PyObject*>(nullptr, [&]() -> PyObject* {
        PyResult<PyRef> result = std::forward<F>(body)();
        if (!result) {
            std::move(result.error()).raise();
            return nullptr;
        }
        return result->release();
    });
}

}  // namespace tindervox::python::binding
