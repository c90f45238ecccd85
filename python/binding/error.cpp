// Raising the recorded errors, and the text of an internal fault.
#include "python/binding/error.h"

#include <string>

#include "python/binding/callback_scope.h"

namespace tindervox::python::binding {

// Carries errors between the interpreter and PyError. Fetching empties the interpreter's pending
// state, sorts the exception into the nearest ErrorKind and keeps the exception object with its
// text. Raising puts that same object back, or builds a new exception from kind and text when
// there is none. Both need the interpreter lock.
PyObject* exception_type(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::ValueError: return PyExc_ValueError;
        case ErrorKind::RuntimeError: return PyExc_RuntimeError;
        case ErrorKind::TypeError: return PyExc_TypeError;
        case ErrorKind::IndexError: return PyExc_IndexError;
        case ErrorKind::BufferError: return PyExc_BufferError;
        case ErrorKind::OverflowError: return PyExc_OverflowError;
        case ErrorKind::ImportError: return PyExc_ImportError;
    }
    return PyExc_RuntimeError;
}

namespace {

// Matches subclasses too: UnicodeDecodeError counts as ValueError and ModuleNotFoundError as
// ImportError. Anything outside the table, such as KeyError, becomes RuntimeError.
ErrorKind kind_of(PyObject* type) noexcept {
    // Most specific first: OverflowError is an ArithmeticError, ImportError stands alone.
    const std::pair<PyObject*, ErrorKind> kinds[] = {
        {PyExc_OverflowError, ErrorKind::OverflowError}, {PyExc_TypeError, ErrorKind::TypeError},
        {PyExc_ValueError, ErrorKind::ValueError},       {PyExc_IndexError, ErrorKind::IndexError},
        {PyExc_BufferError, ErrorKind::BufferError},     {PyExc_ImportError, ErrorKind::ImportError},
    };
    for (const auto& [candidate, kind] : kinds) {
        if (PyErr_GivenExceptionMatches(type, candidate)) {
            return kind;
        }
    }
    return ErrorKind::RuntimeError;
}

std::string str_of(PyObject* object) {
    PyRef text = PyRef::steal(PyObject_Str(object));
    if (!text) {
        // `__str__` can itself raise; that second error is dropped so that fetch leaves nothing
        // pending, and the text is empty.
        PyErr_Clear();
        return {};
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return {};
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace

PyError PyError::fetch() {
    assert_lock_held();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    detail::exception_taken = true;
    if (type == nullptr) {
        return PyError(ErrorKind::RuntimeError, "error return without exception set");
    }
    // The value may still be null or a bare message until this makes it an exception instance. It
    // may replace all three pointers, so they are given to owners only afterwards.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    PyRef owned_type = PyRef::steal(type);
    PyRef owned_traceback = PyRef::steal(traceback);
    PyRef made = PyRef::steal(value);
    // The kind is for inspection only: a fetched KeyError has kind RuntimeError, yet is raised
    // again as KeyError through `made`.
    const ErrorKind kind = kind_of(owned_type.get());
    std::string text = made ? str_of(made.get()) : std::string();
    return PyError(kind, std::move(text), std::move(made));
}

void PyError::raise() && {
    assert_lock_held();
    // The object's own type is used and `kind_` ignored, which preserves subclasses, attributes
    // and traceback.
    if (made_) {
        PyObject* object = made_.get();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(object)), object);
        return;
    }
    PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(text_.data(), static_cast<Py_ssize_t>(text_.size())));
    if (!text) {
        return;  // the encoding error is pending instead
    }
    PyErr_SetObject(exception_type(kind_), text.get());
}

// Needs the lock held, and replaces any exception already pending.
void raise_internal_fault(const char* what) noexcept {
    PyErr_Format(PyExc_RuntimeError, "tindervox._native internal fault: %s", what);
}

}  // namespace tindervox::python::binding
