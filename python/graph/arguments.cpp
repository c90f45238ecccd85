// The Python values this unit's attributes return.
#include "python/graph/arguments.h"


namespace tindervox::python::pygraph {

namespace {

// Takes over the new reference a CPython constructor returns; null means the call has already set
// a Python exception, which pending() passes on.
PyResult<PyRef> made(PyObject* object) {
    if (object == nullptr) return binding::pending();
    return PyRef::steal(object);
}

}  // namespace

// The length goes along with the pointer, so `text` needs no terminating NUL.
PyResult<PyRef> py_text(std::string_view text) {
    binding::assert_lock_held();
    return made(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<PyRef> py_uint(std::uint64_t value) {
    binding::assert_lock_held();
    return made(PyLong_FromUnsignedLongLong(value));
}

// True and False already exist, so they are borrowed, not stolen.
PyResult<PyRef> py_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyResult<PyRef> py_none() { return PyRef::borrow(Py_None); }

}  // namespace tindervox::python::pygraph
