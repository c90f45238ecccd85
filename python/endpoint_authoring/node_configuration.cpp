// Node configurations as Python dicts, shared by Python endpoints and operators.
#include "python/endpoint_authoring/node_configuration.h"

namespace tindervox::python::endpoint_authoring {

namespace {

using binding::PyRef;

// Takes an explicit length, so the view needs no terminator and an embedded NUL is kept. Null
// means that a Python exception is set, which the caller reports through pending.
PyRef text(std::string_view value) {
    return PyRef::steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

}  // namespace

binding::PyResult<PyRef> node_configuration(const graph::NodeConfig& config) {
    binding::assert_lock_held();
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) {
        return binding::pending();
    }
    for (const auto& [key, value] : config) {
        PyRef py_key = text(key);
        if (!py_key) {
            return binding::pending();
        }
        PyRef py_value = text(value.text());
        // PyDict_SetItem takes references of its own, so both locals release theirs after each
        // pass. A failure drops the partly filled dict.
        if (!py_value || PyDict_SetItem(dict.get(), py_key.get(), py_value.get()) != 0) {
            return binding::pending();
        }
    }
    return dict;
}

}  // namespace tindervox::python::endpoint_authoring
