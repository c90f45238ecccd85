// The Python values this unit's attributes return, and registering one class.
#include "python/graph/arguments.h"

#include "python/graph/class_slot.h"

namespace tindervox::python::pygraph {

namespace {

PyResult<PyRef> made(PyObject* object) {
    if (object == nullptr) return binding::pending();
    return PyRef::steal(object);
}

}  // namespace

PyResult<PyRef> py_text(std::string_view text) {
    binding::assert_lock_held();
    return made(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<PyRef> py_uint(std::uint64_t value) {
    binding::assert_lock_held();
    return made(PyLong_FromUnsignedLongLong(value));
}

PyResult<PyRef> py_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyResult<PyRef> py_none() { return PyRef::borrow(Py_None); }

binding::PyResult<void> ClassSlot::add_to(PyObject* module) {
    auto type = binding::make_type(*def_);
    if (!type) return std::unexpected(std::move(type.error()));
    const char* name = def_->spec_name;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c == '.') name = c + 1;
    }
    if (PyModule_AddObjectRef(module, name, type->get()) != 0) return binding::pending();
    Py_XDECREF(type_);
    type_ = type->release();
    return {};
}

}  // namespace tindervox::python::pygraph
